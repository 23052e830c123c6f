// Reading the hosted service's copy of the open vault by hand: what the
// current copy is, and replacing the vault file and the session with it or
// with a chosen history version. The old file is kept in the backup folder
// and as "<name>.previous", and goes back when the anchor cannot follow.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "document/settings.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_messages.h"
#include "storage/session.h"
#include "storage/vault_file.h"

namespace quillmar {

inline constexpr std::string_view kServerVaultOriginalReadFailed =
    "server_vault_original_read_failed";
inline constexpr std::string_view kServerVaultRestoreOriginalFailed =
    "server_vault_restore_original_failed";
inline constexpr std::string_view kServerVaultRestoreAnchorFailed =
    "server_vault_restore_anchor_failed";
inline constexpr std::string_view kServerCopyEmpty = "服务器密文文件为空，已拒绝下载";
inline constexpr std::string_view kServerBackupEmpty = "服务器历史版本为空，已拒绝恢复";
inline constexpr std::string_view kBackupIdRequired = "请选择一个远程历史版本";
inline constexpr std::string_view kCurrentInfoMessage = "当前云端版本信息已读取";
inline constexpr std::string_view kDownloadUnchangedMessage =
    "本地已经是当前云端版本，已拒绝重复覆盖";
inline constexpr std::string_view kBackupUnchangedMessage =
    "本地已经是选中的远程历史版本，已拒绝重复覆盖";
inline constexpr std::string_view kDownloadConflictMessage =
    "发现冲突：本地和自有服务器都有变化，请明确选择覆盖方向";
inline constexpr std::string_view kDownloadedMessage = "已从自有服务器下载并替换本地加密 vault.enc";
inline constexpr std::string_view kBackupRestoredMessage = "已恢复选中的远程历史版本";
// A restore done on this device whose upload failed: the upload is owed.
inline constexpr std::string_view kRestoredUploadOwedStatus = "restored_upload_pending";
inline constexpr std::string_view kRestoredUploadOwedMessage =
    "已在本机恢复选中的远程历史版本，但尚未上传到云端，将在下次同步时补传";

// Puts the file as it was before a download back at `vault_path` (staged,
// checked against `header`, the server copy kept as ".previous") and anchors
// it again. "server_vault_restore_original_failed",
// "server_vault_restore_anchor_failed".
Status restore_pre_download_vault_file(const std::filesystem::path& vault_path,
                                       std::string_view bytes, const VaultFile& header);

// The server's current copy beside the local file's hash (empty when the
// file cannot be read). Changes nothing.
Result<ServerSyncResult> server_sync_current_info(SessionSlot& slot, std::string_view code);
// The same, the session lock let go before the request.
Result<ServerSyncResult> server_sync_current_info(Guarded<SessionSlot>& session,
                                                  std::string_view code);

// Replaces the vault with the server's current copy. Equal bytes answer
// "unchanged" and touch nothing; both sides changed answers "conflict"
// unless `force`. The session lock is let go while the service answers; a
// file saved meanwhile is kept and answers
// "server_sync_local_changed_during_download".
Result<ServerSyncResult> server_sync_download(Guarded<SessionSlot>& session, bool force,
                                              std::string_view backup_dir, std::string_view code);

// Replaces the vault with the history version `backup_id`, older
// generations included; no conflict check; then publishes it as the
// service's current copy. The session lock is let go while the version is
// fetched, and again while the publish looks and uploads: the restore needs
// the vault read before still open and its file as read (else nothing is
// restored); a lock since ends it with "保险箱未解锁". A save during the
// publish is kept and leaves the newer file owed.
Result<ServerSyncResult> server_sync_download_backup(Guarded<SessionSlot>& session,
                                                     std::string_view backup_id,
                                                     std::string_view backup_dir,
                                                     std::string_view code);

// The replacement both commands share, under the session lock: checks the
// copy against the open vault, installs it durably, anchors it, then makes
// the session follow (this device's drafts, login history and folder-sync
// state kept; `settings` marked with `status` as its sync settings). The
// new bytes' digest. A failure after the session followed leaves the new
// file and session in place.
Result<std::string> replace_vault_with_server_copy(UnlockedVault& session,
                                                   const ServerSyncSettings& settings,
                                                   const ServerEncryptedVaultDownload& copy,
                                                   std::string_view backup_dir, bool allow_older,
                                                   std::string_view status);

}  // namespace quillmar
