// The automatic exchange of the open vault with the hosted sync service: one
// run reads the sealed file, fetches the server's copy with the device
// tokens and then does nothing, uploads, downloads or merges. The session
// lock is taken only for the short snapshot, commit and install steps, never
// across a request; one run per vault at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_messages.h"
#include "server_sync/sync_settings.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kSyncCoalescedMessage = "同步检查已在后台进行，本次触发已合并";
inline constexpr std::string_view kSyncDisabledMessage = "Quillmar 云端跨平台同步未开启";
inline constexpr std::string_view kSyncUnchangedMessage = "本机与 Quillmar 云端已是同一加密版本";
inline constexpr std::string_view kSyncFirstUploadMessage = "已建立当前保险箱的首个跨平台加密版本";
inline constexpr std::string_view kSyncUploadedMessage = "本机新版本已加密同步到 Quillmar 云端";
inline constexpr std::string_view kSyncRolloutWaitingMessage = "新同步协议等待放行";
inline constexpr std::string_view kSyncDownloadedMessage = "已安全接收 Quillmar 云端的最新加密版本";
inline constexpr std::string_view kSyncRekeyPendingMessage = "主密码修改需等待该保险箱放行新协议";

inline constexpr std::string_view kAppleSyncStillOn =
    "请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步";
inline constexpr std::string_view kRemoteSessionNoAutomaticSync =
    "远程临时会话不支持普通保险箱自动同步";
inline constexpr std::string_view kLocalChangedDuringRequest =
    "server_sync_local_changed_during_request";
inline constexpr std::string_view kLocalChangedDuringDownload =
    "server_sync_local_changed_during_download";
inline constexpr std::string_view kUnlockRequiredForMerge = "server_sync_unlock_required_for_merge";
inline constexpr std::string_view kServerSyncWorkerFailed = "server_sync_worker_failed";

// The statuses only the automatic exchange answers.
namespace auto_sync_status {
inline constexpr std::string_view kCoalesced = "coalesced";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kUploaded = "uploaded";
inline constexpr std::string_view kDownloaded = "downloaded";
inline constexpr std::string_view kMerged = "merged";
}  // namespace auto_sync_status

// What decide_sync_direction answers.
namespace sync_direction {
inline constexpr std::string_view kUpload = "upload";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kConflict = "conflict";
}  // namespace sync_direction

using SyncClock = std::chrono::steady_clock;

// The single entry of an automatic exchange (the command's worker body, and
// the switch right after turning automatic sync on): one run for the open
// vault, "coalesced" while another runs for it; lost device tokens are
// provisioned again and the run repeated, a stale write repeated once; the
// schema and rekey refusals become their special answers; a revoked device
// ends the session; any other failure marks the vault pending. Writes the
// total timing line. `backup_dir` takes the versioned copy before a download.
Result<ServerSyncResult> server_sync_auto_background(VaultState& state,
                                                     std::string_view backup_dir);

// One attempt, no retries and no pending mark of its own beyond a failed fetch.
Result<ServerSyncResult> run_automatic_server_sync(VaultState& state, std::string_view backup_dir);

// "upload", "download" or "conflict" from the local, last synced and remote
// hashes (compared ignoring ASCII case) and the two file generations.
std::string_view decide_sync_direction(std::string_view local_hash,
                                       std::string_view last_synced_hash,
                                       std::string_view remote_hash, std::uint64_t local_generation,
                                       std::uint64_t remote_generation);

// Records a finished exchange in the session when the open vault is still
// the one the snapshot was read from (its `read_from`, no lock since) and its
// file still hashes to `local_hash`; a copy of the session's settings. A save
// meanwhile marks it pending and fails with
// "server_sync_local_changed_during_request"; another vault or a lock since
// is left untouched.
Result<ServerSyncSettings> commit_server_sync_exchange(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view local_hash,
    std::string_view remote_version, std::string_view remote_hash, std::string_view status);

// Replaces the local file by the server's (a versioned copy in `backup_dir`,
// the former file kept as ".previous"), keeping this device's drafts, login
// history and folder-sync state; the session follows the file at once, the
// anchor, drafts and work database after it. Only while the open vault is
// still the snapshot's (no lock since) and its file still `local_hash`.
Result<ServerSyncResult> install_downloaded_server_vault(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view backup_dir,
    std::string_view local_hash, const ServerEncryptedVaultDownload& download,
    std::string_view remote_bytes, std::string_view remote_hash);

// Uploads the local file as the server's new version and records it.
Result<ServerSyncResult> upload_automatic_server_vault(VaultState& state,
                                                       const ServerSyncWorkSnapshot& snapshot,
                                                       std::string_view local_bytes,
                                                       std::string_view local_hash);

// Marks the snapshot's vault pending when it is still open and keeps the
// device sync state; answers `error` ("保险箱未解锁" when no vault is open).
std::string mark_server_sync_pending(VaultState& state, const ServerSyncWorkSnapshot& snapshot,
                                     std::string error);

// A rekey upload waits for the schema rollout: status "rekey_pending" with a
// backup owed, kept in the device sync state.
Result<ServerSyncResult> record_rekey_waiting(VaultState& state);

// "quillmar_sync_timing vault=<first 12 of sha256_hex(id)> phase=<phase>
// elapsed_ms=<ms>" on standard error; the id itself is never written.
void log_sync_timing(std::string_view vault_id, std::string_view phase,
                     SyncClock::time_point start);

}  // namespace quillmar
