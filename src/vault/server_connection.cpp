#include "vault/server_connection.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "common/json/codec.h"
#include "common/text.h"
#include "platform/terminal_launcher.h"

namespace quillmar::json {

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
constexpr std::size_t kMaxUsernameBytes = 128;

bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether every code point is allowed: no control, white space, quote,
// apostrophe, backtick or one of `also_forbidden`.
bool clean_text(std::string_view text, std::string_view also_forbidden) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || is_control(c) || u_isUWhiteSpace(c)) return false;
    if (c == '"' || c == '\'' || c == '`') return false;
    if (c < 0x80 && also_forbidden.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// An optional "+" and decimal digits naming 1 to 65535, written back plainly.
Result<std::string> plain_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid_connection_port");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid_connection_port");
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
  const std::string protocol = ascii_lowercase(trim_white_space(input.protocol));
  if (protocol == "ssh" || protocol == "sftp") {
    target.protocol = ConnectionProtocol::kSsh;
  } else if (protocol == "rdp" || protocol == "mstsc") {
    target.protocol = ConnectionProtocol::kRdp;
  } else {
    return fail("unsupported_connection_protocol");
  }

  const std::string_view host = trim_white_space(input.host);
  if (host.empty() || host.size() > kMaxHostBytes || !clean_text(host, "")) {
    return fail("invalid_connection_host");
  }
  target.host = std::string(host);

  const std::string_view port = trim_white_space(input.port);
  if (port.empty()) {
    target.port = target.protocol == ConnectionProtocol::kSsh ? "22" : "3389";
  } else {
    auto plain = plain_port(port);
    if (!plain) return Err{std::move(plain).error()};
    target.port = std::move(*plain);
  }

  const std::string_view username = trim_white_space(input.username);
  if (username.size() > kMaxUsernameBytes || !clean_text(username, "@")) {
    return fail("invalid_connection_username");
  }
  target.username = std::string(username);
  return target;
}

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
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "tell application \"Terminal\"\nactivate\ndo script " + quoted + "\nend tell";
}

Result<std::string> open_ssh_in_terminal(std::string_view host, std::string_view port,
                                         std::string_view username) {
  platform::TerminalLauncher& launcher = platform::current_terminal_launcher();
  if (!launcher.regular_file_exists(std::string(kSshClientPath))) {
    return fail("ssh_client_unavailable");
  }
  switch (launcher.open_in_terminal(ssh_command_arguments(host, port, username))) {
    case platform::TerminalStart::kOpened:
      return std::string("ssh_terminal_opened");
    case platform::TerminalStart::kUnavailable:
      return fail("ssh_client_unavailable");
    case platform::TerminalStart::kFailed:
      break;
  }
  return fail("ssh_terminal_open_failed");
}

Result<std::string> launch_server_connection(const ServerConnectionInput& input) {
  auto target = check_server_connection(input);
  if (!target) return Err{std::move(target).error()};
  if (target->protocol == ConnectionProtocol::kRdp) return fail("rdp_not_available_on_macos");
  return open_ssh_in_terminal(target->host, target->port, target->username);
}

}  // namespace quillmar
