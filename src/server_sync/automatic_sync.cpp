/*
 * Exchanges the open vault's sealed file with the server's copy. A run takes a snapshot under the
 * session lock, lets the lock go, hashes the file and fetches the remote copy; hashes and
 * generations then decide between recording equality, uploading, installing and merging. Since the
 * vault can change during a request, the commit and install steps lock again and go on if the
 * vault is still the snapshot's and its file still has the hash read earlier. The outer entry
 * holds a mark per vault, repeats a run for lost tokens or a stale write, and turns other errors
 * into special answers or pending marks.
 */
#include "server_sync/automatic_sync.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "server_sync/backup_retry.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/merge_driver.h"
#include "server_sync/read_only_protection.h"
#include "server_sync/remote_backups.h"
#include "server_sync/server_vault_install.h"
#include "server_sync/upload_guard.h"
#include "storage/backup.h"
#include "storage/durable_write.h"
#include "storage/in_flight.h"
#include "storage/revoked_device.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/vault_guard.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/recycle_purge.h"
#include "sync_merge/replaced_values.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/sync_candidate.h"
#include "vault/drafts.h"

namespace quillmar {
namespace {

// The whole file, or false when it cannot be read.
bool read_sealed_vault(const std::string& path, std::string& out) {
  // The reader answers 0 for success. The size limit keeps an oversized file from being loaded
  // into memory whole.
  return read_file_at_most(path, kMaxVaultFileSize, out) == 0;
}

// Twelve hex digits are 48 bits of the hash, enough to tell vaults apart in a log without writing
// their ids.
std::string timing_vault_label(std::string_view vault_id) {
  return sha256_hex(vault_id).substr(0, 12);
}

unsigned long long elapsed_ms_since(SyncClock::time_point start) {
  const auto now = SyncClock::now();
  // A start later than now would give a negative count, which the unsigned cast would turn into a
  // huge number, so it counts as 0. The cast below cuts off fractions: 1.9 ms is logged as 1.
  if (now < start) return 0;
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// One write per line so that lines of parallel runs do not interleave; a
// failed write is of no consequence to the exchange.
void write_timing_line(const std::string& line) {
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// Covers the whole entry, retries included, whereas log_sync_timing covers one step. The outcome
// is the answer's status, or "retry" for an error.
void log_sync_total(std::string_view vault_id, SyncClock::time_point start,
                    std::string_view outcome) {
  write_timing_line("quillmar_sync_timing vault=" + timing_vault_label(vault_id) +
                    " phase=automatic total_ms=" + std::to_string(elapsed_ms_since(start)) +
                    " outcome=" + std::string(outcome) + "\n");
}

// The settings a checkpoint records, keyed by the exchange's effective
// vault id: the merge base is looked up by that id alone.
ServerSyncSettings checkpoint_settings(ServerSyncSettings settings,
                                       const ServerSyncWorkSnapshot& snapshot) {
  settings.vault_id = snapshot.settings.vault_id;
  return settings;
}

// What a finished upload hands to upload_answer: the version the checked receipt names as current,
// and whether the server holds it back until the rollout.
struct AutomaticUpload {
  ServerEncryptedVaultSummary current;
  bool rollout_waiting = false;
};

// Uploads the local file, checks the receipt, records the exchange and
// keeps the checkpoint.
Result<AutomaticUpload> upload_and_record(VaultState& state, const ServerSyncWorkSnapshot& snapshot,
                                          std::string_view local_bytes,
                                          std::string_view local_hash) {
  const VaultData& data = snapshot.data;
  // The last argument is true while the snapshot still carries the status that
  // record_rekey_waiting set in an earlier run. It tells the upload that a rekey is waiting.
  auto uploaded = upload_backup_with_schema_fallback(
      snapshot.settings, local_bytes, local_hash, "", data.sync_metadata.schema_version,
      data.sync_metadata.security_epoch, data.server_sync.status == sync_status::kRekeyPending);
  if (!uploaded) return Err{std::move(uploaded).error()};
  // The receipt is compared with the hash and size of the bytes just sent. Nothing local is marked
  // as synced before it passes.
  auto current = verify_backup_upload_receipt(*uploaded, local_hash, local_bytes.size());
  if (!current) return Err{std::move(current).error()};
  auto settings = commit_server_sync_exchange(
      state, snapshot, local_hash, current->version_tag, current->sha256_hash,
      uploaded->rollout_waiting ? sync_status::kRolloutWaiting : sync_status::kSynced);
  if (!settings) return Err{std::move(settings).error()};
  // Stored after the commit has succeeded, and with the snapshot's document rather than the
  // session's. The checkpoint is the base of a later merge, so it must describe the exchange that
  // took place.
  if (auto s = store_sync_checkpoint(checkpoint_settings(std::move(*settings), snapshot), data);
      !s) {
    return Err{s.error()};
  }
  return AutomaticUpload{std::move(*current), uploaded->rollout_waiting};
}

// A version that waits for the rollout gets its own status and message, so the user is not told
// that it has been uploaded. The caller's message, which tells a first upload from a later one, is
// used in the other case.
ServerSyncResult upload_answer(const AutomaticUpload& upload, std::string_view local_hash,
                               std::string_view uploaded_message) {
  if (upload.rollout_waiting) {
    return server_sync_result(std::string(sync_status::kRolloutWaiting),
                              std::string(kSyncRolloutWaitingMessage), upload.current.version_tag,
                              std::string(local_hash), upload.current.sha256_hash);
  }
  return server_sync_result(std::string(auto_sync_status::kUploaded), std::string(uploaded_message),
                            upload.current.version_tag, std::string(local_hash),
                            upload.current.sha256_hash);
}

// Takes the snapshot after the run's refusals; a "disabled" answer when
// automatic sync is off.
Result<std::optional<ServerSyncResult>> take_automatic_snapshot(
    VaultState& state, std::optional<ServerSyncWorkSnapshot>& out) {
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  const UnlockedVault& open = ***session;
  // Tested before the refusals below, so a vault with automatic sync off gets a quiet answer
  // instead of an error about folder sync, a remote session or missing tokens.
  if (!open.data.server_sync.automatic) {
    return std::optional<ServerSyncResult>(server_sync_result(
        std::string(auto_sync_status::kDisabled), std::string(kSyncDisabledMessage), "", "", ""));
  }
  if (open.data.apple_sync.enabled) return fail(std::string(kAppleSyncStillOn));
  if (open.remote_session) return fail(std::string(kRemoteSessionNoAutomaticSync));
  auto snapshot = server_sync_work_snapshot(open);
  if (!snapshot) return Err{std::move(snapshot).error()};
  if (is_blank(snapshot->settings.device_sync_token) ||
      is_blank(snapshot->settings.backup_upload_token)) {
    return fail(std::string(kDeviceSyncCredentialRequired));
  }
  // Read under the same lock as the snapshot, so no change can slip in between the two. The commit
  // and install steps check against it later through snapshot_vault_again. A locked interface is
  // no obstacle here; the run looks at ui_locked itself before it merges.
  auto guard =
      VaultGuard::read(state, open, {.changed = kLocalChangedDuringRequest, .visible = false});
  if (!guard) return Err{std::move(guard).error()};
  snapshot->read_from.emplace(std::move(*guard));
  out.emplace(std::move(*snapshot));
  // An empty optional means that the run goes on and `out` holds the snapshot. A filled one is the
  // final answer.
  return std::optional<ServerSyncResult>();
}

// A copy that lacks a change of this device's file (another device
// uploaded over it without merging it) is merged, never installed over it.
// One that does not open is left to the install, which refuses it.
bool remote_descends_from_local(const ServerSyncWorkSnapshot& snapshot,
                                std::string_view remote_bytes) {
  // Opened with the file and key kept in the snapshot, so this needs no session lock.
  auto candidate =
      open_sync_candidate_vault(remote_bytes, snapshot.vault_file, snapshot.vault_key, false);
  if (!candidate) return true;
  return metadata_covers(candidate->data.sync_metadata, snapshot.data.sync_metadata);
}

// A success matches no code. The chain of tests in server_sync_auto_background relies on this:
// after a repeated run succeeds, the later tests fall through.
bool is_error(const Result<ServerSyncResult>& result, std::string_view code) {
  return !result && result.error() == code;
}

// After a failed step: the pending marks when the run's vault is still open,
// and the device sync state of whatever is open. False: no vault is open.
bool mark_failed_run_pending(VaultState& state, std::string_view vault_id) {
  // Filled under the lock and written after it is released, so the session is not blocked during
  // the write.
  std::optional<WipingVaultData> copy;
  {
    auto session = state.session.lock();
    if (!session || !**session) return false;
    UnlockedVault& open = ***session;
    if (open.data.vault_id == vault_id) mark_automatic_sync_pending(open);
    copy.emplace(open.data);
  }
  (void)persist_device_sync_state(*copy);
  // Says no more than that a vault was open. It is also true when that was another vault, which
  // gets no pending mark, or when the write above failed.
  return true;
}

}  // namespace

void log_sync_timing(std::string_view vault_id, std::string_view phase,
                     SyncClock::time_point start) {
  write_timing_line("quillmar_sync_timing vault=" + timing_vault_label(vault_id) +
                    " phase=" + std::string(phase) +
                    " elapsed_ms=" + std::to_string(elapsed_ms_since(start)) + "\n");
}

// The side whose hash still equals the last synced one has not changed, and the other side wins if
// its generation is also higher. With last hash A: local A at 4 and remote B at 6 is a download;
// local C at 7 and remote A at 6 is an upload; local C and remote B is a conflict, whatever the
// generations.
std::string_view decide_sync_direction(std::string_view local_hash,
                                       std::string_view last_synced_hash,
                                       std::string_view remote_hash, std::uint64_t local_generation,
                                       std::uint64_t remote_generation) {
  const bool local_is_remote = equals_ignoring_ascii_case(local_hash, remote_hash);
  // Different bytes under the same generation, say 5 and 5, mean that both sides were saved
  // separately, so the number cannot rank them. This comes before the tests on the last hash and
  // overrules them.
  if (local_generation == remote_generation && !local_is_remote) return sync_direction::kConflict;
  // Without a record of the last exchange nothing says which side is newer:
  // a generation only counts saves, so the merge (or the user) decides.
  if (last_synced_hash.empty()) return sync_direction::kConflict;
  const bool remote_is_base = equals_ignoring_ascii_case(remote_hash, last_synced_hash);
  if (equals_ignoring_ascii_case(local_hash, last_synced_hash)) {
    // All three hashes are equal here. run_automatic_server_sync answers equal files before it
    // asks for a direction, so this does not arise from there.
    if (remote_is_base) return sync_direction::kConflict;
    // An unchanged local file is replaced if the remote generation is higher. With local 6 and
    // remote 4 the server holds a lower count, and the pair goes to the merge instead of stepping
    // back.
    return remote_generation > local_generation ? sync_direction::kDownload
                                                : sync_direction::kConflict;
  }
  if (remote_is_base) {
    // The mirror case: the server still has the last synced version, and the local file must have
    // counted past it to be uploaded.
    return local_generation > remote_generation ? sync_direction::kUpload
                                                : sync_direction::kConflict;
  }
  // Both sides have moved away from the last synced version.
  return sync_direction::kConflict;
}

Result<ServerSyncSettings> commit_server_sync_exchange(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view local_hash,
    std::string_view remote_version, std::string_view remote_hash, std::string_view status) {
  auto session = state.session.lock();
  if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
  auto found = snapshot_vault_again(**session, snapshot, kLocalChangedDuringRequest);
  if (!found) return Err{std::move(found).error()};
  UnlockedVault& open = **found;
  std::string bytes;
  // The same vault may be open and yet have been saved since the request began. The file is
  // therefore hashed again under the lock, so that the record below describes what is on disk now.
  if (!read_sealed_vault(open.vault_path, bytes)) return fail(std::string(kVaultFileReadFailed));
  if (!equals_ignoring_ascii_case(sha256_hex(bytes), local_hash)) {
    // A save while the request ran: that version is owed.
    mark_automatic_sync_pending(open);
    return fail(std::string(kLocalChangedDuringRequest));
  }
  // Changes the session in memory. The last hash set here is what decide_sync_direction compares
  // with on the next run, and callers store the returned settings in a checkpoint.
  mark_synced(open.data.server_sync, remote_version, remote_hash, local_hash, status);
  open.data.backup_settings.remote.pending = false;
  return open.data.server_sync;
}

std::string mark_server_sync_pending(VaultState& state, const ServerSyncWorkSnapshot& snapshot,
                                     std::string error) {
  // A vault that is no longer open outranks the error passed in. Otherwise that error is handed
  // back unchanged, so the outer entry can still recognise it.
  if (!mark_failed_run_pending(state, snapshot.data.vault_id)) {
    return std::string(kVaultNotUnlocked);
  }
  return error;
}

Result<ServerSyncResult> record_rekey_waiting(VaultState& state) {
  std::optional<WipingVaultData> copy;
  ServerSyncResult answer;
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    VaultData& data = (***session).data;
    // The next upload reads this status from its snapshot and passes it on as the rekey flag.
    data.server_sync.status = sync_status::kRekeyPending;
    data.backup_settings.remote.pending = true;
    answer =
        server_sync_result(std::string(sync_status::kRekeyPending),
                           std::string(kSyncRekeyPendingMessage), data.server_sync.remote_version,
                           data.server_sync.last_sync_hash, data.server_sync.remote_hash);
    copy.emplace(data);
  }
  // A failed write is reported here, unlike in mark_failed_run_pending, where it is ignored.
  if (auto s = persist_device_sync_state(*copy); !s) return Err{s.error()};
  return answer;
}

Result<ServerSyncResult> upload_automatic_server_vault(VaultState& state,
                                                       const ServerSyncWorkSnapshot& snapshot,
                                                       std::string_view local_bytes,
                                                       std::string_view local_hash) {
  auto upload = upload_and_record(state, snapshot, local_bytes, local_hash);
  if (!upload) return Err{std::move(upload).error()};
  return upload_answer(*upload, local_hash, kSyncUploadedMessage);
}

Result<ServerSyncResult> install_downloaded_server_vault(
    VaultState& state, const ServerSyncWorkSnapshot& snapshot, std::string_view backup_dir,
    std::string_view local_hash, const ServerEncryptedVaultDownload& download,
    std::string_view remote_bytes, std::string_view remote_hash) {
  // Opened before the lock is taken and before the file is touched, so a copy that the vault's key
  // cannot open is refused without changing anything.
  auto candidate =
      open_sync_candidate_vault(remote_bytes, snapshot.vault_file, snapshot.vault_key, false);
  if (!candidate) return fail(std::string(kServerVaultCandidateRejected));
  // Worked out now because the candidate is moved into the session later. A higher epoch, such as
  // 3 against 2 here, selects the message about a password changed elsewhere.
  const bool password_changed_elsewhere =
      candidate->data.sync_metadata.security_epoch > snapshot.data.sync_metadata.security_epoch;

  ServerSyncSettings marked = snapshot.settings;
  // After the install the local file is the server's file, so the remote hash is given for both
  // sides. The next run then sees an unchanged local copy.
  mark_synced(marked, download.version_tag, remote_hash, remote_hash, sync_status::kSynced);
  std::optional<WipingVaultData> installed;
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    auto found = snapshot_vault_again(**session, snapshot, kLocalChangedDuringDownload);
    if (!found) return Err{std::move(found).error()};
    UnlockedVault& open = **found;
    std::string bytes;
    if (!read_sealed_vault(open.vault_path, bytes)) return fail(std::string(kVaultFileReadFailed));
    // Unlike the commit, this does not mark the vault pending itself. The error goes back to the
    // outer entry, which does so for failures it has no special answer for.
    if (!equals_ignoring_ascii_case(sha256_hex(bytes), local_hash)) {
      return fail(std::string(kLocalChangedDuringDownload));
    }
    const std::filesystem::path path(open.vault_path);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      // The versioned copy is a courtesy; the ".previous" copy is kept anyway.
      (void)create_versioned_backup_inner(path, backup_dir,
                                          open.data.backup_settings.local.keep_latest);
    }
    // Read from the old document while the session still holds it; adopt_server_candidate below
    // replaces that document.
    const DeviceOwnParts own = device_own_parts(open.data);
    if (auto s =
            install_server_vault_file(path, remote_bytes, open.vault_file, open.vault_key, false);
        !s) {
      return Err{s.error()};
    }
    // The file is replaced: the session follows it before anything else can
    // fail, so that a later save never writes the old document over it.
    CandidateVault& next = *candidate;
    // This computer's values another computer's merge replaced, as it marked them.
    auto replica = stored_sync_replica_id(open.data.vault_id);
    // A replica id that is absent or cannot be read becomes an empty string. The file has already
    // been replaced, so the session has to follow it even without the id.
    ReplacedValueReport replaced(replica && *replica ? **replica : std::string());
    // Needs the old and the new document side by side, so it must run before the adoption. The
    // values are stored further down, once the session is in step with the file.
    collect_superseded_values(open.data, next.data, replaced);
    keep_device_own_parts(next.data, own);
    // The downloaded document's sync settings give way to this device's own, taken from the
    // snapshot with its tokens and marked as synced.
    next.data.server_sync = marked;
    next.data.backup_settings.remote.pending = false;
    // The file header and the document are copied first, since the move into the session leaves
    // `next` unusable for the anchor, drafts and checkpoint below.
    const VaultFile anchored = next.file;
    installed.emplace(next.data);
    adopt_server_candidate(open, std::move(next));
    // From here on the new version is in place on disk and in the session. A failure is reported
    // but does not bring the old version back.
    if (!update_rollback_anchor(path, anchored)) {
      return fail(std::string(kServerVaultAnchorUpdateFailed));
    }
    if (auto s = store_local_drafts(installed->vault_id, installed->drafts); !s) {
      return Err{s.error()};
    }
    if (auto s = note_replaced_values(installed->vault_id, replaced.values); !s) {
      return Err{s.error()};
    }
    // Comes after the adoption because it works from the session's document, and stays under the
    // lock so that no save can come between.
    if (auto s = refresh_work_database(open); !s) return Err{s.error()};
  }
  // Uses the installed document. The snapshot still describes the one that was replaced and would
  // be the wrong base for a later merge.
  if (auto s = store_sync_checkpoint(checkpoint_settings(marked, snapshot), *installed); !s) {
    return Err{s.error()};
  }
  return server_sync_result_with_remote_time(
      std::string(auto_sync_status::kDownloaded),
      std::string(password_changed_elsewhere ? kPasswordChangedElsewhere : kSyncDownloadedMessage),
      download.version_tag, std::string(remote_hash), std::string(remote_hash),
      download.updated_at);
}

Result<ServerSyncResult> run_automatic_server_sync(VaultState& state, std::string_view backup_dir) {
  std::optional<ServerSyncWorkSnapshot> taken;
  auto disabled = take_automatic_snapshot(state, taken);
  if (!disabled) return Err{std::move(disabled).error()};
  if (*disabled) return std::move(**disabled);
  const ServerSyncWorkSnapshot& snapshot = *taken;
  const std::string& vault_id = snapshot.data.vault_id;

  const auto read_start = SyncClock::now();
  std::string local_bytes;
  // Read without the session lock. The hash of these bytes stands for the local version from here
  // on, and the commit and install steps compare the file with it again.
  if (!read_sealed_vault(snapshot.vault_path, local_bytes)) {
    return fail(std::string(kVaultFileReadFailed));
  }
  const std::string local_hash = sha256_hex(local_bytes);
  log_sync_timing(vault_id, "local-read-hash", read_start);

  const auto request_start = SyncClock::now();
  // Set by the fetch and handed to no_server_copy_proven, because the not-found error alone is not
  // accepted as proof that the server has no copy.
  bool stated_not_found = false;
  auto download = fetch_server_vault(snapshot.settings, "", stated_not_found);
  // A first upload needs proof that there is no copy to overwrite.
  if (!download && download.error() == kServerSyncRemoteNotFound &&
      no_server_copy_proven(snapshot.settings, "", stated_not_found)) {
    auto upload = upload_and_record(state, snapshot, local_bytes, local_hash);
    if (!upload) return Err{std::move(upload).error()};
    log_sync_timing(vault_id, "initial-upload", request_start);
    return upload_answer(*upload, local_hash, kSyncFirstUploadMessage);
  }
  // A not-found answer without that proof ends here as well and is treated as a failed fetch, not
  // as leave to upload.
  if (!download) return fail(mark_server_sync_pending(state, snapshot, download.error()));
  log_sync_timing(vault_id, "remote-fetch", request_start);
  // The service's own time, for the recycle bin's purge at the next unlock.
  if (auto at = parse_rfc3339(download->updated_at)) note_service_clock(vault_id, *at);

  auto decoded = decode_server_ciphertext(*download);
  if (!decoded) return Err{std::move(decoded).error()};
  // A view into `decoded`, not a copy, so `decoded` has to live until the install or merge below
  // has returned.
  const std::string_view remote_bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                                      decoded->bytes.size());
  const std::string& remote_hash = decoded->sha256_hex;

  // Nothing needs to be sent, but the exchange is still recorded. This clears the pending mark and
  // sets the last synced hash, without which a later difference would count as a conflict.
  if (equals_ignoring_ascii_case(local_hash, remote_hash)) {
    auto settings = commit_server_sync_exchange(state, snapshot, local_hash, download->version_tag,
                                                remote_hash, sync_status::kSynced);
    if (!settings) return Err{std::move(settings).error()};
    if (auto s = store_sync_checkpoint(checkpoint_settings(std::move(*settings), snapshot),
                                       snapshot.data);
        !s) {
      return Err{s.error()};
    }
    return server_sync_result_with_remote_time(
        std::string(auto_sync_status::kUnchanged), std::string(kSyncUnchangedMessage),
        download->version_tag, local_hash, remote_hash, download->updated_at);
  }

  // The second part of each version is the generation that decide_sync_direction compares. A file
  // whose version cannot be read stops the run before anything is written.
  auto local_version = peek_vault_file_version(local_bytes);
  if (!local_version) return Err{std::move(local_version).error()};
  auto remote_version = peek_vault_file_version(remote_bytes);
  if (!remote_version) return Err{std::move(remote_version).error()};
  // Trimming makes a last hash of nothing but white space count as no record, which leads to a
  // conflict.
  const std::string_view direction =
      decide_sync_direction(local_hash, trim_white_space(snapshot.settings.last_sync_hash),
                            remote_hash, local_version->second, remote_version->second);
  // A download that would lose changes of this device fails the second test. It also misses the
  // upload test below and so reaches the merge.
  if (direction == sync_direction::kDownload &&
      remote_descends_from_local(snapshot, remote_bytes)) {
    return install_downloaded_server_vault(state, snapshot, backup_dir, local_hash, *download,
                                           remote_bytes, remote_hash);
  }
  if (direction == sync_direction::kUpload) {
    return upload_automatic_server_vault(state, snapshot, local_bytes, local_hash);
  }
  // Uploads and downloads have returned by now and may run behind a locked interface. A merge may
  // not, so the vault is marked pending until it is unlocked.
  if (snapshot.ui_locked) {
    return fail(mark_server_sync_pending(state, snapshot, std::string(kUnlockRequiredForMerge)));
  }
  return merge_with_sync_base(state, snapshot, local_bytes, local_hash, *download, remote_bytes,
                              remote_hash);
}

Result<ServerSyncResult> server_sync_auto_background(VaultState& state,
                                                     std::string_view backup_dir) {
  // Copied out so that the session lock is released before the in-flight mark is taken. The id
  // also serves the marks and the log after the vault may have been closed.
  std::string vault_id;
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    vault_id = (***session).data.vault_id;
  }
  // Two levels of answer: an error means that the mark could not be handled, an empty optional
  // that another run holds it for this vault.
  auto mark = InFlightMark::take(state, vault_id);
  if (!mark) return fail(std::string(kServerSyncSingleFlightFailed));
  if (!*mark) {
    return server_sync_result(std::string(auto_sync_status::kCoalesced),
                              std::string(kSyncCoalescedMessage), "", "", "");
  }
  const auto start = SyncClock::now();
  // A starting value that the first run overwrites.
  Result<ServerSyncResult> result = fail(std::string(kVaultNotUnlocked));
  {
    // Holds the mark through the repeats, the special answers and the pending marks, so that no
    // second run for this vault starts in between. It is released at the end of this block.
    const InFlightMark entry = std::move(**mark);
    result = run_automatic_server_sync(state, backup_dir);
    // Tokens may be missing here or refused by the server. The repeated run takes a new snapshot
    // and so sees the new tokens; if it fails for the same reason, they are not provisioned again.
    if (is_error(result, kDeviceSyncCredentialRequired) ||
        is_error(result, kServerSyncDeviceCredentialInvalid)) {
      auto reprovisioned = reprovision_device_sync_credentials(state);
      if (!reprovisioned) {
        result = Err{std::move(reprovisioned).error()};
      } else {
        result = run_automatic_server_sync(state, backup_dir);
      }
    }
    // The server's version changed underneath the run. Repeating it from the start fetches the
    // newer copy and chooses the direction anew, instead of sending the same upload again. With
    // the repeat above, one call makes at most three runs.
    if (is_error(result, kBackupReceiptCurrentMismatch) ||
        is_error(result, kServerSyncCasConflict)) {
      result = run_automatic_server_sync(state, backup_dir);
    }
    // Both branches replace the result. If the replacement succeeds it counts as an answer, and
    // the vault is not marked as failed below.
    if (is_error(result, kSyncSchemaUpgradeRequired)) {
      result = enter_sync_read_only_protection(state);
    } else if (is_error(result, kSchemaRekeyWaitingForRollout)) {
      result = record_rekey_waiting(state);
    }
    // Read after the special answers have replaced the result, so it covers the errors still left.
    bool marks_pending = !result;
    if (is_error(result, kDeviceAuthorizationRevoked)) {
      // Ended, the session leaves nothing to mark; its own failure is not
      // a sync failure.
      if (auto ended = invalidate_revoked_device_session(state); !ended) {
        result = Err{ended.error()};
        marks_pending = false;
      }
    }
    // Compares the vault id again under the lock, so a vault opened during the run does not get
    // this run's pending mark.
    if (marks_pending) (void)mark_failed_run_pending(state, vault_id);
  }
  log_sync_total(vault_id, start, result ? std::string_view(result->status) : "retry");
  return result;
}

}  // namespace quillmar
