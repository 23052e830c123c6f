// The manual upload of the open vault to the hosted sync service, from its
// file or, for a temporary session opened from the service, from memory; and
// the two recording steps the manual download shares with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_messages.h"
#include "storage/in_flight.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kNotRemoteSession = "当前不是远程临时会话";
inline constexpr std::string_view kRemoteSessionSerializeFailed = "无法序列化远程临时 vault.enc";
inline constexpr std::string_view kUploadSizeMismatch = "自有服务器上传响应大小不一致";
inline constexpr std::string_view kUploadConflictMessage =
    "发现冲突：本地和自有服务器都有变化，请明确选择覆盖方向";
inline constexpr std::string_view kRemoteSessionConflictMessage =
    "发现冲突：远程文件已变化，请确认是否覆盖服务器版本";
inline constexpr std::string_view kUploadedMessage = "已上传本地加密 vault.enc 到自有服务器";
inline constexpr std::string_view kRemoteSessionUploadedMessage =
    "远程临时会话已上传服务器，本地仍不保留下载副本";
inline constexpr std::string_view kRolloutWaitingMessage = "新同步协议等待放行";
inline constexpr std::string_view kRekeyPendingMessage = "主密码修改需等待该保险箱放行新协议";

inline constexpr std::string_view kExchangeBusy = "另一次同步正在进行，请稍后再试";

// The open vault's mark for an exchange by hand (upload, download, history
// upload and restore): the one the automatic exchange and the backup retry
// take, so no two exchanges of one vault write its merge base and this
// device's sync state over each other. Held until the command answers.
// Another exchange running: "另一次同步正在进行，请稍后再试", nothing sent.
Result<InFlightMark> take_exchange_mark(VaultState& state);

// Uploads the open vault's file (saved first). Both sides changed since the
// last exchange answers status "conflict" unless `force`. A failed look at
// the server copy ends the command with its text; only the service's "no
// copy" lets the upload go ahead as a first copy. The session lock is let go
// while the service answers: a save made meanwhile is not counted as synced
// (the vault owes a backup) and answers
// "server_sync_local_changed_during_request".
Result<ServerSyncResult> server_sync_upload(VaultState& state, bool force, std::string_view code);
// The same for a temporary session opened from the service: its sealed vault
// in memory; the session then has no unsaved remote changes.
Result<ServerSyncResult> server_sync_upload_remote_session(VaultState& state, bool force,
                                                           std::string_view code);

// The server's new current copy; `rollout_waiting` when the service took it
// only without the new sync schema.
struct VaultUploadAnswer {
  ServerEncryptedVaultSummary summary;
  bool rollout_waiting = false;
};

// What one vault upload sends besides the settings and the code.
struct VaultUploadRequest {
  std::string_view sealed;
  std::string_view sha256_hex;
  std::string_view version_tag;
  // The server copy's generation: the one this upload replaces.
  std::optional<std::uint64_t> expected_previous_generation;
  std::uint32_t sync_schema = 0;
  std::uint64_t security_epoch = 1;
  bool rekey = false;
};

// Posts the sealed vault; a service without the v1 rollout gets it once more
// at schema 0 (a rekey instead fails with
// "sync_schema_v1_rekey_waiting_for_rollout").
Result<VaultUploadAnswer> upload_server_vault(const ServerSyncSettings& settings,
                                              std::string_view code,
                                              const VaultUploadRequest& request);

// Keeps a completed exchange in this device's sync state, keeping the
// stored automatic-sync preferences; nothing without a vault id or a last
// synced hash. "device_sync_state_secure_store_failed".
Status store_device_sync_progress(const ServerSyncSettings& settings);

// For "sync_schema_v1_rekey_waiting_for_rollout" only: marks the document
// "rekey_pending" with a hosted backup owed and answers so.
std::optional<ServerSyncResult> mark_rekey_waiting_for_rollout(VaultData& data,
                                                               std::string_view error);

}  // namespace quillmar
