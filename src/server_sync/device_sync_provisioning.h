// How this device obtains and renews its hosted-sync tokens: through device
// authorisation with the remote-unlock service (both tokens at once, kept in
// the secure store), or one token at a time with an authenticator code (kept
// only in the open document).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "storage/remote_unlock_access.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kDeviceAuthorizationRevoked = "device_authorization_revoked";
inline constexpr std::string_view kDeviceSyncVaultChanged = "device_sync_vault_changed";

// The remote-unlock service base that device authorisation talks to, a
// setting of the build (an https URL whose path is "/api"). Builds with test
// hooks may point it at a loopback stand-in.
std::string remote_unlock_api_base();
#ifdef QUILLMAR_TEST_HOOKS
// Read when no in-process override is set.
inline constexpr const char* kRemoteUnlockEndpointVariable = "QUILLMAR_REMOTE_UNLOCK_ENDPOINT";
void set_remote_unlock_api_base_for_testing(std::string url);
void clear_remote_unlock_api_base_for_testing();
#endif

// store_device_sync_credentials for the device remote unlock knows for the
// vault: the error of loading its credential, or
// "device_authorization_device_not_registered" when it holds none.
Status store_this_device_sync_credentials(RemoteUnlockAccess& remote_unlock,
                                          std::string_view vault_id,
                                          const ServerSyncCredentialEnvelope& pair);

// Switching automatic sync on: nothing to do when tokens are stored;
// otherwise asks for them with this device's credential and, failing that,
// bootstraps the device with `code`. The session lock is held only to read
// the settings. "保险箱未解锁", "应用界面已锁定", the settings' and store
// errors, or the bootstrap's error.
Status provision_current_device_sync_credentials(VaultState& state, std::string_view code);

// After the service refused this device's tokens: asks for new ones with the
// device's credential, stores them and applies them to the open vault (the
// answer of apply_device_sync_credentials). "device_authorization_revoked"
// only when the service no longer knows the device or there is no
// credential; "device_sync_vault_changed" when another vault was opened
// meanwhile. Runs with the app lock up.
Result<bool> reprovision_device_sync_credentials(VaultState& state);

// Puts a backup upload token into the document's sync settings (which
// become the effective ones) unless it holds one; true when one was fetched.
// "backup_credential_required", the request builder's errors,
// "远程备份授权升级失败", "backup_credential_response_invalid". The caller
// holds the session lock for the whole call.
Result<bool> ensure_backup_upload_credential(VaultData& data, std::string_view code);

// The same for the device sync token, with one code per refused status
// ("device_sync_credential_unauthorized" and the like).
Result<bool> ensure_device_sync_credential(VaultData& data, std::string_view code);

}  // namespace quillmar
