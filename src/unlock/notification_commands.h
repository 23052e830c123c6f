// The three Telegram commands over the shared vault state. Each holds the
// session lock until it has finished, HTTP calls included; arguments arrive
// decoded.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "storage/vault_state.h"

namespace quillmar {

// Stores the settings as given with safe mode on, then saves. Answers the
// stored settings, or the save's text (the settings stay in memory).
Result<NotificationSettings> save_notification_settings(VaultState& state,
                                                        NotificationSettings settings);

// Sends `message` with the form's settings; nothing is stored.
Result<std::string> test_telegram_safe_message(VaultState& state,
                                               const NotificationSettings& settings,
                                               std::string_view message);

// The login alert for the open vault. `device_name` is local_device_name(),
// which the caller supplies.
Result<std::string> send_login_telegram_notification(VaultState& state,
                                                     std::string_view device_name);

}  // namespace quillmar
