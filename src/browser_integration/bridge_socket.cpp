#include "browser_integration/bridge_socket.h"

#include <utility>

#include "platform/files.h"
#include "storage/app_dirs.h"

namespace quillmar {

std::filesystem::path choose_bridge_socket_path(const std::filesystem::path& runtime_dir,
                                                const std::filesystem::path& app_data_dir) {
  if (!runtime_dir.empty()) return runtime_dir / kBridgeRuntimeFolder / kBridgeSocketName;
  if (!app_data_dir.empty()) return app_data_dir / kBridgeSocketName;
  return {};
}

std::filesystem::path bridge_socket_path() {
  const std::filesystem::path runtime = platform::private_runtime_dir();
  if (!runtime.empty()) return choose_bridge_socket_path(runtime, {});
  // app_data_dir ends the process, printing why, when there is no home
  // directory; the host may print nothing, so it asks first.
  if (!home_dir()) return {};
  return choose_bridge_socket_path({}, app_data_dir());
}

Result<platform::UniqueFd> connect_bridge_socket() {
  const std::filesystem::path path = bridge_socket_path();
  if (path.empty()) return fail("desktop_not_running");
  platform::UniqueFd socket;
  if (platform::connect_unix_socket(path, socket) != 0) return fail("desktop_not_running");
  // Anyone may have bound a socket at the fallback path; only our own user's
  // application gets the signed request.
  if (!platform::socket_peer_is_current_user(socket.get())) return fail("desktop_not_running");
  return socket;
}

}  // namespace quillmar
