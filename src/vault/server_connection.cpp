/*
 * Turns the page's connection values into a checked target and starts the SSH client for it in a
 * terminal. The path runs from from_command_arg through launch_server_connection to
 * check_server_connection, and only a target that passed goes on to open_ssh_in_terminal, which
 * hands the launcher an argument vector. The shell line and the terminal script are text forms of
 * the same command, with the script built around the shell line. No state is shared between calls,
 * and a failure is answered as a code.
 */
#include "vault/server_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/json/codec.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "platform/terminal_launcher.h"

namespace quillmar::json {

// Stands ahead of from_command_arg, because a template specialization must be declared before the
// first use that would instantiate it.
template <>
struct Describe<ServerConnectionInput> {
  using T = ServerConnectionInput;
  static constexpr std::string_view name = "struct ServerConnectionInput";
  static constexpr auto fields =
      std::make_tuple(required("protocol", &T::protocol), required("host", &T::host),
                      required("port", &T::port), required("username", &T::username));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxUsernameBytes = 128;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 1123 labels: letters, digits and inner hyphens, 1 to 63 bytes each;
// one closing dot allowed.
bool is_host_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    // The empty test must come first, since front() and back() need at least one character.
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
        label.back() == '-' || !std::all_of(label.begin(), label.end(), [](char c) {
          return is_ascii_alnum(c) || c == '-';
        })) {
      return false;
    }
    // Without a further dot, substr took the whole rest, so the last label has just been checked.
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool is_ip_address(std::string_view host) {
  // inet_pton reads a C string: an inner NUL would hide what follows it.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  // The 16-byte IPv6 buffer also has room for the 4 bytes of an IPv4 address. The parsed bytes are
  // not used, only whether inet_pton answers 1.
  in6_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Login names: letters, digits, '.', '_' and '-', never a leading '-'.
bool is_login_name(std::string_view name) {
  // No user name is valid: destination() then gives the host alone. The test also guards front()
  // below.
  if (name.empty()) return true;
  return name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
           return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
         });
}

// An optional "+" and decimal digits naming 1 to 65535, written back plainly.
Result<std::string> plain_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid_connection_port");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid_connection_port");
    // The limit is tested after each digit, so value is at most 65535 before the multiplication
    // and cannot overflow, however long the text. "+0022" gives "22", while "65536" reaches 6553
    // and fails on its last digit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("invalid_connection_port");
  }
  if (value == 0) return fail("invalid_connection_port");
  return std::to_string(value);
}

std::string destination(std::string_view host, std::string_view username) {
  if (username.empty()) return std::string(host);
  std::string out(username);
  out += '@';
  out += host;
  return out;
}

// Inside single quotes a shell takes each character literally except the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again: a'b becomes
// 'a'\''b'.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<ServerConnectionInput> ServerConnectionInput::from_command_arg(const json::Value& value) {
  return json::read_record<ServerConnectionInput>(value);
}

Result<ServerConnectionTarget> check_server_connection(const ServerConnectionInput& input) {
  ServerConnectionTarget target;
  // Trimmed and lower-cased before comparing, so " SFTP " is accepted and becomes kSsh.
  const std::string protocol = ascii_lowercase(trim_white_space(input.protocol));
  if (protocol == "ssh" || protocol == "sftp") {
    target.protocol = ConnectionProtocol::kSsh;
  } else if (protocol == "rdp" || protocol == "mstsc") {
    target.protocol = ConnectionProtocol::kRdp;
  } else {
    return fail("unsupported_connection_protocol");
  }

  const std::string_view trimmed = trim_white_space(input.host);
  if (trimmed.empty() || trimmed.size() > kMaxHostBytes) return fail("invalid_connection_host");
  // Some terminals join the command's arguments into one shell line, so only
  // a name or an address may reach it; an internationalised name goes in its
  // ASCII form.
  const std::optional<std::string> host = idna_to_ascii(trimmed);
  // The length is tested a second time because the ASCII form can be longer than the text that was
  // typed.
  if (!host || host->size() > kMaxHostBytes || !(is_host_name(*host) || is_ip_address(*host))) {
    return fail("invalid_connection_host");
  }
  target.host = *host;

  const std::string_view port = trim_white_space(input.port);
  if (port.empty()) {
    // The default depends on the protocol settled above. An empty port is allowed only here;
    // plain_port refuses a lone "+".
    target.port = target.protocol == ConnectionProtocol::kSsh ? "22" : "3389";
  } else {
    auto plain = plain_port(port);
    if (!plain) return Err{std::move(plain).error()};
    target.port = std::move(*plain);
  }

  const std::string_view username = trim_white_space(input.username);
  if (username.size() > kMaxUsernameBytes || !is_login_name(username)) {
    return fail("invalid_connection_username");
  }
  target.username = std::string(username);
  return target;
}

// Each value is its own argument, so nothing is quoted. The "--" ends the options, so the
// destination cannot be read as one.
std::vector<std::string> ssh_command_arguments(std::string_view host, std::string_view port,
                                               std::string_view username) {
  return {std::string(kSshClientPath), "-p", std::string(port), "--", destination(host, username)};
}

std::string ssh_shell_command_line(std::string_view host, std::string_view port,
                                   std::string_view username) {
  std::string line = "exec ";
  line += kSshClientPath;
  line += " -p ";
  line += shell_quoted(port);
  line += " -- ";
  line += shell_quoted(destination(host, username));
  return line;
}

std::string ssh_terminal_script(std::string_view host, std::string_view port,
                                std::string_view username) {
  std::string quoted = "\"";
  for (char c : ssh_shell_command_line(host, port, username)) {
    // The shell line sits in a double-quoted script string, where backslash and double quote need
    // a backslash before them. This second layer comes on top of the shell quoting and is undone
    // first, when the script is read.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "tell application \"Terminal\"\nactivate\ndo script " + quoted + "\nend tell";
}

Result<std::string> open_ssh_in_terminal(std::string_view host, std::string_view port,
                                         std::string_view username) {
  platform::TerminalLauncher& launcher = platform::current_terminal_launcher();
  // Tested before launching, so a missing client is reported as a code and no window is opened for
  // it.
  if (!launcher.regular_file_exists(std::string(kSshClientPath))) {
    return fail("ssh_client_unavailable");
  }
  switch (launcher.open_in_terminal(ssh_command_arguments(host, port, username))) {
    case platform::TerminalStart::kOpened:
      return std::string("ssh_terminal_opened");
    case platform::TerminalStart::kUnavailable:
      return fail("ssh_client_unavailable");
    case platform::TerminalStart::kFailed:
      // Leaves the switch for the general failure code below.
      break;
  }
  return fail("ssh_terminal_open_failed");
}

Result<std::string> launch_server_connection(const ServerConnectionInput& input) {
  auto target = check_server_connection(input);
  if (!target) return Err{std::move(target).error()};
  // Comes after the checks, so an RDP request with a bad host answers "invalid_connection_host"
  // and not the RDP code.
  if (target->protocol == ConnectionProtocol::kRdp) return fail("rdp_not_available_on_macos");
  return open_ssh_in_terminal(target->host, target->port, target->username);
}

}  // namespace quillmar
