/*
 * Asks the hosted sync service for one account's vaults and turns the outcome into either a JSON
 * array or a single restore code. The account and authenticator code are checked before a request
 * is built, so blank or malformed input costs no network call. A successful answer is parsed and
 * then written out again, while a failure first becomes an internal error text. The public listing
 * call passes that text through the classifier, which the restore's failures can share. Nothing is
 * kept between calls.
 */
#include "server_sync/remote_vault_list.h"

#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"

namespace quillmar {

namespace {

// Only the service's own word refuses the code; its rate limit is its own
// answer; a 5xx is a service that is down (the network reached it); a
// redirect, a bare status or a proxy's page is a service that could not be
// reached, never a wrong code.
std::string remote_vault_list_failure(const platform::HttpResponse& response) {
  const long status = response.status;
  if (status == 429) return std::string(kServerSyncRateLimited);
  if (status >= 500 && status <= 599) return std::string(kServerSyncServiceUnavailable);
  if (status == 401 || status == 403) {
    // The body is read for these two statuses only. A 403 carrying any other error leaves both ifs
    // and ends at the last return, as a 302 or a 404 does.
    if (service_error_of(response.body) == kServiceCodeRefused) {
      return std::string(kRemoteVaultListRejected);
    }
  }
  return std::string(kRemoteVaultListUnavailable);
}

// The listing's own failures, before they are classified.
Result<std::string> fetch_remote_vault_list(std::string_view account_id,
                                            std::string_view totp_code) {
  const std::string_view account = trim_white_space(account_id);
  if (account.empty()) return fail(std::string(kRemoteAccountRequired));
  if (!is_authenticator_code(totp_code)) return fail(std::string(kRemoteTotpRequired));
  // A failure here already has the return type, so its text goes on unchanged to the classifier.
  auto base = remote_api_base_url(hosted_sync_endpoint());
  if (!base) return base;

  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  // The account is typed text, so it is encoded as one path segment: a slash in it must not alter
  // the route.
  request.url = *base + "/v1/sync/accounts/" + percent_encode_path_segment(account) + "/vaults";
  // The code alone: the account's vaults are listed before any token is known.
  request.sensitive_headers.emplace_back("x-totp-code", SecretString(trim_white_space(totp_code)));
  request.timeout = sync_request_timeout();
  request.max_answer_bytes = kMaxSyncAnswerBytes;
  auto response = platform::http_send(request);
  if (!response) {
    return fail(
        sync_send_failure(response.error(), kRemoteVaultListUnavailable, kRemoteVaultListInvalid));
  }
  // A 204 counts as success here, so its empty body is left for the envelope parser to judge.
  if (response->status < 200 || response->status > 299) {
    return fail(remote_vault_list_failure(*response));
  }
  auto envelope = RemoteVaultListEnvelope::from_json_bytes(response->body);
  if (!envelope) return fail(std::string(kRemoteVaultListInvalid));
  // Writing the parsed vaults anew, instead of handing on the body, limits the page to the fields
  // that write_json emits.
  return write_remote_vault_list(envelope->vaults);
}

}  // namespace

std::string write_remote_vault_list(const std::vector<RemoteVaultSummary>& vaults) {
  std::string out = "[";
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    // The comma goes before every element but the first, so no vaults give [], and two give [a,b]
    // with no trailing comma.
    if (i > 0) out.push_back(',');
    vaults[i].write_json(out);
  }
  out.push_back(']');
  return out;
}

Result<std::string> list_remote_server_vaults(std::string_view account_id,
                                              std::string_view totp_code) {
  auto list = fetch_remote_vault_list(account_id, totp_code);
  if (!list) return fail(classify_remote_restore_error(list.error()));
  return list;
}

// Every code this returns maps to itself, so classifying an already classified error changes
// nothing. The rows must follow the error texts used elsewhere: a text changed without its row
// silently falls to the general code.
std::string classify_remote_restore_error(std::string_view error) {
  // Error text, then the code the page receives; whole texts, byte for byte.
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"server_sync_auth_failed", "remote_restore_auth_failed"},
      {"server_sync_totp_invalid", "remote_restore_auth_failed"},
      {"remote_vault_list_rejected", "remote_restore_auth_failed"},
      {"remote_unlock_release_rejected", "remote_restore_network_unavailable"},
      {"remote_restore_auth_failed", "remote_restore_auth_failed"},
      {"server_sync_rate_limited", "remote_restore_rate_limited"},
      {"remote_restore_rate_limited", "remote_restore_rate_limited"},
      {"server_sync_remote_not_found", "remote_restore_not_found"},
      {"remote_restore_not_found", "remote_restore_not_found"},
      {"remote_unlock_unavailable", "remote_restore_network_unavailable"},
      {"remote_vault_list_unavailable", "remote_restore_network_unavailable"},
      {"server_sync_network_unavailable", "remote_restore_network_unavailable"},
      {"server_sync_service_unavailable", "remote_restore_service_unavailable"},
      {"remote_restore_service_unavailable", "remote_restore_service_unavailable"},
      {"remote_restore_network_unavailable", "remote_restore_network_unavailable"},
      {"remote_restore_target_exists", "remote_restore_target_exists"},
      {"remote_restore_vault_invalid", "remote_restore_vault_invalid"},
      {"remote_restore_storage_failed", "remote_restore_storage_failed"},
      {"remote_restore_device_not_authorized", "remote_restore_device_not_authorized"},
      {"remote_restore_master_password_invalid", "remote_restore_master_password_invalid"},
  };
  for (const auto& [text, code] : kRows) {
    if (text == error) return std::string(code);
  }
  // "remote_restore_failed" has no row of its own and comes back unchanged through this fallback.
  return "remote_restore_failed";
}

}  // namespace quillmar
