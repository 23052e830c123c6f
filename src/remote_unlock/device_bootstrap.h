// Registering this device as a vault's first trusted device with the
// vault's authenticator code; when the vault already has trusted devices,
// one signed request in this device's name instead.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kDeviceBootstrapRejected =
    "device_authorization_bootstrap_rejected";
inline constexpr std::string_view kExistingDevicesRequireApproval =
    "device_authorization_existing_devices_require_approval";

// Bootstraps this device for the settings' account and vault ids (as
// stored) at the built-in service with the trimmed code. On a 2xx the
// credential (stored or new, under the current device name) is saved and
// the tokens stored; after a 409 the signed token request runs once, and
// only its tokens are stored. The stored pair, or: the credential's loading
// or saving error, the address error, "device_authorization_unavailable",
// "device_sync_credential_response_invalid", the token store's errors,
// "device_authorization_existing_devices_require_approval" or
// "device_authorization_bootstrap_rejected".
Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
    const ServerSyncSettings& settings, std::string_view code);

// bootstrap_current_device_authorization: the open vault's remote-unlock ids
// when remote unlock is on, else its hosted-sync settings as they are,
// copied under the session lock, which the requests run without. The
// document is not changed. What the service issued is kept on this device
// even when the vault was locked or replaced meanwhile; that is answered
// with the lock's refusal or "保险箱状态不可用". "保险箱未解锁", "应用界面已锁定", or the
// bootstrap's error.
Status bootstrap_current_device_authorization(VaultState& state, SecretString code);

}  // namespace quillmar
