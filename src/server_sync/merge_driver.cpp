/*
 * Reconciles two diverged copies of one vault and records the outcome as their new common state.
 * merge_with_sync_base drives the steps from a snapshot, so the session lock is free while the
 * merge is computed and the upload runs. The helpers that report, install and commit each take the
 * lock themselves, so it must not be held when they are called, and find the vault again through
 * snapshot_vault_again. The order is fixed: install locally, upload, check the receipt, commit to
 * the session, and store the next merge base last, so an earlier failure never reaches that store.
 */
#include "server_sync/merge_driver.h"

#include <optional>
#include <string>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/remote_backups.h"
#include "server_sync/server_vault_install.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "sync_merge/merge_base.h"
#include "sync_merge/server_merge.h"

namespace quillmar {
namespace {

// The sha256_hex of the open vault's file, or "无法读取本地保险箱文件".
Result<std::string> open_file_hash(const UnlockedVault& open) {
  std::string bytes;
  // A nonzero answer is failure whatever its cause, and the caller gets one text for all of them.
  if (read_file_at_most(open.vault_path, kMaxVaultFileSize, bytes) != 0) {
    return fail(std::string(kVaultFileReadFailed));
  }
  return sha256_hex(bytes);
}

}  // namespace

Result<ServerSyncResult> report_sync_merge_conflict(VaultState& state,
                                                    const ServerSyncWorkSnapshot& snapshot,
                                                    std::string_view local_hash,
                                                    const ServerEncryptedVaultDownload& download,
                                                    std::string_view remote_hash,
                                                    std::string_view message) {
  // Carries the marked document out of the locked block, so the device sync state is written after
  // the lock is released. It stays empty when the snapshot's vault is no longer the open one.
  std::optional<WipingVaultData> copy;
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    auto found = snapshot_vault_again(**session, snapshot, kSyncConflictMessage);
    // kSyncConflictMessage doubles as a marker here: handed in as the text for a changed vault, it
    // comes back as the error in that case. That error is tolerated, and the conflict is still
    // answered without marking anything; any other error ends the report. The comparison must use
    // this constant and not `message`, which may be the password text.
    if (!found && found.error() != kSyncConflictMessage) return Err{std::move(found).error()};
    if (found) {
      VaultData& data = (*found)->data;
      // Both marks go into the session's document only; the vault file is not written here.
      data.server_sync.status = sync_status::kConflict;
      data.backup_settings.remote.pending = true;
      copy.emplace(data);
    }
  }
  if (copy) {
    if (auto s = persist_device_sync_state(*copy); !s) return Err{s.error()};
  }
  return server_sync_result_with_remote_time(
      std::string(sync_status::kConflict), std::string(message), download.version_tag,
      std::string(local_hash), std::string(remote_hash), download.updated_at);
}

Status install_merged_server_vault(VaultState& state, const ServerSyncWorkSnapshot& snapshot,
                                   std::string_view local_hash, const VaultFile& merged_file,
                                   const VaultData& merged_data) {
  // Held to the end of the function, so the hash check and the write that relies on it happen
  // under one hold of the lock.
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  auto found = snapshot_vault_again(**session, snapshot, kLocalChangedDuringMerge);
  if (!found) return Err{std::move(found).error()};
  UnlockedVault& open = **found;
  auto on_disk = open_file_hash(open);
  if (!on_disk) return Err{std::move(on_disk).error()};
  // The merge was computed from the bytes behind `local_hash`, so a file that differs now has
  // changes the merge never saw, and installing would lose them. Letter case is ignored because
  // both are hex text: "ab12" and "AB12" are the same hash.
  if (!equals_ignoring_ascii_case(*on_disk, local_hash)) {
    return fail(std::string(kLocalChangedDuringMerge));
  }
  // Drafts saved while the merge ran never touched the file: this device's
  // parts are the ones it holds now, not the snapshot's.
  WipingVaultData installed = merged_data;
  // Has to come before the install, which replaces the session's document and with it the parts
  // being read here.
  keep_device_own_parts(installed, device_own_parts(open.data));
  return install_sealed_document(open, VaultFile(merged_file), std::move(installed));
}

Result<ServerSyncSettings> commit_server_sync_upload(VaultState& state,
                                                     const ServerSyncWorkSnapshot& snapshot,
                                                     std::string_view merged_hash,
                                                     const ServerEncryptedVaultSummary& summary,
                                                     bool rollout_waiting) {
  // The lock was free during the upload, so the vault may have been saved, locked or swapped since
  // the install. Everything is checked again before the session is told it is in sync.
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  auto found = snapshot_vault_again(**session, snapshot, kLocalChangedAfterMerge);
  if (!found) return Err{std::move(found).error()};
  UnlockedVault& open = **found;
  auto on_disk = open_file_hash(open);
  if (!on_disk) return Err{std::move(on_disk).error()};
  // The comparison is with the merged hash, not the one from before the merge, because the install
  // has already replaced the file.
  if (!equals_ignoring_ascii_case(*on_disk, merged_hash)) {
    // A save after the install: that version is owed.
    mark_automatic_sync_pending(open);
    return fail(std::string(kLocalChangedAfterMerge));
  }
  // The server's own version tag and hash are recorded beside the local merged hash. A rollout
  // wait changes only the status; the exchange itself still counts as done, so the owed backup is
  // cleared below in both cases.
  mark_synced(open.data.server_sync, summary.version_tag, summary.sha256_hash, merged_hash,
              rollout_waiting ? sync_status::kRolloutWaiting : sync_status::kSynced);
  open.data.backup_settings.remote.pending = false;
  // Returned by value, so the caller can go on using the settings after the lock is gone.
  return open.data.server_sync;
}

Result<ServerSyncResult> merge_with_sync_base(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view local_bytes,
    std::string_view local_hash, const ServerEncryptedVaultDownload& download,
    std::string_view remote_bytes, std::string_view remote_hash) {
  auto base = sync_merge_base_or_empty(snapshot.settings.vault_id);
  if (!base) return Err{std::move(base).error()};

  const SyncMergeSides sides{snapshot.vault_file, snapshot.vault_key, snapshot.data,
                             snapshot.settings,   local_bytes,        remote_bytes};
  bool password_conflict = false;
  auto merged = merge_sync_vaults(*base, sides, &password_conflict);
  if (!merged) return Err{std::move(merged).error()};
  // Two layers of result: an error above means the merge could not be carried out, while a success
  // holding nothing means there is no safe merge. The latter becomes the conflict answer, and
  // `password_conflict` picks its text.
  if (!*merged) {
    return report_sync_merge_conflict(
        state, snapshot, local_hash, download, remote_hash,
        password_conflict ? kPasswordConflictMessage : kSyncConflictMessage);
  }
  const MergedSyncVault& result = **merged;

  // Installed before the upload, so a local change made during the merge stops the exchange before
  // anything is sent. Once this succeeds, a later failure returns its error without undoing the
  // install: the merged file stays on this computer.
  if (auto s = install_merged_server_vault(state, snapshot, local_hash, result.file, result.data);
      !s) {
    return Err{s.error()};
  }
  // Told once installed: what the merge replaced is now gone from this computer.
  if (auto s = note_replaced_values(snapshot.data.vault_id, result.replaced.values); !s) {
    return Err{s.error()};
  }
  // The upload counts as a rekey in two cases: the snapshot was already waiting to send a changed
  // password, or the merge itself reports a local rekey. The schema version and security epoch
  // come from the merged document, matching the bytes being sent.
  auto uploaded = upload_backup_with_schema_fallback(
      snapshot.settings, result.file_bytes, result.file_hash, "",
      result.data.sync_metadata.schema_version, result.data.sync_metadata.security_epoch,
      snapshot.data.server_sync.status == sync_status::kRekeyPending || result.local_rekey);
  if (!uploaded) return Err{std::move(uploaded).error()};
  // The receipt is checked against the hash and size of what was sent before the session or the
  // base records the upload.
  auto current =
      verify_backup_upload_receipt(*uploaded, result.file_hash, result.file_bytes.size());
  if (!current) return Err{std::move(current).error()};
  auto settings = commit_server_sync_upload(state, snapshot, result.file_hash, *current,
                                            uploaded->rollout_waiting);
  if (!settings) return Err{std::move(settings).error()};
  // The base is keyed by the exchange's effective vault id, as it is loaded.
  settings->vault_id = snapshot.settings.vault_id;
  // The base is made from the merged document as uploaded, not from the session's, which also
  // holds this device's own drafts and login history. It comes after the commit, so a file changed
  // since the install stops before this point.
  if (auto s = store_sync_checkpoint(*settings, result.data); !s) return Err{s.error()};
  // The merge is installed, uploaded and recorded by now; only the answer differs, telling the
  // user about the wait instead of the merge.
  if (uploaded->rollout_waiting) {
    return server_sync_result(std::string(sync_status::kRolloutWaiting),
                              std::string(kSyncRolloutWaitingMessage), current->version_tag,
                              result.file_hash, current->sha256_hash);
  }
  return server_sync_result(
      std::string(auto_sync_status::kMerged),
      std::string(result.password_changed_elsewhere ? kPasswordChangedElsewhere
                                                    : kSyncMergedMessage),
      current->version_tag, result.file_hash, current->sha256_hash);
}

}  // namespace quillmar
