/*
 * Makes one attempt at sending a backup that is still owed, in three stages. copy_for_retry takes
 * a snapshot under the session lock, run_retry reads the vault file and talks to the service
 * without that lock, and commit_retry takes the lock again to record the result. RetryCopy ties
 * the last stage to the first, so a vault that changed in between is noticed. An in-flight mark
 * spans the upload and the commit. Failures from those two stages end as "pending", apart from the
 * schema one, which freezes the vault.
 */
#include "server_sync/backup_retry.h"

#include <optional>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "common/time.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/merge_driver.h"
#include "server_sync/read_only_protection.h"
#include "server_sync/remote_backups.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_settings.h"
#include "server_sync/upload_guard.h"
#include "storage/durable_write.h"
#include "storage/in_flight.h"
#include "storage/vault_guard.h"

namespace quillmar {
namespace {

// What the upload works on, copied under the session lock.
struct RetryCopy {
  std::string vault_id;
  // Empty until copy_for_retry has passed its checks. run_retry dereferences it unchecked, so it
  // may run only after copy_for_retry answered an empty optional.
  std::optional<ServerSyncWorkSnapshot> snapshot;
  RetryCopy() = default;
  // Copying is deleted so that the settings, tokens included, have one holder here and the
  // destructor's wipe reaches it.
  RetryCopy(const RetryCopy&) = delete;
  RetryCopy& operator=(const RetryCopy&) = delete;
  ~RetryCopy() {
    if (snapshot) json_wipe(snapshot->settings);
  }
};

bool owes_on_change_backup(const BackupAutomationTarget& remote) {
  return remote.pending && remote.enabled && remote.automatic && remote.trigger == "on_change";
}

// Answers "idle" (an empty optional means: go on).
Result<std::optional<std::string>> copy_for_retry(VaultState& state, RetryCopy& out) {
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    if ((**session)->data.server_sync.automatic) {
      return std::optional<std::string>(std::string(backup_retry_status::kIdle));
    }
  }
  // The lock was released at the end of the block above, so the vault may have been locked since
  // and the check is repeated.
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  const UnlockedVault& open = ***session;
  if (!owes_on_change_backup(open.data.backup_settings.remote)) {
    return std::optional<std::string>(std::string(backup_retry_status::kIdle));
  }
  auto snapshot = server_sync_work_snapshot(open);
  if (!snapshot) return Err{std::move(snapshot).error()};
  // Read under the same lock as the snapshot, so both describe the same state of the vault.
  // commit_retry relies on it after the upload.
  auto guard =
      VaultGuard::read(state, open, {.changed = kLocalChangedAfterUpload, .visible = false});
  if (!guard) return Err{std::move(guard).error()};
  snapshot->read_from.emplace(std::move(*guard));
  out.vault_id = open.data.vault_id;
  out.snapshot.emplace(std::move(*snapshot));
  return std::optional<std::string>();
}

struct RetryUpload {
  ServerEncryptedVaultSummary current;
  std::string hash;
  bool rollout_waiting = false;
};

Result<RetryUpload> upload_for_retry(const ServerSyncWorkSnapshot& snapshot, std::string sealed,
                                     std::string hash) {
  const VaultData& data = snapshot.data;
  auto uploaded = upload_backup_with_schema_fallback(
      snapshot.settings, sealed, hash, "", data.sync_metadata.schema_version,
      data.sync_metadata.security_epoch, data.server_sync.status == sync_status::kRekeyPending);
  if (!uploaded) return Err{std::move(uploaded).error()};
  // The receipt has to match the hash and byte count that were sent before the upload counts. An
  // answer that fails this check leaves the document unrecorded and the backup owed.
  auto current = verify_backup_upload_receipt(*uploaded, hash, sealed.size());
  if (!current) return Err{std::move(current).error()};
  return RetryUpload{std::move(*current), std::move(hash), uploaded->rollout_waiting};
}

// Records the upload in the open document when it still is the file sent;
// the copy to checkpoint.
Result<WipingVaultData> commit_retry(VaultState& state, const RetryCopy& copy,
                                     const RetryUpload& upload) {
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  auto found = snapshot_vault_again(**session, *copy.snapshot, kLocalChangedAfterUpload);
  if (!found) return Err{std::move(found).error()};
  UnlockedVault& open = **found;
  std::string bytes;
  // The file is read again under the session lock, because a save may have replaced it while the
  // upload ran. What is compared is the bytes on disk, not the document in memory.
  if (read_file_at_most(open.vault_path, kMaxVaultFileSize, bytes) != 0) {
    return fail(std::string(kVaultFileReadFailed));
  }
  const std::string on_disk = sha256_hex(bytes);
  // A save while the upload ran: the newer file is still owed.
  if (ascii_lowercase(on_disk) != ascii_lowercase(upload.hash)) {
    // The service's copy is still this device's own: the next look lets
    // the newer file go up over it instead of merging it as a stranger.
    open.data.server_sync.remote_version = upload.current.version_tag;
    open.data.server_sync.remote_hash = upload.current.sha256_hash;
    // The error returned next makes the outer function hand a copy of this document, with the two
    // values just set, to persist_device_sync_state.
    mark_automatic_sync_pending(open);
    return fail(std::string(kLocalChangedAfterUpload));
  }
  mark_synced(open.data.server_sync, upload.current.version_tag, upload.current.sha256_hash,
              upload.hash,
              upload.rollout_waiting ? sync_status::kRolloutWaiting : sync_status::kSynced);
  // The debt is cleared for a waiting rollout as well, since the service has accepted the file in
  // both cases.
  open.data.backup_settings.remote.pending = false;
  open.data.backup_settings.remote.last_backup_at = now_rfc3339();
  // A copy taken under the lock lets run_retry write the checkpoint after the lock is released.
  return WipingVaultData(open.data);
}

// Uploads this device's file only over the copy it last synced (or where
// there is proven to be none); over another device's newer copy the two are
// merged first, and the merge is what goes up.
Result<std::string> run_retry(VaultState& state, const RetryCopy& copy) {
  const ServerSyncWorkSnapshot& snapshot = *copy.snapshot;
  std::string sealed;
  if (read_file_at_most(snapshot.vault_path, kMaxVaultFileSize, sealed) != 0) {
    return fail(std::string(kVaultFileReadFailed));
  }
  // The hash is taken from the very bytes that are sent, and commit_retry later compares the file
  // on disk with it.
  std::string hash = sha256_hex(sealed);
  auto current = look_before_upload(snapshot.settings, "");
  if (!current) return Err{std::move(current).error()};
  // Suppose this file hashes to "cc" and the last synced copy to "aa". With no remote copy, or a
  // remote "aa" or "cc", the file goes up directly. A remote "bb" is another device's work and
  // takes the merge branch.
  if (*current && !is_last_synced_copy(snapshot.settings, (*current)->sha256_hash) &&
      !equals_ignoring_ascii_case((*current)->sha256_hash, hash)) {
    auto decoded = decode_server_ciphertext(**current);
    if (!decoded) return Err{std::move(decoded).error()};
    // Only a view into decoded->bytes, so `decoded` has to outlive the merge call.
    const std::string_view remote_bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                                        decoded->bytes.size());
    auto merged = merge_with_sync_base(state, snapshot, sealed, hash, **current, remote_bytes,
                                       decoded->sha256_hex);
    if (!merged) return Err{std::move(merged).error()};
    // A conflict is reported in the vault's status, for the user to choose.
    if (merged->status == sync_status::kConflict) return std::string(sync_status::kConflict);
    // Statuses other than a conflict or a waiting rollout are answered as "synced". All three are
    // successes to the caller, so none of them marks the backup as owed again.
    if (merged->status == sync_status::kRolloutWaiting) return merged->status;
    return std::string(sync_status::kSynced);
  }
  auto upload = upload_for_retry(snapshot, std::move(sealed), std::move(hash));
  if (!upload) return Err{std::move(upload).error()};
  auto committed = commit_retry(state, copy, *upload);
  if (!committed) return Err{std::move(committed).error()};
  // By now the document already records the upload. If the checkpoint cannot be stored, the error
  // still makes the caller mark the backup as owed again.
  if (auto s = store_sync_checkpoint(committed->server_sync, *committed); !s) {
    return Err{s.error()};
  }
  return std::string(upload->rollout_waiting ? sync_status::kRolloutWaiting : sync_status::kSynced);
}

}  // namespace

Result<WipingVaultData> mark_remote_backup_retry_pending(VaultState& state,
                                                         std::string_view vault_id) {
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  UnlockedVault& open = ***session;
  // Another vault may have been opened during the upload; it must not inherit this one's debt.
  if (open.data.vault_id == vault_id) mark_automatic_sync_pending(open);
  return WipingVaultData(open.data);
}

Result<std::string> retry_pending_remote_backup_background(VaultState& state) {
  RetryCopy copy;
  auto idle = copy_for_retry(state, copy);
  if (!idle) return Err{std::move(idle).error()};
  if (*idle) return std::move(**idle);

  // Starts as a failure only because a Result needs a value; run_retry's answer replaces it.
  Result<std::string> outcome = fail(std::string(kServerSyncSingleFlightFailed));
  {
    // The mark lives in this block, so it is given up before the failure handling below takes the
    // session lock again.
    auto mark = InFlightMark::take(state, copy.vault_id);
    if (!mark) return fail(std::string(kServerSyncSingleFlightFailed));
    // Without a mark this attempt does not run, and the document is left as it is.
    if (!*mark) return std::string(backup_retry_status::kPending);
    outcome = run_retry(state, copy);
  }

  if (outcome) return outcome;
  // Trying again cannot help against a newer schema, so this failure freezes the vault instead of
  // becoming "pending". If the freeze fails, its own error is returned.
  if (outcome.error() == kSyncSchemaUpgradeRequired) {
    auto frozen = enter_sync_read_only_protection(state);
    if (!frozen) return Err{std::move(frozen).error()};
    return std::move(frozen->status);
  }
  // The failure itself is not passed on: the backup stays owed.
  if (auto marked = mark_remote_backup_retry_pending(state, copy.vault_id)) {
    (void)persist_device_sync_state(*marked);
  }
  // Also the answer when the vault was locked meanwhile and nothing could be marked.
  return std::string(backup_retry_status::kPending);
}

}  // namespace quillmar
