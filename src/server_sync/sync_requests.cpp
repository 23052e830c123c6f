/*
 * Builds and sends the requests of hosted sync. Each of the three request builders first makes the
 * URL from the settings, then a shared base with the sync token, the time-out and the answer
 * bound, and last adds the credential of its own mode. A failed check returns before any request
 * exists, so what reaches send_sync_request is already complete but for its body. Nothing is kept
 * between calls except the overrides that builds with test hooks hold in two atomics.
 */
#include "server_sync/sync_requests.h"

#include <atomic>
#include <optional>
#include <utility>

#include "common/app_version.h"
#include "common/secret.h"
#include "common/text.h"
#include "server_sync/sync_settings.h"

namespace quillmar {
namespace {

constexpr std::chrono::milliseconds kSyncRequestTimeout{30000};

#ifdef QUILLMAR_TEST_HOOKS
// Zero means no override in both atomics, which is why clearing stores 0 and the readers test for
// a value above 0.
std::atomic<long long> g_timeout_override_ms{0};
std::atomic<std::size_t> g_vault_answer_bound_override{0};
#endif

// Matches upper case only. An unknown method gives nullopt rather than an error, because the
// callers report it with different texts for code mode and backup mode.
std::optional<platform::HttpMethod> parse_method(std::string_view method) {
  if (method == "GET") return platform::HttpMethod::kGet;
  if (method == "POST") return platform::HttpMethod::kPost;
  if (method == "DELETE") return platform::HttpMethod::kDelete;
  return std::nullopt;
}

// A GET of the vault itself or of one history version ("backups/{id}")
// answers a whole vault; every other answer is small.
std::size_t answer_bound(platform::HttpMethod method, std::string_view suffix) {
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  // "backups/" is 8 bytes long, so the size test asks for at least one byte of id: a GET of
  // "/backups/42" gets the vault bound, while "backups" and "backups/" are lists and get the small
  // one. Leading slashes are dropped first, as in server_sync_url, so both judge the same path.
  const bool vault = method == platform::HttpMethod::kGet &&
                     (suffix.empty() || (suffix.starts_with("backups/") && suffix.size() > 8));
  if (!vault) return kMaxSyncAnswerBytes;
#ifdef QUILLMAR_TEST_HOOKS
  if (const std::size_t bound = g_vault_answer_bound_override.load(); bound > 0) return bound;
#endif
  return kMaxSyncVaultAnswerBytes;
}

SecretString trimmed_secret(std::string_view text) { return SecretString(trim_white_space(text)); }

// `suffix` serves only to choose the answer bound here; `url` must already contain it. The sync
// token goes in whatever the mode, beside the credential the caller adds afterwards.
PreparedSyncRequest base_request(std::string url, platform::HttpMethod method,
                                 std::string_view suffix, const ServerSyncSettings& settings,
                                 ServerSyncAuthMode mode) {
  PreparedSyncRequest request;
  request.mode = mode;
  request.http.method = method;
  request.http.url = std::move(url);
  request.http.timeout = sync_request_timeout();
  request.http.max_answer_bytes = answer_bound(method, suffix);
  request.http.sensitive_headers.emplace_back("x-sync-token", trimmed_secret(settings.sync_token));
  return request;
}

// The two headers every unattended mode adds.
void add_client_headers(PreparedSyncRequest& request) {
  request.http.headers.emplace_back("x-quillmar-app-version", std::string(kAppVersion));
  request.http.headers.emplace_back("x-quillmar-sync-capabilities", std::string(kSyncCapabilities));
}

}  // namespace

std::chrono::milliseconds sync_request_timeout() {
#ifdef QUILLMAR_TEST_HOOKS
  if (const long long ms = g_timeout_override_ms.load(); ms > 0) {
    return std::chrono::milliseconds(ms);
  }
#endif
  return kSyncRequestTimeout;
}

#ifdef QUILLMAR_TEST_HOOKS
void set_sync_request_timeout_for_testing(std::chrono::milliseconds timeout) {
  g_timeout_override_ms.store(timeout.count());
}
void clear_sync_request_timeout_for_testing() { g_timeout_override_ms.store(0); }
void set_sync_vault_answer_bound_for_testing(std::size_t bytes) {
  g_vault_answer_bound_override.store(bytes);
}
void clear_sync_vault_answer_bound_for_testing() { g_vault_answer_bound_override.store(0); }
#endif

Result<std::string> remote_api_base_url(std::string_view url) {
  auto normalized = normalize_remote_server_url(url);
  if (!normalized) return normalized;
  if (normalized->ends_with("/api")) return normalized;
  return *normalized + "/api";
}

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and the shift below would index
    // outside kHex. As unsigned, 0xE4 gives 14 and 4, so "%E4".
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

Result<std::string> server_sync_url(const ServerSyncSettings& settings, std::string_view suffix) {
  auto base = remote_api_base_url(settings.server_url);
  if (!base) return base;
  // The ids are encoded one by one, so a "/" inside an id becomes "%2F" and cannot start a new
  // segment. The suffix is appended as given, which keeps the slash of "backups/42" a separator;
  // an id within it has to be encoded by the caller.
  std::string url = *base + "/v1/sync/vaults/" +
                    percent_encode_path_segment(trim_white_space(settings.account_id)) + "/" +
                    percent_encode_path_segment(trim_white_space(settings.vault_id));
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  if (!suffix.empty()) {
    url.push_back('/');
    url.append(suffix);
  }
  return url;
}

// The size counts bytes after trimming: " 123456 " passes and "12345" fails. Two full-width digits
// in UTF-8 also make 6 bytes, and the range test on each byte rejects them.
bool is_authenticator_code(std::string_view code) {
  const std::string_view trimmed = trim_white_space(code);
  if (trimmed.size() != 6) return false;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<PreparedSyncRequest> server_sync_request(const ServerSyncSettings& settings,
                                                std::string_view method, std::string_view suffix,
                                                std::string_view code) {
  auto url = server_sync_url(settings, suffix);
  if (!url) return Err{std::move(url).error()};
  const auto http_method = parse_method(method);
  if (!http_method) return fail(std::string(kUnsupportedCodeModeMethod));
  if (!is_authenticator_code(code)) return fail(std::string(kAuthenticatorCodeRequired));
  PreparedSyncRequest request = base_request(std::move(*url), *http_method, suffix, settings,
                                             ServerSyncAuthMode::kAuthenticatorCode);
  // The check accepted the code with white space around it, so it is trimmed again for the header.
  request.http.sensitive_headers.emplace_back("x-totp-code", trimmed_secret(code));
  return request;
}

Result<PreparedSyncRequest> backup_sync_request(const ServerSyncSettings& settings,
                                                std::string_view method, std::string_view suffix,
                                                std::string_view code) {
  // A token of white space alone counts as none. The request then needs a valid code and reports
  // code-mode errors; with a token present, `code` is not looked at.
  if (is_blank(settings.backup_upload_token)) {
    return server_sync_request(settings, method, suffix, code);
  }
  auto url = server_sync_url(settings, suffix);
  if (!url) return Err{std::move(url).error()};
  const auto http_method = parse_method(method);
  if (!http_method) return fail(std::string(kUnsupportedBackupModeMethod));
  PreparedSyncRequest request = base_request(std::move(*url), *http_method, suffix, settings,
                                             ServerSyncAuthMode::kBackupToken);
  request.http.sensitive_headers.emplace_back("x-backup-token",
                                              trimmed_secret(settings.backup_upload_token));
  add_client_headers(request);
  return request;
}

// The empty suffix with GET selects the vault itself and so the large answer bound. Only the URL
// can make this fail.
Result<PreparedSyncRequest> device_sync_request(const ServerSyncSettings& settings) {
  auto url = server_sync_url(settings, "");
  if (!url) return Err{std::move(url).error()};
  PreparedSyncRequest request = base_request(std::move(*url), platform::HttpMethod::kGet, "",
                                             settings, ServerSyncAuthMode::kDeviceToken);
  request.http.sensitive_headers.emplace_back("x-device-sync-token",
                                              trimmed_secret(settings.device_sync_token));
  add_client_headers(request);
  return request;
}

Result<platform::HttpResponse, platform::HttpFailure> send_sync_request(
    const PreparedSyncRequest& request, std::string_view json_body) {
  if (json_body.empty()) return platform::http_send(request.http);
  // Works on a copy, so the prepared request stays without a body and can be sent again.
  platform::HttpRequest http = request.http;
  http.headers.emplace_back("content-type", "application/json");
  http.body = std::string(json_body);
  // A body may carry a secret (the authenticator binding's).
  auto answer = platform::http_send(http);
  // Wiped only after the send, which reads the body, and before the answer is returned, so success
  // and failure both pass here. The caller's own `json_body` is not touched.
  wipe(http.body);
  return answer;
}

}  // namespace quillmar
