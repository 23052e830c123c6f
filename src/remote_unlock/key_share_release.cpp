#include "remote_unlock/key_share_release.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/json/secret_text_codec.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock/service_frame.h"
#include "server_sync/sync_requests.h"
#include "vault/login_history.h"

// Codecs of the service's answers: objects only (never the array form the
// stored types also take), texts that hold a secret read into wiping
// buffers. A named namespace: a unity build joins files.
namespace quillmar::remote_answer_codec {

using json::objects_only::Object;
using json::objects_only::ObjectList;
using json::objects_only::required_with;

// One whole answer body: an object and nothing after it but white space.
template <class T>
std::optional<T> read_whole_answer(std::string_view body) {
  auto read = json::objects_only::read_answer<T>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace quillmar::remote_answer_codec

namespace quillmar::json {

template <>
struct Describe<RemoteUnlockChallengeResponse> {
  using T = RemoteUnlockChallengeResponse;
  static constexpr std::string_view name = "struct RemoteUnlockChallengeResponse";
  static constexpr auto fields = std::make_tuple(required("challenge_id", &T::challenge_id),
                                                 required("challenge", &T::challenge));
};

template <>
struct Describe<RemoteUnlockAttemptResponse> {
  using T = RemoteUnlockAttemptResponse;
  static constexpr std::string_view name = "struct RemoteUnlockAttemptResponse";
  static constexpr auto fields = std::make_tuple(
      field("device_id", &T::device_id), required("ip", &T::ip), required("success", &T::success),
      field("failure_reason_code", &T::failure_reason_code), required("request_id", &T::request_id),
      required("created_at", &T::created_at));
};

template <>
struct Describe<RemoteUnlockReleaseResponse> {
  using T = RemoteUnlockReleaseResponse;
  static constexpr std::string_view name = "struct RemoteUnlockReleaseResponse";
  static constexpr auto fields =
      std::make_tuple(remote_answer_codec::required_with<json::SecretTextCodec>(
                          "server_key_share", &T::server_key_share),
                      required("server_share_version", &T::server_share_version),
                      field("client_ip", &T::client_ip), field("client_region", &T::client_region),
                      field_with<remote_answer_codec::ObjectList<RemoteUnlockAttemptResponse>>(
                          "recent_attempts", &T::recent_attempts));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

constexpr std::string_view kUnlockChallengePath = "/v1/vaults/unlock/challenge";
constexpr std::string_view kUnlockReleasePath = "/v1/vaults/unlock/release";

constexpr std::string_view kReleaseUnavailable = "remote_unlock_unavailable";
constexpr std::string_view kReleaseChallengeUnavailable = "remote_unlock_challenge_unavailable";
constexpr std::string_view kReleaseDeviceNotAuthorized = "remote_restore_device_not_authorized";
constexpr std::string_view kReleaseChallengeInvalid = "remote_unlock_challenge_invalid";
constexpr std::string_view kReleaseAuthFailed = kReleaseCodeRefused;
constexpr std::string_view kReleaseRateLimited = "remote_restore_rate_limited";
constexpr std::string_view kReleaseRejected = "remote_unlock_release_rejected";
constexpr std::string_view kReleaseInvalid = kRemoteUnlockReleaseInvalid;

constexpr std::size_t kRemoteHistoryLimit = 1000;
constexpr std::string_view kUnboundAttemptDevice = "unbound-device";
constexpr std::string_view kUnboundAttemptDeviceName = "未绑定设备";
constexpr std::string_view kBoundAttemptDeviceName = "已绑定设备";
constexpr std::string_view kAttemptNotAvailable = "不可用";
constexpr std::string_view kRemoteAttemptAuthMode = "master_remote_totp";

void write_release_text(std::string& out, std::string_view key, std::string_view value) {
  json::write_key(out, key);
  json::write_string(out, value);
}

void write_release_nullable(std::string& out, std::string_view key,
                            const std::optional<std::string_view>& value) {
  if (value) {
    write_release_text(out, key, *value);
  } else {
    json::write_key(out, key);
    out += "null";
  }
}

// The challenge step of a release with a credential: the challenge id and
// the signature, or the release's error.
struct ReleaseChallenge {
  std::string challenge_id;
  std::string signature;
  ~ReleaseChallenge() { wipe(signature); }
};

Status request_release_challenge(RemoteServiceCall& call, std::string_view api,
                                 std::string_view account_id, std::string_view vault_id,
                                 const LocalDeviceCredential& credential, ReleaseChallenge& out) {
  std::string body = "{";
  write_release_text(body, "account_id", account_id);
  body += ',';
  write_release_text(body, "device_id", credential.device_id);
  body += ',';
  write_release_text(body, "vault_id", vault_id);
  body += '}';
  const RemoteAnswer answer = call.answer(call.post(api, kUnlockChallengePath, std::move(body)));
  // Only the service's own word that it does not know this device refuses
  // it (its credential is then forgotten); a middlebox's bare 401, 403 or
  // 404 is a service that could not be reached.
  const bool refusal = answer.status == 401 || answer.status == 403 || answer.status == 404;
  if (refusal && answer.names_device_unknown()) {
    return fail(std::string(kReleaseDeviceNotAuthorized));
  }
  if (!answer.success()) return fail(std::string(kReleaseChallengeUnavailable));
  if (!answer.body) return fail(std::string(kReleaseChallengeInvalid));
  auto challenge = read_remote_unlock_challenge_response(*answer.body);
  if (!challenge) return fail(std::string(kReleaseChallengeInvalid));
  auto signature =
      sign_remote_unlock_challenge(credential.device_private_key.view(), challenge->challenge);
  if (!signature) return Err{std::move(signature).error()};
  out.challenge_id = std::move(challenge->challenge_id);
  out.signature = std::move(*signature);
  wipe(*signature);
  return {};
}

LoginHistoryEntry remote_attempt_entry(const VaultData& data,
                                       const RemoteUnlockReleaseResponse& answer,
                                       const RemoteUnlockAttemptResponse& attempt,
                                       const std::optional<LocalDeviceCredential>& credential) {
  LoginHistoryEntry entry;
  entry.id = attempt.request_id;
  entry.vault_name = data.remote_unlock.account_id;
  entry.device_id = attempt.device_id.value_or(std::string(kUnboundAttemptDevice));
  if (credential && entry.device_id == credential->device_id) {
    entry.device_name = credential->device_name;
  } else {
    entry.device_name = entry.device_id == kUnboundAttemptDevice ? kUnboundAttemptDeviceName
                                                                 : kBoundAttemptDeviceName;
  }
  entry.success = attempt.success != 0;
  entry.auth_mode = kRemoteAttemptAuthMode;
  entry.ip_address = is_blank(attempt.ip) ? std::string(kAttemptNotAvailable) : attempt.ip;
  // The region the service gave belongs to the address it saw this request
  // come from; another attempt's address gets none.
  const bool same_address = attempt.ip == answer.client_ip && !is_blank(answer.client_region);
  entry.region = same_address ? answer.client_region : std::string(kAttemptNotAvailable);
  entry.failure_code = attempt.failure_reason_code.value_or(std::string());
  entry.occurred_at = attempt.created_at;
  return entry;
}

}  // namespace

std::optional<RemoteUnlockChallengeResponse> read_remote_unlock_challenge_response(
    std::string_view body) {
  return remote_answer_codec::read_whole_answer<RemoteUnlockChallengeResponse>(body);
}

std::optional<RemoteUnlockReleaseResponse> read_remote_unlock_release_response(
    std::string_view body) {
  return remote_answer_codec::read_whole_answer<RemoteUnlockReleaseResponse>(body);
}

void write_remote_unlock_device_identity(
    std::string& out, std::string_view key,
    const std::optional<RemoteUnlockDeviceIdentity>& identity) {
  json::write_key(out, key);
  if (!identity) {
    out += "null";
    return;
  }
  out += '{';
  write_release_text(out, "device_id", identity->device_id);
  out += ',';
  write_release_text(out, "device_name", identity->device_name);
  out += ',';
  write_release_text(out, "device_public_key", identity->device_public_key);
  out += '}';
}

Result<RemoteUnlockReleaseResponse> release_remote_unlock_key_share(
    std::string_view server_url, std::string_view account_id, std::string_view vault_id,
    std::string_view totp_code, const std::optional<LocalDeviceCredential>& credential) {
  auto api = remote_api_base_url(server_url);
  if (!api) return Err{std::move(api).error()};
  if (!platform::http_client_available()) return fail(std::string(kReleaseUnavailable));
  // One client for both requests; a successful answer's body gets its own
  // limit beside the head's.
  RemoteServiceCall call(kRemoteUnlockTimeout, kRemoteUnlockTimeout);

  ReleaseChallenge release_challenge;
  if (credential) {
    if (auto s = request_release_challenge(call, *api, account_id, vault_id, *credential,
                                           release_challenge);
        !s) {
      return Err{std::move(s).error()};
    }
  }
  std::optional<std::string_view> device_id;
  std::optional<std::string_view> challenge_id;
  std::optional<std::string_view> signature;
  if (credential) {
    device_id = credential->device_id;
    challenge_id = release_challenge.challenge_id;
    signature = release_challenge.signature;
  }

  std::string body = "{";
  write_release_text(body, "account_id", account_id);
  body += ',';
  write_release_text(body, "vault_id", vault_id);
  body += ',';
  write_release_text(body, "totp_code", totp_code);
  body += ',';
  write_release_nullable(body, "device_id", device_id);
  body += ',';
  write_release_nullable(body, "challenge_id", challenge_id);
  body += ',';
  write_release_nullable(body, "device_signature", signature);
  body += ',';
  write_remote_unlock_device_identity(body, "recovery_device", std::nullopt);
  body += '}';
  const RemoteAnswer answer = call.answer(call.post(*api, kUnlockReleasePath, std::move(body)));
  if (answer.status == 0) return fail(std::string(kReleaseUnavailable));
  // Only the service's own word makes the code wrong (a guess the callers
  // may count); a proxy's 401 or 403, or another refusal, is a release the
  // service did not complete.
  if (answer.status == 401 || answer.status == 403) {
    return fail(std::string(answer.names_code_wrong() ? kReleaseAuthFailed : kReleaseRejected));
  }
  if (answer.status == 429) return fail(std::string(kReleaseRateLimited));
  if (!answer.success()) return fail(std::string(kReleaseRejected));
  if (!answer.body) return fail(std::string(kReleaseInvalid));
  auto released = read_remote_unlock_release_response(*answer.body);
  if (!released) return fail(std::string(kReleaseInvalid));
  return std::move(*released);
}

Result<RemoteUnlockReleaseResponse> release_remote_key_share_for_restore(
    std::string_view account_id, std::string_view vault_id, std::string_view totp_code,
    const LocalDeviceCredential& credential) {
  return release_remote_unlock_key_share(remote_unlock_service_base(), account_id, vault_id,
                                         totp_code, credential);
}

void merge_remote_login_attempts(VaultData& data, const RemoteUnlockReleaseResponse& answer,
                                 const std::optional<LocalDeviceCredential>& credential) {
  auto& history = data.login_history;
  std::unordered_set<std::string> known;
  for (const auto& entry : history) known.insert(entry.id);
  // The service cannot date its attempts past the real now (beyond a clock
  // skew), nor with a stamp that names no time: either would stay on top of
  // the history for good.
  const TimePoint latest = system_clock().now() + kLoginHistoryClockSkew;
  std::vector<LoginHistoryEntry> added;
  // From the last attempt to the first, each new one going to the front: a
  // request id met twice keeps its later attempt.
  for (auto it = answer.recent_attempts.rbegin(); it != answer.recent_attempts.rend(); ++it) {
    const auto when = parse_rfc3339(it->created_at);
    if (!when || *when > latest) continue;
    if (!known.insert(it->request_id).second) continue;
    added.push_back(remote_attempt_entry(data, answer, *it, credential));
  }
  std::reverse(added.begin(), added.end());
  history.insert(history.begin(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  // By the instants the stamps name: "2025-03-04T06:00:00+02:00" is older
  // than "2025-03-04T05:00:00Z", though its text sorts above.
  sort_login_history_newest_first(history, latest);
  if (history.size() <= kRemoteHistoryLimit) return;
  // Over the bound, the service's oldest attempts go first: this device's
  // own entries stay whatever the service sends.
  std::size_t excess = history.size() - kRemoteHistoryLimit;
  std::vector<LoginHistoryEntry> kept;
  kept.reserve(kRemoteHistoryLimit);
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (excess > 0 && it->auth_mode == kRemoteAttemptAuthMode) {
      --excess;
      continue;
    }
    kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  history = std::move(kept);
  if (history.size() > kRemoteHistoryLimit) history.resize(kRemoteHistoryLimit);
}

}  // namespace quillmar
