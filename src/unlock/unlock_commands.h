// Opening a local vault with its master password, and the three ways of
// closing it: completely, behind the app lock, and the emergency lock.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/vault_data.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"

namespace quillmar {

// The one answer of every failed unlock, so that a wrong password, a wait
// and a damaged file look alike; the page asks unlock_delay_remaining.
inline constexpr std::string_view UNLOCK_FAILED_TEXT = "密码错误或保险箱损坏";
inline constexpr std::string_view kDeviceNotAuthorized = "remote_restore_device_not_authorized";

// unlock_vault: installs the new session and answers its masked view; else
// UNLOCK_FAILED_TEXT, or kDeviceNotAuthorized for a synced vault whose
// device authorisation was revoked. A failure after the session was installed
// drops it again. `password` is wiped when the call returns. A version-1 file
// is rewritten as version 2 with `migration_params` (tests pass small ones).
Result<VaultData> unlock_vault(VaultState& state, SecretString password,
                               std::string_view vault_path,
                               const KdfParams& migration_params = kNewVaultKdfParams);

// unlock_vault with its answer, the masked document's compact JSON, appended
// to `answer` straight from the new session (wiped again on failure).
Status unlock_vault_answer(VaultState& state, SecretString password, std::string_view vault_path,
                           std::string& answer,
                           const KdfParams& migration_params = kNewVaultKdfParams);

// Whether a lock still has to move the lock generation on, or its caller did
// when the lock was asked for (the page's call sent, the shortcut pressed).
enum class LockCounted { kHere, kWhenAsked };

// lock_vault: ends the session (none open is fine) and resets the app-lock
// throttle.
Status lock_vault(VaultState& state, LockCounted counted = LockCounted::kHere);

// lock_vault_session: hides the session behind a configured app lock (true),
// else ends it (false).
Result<bool> lock_vault_session(VaultState& state, LockCounted counted = LockCounted::kHere);

// The tray's and the shortcut's emergency lock: ends the session and clears
// the bridge and scan state; the shell then tells the page.
void emergency_lock(VaultState& state, LockCounted counted = LockCounted::kHere);

}  // namespace quillmar
