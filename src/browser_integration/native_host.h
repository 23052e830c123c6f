// The native-messaging host: one run per message of the extension. It checks
// the caller's origin, signs the request with the bridge token and relays it
// to the running application over the bridge socket, starting the
// application when nobody answers. Single-threaded; writes nothing but the
// reply frame.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/local_socket.h"

namespace quillmar {

inline constexpr std::string_view kNativeHostProgram = "quillmar-browser-host";
// Tried in this order beside the running executable when nobody listens.
inline constexpr std::string_view kDesktopProgramNames[] = {"corvantel-vault", "Quillmar"};
// After a start: this many connection tries, each after this sleep (~3 s).
inline constexpr int kDesktopStartTries = 15;
inline constexpr std::chrono::milliseconds kDesktopStartInterval{200};
// How long the host waits for the message on standard input and for the
// reply on the socket: longer than the application's own deadline, short
// enough that a stuck peer never leaves the host behind for good.
inline constexpr std::chrono::milliseconds kNativeHostWait{30000};

// Host mode: true when argv[0]'s file stem (its file name without the last
// extension; a name that begins with its only dot has none) is exactly
// "quillmar-browser-host", byte for byte.
bool is_native_host_process(std::string_view argv0);

// One exchange from the process's arguments (argv[1] is the caller's
// origin; further ones are ignored), standard input and output. The error
// codes never reach the browser: the entries exit 1 on any.
Status run_native_host(int argc, const char* const* argv);

// The id inside a valid caller origin: "chrome-extension://", 16 to 64
// characters a-z or 0-9, then "/" as the last character.
std::optional<std::string_view> extension_id_of_origin(std::string_view origin);

// A connected socket to the application; when none answers, starts
// "corvantel-vault" (else "Quillmar") from the running executable's
// directory once and tries again kDesktopStartTries times.
// "desktop_not_running" or "desktop_start_failed".
Result<platform::UniqueFd> connect_or_launch_desktop();

// The host's own answer on standard output to a request whose extension_id
// differs from the origin's: ok false, status "extension_id_mismatch", the
// request's request_id, no payload.
Status reply_extension_id_mismatch(std::string_view request_id);

}  // namespace quillmar
