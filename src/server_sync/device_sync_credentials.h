// This device's hosted-sync tokens for a vault, kept between sessions in the
// secure store and copied into the open document after unlocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"

namespace quillmar {

inline constexpr std::string_view kDeviceSyncCredentialStoreFailed =
    "device_sync_credential_secure_store_failed";

// "device-sync-credentials:" + sha256_hex of the vault id as given.
std::string device_sync_credentials_key(std::string_view vault_id);

// The stored pair, or none; "device_sync_credential_secure_store_failed".
Result<std::optional<ServerSyncCredentialEnvelope>> load_device_sync_credentials(
    std::string_view vault_id);
// Keeps a pair issued to this device ("v2.<device id>." on both tokens).
// `device_id` is this device's id in the vault's device authorisation, which
// remote unlock holds; none when the device has no credential for the vault.
// "device_authorization_device_not_registered" without one,
// "device_sync_credential_response_invalid" for another device's tokens,
// "device_sync_credential_secure_store_failed".
Status store_device_sync_credentials(std::string_view vault_id,
                                     std::optional<std::string_view> device_id,
                                     const ServerSyncCredentialEnvelope& pair);

// After an unlock and the sync steps that need it: copies this device's stored
// sync progress, automatic-sync preference and tokens into the document.
// True when stored tokens were found and copied in.
Result<bool> apply_device_sync_credentials(VaultData& data);

// Forgets this device's tokens, merge base and replica id for the vault and
// resets its sync state to offer automatic sync again.
Status clear_device_sync_material(std::string_view vault_id);

}  // namespace quillmar
