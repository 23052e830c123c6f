// How failed exchanges with the hosted sync service become the codes the page
// acts on, which of them are transient, and the result record of the sync
// commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "server_sync/sync_requests.h"

namespace quillmar {

// Codes of the answer mappers.
inline constexpr std::string_view kServerSyncTotpInvalid = "server_sync_totp_invalid";
inline constexpr std::string_view kServerSyncDeviceCredentialInvalid =
    "server_sync_device_credential_invalid";
inline constexpr std::string_view kServerSyncBackupCredentialInvalid =
    "server_sync_backup_credential_invalid";
inline constexpr std::string_view kServerSyncAuthFailed = "server_sync_auth_failed";
inline constexpr std::string_view kServerSyncRemoteNotFound = "server_sync_remote_not_found";
inline constexpr std::string_view kServerSyncRequestFailed = "server_sync_request_failed";
inline constexpr std::string_view kServerSyncRateLimited = "server_sync_rate_limited";
inline constexpr std::string_view kServerSyncServiceUnavailable = "server_sync_service_unavailable";
inline constexpr std::string_view kServerSyncCasConflict = "server_sync_cas_conflict";
inline constexpr std::string_view kSyncSchemaUpgradeRequired = "sync_schema_upgrade_required";
inline constexpr std::string_view kSyncWriteFrozen = "sync_write_frozen";
inline constexpr std::string_view kSyncSchemaRolloutNotEnabled =
    "sync_schema_v1_rollout_not_enabled";

// The endpoints' own texts: before sending, on a transport failure or
// time-out, for a refused status, for an answer that cannot be read.
// GET of the vault, GET of the history and of one version.
inline constexpr std::string_view kDeviceSyncCredentialRequired = "device_sync_credential_required";
inline constexpr std::string_view kServerSyncNetworkUnavailable = "server_sync_network_unavailable";
inline constexpr std::string_view kServerSyncResponseInvalid = "server_sync_response_invalid";
// POST of the vault.
inline constexpr std::string_view kVaultUploadFailed = "自有服务器上传失败";
inline constexpr std::string_view kVaultUploadRefused = "自有服务器上传失败，请检查网络和服务状态";
inline constexpr std::string_view kVaultUploadAnswerInvalid = "自有服务器上传响应不可用";
// POST of a history version (the refusal falls back to the transport text).
inline constexpr std::string_view kBackupUploadFailed = "自有服务器备份上传失败";
inline constexpr std::string_view kBackupUploadAnswerInvalid = "自有服务器备份上传响应不可用";
// DELETE of old history versions (every status alike).
inline constexpr std::string_view kDeleteOldBackupsFailed = "自有服务器旧备份删除失败";
inline constexpr std::string_view kDeleteOldBackupsAnswerInvalid = "自有服务器旧备份删除响应不可用";
// POST of the authenticator binding.
inline constexpr std::string_view kTotpBindFailed = "自有服务器验证器绑定失败";
inline constexpr std::string_view kTotpBindRefused =
    "自有服务器验证器绑定失败，请检查 6 位验证码和网络后重试";
inline constexpr std::string_view kServerSyncCredentialResponseInvalid =
    "server_sync_credential_response_invalid";
// POST of the backup credential (every status alike).
inline constexpr std::string_view kBackupCredentialRequired = "backup_credential_required";
inline constexpr std::string_view kBackupCredentialFailed = "远程备份授权升级失败";
inline constexpr std::string_view kBackupCredentialResponseInvalid =
    "backup_credential_response_invalid";
// POST of the device sync credential (statuses: device_sync_credential_http_error).
inline constexpr std::string_view kDeviceSyncCredentialNetworkUnavailable =
    "device_sync_credential_network_unavailable";
inline constexpr std::string_view kDeviceSyncCredentialResponseInvalid =
    "device_sync_credential_response_invalid";
// GET of an account's vaults (every status alike).
inline constexpr std::string_view kRemoteAccountRequired = "remote_account_required";
inline constexpr std::string_view kRemoteTotpRequired = "remote_totp_required";
inline constexpr std::string_view kRemoteVaultListUnavailable = "remote_vault_list_unavailable";
inline constexpr std::string_view kRemoteVaultListRejected = "remote_vault_list_rejected";
inline constexpr std::string_view kRemoteVaultListInvalid = "remote_vault_list_invalid";

// The code of a refused answer (status outside 200..299) by its status, its
// `error` and the mode the request was sent in.
std::string server_sync_http_error(platform::HttpResponse response, ServerSyncAuthMode mode);

// The code of a refused upload, or `fallback`. The schema upgrade counts only
// for an upload sent with schema 0 and a non-zero `current_schema`.
std::string server_sync_write_error(platform::HttpResponse response, std::uint32_t sync_schema,
                                    std::string_view fallback);

// The code of a refused device sync credential request.
std::string device_sync_credential_http_error(long status);

// A request that got no usable answer: `unreadable` when a status came and
// its body could not be read in time or in size, else `transport` (no
// answer, time-out, a header or URL that could not be sent).
std::string sync_send_failure(platform::HttpFailure failure, std::string_view transport,
                              std::string_view unreadable);

// The five codes after which enabling automatic sync stays pending.
bool is_transient_sync_error(std::string_view error);

// The answer of the sync commands.
struct ServerSyncResult {
  std::string status;
  std::string message;
  std::string remote_version;
  std::string local_hash;
  std::string remote_hash;
  std::string remote_updated_at;
  std::string synced_at;  // RFC 3339 UTC, whole seconds

  // Compact, every key a string, in the order above.
  void write_json(std::string& out) const;
};

// synced_at is now; remote_updated_at empty.
ServerSyncResult server_sync_result(std::string status, std::string message,
                                    std::string remote_version, std::string local_hash,
                                    std::string remote_hash);
ServerSyncResult server_sync_result_with_remote_time(std::string status, std::string message,
                                                     std::string remote_version,
                                                     std::string local_hash,
                                                     std::string remote_hash,
                                                     std::string remote_updated_at);

}  // namespace quillmar
