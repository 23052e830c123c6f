// Hosted backup versions of the open vault: uploading the sealed file as a
// history version (with the sync-schema fallback and the receipt check),
// listing the history and pruning it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"
#include "document/settings.h"
#include "server_sync/sync_messages.h"
#include "storage/session.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kSchemaRekeyWaitingForRollout =
    "sync_schema_v1_rekey_waiting_for_rollout";
inline constexpr std::string_view kVaultFileReadFailed = "无法读取本地保险箱文件";
inline constexpr std::string_view kVaultFileSerializeFailed = "无法序列化本地保险箱文件";
inline constexpr std::string_view kBackupReceiptMismatch =
    "自有服务器历史版本与本地保存版本不一致，已保留待重试状态";
inline constexpr std::string_view kBackupReceiptNoCurrent =
    "自有服务器未确认 current.enc，已保留待重试状态";
inline constexpr std::string_view kBackupReceiptCurrentMismatch =
    "自有服务器 current.enc 与本地保存版本不一致，已保留待重试状态";

// The answer of a history upload; `rollout_waiting` when the service took
// the file only without the v1 sync schema.
struct BackupUploadAnswer {
  ServerBackupEnvelope envelope;
  bool rollout_waiting = false;
};

// Posts `sealed` as a history version. A service that has not rolled the v1
// schema out gets the same upload once more at schema 0 (never for a rekey:
// "sync_schema_v1_rekey_waiting_for_rollout"). `code` counts only when the
// settings hold no backup upload token.
Result<BackupUploadAnswer> upload_backup_with_schema_fallback(
    const ServerSyncSettings& settings, std::string_view sealed, std::string_view sha256_hex,
    std::string_view code, std::uint32_t sync_schema, std::uint64_t security_epoch, bool rekey);

// The service's current copy when both the new version and that copy are the
// uploaded bytes (hashes compared ignoring ASCII case), else one of the three
// receipt errors above.
Result<ServerEncryptedVaultSummary> verify_backup_upload_receipt(const BackupUploadAnswer& answer,
                                                                 std::string_view sha256_hex,
                                                                 std::uint64_t byte_count);

// The service's history of the open vault, in the service's order. Fetches
// a backup upload token with `code` first when the document holds none (and
// saves). Refuses without a visible open vault.
Result<std::vector<ServerSyncBackup>> server_sync_list_backups(SessionSlot& slot,
                                                               std::string_view code);
// The same, taking the session lock for what the request needs and letting
// go of it before the request (a missing token is still fetched under it).
Result<std::vector<ServerSyncBackup>> server_sync_list_backups(Guarded<SessionSlot>& session,
                                                               std::string_view code);

// Asks the service to keep only the newest `keep_latest` versions (0 for a
// value below 1); the number it deleted. The token rule of the listing;
// "自有服务器旧备份删除失败", "自有服务器旧备份删除响应不可用".
Result<std::int64_t> delete_old_remote_backups(UnlockedVault& session, std::int64_t keep_latest,
                                               std::string_view code);
Result<std::int64_t> server_sync_delete_old_backups(SessionSlot& slot, std::int64_t keep_latest,
                                                    std::string_view code);
// The same, the session lock let go before the request as in the listing.
Result<std::int64_t> server_sync_delete_old_backups(Guarded<SessionSlot>& session,
                                                    std::int64_t keep_latest,
                                                    std::string_view code);

// Uploads the open vault's sealed file as a history version, prunes the
// history to the remote target's keep count and records the exchange. The
// caller holds the session lock; the document changes stay in memory.
Result<ServerSyncBackup> upload_remote_backup(UnlockedVault& session, std::string_view code);
// The command: upload_remote_backup on the visible open vault.
Result<ServerSyncBackup> server_sync_upload_backup(SessionSlot& slot, std::string_view code);
// The same, the session lock taken only to copy what the requests need and
// to record what they did. A save while they ran: the version that went up
// is answered all the same, and the newer file stays owed.
Result<ServerSyncBackup> server_sync_upload_backup(VaultState& state, std::string_view code);

}  // namespace quillmar
