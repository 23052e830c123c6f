// Bodies of the commands the application shell serves itself: the five that
// act on the shell (capture protection, platform, tray tooltip, quit,
// close-to-tray) and the browser and sync commands with bodies here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/registration/registration_config.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/stored.h"
#include "common/result.h"
#include "platform/desktop_shell.h"
#include "shell/state.h"
#include "storage/session.h"

namespace quillmar {

class Application;

// ---- shell commands --------------------------------------------------------

struct TrayReminderStatusInput {
  std::uint32_t due_count = 0;  // required
  std::string next_at;

  QUILLMAR_JSON_STORED_TYPE(TrayReminderStatusInput);
};

// "window_unavailable" without the window "main"; "capture_protection_failed"
// when the protection cannot be applied. Linux cannot keep a window out of
// screen captures, so turning it on always fails there: never report
// protection that is not applied.
Status set_window_capture_protection(DesktopShell& shell, bool enabled);
// The platform the page runs on.
std::string_view runtime_platform();
// Sets the tray tooltip; nothing without a tray icon. "托盘状态不可用" for a
// poisoned lock, "托盘提醒更新失败" when the tooltip cannot be set.
Status update_tray_reminder_status(TrayState& tray, const TrayReminderStatusInput& status);
// Clears the bridge state, cancels a running scan, ends the loop with 0.
Status quit_quillmar_app(Application& app);
void set_close_to_tray(WindowBehaviorState& window, bool enabled);

// ---- sync setup state ------------------------------------------------------

struct AutomaticSetupState {
  bool should_prompt = false;
  bool retry_pending = false;
  bool requires_totp = false;

  void write_json(std::string& out) const;
};

// What the setup state reads per sync vault id from device-local storage.
// Each answers whether an entry exists (flags for the sync state), or the
// failure text of its store.
struct DeviceSyncFlags {
  bool automatic_user_disabled = false;
  bool automatic_enable_pending = false;
  bool automatic_enable_prompt = false;
};
struct SyncSetupReaders {
  std::function<Result<std::optional<DeviceSyncFlags>>(std::string_view)> device_sync_state;
  std::function<Result<bool>(std::string_view)> has_device_sync_credentials;
  std::function<Result<bool>(std::string_view)> has_local_device_credential;
};

// With the session lock held by the caller.
Result<AutomaticSetupState> server_sync_automatic_setup_state(SessionSlot& slot,
                                                              const SyncSetupReaders& readers);

}  // namespace quillmar
