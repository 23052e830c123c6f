// The merge of this device's and the server's copy of a vault when both
// changed since their last exchange: the stored base, the field-level merge,
// the local install, the upload and the commit. Runs on the automatic
// exchange's worker; the session lock is taken only for the install, the
// commit and the conflict report.
#pragma once

#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_messages.h"
#include "server_sync/sync_settings.h"
#include "storage/vault_file.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kSyncMergedMessage = "已自动合并本机与其他设备的记录修改";
inline constexpr std::string_view kSyncConflictMessage =
    "本机与其他设备的修改缺少可安全自动合并的共同状态，已停止自动覆盖，请选择保留本地版本或云端版本"
    "。";
inline constexpr std::string_view kPasswordConflictMessage =
    "本机和另一台电脑都修改了主密码，无法自动合并，已停止自动覆盖。请选择保留本地版本或云端版本，"
    "之后使用所保留版本的主密码解锁。";
inline constexpr std::string_view kLocalChangedDuringMerge =
    "server_sync_local_changed_during_merge";
inline constexpr std::string_view kLocalChangedAfterMerge = "server_sync_local_changed_after_merge";

// Merges against the base stored under the settings' trimmed vault id,
// installs the result, uploads it and records it as the next base. Without
// a stored base the merge goes by stamps alone. No safe merge: the conflict
// answer, nothing overwritten.
Result<ServerSyncResult> merge_with_sync_base(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view local_bytes,
    std::string_view local_hash, const ServerEncryptedVaultDownload& download,
    std::string_view remote_bytes, std::string_view remote_hash);

// Status "conflict" (with a backup owed) on the snapshot's vault when it is
// still open (snapshot_vault_again), kept in the device sync state; the
// conflict answer with `message`, or the lock's when one came meanwhile.
Result<ServerSyncResult> report_sync_merge_conflict(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view local_hash,
    const ServerEncryptedVaultDownload& download, std::string_view remote_hash,
    std::string_view message = kSyncConflictMessage);

// Writes the merged file over the open vault's when that is still the
// snapshot's (snapshot_vault_again) and still hashes to `local_hash`, then
// the session takes the merged document with the drafts, login history and
// folder-sync state it holds at that moment.
Status install_merged_server_vault(VaultState& state, const ServerSyncWorkSnapshot& snapshot,
                                   std::string_view local_hash, const VaultFile& merged_file,
                                   const VaultData& merged_data);

// Records the uploaded merge when the snapshot's vault is still open and its
// file is still the merged one; a save meanwhile: a pending mark and
// "server_sync_local_changed_after_merge".
Result<ServerSyncSettings> commit_server_sync_upload(VaultState& state,
                                                     const ServerSyncWorkSnapshot& snapshot,
                                                     std::string_view merged_hash,
                                                     const ServerEncryptedVaultSummary& summary,
                                                     bool rollout_waiting);

}  // namespace quillmar
