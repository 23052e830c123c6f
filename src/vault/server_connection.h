// Opening a remote login from a server record: the checks of the page's
// values and the SSH client started in a terminal window. Reads and changes
// no vault state and takes no lock. Failures are snake_case codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/result.h"

namespace quillmar {

inline constexpr std::string_view kSshClientPath = "/usr/bin/ssh";

// The command's argument record; every key required.
struct ServerConnectionInput {
  std::string protocol;
  std::string host;
  std::string port;
  std::string username;
  static Result<ServerConnectionInput> from_command_arg(const json::Value& value);
};

enum class ConnectionProtocol { kSsh, kRdp };

// The values after the checks: trimmed, port in plain decimal.
struct ServerConnectionTarget {
  ConnectionProtocol protocol = ConnectionProtocol::kSsh;
  std::string host;
  std::string port;
  std::string username;
};

// Protocol, host, port and user name checked in that order; the first
// failure answers its code. The host must be a name of RFC 1123 labels or an
// IP address, the user name only letters, digits, '.', '_' and '-' (no
// leading '-'): some terminals join the command into one shell line.
Result<ServerConnectionTarget> check_server_connection(const ServerConnectionInput& input);

// The SSH client's argument vector: client, "-p", port, "--", destination
// ("user@host", or the host alone without a user name).
std::vector<std::string> ssh_command_arguments(std::string_view host, std::string_view port,
                                               std::string_view username);

// The same command as one shell line with quoted port and destination, and
// that line inside the four-line script a scripted terminal application runs.
// Text only: nothing here hands either to a shell.
std::string ssh_shell_command_line(std::string_view host, std::string_view port,
                                   std::string_view username);
std::string ssh_terminal_script(std::string_view host, std::string_view port,
                                std::string_view username);

// Starts the SSH client in a new terminal window through the current
// platform terminal launcher, without waiting for the session. Answers
// "ssh_terminal_opened", or fails with "ssh_client_unavailable" or
// "ssh_terminal_open_failed". Expects checked values.
Result<std::string> open_ssh_in_terminal(std::string_view host, std::string_view port,
                                         std::string_view username);

// The launch_server_connection command body: the checks, then SSH through
// open_ssh_in_terminal; a valid RDP request fails with "rdp_not_available_on_macos".
Result<std::string> launch_server_connection(const ServerConnectionInput& input);

}  // namespace quillmar
