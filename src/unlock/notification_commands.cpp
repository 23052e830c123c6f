#include "unlock/notification_commands.h"

#include <optional>
#include <utility>

#include "storage/save.h"
#include "storage/session.h"
#include "unlock/telegram.h"

namespace quillmar {

Result<NotificationSettings> save_notification_settings(VaultState& state,
                                                        NotificationSettings settings) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto session = visible_session(**slot);
  if (!session) return Err{std::move(session).error()};
  NotificationSettings stored = apply_notification_settings((*session)->data, std::move(settings));
  if (auto saved = save_session(**session); !saved) return Err{std::move(saved).error()};
  return stored;
}

Result<std::string> test_telegram_safe_message(VaultState& state,
                                               const NotificationSettings& settings,
                                               std::string_view message) {
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    // Only the guard: the test needs an open vault but reads nothing from
    // it, and lets go of it before the request.
    if (auto session = visible_session(**slot); !session) return Err{std::move(session).error()};
  }
  return send_telegram_test_message(settings, message);
}

Result<std::string> send_login_telegram_notification(VaultState& state,
                                                     std::string_view device_name) {
  std::optional<PreparedLoginAlert> alert;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto session = visible_session(**slot);
    if (!session) return Err{std::move(session).error()};
    const UnlockedVault& open = **session;
    alert.emplace(prepare_login_alert(
        open.data, {open.vault_file.display_name, open.vault_path, device_name}));
  }
  // The lookup and the message wait on services: the session is let go.
  return send_prepared_login_alert(*alert);
}

}  // namespace quillmar
