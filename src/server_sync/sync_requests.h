// How this device addresses the hosted sync service: the API base, the
// per-vault URL, the authenticator-code rule and the three ways a request
// proves who sends it. Every request of hosted sync is prepared here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "platform/http_client.h"
#include "storage/durable_write.h"

namespace quillmar {

// The order is the index of the per-mode error of server_sync_http_error.
enum class ServerSyncAuthMode { kAuthenticatorCode, kDeviceToken, kBackupToken };

inline constexpr std::string_view kSyncCapabilities = "sync-schema-v1-bridge-v1";
inline constexpr std::string_view kAuthenticatorCodeRequired =
    "请输入 Google Authenticator 6 位验证码";
inline constexpr std::string_view kUnsupportedCodeModeMethod = "不支持的自有服务器同步方法";
inline constexpr std::string_view kUnsupportedBackupModeMethod = "unsupported server sync method";

// Each answer is read whole into memory, so each gets the bound its content
// can need; a longer one fails as unreadable. A vault download or a history
// version carries a whole vault file, base64 in JSON.
inline constexpr std::size_t kMaxSyncVaultAnswerBytes =
    kMaxVaultFileSize / 3 * 4 + (std::size_t{1} << 20);
// Lists, statuses, envelopes and errors.
inline constexpr std::size_t kMaxSyncAnswerBytes = std::size_t{4} << 20;
#ifdef QUILLMAR_TEST_HOOKS
// Lowers the vault answers' bound, so a test need not send a whole one.
void set_sync_vault_answer_bound_for_testing(std::size_t bytes);
void clear_sync_vault_answer_bound_for_testing();
#endif

// Connecting, sending and reading the answer: 30 s. Builds with test hooks
// may shorten it so that a held answer times out quickly.
std::chrono::milliseconds sync_request_timeout();
#ifdef QUILLMAR_TEST_HOOKS
void set_sync_request_timeout_for_testing(std::chrono::milliseconds timeout);
void clear_sync_request_timeout_for_testing();
#endif

// The service URL normalised (normalize_remote_server_url, its errors
// unchanged) with "/api" appended unless it already ends so (case-sensitive).
Result<std::string> remote_api_base_url(std::string_view url);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string percent_encode_path_segment(std::string_view text);

// "{base}/v1/sync/vaults/{account}/{vault}" (ids trimmed and encoded), then
// "/" and the suffix without its leading slashes when anything remains.
Result<std::string> server_sync_url(const ServerSyncSettings& settings, std::string_view suffix);

// Exactly six ASCII digits after trimming white space.
bool is_authenticator_code(std::string_view code);

// A request ready to send: method, URL, headers (credentials among the
// sensitive ones) and the time-out; the caller adds the body.
struct PreparedSyncRequest {
  platform::HttpRequest http;
  ServerSyncAuthMode mode = ServerSyncAuthMode::kAuthenticatorCode;
};

// "GET", "POST" or "DELETE" in authenticator-code mode: x-sync-token and
// x-totp-code. URL errors, "不支持的自有服务器同步方法",
// "请输入 Google Authenticator 6 位验证码", in that order.
Result<PreparedSyncRequest> server_sync_request(const ServerSyncSettings& settings,
                                                std::string_view method, std::string_view suffix,
                                                std::string_view code);

// Backup-token mode (x-sync-token, x-backup-token, the app version and the
// capabilities; no code); server_sync_request when the settings hold no
// backup upload token. "unsupported server sync method".
Result<PreparedSyncRequest> backup_sync_request(const ServerSyncSettings& settings,
                                                std::string_view method, std::string_view suffix,
                                                std::string_view code);

// Device-token mode for the download: x-sync-token, x-device-sync-token, the
// app version and the capabilities.
Result<PreparedSyncRequest> device_sync_request(const ServerSyncSettings& settings);

// Sends the request with `json_body` (none when empty; a body goes as
// "application/json"). A header that cannot be sent fails like the
// transport (platform::HttpFailure::kHeaderRefused).
Result<platform::HttpResponse, platform::HttpFailure> send_sync_request(
    const PreparedSyncRequest& request, std::string_view json_body = {});

}  // namespace quillmar
