#include "server_sync/remote_vault_list.h"

#include <utility>

#include "common/json/codec.h"
#include "common/secret.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"

namespace quillmar {

// A vault must come as an object: the reader's array form is no answer of
// the service.
Status json_read(json::Reader& reader, RemoteVaultSummary& out);
void json_write(std::string& out, const RemoteVaultSummary& value);

}  // namespace quillmar

namespace quillmar::json {

template <>
struct Describe<RemoteVaultSummary> {
  using T = RemoteVaultSummary;
  static constexpr std::string_view name = "struct RemoteVaultSummary";
  static constexpr auto fields = std::make_tuple(
      required("account_id", &T::account_id), required("vault_id", &T::vault_id),
      required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
      required("version_tag", &T::version_tag), required("updated_at", &T::updated_at));
};

template <>
struct Describe<RemoteVaultListEnvelope> {
  using T = RemoteVaultListEnvelope;
  static constexpr std::string_view name = "struct RemoteVaultListEnvelope";
  static constexpr auto fields = std::make_tuple(required("vaults", &T::vaults));
};

}  // namespace quillmar::json

namespace quillmar {

Status json_read(json::Reader& reader, RemoteVaultSummary& out) {
  if (reader.peek() != json::Token::kObject) return fail(reader.invalid_type("an object"));
  return json::read_struct(reader, out);
}

void json_write(std::string& out, const RemoteVaultSummary& value) {
  json::write_struct(out, value);
}

namespace {

constexpr std::string_view kAccountRequired = "remote_account_required";
constexpr std::string_view kTotpRequired = "remote_totp_required";
constexpr std::string_view kListUnavailable = "remote_vault_list_unavailable";
constexpr std::string_view kListRejected = "remote_vault_list_rejected";
constexpr std::string_view kListInvalid = "remote_vault_list_invalid";

// The listing's own failures, before they are classified.
Result<std::string> fetch_remote_vault_list(std::string_view account_id,
                                            std::string_view totp_code) {
  const std::string_view account = trim_white_space(account_id);
  if (account.empty()) return fail(std::string(kAccountRequired));
  if (!is_authenticator_code(totp_code)) return fail(std::string(kTotpRequired));
  auto base = remote_api_base_url(hosted_sync_endpoint());
  if (!base) return base;

  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  request.url = *base + "/v1/sync/accounts/" + percent_encode_path_segment(account) + "/vaults";
  // The code alone: the account's vaults are listed before any token is known.
  request.sensitive_headers.emplace_back("x-totp-code",
                                         SecretString(trim_white_space(totp_code)));
  request.timeout = sync_request_timeout();
  request.max_answer_bytes = kMaxSyncAnswerBytes;
  auto response = platform::http_send(request);
  if (!response) {
    // A status came but its body did not: the answer is unreadable.
    const platform::HttpFailure failure = response.error();
    if (failure == platform::HttpFailure::kBodyBroken ||
        failure == platform::HttpFailure::kAnswerTooLarge) {
      return fail(std::string(kListInvalid));
    }
    return fail(std::string(kListUnavailable));
  }
  if (response->status < 200 || response->status > 299) return fail(std::string(kListRejected));
  auto envelope = RemoteVaultListEnvelope::from_json_bytes(response->body);
  if (!envelope) return fail(std::string(kListInvalid));
  return write_remote_vault_list(envelope->vaults);
}

}  // namespace

Result<RemoteVaultListEnvelope> RemoteVaultListEnvelope::from_json_bytes(std::string_view bytes) {
  json::Reader reader(bytes);
  if (reader.peek() != json::Token::kObject) return fail(reader.invalid_type("an object"));
  RemoteVaultListEnvelope envelope;
  if (auto s = json::read_struct(reader, envelope); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return envelope;
}

std::string write_remote_vault_list(const std::vector<RemoteVaultSummary>& vaults) {
  std::string out = "[";
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    if (i > 0) out.push_back(',');
    json_write(out, vaults[i]);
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

std::string classify_remote_restore_error(std::string_view error) {
  // Error text, then the code the page receives; whole texts, byte for byte.
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"server_sync_auth_failed", "remote_restore_auth_failed"},
      {"server_sync_totp_invalid", "remote_restore_auth_failed"},
      {"remote_vault_list_rejected", "remote_restore_auth_failed"},
      {"remote_unlock_release_rejected", "remote_restore_auth_failed"},
      {"remote_restore_auth_failed", "remote_restore_auth_failed"},
      {"server_sync_rate_limited", "remote_restore_rate_limited"},
      {"remote_restore_rate_limited", "remote_restore_rate_limited"},
      {"server_sync_remote_not_found", "remote_restore_not_found"},
      {"remote_restore_not_found", "remote_restore_not_found"},
      {"remote_unlock_unavailable", "remote_restore_network_unavailable"},
      {"remote_vault_list_unavailable", "remote_restore_network_unavailable"},
      {"server_sync_network_unavailable", "remote_restore_network_unavailable"},
      {"server_sync_service_unavailable", "remote_restore_network_unavailable"},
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
  return "remote_restore_failed";
}

}  // namespace quillmar
