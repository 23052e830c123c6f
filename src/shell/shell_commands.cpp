/*
 * Carries out commands on the window, tray and running application, and works out whether
 * automatic sync setup should be offered. The tray command takes its own lock, while the setup
 * answer relies on the caller already holding the session lock. That answer combines settings from
 * the vault's data with up to three device-local reads, and the first read that fails ends it with
 * that reader's error.
 */
#include "shell/shell_commands.h"

#include <algorithm>

#include "common/json/codec.h"
#include "common/text.h"
#include "shell/app_config.h"
#include "shell/application.h"
#include "updater/version_check.h"

namespace quillmar {

namespace json {
template <>
struct Describe<TrayReminderStatusInput> {
  using T = TrayReminderStatusInput;
  static constexpr std::string_view name = "struct TrayReminderStatusInput";
  static constexpr auto fields =
      std::make_tuple(required("due_count", &T::due_count), field("next_at", &T::next_at));
};
}  // namespace json

QUILLMAR_JSON_DEFINE_STORED_TYPE(TrayReminderStatusInput)

namespace {
#if defined(__APPLE__)
constexpr bool kCaptureProtectionAvailable = true;
#else
constexpr bool kCaptureProtectionAvailable = false;
#endif
}  // namespace

Status set_window_capture_protection(DesktopShell& shell, bool enabled) {
  if (!shell.has_window(kMainWindowLabel)) return fail("window_unavailable");
  // Only turning protection on is refused here; a request to turn it off still reaches the shell
  // on every platform.
  if (enabled && !kCaptureProtectionAvailable) return fail("capture_protection_failed");
  if (!shell.set_content_protection(kMainWindowLabel, enabled)) {
    return fail("capture_protection_failed");
  }
  return {};
}

std::string_view runtime_platform() { return kReleasePlatform; }

Status update_tray_reminder_status(TrayState& tray, const TrayReminderStatusInput& status) {
  const std::string text = tray_tooltip_text(status.due_count, status.next_at);
  auto icon = tray.icon.lock();
  if (!icon) return fail("托盘状态不可用");
  // A lock that opens on an empty pointer means there is no icon to update, which counts as
  // success, unlike the failed lock above.
  if (!**icon) return {};
  if (!(**icon)->set_tooltip(text)) return fail("托盘提醒更新失败");
  return {};
}

Status quit_quillmar_app(Application& app) {
  clear_bridge_state(app.browser);
  // The scan is told to stop before the loop is asked to end, because run_desktop_app waits for
  // the workers once the loop returns.
  app.health.cancel();
  app.quit(0);
  return {};
}

void set_close_to_tray(WindowBehaviorState& window, bool enabled) {
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  window.close_to_tray.store(enabled, std::memory_order_relaxed);
}

void AutomaticSetupState::write_json(std::string& out) const {
  out += "{\"should_prompt\":";
  json::write_bool(out, should_prompt);
  out += ",\"retry_pending\":";
  json::write_bool(out, retry_pending);
  out += ",\"requires_totp\":";
  json::write_bool(out, requires_totp);
  out += '}';
}

Result<AutomaticSetupState> server_sync_automatic_setup_state(SessionSlot& slot,
                                                              const SyncSetupReaders& readers) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  const VaultData& data = (*session)->data;
  const std::string vault_id(trim_white_space(data.server_sync.vault_id));
  std::optional<DeviceSyncFlags> state;
  bool credentials = false;
  bool device = false;
  // An id of nothing but white space trims to empty and skips all three readers, so there is no
  // state to retry and requires_totp comes out true.
  if (!vault_id.empty()) {
    auto read_state = readers.device_sync_state(vault_id);
    if (!read_state) return Err{std::move(read_state).error()};
    state = *read_state;
    auto read_credentials = readers.has_device_sync_credentials(vault_id);
    if (!read_credentials) return Err{std::move(read_credentials).error()};
    credentials = *read_credentials;
    auto read_device = readers.has_local_device_credential(vault_id);
    if (!read_device) return Err{std::move(read_device).error()};
    device = *read_device;
  }
  const bool eligible =
      data.server_sync.enabled && (data.server_sync.totp_bound || data.remote_unlock.enabled);
  const bool icloud = data.apple_sync.enabled;
  AutomaticSetupState answer;
  if (!state) {
    answer.should_prompt = eligible && !data.server_sync.automatic && !icloud;
  } else {
    // With stored flags, a prompt can return even though automatic sync is on: eligible, no
    // iCloud, automatic true and automatic_enable_prompt true gives true. Setting
    // automatic_user_disabled turns that same case to false.
    answer.should_prompt = eligible && !icloud &&
                           (!data.server_sync.automatic || state->automatic_enable_prompt) &&
                           !state->automatic_user_disabled;
  }
  answer.retry_pending = state && state->automatic_enable_pending;
  // Either credential alone is enough to do without the code.
  answer.requires_totp = !credentials && !device;
  return answer;
}

}  // namespace quillmar
