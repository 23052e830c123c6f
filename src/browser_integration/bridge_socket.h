// Where the bridge socket lives, and connecting to it. One answer for both
// programs: the host connects where the application listens.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "platform/local_socket.h"

namespace quillmar {

inline constexpr std::string_view kBridgeSocketName = "browser-bridge.sock";
// The folder of the runtime directory that holds the socket; the listener
// creates it with mode 0700.
inline constexpr std::string_view kBridgeRuntimeFolder = "quillmar";

// <private runtime dir>/quillmar/browser-bridge.sock; without a private
// runtime directory (platform/files.h), browser-bridge.sock in the
// application data directory. The runtime directory is local, private and
// cleared at logout; a home directory may not hold sockets, and a deep one
// breaks the socket address limit. Empty when neither exists (no home
// directory can be found), which no connect ever reaches.
std::filesystem::path bridge_socket_path();
// The choice itself, from its two inputs (either may be empty).
std::filesystem::path choose_bridge_socket_path(const std::filesystem::path& runtime_dir,
                                                const std::filesystem::path& app_data_dir);

// A connected, close-on-exec stream socket to the application, or
// "desktop_not_running" on any failure: no path, a path that does not fit
// the socket address, nobody listening, or a listener of another user.
Result<platform::UniqueFd> connect_bridge_socket();

}  // namespace quillmar
