/*
 * Turns refused answers and transport failures of the sync service into short codes, and builds
 * the timestamped result record of the sync commands. For most refusals the status picks the code,
 * and the `error` in the body refines it where one status can mean several things. The upload
 * mapper works the other way round: it names a few known refusals and hands back the caller's
 * fallback for the rest. The mappers keep no state, so they can be called in any order.
 */
#include "server_sync/sync_errors.h"

#include <array>
#include <utility>

#include "common/json/writer.h"
#include "common/time.h"
#include "server_sync/sync_messages.h"

namespace quillmar {
namespace {

// A body that is not an error object counts as an empty `error`.
ServerSyncErrorEnvelope read_error_body(const platform::HttpResponse& response) {
  // The default envelope lets the mappers compare `error` without a separate parse failure path. A
  // 404 with an HTML body, for example, ends as server_sync_remote_not_found.
  auto envelope = ServerSyncErrorEnvelope::from_json_bytes(response.body);
  if (!envelope) return {};
  return std::move(*envelope);
}

}  // namespace

std::string server_sync_http_error(platform::HttpResponse response, ServerSyncAuthMode mode) {
  const ServerSyncErrorEnvelope envelope = read_error_body(response);
  const long status = response.status;
  if (status == 401 || status == 403) {
    // The mode matters only when the service itself says the credential was refused. A 403
    // carrying another `error` gives the general code whatever credential was sent.
    if (envelope.error != kServiceCodeRefused) return std::string(kServerSyncAuthFailed);
    switch (mode) {
      case ServerSyncAuthMode::kAuthenticatorCode:
        return std::string(kServerSyncTotpInvalid);
      case ServerSyncAuthMode::kDeviceToken:
        return std::string(kServerSyncDeviceCredentialInvalid);
      case ServerSyncAuthMode::kBackupToken:
        return std::string(kServerSyncBackupCredentialInvalid);
    }
    // Reached only by a mode value outside the enumerators, since each case above returns.
    return std::string(kServerSyncAuthFailed);
  }
  if (status == 404) {
    if (envelope.error.empty() || envelope.error == "not_found") {
      return std::string(kServerSyncRemoteNotFound);
    }
    // A 404 that names some other error does not show that the vault is missing, so it must not be
    // reported as such.
    return std::string(kServerSyncRequestFailed);
  }
  if (status == 429) return std::string(kServerSyncRateLimited);
  if (status >= 500 && status <= 599) return std::string(kServerSyncServiceUnavailable);
  return std::string(kServerSyncRequestFailed);
}

std::string server_sync_write_error(platform::HttpResponse response, std::uint32_t sync_schema,
                                    std::string_view fallback) {
  const ServerSyncErrorEnvelope envelope = read_error_body(response);
  const long status = response.status;
  // Two different refusals share 409, so the status alone cannot decide.
  if (status == 409 && envelope.error == "sync_conflict")
    return std::string(kServerSyncCasConflict);
  // An absent `current_schema` counts as 0 and so gives the fallback. Sent with schema 0 and
  // answered with 1, the upgrade code is returned; sent with schema 1, the fallback is.
  if (status == 409 && envelope.error == kSyncSchemaUpgradeRequired && sync_schema == 0 &&
      envelope.current_schema.value_or(0) != 0) {
    return std::string(kSyncSchemaUpgradeRequired);
  }
  if (status == 423 && envelope.error == kSyncWriteFrozen) return std::string(kSyncWriteFrozen);
  if (status == 426 && envelope.error == kSyncSchemaRolloutNotEnabled) {
    return std::string(kSyncSchemaRolloutNotEnabled);
  }
  return std::string(fallback);
}

std::string device_sync_credential_http_error(long status) {
  if (status == 400) return "device_sync_credential_invalid_request";
  if (status == 401 || status == 403) return "device_sync_credential_unauthorized";
  if (status == 409) return "device_sync_credential_conflict";
  if (status == 429) return "device_sync_credential_rate_limited";
  if (status >= 500 && status <= 599) return "device_sync_credential_server_error";
  return "device_sync_credential_request_failed";
}

std::string sync_send_failure(platform::HttpFailure failure, std::string_view transport,
                              std::string_view unreadable) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // failure here.
  switch (failure) {
    case platform::HttpFailure::kBodyBroken:
    case platform::HttpFailure::kAnswerTooLarge:
      return std::string(unreadable);
    case platform::HttpFailure::kClientUnavailable:
    case platform::HttpFailure::kUrlRefused:
    case platform::HttpFailure::kNoAnswer:
    case platform::HttpFailure::kTimedOut:
    case platform::HttpFailure::kHeaderRefused:
    case platform::HttpFailure::kCancelled:
      break;
  }
  return std::string(transport);
}

// Matches whole codes exactly; a code with text added around it counts as permanent. During
// set-up, a transient code leaves enrolment pending where another code fails the command.
bool is_transient_sync_error(std::string_view error) {
  static constexpr std::array<std::string_view, 5> kTransient = {
      "server_sync_worker_failed", "remote_unlock_unavailable", kServerSyncNetworkUnavailable,
      "device_authorization_unavailable", kDeviceSyncCredentialNetworkUnavailable};
  for (const std::string_view code : kTransient) {
    if (error == code) return true;
  }
  return false;
}

void ServerSyncResult::write_json(std::string& out) const {
  // Holds pointers to the members, so nothing is copied; the array order is the key order of the
  // output.
  const std::pair<std::string_view, const std::string*> members[] = {
      {"status", &status},
      {"message", &message},
      {"remote_version", &remote_version},
      {"local_hash", &local_hash},
      {"remote_hash", &remote_hash},
      {"remote_updated_at", &remote_updated_at},
      {"synced_at", &synced_at}};
  out.push_back('{');
  bool first = true;
  // Empty members are written too, as empty strings, so the key set stays the same for every
  // result.
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::write_key(out, key);
    json::write_string(out, *value);
  }
  out.push_back('}');
}

ServerSyncResult server_sync_result(std::string status, std::string message,
                                    std::string remote_version, std::string local_hash,
                                    std::string remote_hash) {
  return server_sync_result_with_remote_time(std::move(status), std::move(message),
                                             std::move(remote_version), std::move(local_hash),
                                             std::move(remote_hash), {});
}

ServerSyncResult server_sync_result_with_remote_time(std::string status, std::string message,
                                                     std::string remote_version,
                                                     std::string local_hash,
                                                     std::string remote_hash,
                                                     std::string remote_updated_at) {
  // The initialisers are positional and all strings: swapping two would still compile and put
  // values under the wrong keys.
  return ServerSyncResult{
      std::move(status),     std::move(message),     std::move(remote_version),
      std::move(local_hash), std::move(remote_hash), std::move(remote_updated_at),
      now_rfc3339()};
}

}  // namespace quillmar
