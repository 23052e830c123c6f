// A new device's way in when no trusted device is left: a code sent to the
// vault's bound Telegram chat, or a waiting period that trusted devices may
// still cut short. Both run on the request begun by
// begin_device_authorization, from its stored pending secret alone.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "remote_unlock/device_authorization.h"

namespace quillmar {

// Starts `method` ("telegram", "delayed_48h"; sent as given) with the
// trimmed authenticator code. Stores nothing, whatever the answer.
Result<DeviceAuthorizationStatus> start_lost_device_recovery(std::string_view vault_id,
                                                             std::string_view method,
                                                             SecretString totp_code);

// The Telegram code, trimmed. "approved" stores the tokens, marks the
// automatic-sync prompt and deletes the pending item.
Result<DeviceAuthorizationStatus> verify_device_recovery_telegram(std::string_view vault_id,
                                                                  SecretString code);

// Ends the waiting period with the trimmed authenticator code; "approved"
// as above. "device_authorization_waiting_period" while the wait lasts.
Result<DeviceAuthorizationStatus> finalize_delayed_device_recovery(std::string_view vault_id,
                                                                   SecretString totp_code);

}  // namespace quillmar
