// A new device's request to join a vault: the request at the service, the
// request's secret kept in the secure store until the request ends, the
// status queries that carry it, and what an approval leaves on this device
// (its sync tokens and the prompt to switch automatic sync on). Works without
// an open vault and takes no lock of the vault state.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "document/settings.h"

namespace quillmar {

inline constexpr std::string_view kDeviceAuthorizationPendingItemPrefix =
    "device-authorization-pending:";
inline constexpr std::string_view kDeviceRequestSecretHeader = "x-device-request-secret";

inline constexpr std::string_view kDeviceAuthorizationStatusRejected =
    "device_authorization_status_rejected";
inline constexpr std::string_view kDeviceAuthorizationRequestNotFound =
    "device_authorization_request_not_found";
inline constexpr std::string_view kDeviceAuthorizationSecureStoreFailed =
    "device_authorization_secure_store_failed";
inline constexpr std::string_view kDeviceAuthorizationWaitingPeriod =
    "device_authorization_waiting_period";

// One request of this device, kept per vault until it is approved, refused
// or lapses. The secret proves to the service that a query comes from the
// device that made the request; it never reaches the page.
struct DeviceAuthorizationPendingSecret {
  std::string request_id;
  SecretString request_secret;
  std::string server_url;
  std::string account_id;
  std::string vault_id;

  // Compact, keys in member order.
  SecretString write_json() const;
  // All five keys required text, a repeated key an error, others skipped;
  // only white space after the value.
  static Result<DeviceAuthorizationPendingSecret> from_json_bytes(std::string_view bytes);
};

// What the service answers to a new request.
struct DeviceAuthorizationStart {
  std::string request_id;
  SecretString request_secret;
  std::string matching_number;
  std::string expires_at;

  // An object (all four keys required) or an array of the four texts in
  // member order; only white space after it.
  static Result<DeviceAuthorizationStart> from_json_bytes(std::string_view bytes);
  // The page's answer: request_id, matching_number, expires_at. No secret.
  void write_json(std::string& out) const;
};

// The state of a request as the service reports it; the page gets it as is,
// absent optional values written as null.
struct DeviceAuthorizationStatus {
  std::string request_id;
  std::string status;
  std::optional<std::string> recovery_method;
  std::optional<std::string> recovery_available_at;
  std::string expires_at;
  std::optional<std::string> handled_at;

  // An object or the array of the values in member order.
  static Result<DeviceAuthorizationStatus> from_json_bytes(std::string_view bytes);
  void write_json(std::string& out) const;
};

// A status answer with this device's sync tokens (empty text when absent).
struct DeviceAuthorizationStatusEnvelope {
  DeviceAuthorizationStatus status;
  ServerSyncCredentialEnvelope tokens;
};

// "device-authorization-pending:" + lower-case hex SHA-256 of the vault id.
std::string device_authorization_pending_item_name(std::string_view vault_id);

// "device_authorization_secure_store_failed" on any failure.
Status save_device_authorization_pending_secret(const DeviceAuthorizationPendingSecret& secret);
// "device_authorization_request_not_found" without an item,
// "device_authorization_secure_store_failed" for an unreadable one.
Result<DeviceAuthorizationPendingSecret> load_device_authorization_pending_secret(
    std::string_view vault_id);
// A missing item is success; the secure store's error otherwise.
Status delete_device_authorization_pending_secret(std::string_view vault_id);

// Adds the request-secret header to a request's headers. False, and nothing
// added, for a value holding a control character other than tab: such a
// request must not be sent.
[[nodiscard]] bool with_device_request_secret(
    std::vector<std::pair<std::string, SecretString>>& headers, std::string_view request_secret);

// A whole object (never an array) with the status keys at its top level and
// the two tokens beside them (null refused); only white space after it.
Result<DeviceAuthorizationStatusEnvelope> read_device_authorization_status_envelope(
    std::string_view body);

// The POST of post_pending_authorization_action: a 2xx answer's body (the
// caller wipes it: it may hold tokens), or the same codes.
Result<std::string> pending_authorization_exchange(const DeviceAuthorizationPendingSecret& pending,
                                                   std::string_view path,
                                                   const nlohmann::json& body);

// One POST on a pending request below "/v1/device-authorization/" (leading
// slashes of `path` dropped) with the request's secret: the envelope, or
// "device_authorization_unavailable", "device_authorization_invalid",
// "device_authorization_verification_failed" (401, 403),
// "device_authorization_expired" (410), "device_authorization_waiting_period"
// (423), "device_authorization_rejected" (any other status), or the
// service address's error.
Result<DeviceAuthorizationStatusEnvelope> post_pending_authorization_action(
    const DeviceAuthorizationPendingSecret& pending, std::string_view path,
    const nlohmann::json& body);

// Marks the vault's device sync state so that the page offers automatic
// sync; leaves it alone when the user switched automatic sync off.
Status mark_device_sync_enable_prompt(std::string_view vault_id, std::string_view server_url,
                                      std::string_view account_id);

// What an approval leaves on this device: the tokens, the prompt mark, then
// the pending item deleted. The first failing step ends it; the item stays
// until its deletion succeeds.
Status complete_device_authorization_approval(std::string_view vault_id,
                                              const DeviceAuthorizationPendingSecret& pending,
                                              const ServerSyncCredentialEnvelope& tokens);

// "requests/{id}/{action}" below "/v1/device-authorization/", the id (as the
// service gave it) encoded as a path segment.
std::string device_request_path(std::string_view request_id, std::string_view action);

// The page's commands. `server_url` is not used: requests go to the built-in
// service. Errors: the credential's, the address's,
// "device_authorization_unavailable", "device_authorization_rejected",
// "device_authorization_invalid", "device_authorization_secure_store_failed".
Result<DeviceAuthorizationStart> begin_device_authorization(std::string_view server_url,
                                                            std::string_view account_id,
                                                            std::string_view vault_id);
// "approved" completes the approval; "rejected" and "expired" delete the
// pending item; other statuses change nothing here.
Result<DeviceAuthorizationStatus> device_authorization_status(std::string_view vault_id);

}  // namespace quillmar
