// Requests this device makes in its own name: a fresh challenge for its
// device id, signed with its key, then the real request carrying the key
// proof. Device sync tokens, the device and pending lists, decisions, the
// recovery channel and revocations all go this way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "storage/remote_unlock_access.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kDeviceAuthorizationDeviceNotRegistered =
    "device_authorization_device_not_registered";
inline constexpr std::string_view kDeviceAuthorizationInvalid = "device_authorization_invalid";
inline constexpr std::string_view kDeviceAuthorizationVerificationFailed =
    "device_authorization_verification_failed";
inline constexpr std::string_view kDeviceAuthorizationAlreadyHandled =
    "device_authorization_already_handled";
inline constexpr std::string_view kDeviceAuthorizationExpired = "device_authorization_expired";
inline constexpr std::string_view kDeviceAuthorizationRejected = "device_authorization_rejected";
inline constexpr std::string_view kDeviceAuthorizationNotConfigured =
    "device_authorization_not_configured";

// The challenge, the signature and the second request to `second_path`
// (below the vault's path, leading slashes dropped) with `members` and the
// proof: the answer body (2xx), or the family's code.
// "device_authorization_device_not_registered" only when the service names
// this device unknown or revoked (a 401, 403 or 404 challenge, a 401 or 403
// second answer); a bare 401/403/404 or a page that is not the service's
// error is "device_authorization_unavailable".
Result<std::string> signed_device_exchange(const DeviceAuthorizationContext& context,
                                           std::string_view second_path,
                                           const nlohmann::json& members);

// "credentials": the token pair (read leniently), or the family's code.
Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
    const DeviceAuthorizationContext& context, const nlohmann::json& extra_members);

// An action below the vault: its answer as any JSON value.
Result<nlohmann::json> post_device_authorized_vault_action(
    const DeviceAuthorizationContext& context, std::string_view action, const nlohmann::json& body);

// The context of the open vault: its remote-unlock ids, else its bound hosted
// sync's; the credential loaded after the session lock is released.
Result<DeviceAuthorizationContext> unlocked_device_authorization_context(VaultState& state);

// "device_authorization_device_not_registered" becomes
// "device_authorization_revoked"; every other text is kept.
std::string device_authorization_check_error(std::string_view error);

}  // namespace quillmar
