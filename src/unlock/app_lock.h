// The app lock: a second, shorter password that hides the open vault from
// the page without dropping it, its hash, and the commands around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "storage/remote_unlock_access.h"
#include "storage/session.h"
#include "storage/vault_guard.h"
#include "storage/vault_state.h"

namespace quillmar {

// Argon2id, version 19, 19456 KiB, 2 passes, 1 lane; 16-byte salt, 32-byte output.
inline constexpr std::string_view kAppLockHashPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Enabled, with a hash that is not blank.
bool app_lock_configured(const AppLockSettings& settings);

// A fresh PHC string for `password`; "无法保存应用锁密码" when hashing fails.
Result<std::string> hash_app_lock_password(std::string_view password);

// Whether `password` matches the PHC string (argon2id/i/d, version 19 or 16,
// 19 when absent). Anything unparsable or out of range is false.
bool verify_password_hash(std::string_view hash, std::string_view password);

// Switches the app lock off when its password is `password` (the master
// password that just opened the vault). Changes the document only.
void disable_app_lock_if_password_matches(VaultData& data, std::string_view password);

// Confirms the user before a sensitive change: the current master password,
// and for a remote-assisted vault the authenticator code, whose key share
// `state.remote_unlock` releases. A wrong password counts toward the unlock
// wait, during which nothing is checked. Changes nothing else.
Status verify_sensitive_action_credentials(VaultState& state, const UnlockedVault& session,
                                           std::string_view current_password,
                                           std::string_view remote_totp_code);

// What confirming the user reads of the open vault, copied so the service
// is asked without the session, and the guard that takes that vault again
// after: the same vault, visible, and no lock asked since the command was
// sent (a vault locked and reopened meanwhile is not the one confirmed).
struct SensitiveActionCopy {
  VaultGuard guard;
  VaultFile vault_file;
  RemoteUnlockSettings remote_unlock;
};

// The copy of the open, visible session.
Result<SensitiveActionCopy> copy_for_sensitive_action(VaultState& state);

// verify_sensitive_action_credentials on the copy; the session is not taken.
Status verify_sensitive_action_credentials(VaultState& state, const VaultFile& vault_file,
                                           const RemoteUnlockSettings& remote,
                                           std::string_view current_password,
                                           std::string_view remote_totp_code);
Status verify_sensitive_action_credentials(VaultState& state, const SensitiveActionCopy& copy,
                                           std::string_view current_password,
                                           std::string_view remote_totp_code);

// configure_app_lock on the open, visible session: confirms the user on a
// copy without the session, checks the new password's rules, then sets the
// hash on the vault as it is now and saves, when it is still the vault that
// was read. A failed save keeps the change in memory. Answers the settings
// without their hash; the passwords are wiped when it returns.
Result<AppLockSettings> configure_app_lock(VaultState& state, bool enabled,
                                           SecretString current_password,
                                           SecretString new_app_password,
                                           std::string_view remote_totp_code);

// unlock_app_lock: appends the masked vault view's JSON to `answer`, or fails
// with "app_lock_wait:N", "app_lock_session_unavailable", "app_lock_invalid"
// and the lock texts. The throttle is settled before the interface is shown again.
Status unlock_app_lock(VaultState& state, SecretString app_password, std::string& answer);

// app_lock_delay_remaining: whole seconds of the app-lock wait, 0 for none.
Result<std::uint64_t> app_lock_delay_remaining(VaultState& state);

}  // namespace quillmar
