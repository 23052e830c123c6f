#include "server_sync/server_copy_replace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/hash.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/manual_sync.h"
#include "server_sync/remote_backups.h"
#include "server_sync/server_vault_install.h"
#include "server_sync/sync_requests.h"
#include "server_sync/sync_settings.h"
#include "server_sync/upload_guard.h"
#include "storage/backup.h"
#include "storage/durable_write.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/vault_guard.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/merge_base.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/stamping.h"
#include "sync_merge/sync_candidate.h"
#include "vault/drafts.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Status resolve_into(const VaultData& data, WipingSyncSettings& settings) {
  auto resolved = resolve_server_sync_settings(data);
  if (!resolved) return Err{std::move(resolved).error()};
  settings.value = std::move(*resolved);
  return {};
}

// The local file's hash. A temporary session has no file: its "remote://"
// path would resolve against the working directory, so it is never read.
Result<std::string> local_file_hash(const UnlockedVault& session) {
  if (session.remote_session) return fail(std::string(kVaultFileUnreadable));
  return read_vault_file_sha256(session.vault_path);
}

// The base is keyed by the id the exchanges resolve, as the automatic merge
// looks it up, not by the file header's.
Status store_merge_base_for(const ServerSyncSettings& settings, const VaultData& data) {
  return store_sync_merge_base(trim_white_space(settings.vault_id), data);
}

// The local file already is the chosen copy: only the exchange is recorded.
Result<ServerSyncResult> record_unchanged(UnlockedVault& session,
                                          const WipingSyncSettings& settings,
                                          const ServerEncryptedVaultDownload& copy,
                                          const std::string& local_hash, std::string_view message) {
  ServerSyncSettings& sync = session.data.server_sync;
  mark_synced(sync, copy.version_tag, copy.sha256_hash, local_hash, sync_status::kSynced);
  if (auto s = store_merge_base_for(settings.value, session.data); !s) {
    return Err{std::move(s).error()};
  }
  if (auto s = store_device_sync_progress(sync); !s) return Err{std::move(s).error()};
  return server_sync_result_with_remote_time("unchanged", std::string(message), copy.version_tag,
                                             local_hash, copy.sha256_hash, copy.updated_at);
}

// What a restore brings back is this device's newest change, all of it, the
// values it shares with the vault it replaces too: stamped as such (and
// sealed), it wins the merges with the versions it replaces, here and on the
// other devices, instead of losing to their newer stamps.
Status stamp_restored_values(UnlockedVault& session, const VaultData& before) {
  auto replica = sync_replica_id(session.data.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  stamp_restored_version(before, session.data, *replica);
  auto sealed = seal_session_vault(session);
  if (!sealed) return Err{std::move(sealed).error()};
  return persist_sealed_vault(session, *sealed);
}

// The restore is done on this device but the service did not take it. The
// exchange record goes back to the copy last synced before the restore, so
// the owed upload goes up over that copy (or merges what came since against
// the old base, where the restored values' newer stamps win) instead of
// treating the restored version as synced.
Result<ServerSyncResult> restored_with_upload_owed(UnlockedVault& session,
                                                   const ServerSyncSettings& synced_before,
                                                   const VaultData* base_before,
                                                   std::string digest) {
  VaultData& data = session.data;
  ServerSyncSettings& sync = data.server_sync;
  const bool asks_the_user = sync.status != sync_status::kRestoredBackup;
  sync.remote_version = synced_before.remote_version;
  sync.remote_hash = synced_before.remote_hash;
  sync.last_sync_hash = synced_before.last_sync_hash;
  sync.last_sync_at = synced_before.last_sync_at;
  // A conflict or a freeze the look found keeps its own status.
  if (!asks_the_user) sync.status = std::string(sync_status::kBackupPending);
  data.backup_settings.remote.pending = true;
  if (base_before) {
    if (auto s = store_merge_base_for(synced_before, *base_before); !s) return Err{s.error()};
  }
  if (auto s = store_device_sync_progress(sync); !s) return Err{s.error()};
  if (auto s = persist_device_sync_state(data); !s) return Err{s.error()};
  return server_sync_result(std::string(kRestoredUploadOwedStatus),
                            std::string(kRestoredUploadOwedMessage), synced_before.remote_version,
                            std::move(digest), synced_before.remote_hash);
}

}  // namespace

Status restore_pre_download_vault_file(const fs::path& vault_path, std::string_view bytes,
                                       const VaultFile& header) {
  const auto same_file = [&](std::string_view staged) {
    return vault_file_bytes_match(bytes, header, staged);
  };
  if (!write_file_atomically(vault_path, bytes, same_file)) {
    return fail(std::string(kServerVaultRestoreOriginalFailed));
  }
  if (!update_rollback_anchor(vault_path, header)) {
    return fail(std::string(kServerVaultRestoreAnchorFailed));
  }
  return {};
}

Result<std::string> replace_vault_with_server_copy(UnlockedVault& session,
                                                   const ServerSyncSettings& settings,
                                                   const ServerEncryptedVaultDownload& copy,
                                                   std::string_view backup_dir, bool allow_older,
                                                   std::string_view status) {
  auto decoded = decode_server_ciphertext(copy);
  if (!decoded) return Err{std::move(decoded).error()};
  const std::string_view new_bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                                   decoded->bytes.size());
  // A temporary session has no file to back up, read or replace.
  if (session.remote_session) return fail(std::string(kServerVaultOriginalReadFailed));
  const fs::path vault_path(session.vault_path);

  std::error_code ec;
  if (fs::is_regular_file(vault_path, ec)) {
    // The versioned copy is a courtesy: a failed one does not stop the download.
    (void)create_versioned_backup_inner(vault_path, backup_dir,
                                        session.data.backup_settings.local.keep_latest);
  }
  DeviceOwnParts own = device_own_parts(session.data);

  std::string old_bytes;
  if (read_file_at_most(vault_path, kMaxVaultFileSize, old_bytes) != 0) {
    return fail(std::string(kServerVaultOriginalReadFailed));
  }
  auto candidate =
      allow_older
          ? open_sync_candidate_vault(new_bytes, session.vault_file, session.vault_key, true)
          : open_sync_candidate_vault(new_bytes, session.vault_file, session.vault_key,
                                      session.data.sync_metadata);
  if (!candidate) return fail(std::string(kServerVaultCandidateRejected));
  // An older copy got past the check above: the staged file is that copy.
  const bool older_taken = candidate->file.generation < session.vault_file.generation;

  if (auto s = install_server_vault_file(vault_path, new_bytes, session.vault_file,
                                         session.vault_key, allow_older || older_taken);
      !s) {
    return Err{std::move(s).error()};
  }
  if (!update_rollback_anchor(vault_path, candidate->file)) {
    // The old file goes back under its own header, as read from its bytes.
    auto old_header = VaultFile::from_json_bytes(old_bytes);
    const VaultFile& header = old_header ? *old_header : session.vault_file;
    if (auto s = restore_pre_download_vault_file(vault_path, old_bytes, header); !s) {
      return Err{std::move(s).error()};
    }
    return fail(std::string(kServerVaultAnchorUpdateFailed));
  }

  // File and anchor are in place: the session follows at once, so disk and
  // session never part whatever the recording steps below answer.
  keep_device_own_parts(candidate->data, own);
  ServerSyncSettings synced = settings;
  mark_synced(synced, copy.version_tag, copy.sha256_hash, decoded->sha256_hex, status);
  json_wipe(candidate->data.server_sync);
  candidate->data.server_sync = std::move(synced);
  adopt_server_candidate(session, std::move(*candidate));

  const VaultData& data = session.data;
  if (auto s = store_local_drafts(data.vault_id, data.drafts); !s) return Err{std::move(s).error()};
  if (auto s = store_merge_base_for(settings, data); !s) return Err{std::move(s).error()};
  if (auto s = store_device_sync_progress(data.server_sync); !s) return Err{std::move(s).error()};
  if (auto s = refresh_work_database(session); !s) return Err{std::move(s).error()};
  return std::move(decoded->sha256_hex);
}

namespace {

// What the current-info request needs of the open vault: the settings and
// the local file's hash (empty when it cannot be read).
Status current_info_request(SessionSlot& slot, WipingSyncSettings& settings,
                            std::string& local_hash) {
  auto visible = visible_session(slot);
  if (!visible) return Err{std::move(visible).error()};
  const UnlockedVault& session = **visible;
  if (auto s = resolve_into(session.data, settings); !s) return Err{std::move(s).error()};
  auto local = local_file_hash(session);
  local_hash = local ? std::move(*local) : std::string();
  return {};
}

Result<ServerSyncResult> current_info_answer(const ServerSyncSettings& settings,
                                             std::string local_hash, std::string_view code) {
  auto copy = fetch_server_vault(settings, code);
  if (!copy) return Err{std::move(copy).error()};
  return server_sync_result_with_remote_time("current", std::string(kCurrentInfoMessage),
                                             copy->version_tag, std::move(local_hash),
                                             copy->sha256_hash, copy->updated_at);
}

}  // namespace

Result<ServerSyncResult> server_sync_current_info(SessionSlot& slot, std::string_view code) {
  WipingSyncSettings settings;
  std::string local_hash;
  if (auto s = current_info_request(slot, settings, local_hash); !s) return Err{s.error()};
  return current_info_answer(settings.value, std::move(local_hash), code);
}

Result<ServerSyncResult> server_sync_current_info(Guarded<SessionSlot>& session,
                                                  std::string_view code) {
  WipingSyncSettings settings;
  std::string local_hash;
  {
    auto slot = session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    if (auto s = current_info_request(**slot, settings, local_hash); !s) return Err{s.error()};
  }
  return current_info_answer(settings.value, std::move(local_hash), code);
}

namespace {

// What the download needs of the open vault, copied under the session lock.
struct DownloadCopy {
  std::string vault_id;
  std::string vault_path;
  // The same vault, its file as read, and no lock since.
  std::optional<VaultGuard> guard;
  WipingSyncSettings settings;
  std::string local_hash;
  std::string last_sync_hash;
};

Status copy_for_download(SessionSlot& slot, DownloadCopy& out) {
  auto visible = visible_session(slot);
  if (!visible) return Err{std::move(visible).error()};
  const UnlockedVault& session = **visible;
  if (auto s = resolve_into(session.data, out.settings); !s) return Err{std::move(s).error()};
  auto local = local_file_hash(session);
  if (!local) return Err{std::move(local).error()};
  out.local_hash = std::move(*local);
  out.vault_id = session.data.vault_id;
  out.vault_path = session.vault_path;
  out.last_sync_hash = session.data.server_sync.last_sync_hash;
  return {};
}

}  // namespace

Result<ServerSyncResult> server_sync_download(Guarded<SessionSlot>& session, bool force,
                                              std::string_view backup_dir, std::string_view code) {
  DownloadCopy copy;
  {
    auto slot = session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    if (auto s = copy_for_download(**slot, copy); !s) return Err{s.error()};
    auto guard = VaultGuard::read(session, ***slot,
                                  {.changed = kLocalChangedDuringDownload, .same_file = true});
    if (!guard) return Err{std::move(guard).error()};
    copy.guard.emplace(std::move(*guard));
  }
  auto server = fetch_server_vault(copy.settings.value, code);
  if (!server) return Err{std::move(server).error()};
  if (server->size_bytes == 0) return fail(std::string(kServerCopyEmpty));
  const std::string& local = copy.local_hash;
  const std::string& last = copy.last_sync_hash;

  auto slot = session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  if (equals_ignoring_ascii_case(local, server->sha256_hash)) {
    auto open = copy.guard->again(**slot);
    if (!open) return Err{std::move(open).error()};
    return record_unchanged(**open, copy.settings, *server, local, kDownloadUnchangedMessage);
  }
  if (!force && !server->sha256_hash.empty() && !last.empty() && local != last &&
      server->sha256_hash != last && local != server->sha256_hash) {
    auto open = copy.guard->same_vault(**slot);
    if (!open) return Err{std::move(open).error()};
    VaultData& data = (*open)->data;
    data.server_sync.status = sync_status::kConflict;
    data.backup_settings.remote.pending = true;
    if (auto s = persist_device_sync_state(data); !s) return Err{std::move(s).error()};
    return server_sync_result(std::string(sync_status::kConflict),
                              std::string(kDownloadConflictMessage), server->version_tag, local,
                              server->sha256_hash);
  }

  auto open = copy.guard->again(**slot);
  if (!open) return Err{std::move(open).error()};
  const SyncMetadata& security = (*open)->data.sync_metadata;
  const SyncMetadata before{.security_epoch = security.security_epoch,
                            .security_operation_id = security.security_operation_id};
  auto digest = replace_vault_with_server_copy(**open, copy.settings.value, *server, backup_dir,
                                               /*allow_older=*/false, sync_status::kSynced);
  if (!digest) return Err{std::move(digest).error()};
  // A higher epoch, or the other computer's change kept over this one's.
  const bool password_changed = holds_unpassed_security_change((*open)->data.sync_metadata, before);
  return server_sync_result(
      std::string(sync_status::kSynced),
      std::string(password_changed ? kPasswordChangedElsewhere : kDownloadedMessage),
      server->version_tag, std::move(*digest), server->sha256_hash);
}

namespace {

// The chosen version, refused when the service holds it empty.
Result<ServerEncryptedVaultDownload> fetch_chosen_version(const ServerSyncSettings& settings,
                                                          std::string_view id,
                                                          std::string_view code) {
  auto version = fetch_history_version(settings, id, code);
  if (!version) return Err{std::move(version).error()};
  if (version->size_bytes == 0) return fail(std::string(kServerBackupEmpty));
  return version;
}

// What the publish of a restored version works on, copied under the session
// lock, and what it falls back to when the service does not take it.
struct RestoredCopy {
  WipingSyncSettings settings;
  // What this device had synced before the restore: the look compares with
  // it, and merges against its base.
  WipingSyncSettings synced_before;
  std::optional<WipingVaultData> base_before;
  std::string digest;
  // The file that goes up, its hash and the document it holds (the next
  // merge base once it is up).
  std::string sealed;
  std::string hash;
  WipingVaultData sent;
  // The restored vault, its file as `sealed`, and no lock since.
  std::optional<VaultGuard> guard;

  const VaultData* base() const { return base_before ? &*base_before : nullptr; }
};

// Under the session lock: the file to publish and its guard, read from the
// open vault (after the restore, or after a merge into it).
Status copy_restored_file(const Guarded<SessionSlot>& guarded, const UnlockedVault& session,
                          RestoredCopy& copy) {
  if (read_file_at_most(session.vault_path, kMaxVaultFileSize, copy.sealed) != 0) {
    return fail(std::string(kVaultFileUnreadable));
  }
  copy.hash = sha256_hex(copy.sealed);
  copy.sent = session.data;
  // The app lock coming up meanwhile does not stop the record.
  auto guard = VaultGuard::read(
      guarded, session,
      {.changed = kLocalChangedDuringRequest, .visible = false, .same_file = true});
  if (!guard) return Err{std::move(guard).error()};
  copy.guard.emplace(std::move(*guard));
  return {};
}

// Under the session lock: the chosen version put in place of the open
// vault's file and stamped as this device's newest change. An answer when
// nothing is left to publish (the file already is that version).
Result<std::optional<ServerSyncResult>> restore_in_session(
    const Guarded<SessionSlot>& guarded, UnlockedVault& session,
    const ServerEncryptedVaultDownload& version, std::string_view backup_dir, RestoredCopy& copy) {
  auto local = local_file_hash(session);
  if (!local) return Err{std::move(local).error()};
  if (equals_ignoring_ascii_case(*local, version.sha256_hash)) {
    auto unchanged =
        record_unchanged(session, copy.settings, version, *local, kBackupUnchangedMessage);
    if (!unchanged) return Err{std::move(unchanged).error()};
    return std::optional<ServerSyncResult>(std::move(*unchanged));
  }
  copy.synced_before.value = copy.settings.value;
  {
    auto loaded = load_sync_merge_base(copy.settings.value.vault_id);
    if (!loaded) return Err{std::move(loaded).error()};
    if (*loaded) copy.base_before.emplace(std::move(**loaded));
  }
  const WipingVaultData before(portable_vault_data(session.data));
  // A chosen version overwrites local changes: no conflict check.
  auto digest = replace_vault_with_server_copy(session, copy.settings.value, version, backup_dir,
                                               /*allow_older=*/true, sync_status::kRestoredBackup);
  if (!digest) return Err{std::move(digest).error()};
  copy.digest = std::move(*digest);
  if (auto s = stamp_restored_values(session, before); !s) return Err{s.error()};
  // An unreadable file is published by nobody: the upload is owed.
  if (auto s = copy_restored_file(guarded, session, copy); !s) {
    auto owed = restored_with_upload_owed(session, copy.synced_before.value, copy.base(),
                                          std::move(copy.digest));
    if (!owed) return Err{std::move(owed).error()};
    return std::optional<ServerSyncResult>(std::move(*owed));
  }
  return std::optional<ServerSyncResult>();
}

// The service did not take the restored version: the vault, when it is
// still the restored one and no lock came, owes the upload.
Result<ServerSyncResult> publish_owed(Guarded<SessionSlot>& guarded, RestoredCopy& copy) {
  auto slot = guarded.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto open = copy.guard->same_vault(**slot);
  if (!open) return Err{std::move(open).error()};
  return restored_with_upload_owed(**open, copy.synced_before.value, copy.base(),
                                   std::move(copy.digest));
}

// Another device's copy the look found is merged into the restored vault,
// which must still hold the restored file; the copy follows the merge.
Status merge_found_copy(Guarded<SessionSlot>& guarded, RestoredCopy& copy,
                        const ServerEncryptedVaultDownload& found) {
  auto slot = guarded.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto open = copy.guard->again(**slot);
  if (!open) return Err{std::move(open).error()};
  if (auto s = merge_copy_into_session(**open, copy.settings.value, found, copy.base(), copy.sealed,
                                       copy.hash);
      !s) {
    return s;
  }
  return copy_restored_file(guarded, **open, copy);
}

// Records the restored version the service took. A save since the file was
// read: the service holds an older version of this vault, recorded as the
// last exchanged one so that the newer file goes up over it next, and the
// backup stays owed.
Status record_published(Guarded<SessionSlot>& guarded, RestoredCopy& copy,
                        const ServerEncryptedVaultSummary& current) {
  WipingVaultData recorded;
  bool changed = false;
  {
    auto slot = guarded.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto open = copy.guard->same_vault(**slot);
    if (!open) return Err{std::move(open).error()};
    changed = !copy.guard->same_file(**open);
    VaultData& data = (*open)->data;
    mark_synced(data.server_sync, current.version_tag, current.sha256_hash, copy.hash,
                sync_status::kRestoredBackup);
    if (changed) {
      mark_sync_write_pending(data);
    } else {
      data.backup_settings.remote.pending = false;
    }
    mark_synced(copy.sent.server_sync, current.version_tag, current.sha256_hash, copy.hash,
                sync_status::kRestoredBackup);
    copy.sent.backup_settings.remote.pending = false;
    recorded = data;
  }
  // What went up is the next merge base, whatever was saved since. The
  // service took the version: a base that cannot be stored leaves the older
  // one, against which the restored values' newer stamps still win, and is
  // no failure of the restore.
  (void)store_merge_base_for(copy.settings.value, copy.sent);
  if (changed) return persist_device_sync_state(recorded);
  return store_device_sync_progress(recorded.server_sync);
}

// The restored version becomes the service's current copy, so that the
// other devices take it and this device's next exchange does not undo it:
// after the look, merged with what another device uploaded meanwhile. The
// look and the upload run without the session lock.
Result<ServerSyncResult> publish_restored_version(Guarded<SessionSlot>& guarded, RestoredCopy& copy,
                                                  std::string_view code) {
  const ServerSyncSettings& settings = copy.settings.value;
  auto found = look_before_upload(settings, code);
  if (!found) return publish_owed(guarded, copy);
  if (*found && !is_last_synced_copy(copy.synced_before.value, (*found)->sha256_hash) &&
      !equals_ignoring_ascii_case((*found)->sha256_hash, copy.hash)) {
    if (auto s = merge_found_copy(guarded, copy, **found); !s) {
      if (s.error() == kVaultNotUnlocked) return Err{s.error()};
      return publish_owed(guarded, copy);
    }
  }
  const VaultData& data = copy.sent;
  auto uploaded = upload_backup_with_schema_fallback(settings, copy.sealed, copy.hash, code,
                                                     data.sync_metadata.schema_version,
                                                     data.sync_metadata.security_epoch, false);
  if (!uploaded) return publish_owed(guarded, copy);
  auto current = verify_backup_upload_receipt(*uploaded, copy.hash, copy.sealed.size());
  if (!current) return publish_owed(guarded, copy);
  // The service took it: recording the exchange failing (the vault locked
  // meanwhile, the device state not stored) leaves the next exchange to
  // compare again, and is no failure of the restore.
  (void)record_published(guarded, copy, *current);
  return server_sync_result(std::string(sync_status::kRestoredBackup),
                            std::string(kBackupRestoredMessage), current->version_tag,
                            std::move(copy.digest), current->sha256_hash);
}

}  // namespace

Result<ServerSyncResult> server_sync_download_backup(Guarded<SessionSlot>& guarded,
                                                     std::string_view backup_id,
                                                     std::string_view backup_dir,
                                                     std::string_view code) {
  const std::string_view id = trim_white_space(backup_id);
  WipingSyncSettings settings;
  std::optional<VaultGuard> guard;
  {
    auto slot = guarded.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto visible = visible_session(**slot);
    if (!visible) return Err{std::move(visible).error()};
    if (id.empty()) return fail(std::string(kBackupIdRequired));
    if (auto s = resolve_into((*visible)->data, settings); !s) return Err{std::move(s).error()};
    if (auto local = local_file_hash(**visible); !local) return Err{std::move(local).error()};
    // A save meanwhile was made after the choice: the restore would drop it.
    auto read = VaultGuard::read(guarded, **visible,
                                 {.changed = kLocalChangedDuringRequest, .same_file = true});
    if (!read) return Err{std::move(read).error()};
    guard.emplace(std::move(*read));
  }
  auto version = fetch_chosen_version(settings.value, id, code);
  if (!version) return Err{std::move(version).error()};
  RestoredCopy copy;
  {
    auto slot = guarded.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto visible = guard->again(**slot);
    if (!visible) return Err{std::move(visible).error()};
    // The settings as they are now: an exchange meanwhile moved the record on.
    if (auto s = resolve_into((*visible)->data, copy.settings); !s) return Err{s.error()};
    auto done = restore_in_session(guarded, **visible, *version, backup_dir, copy);
    if (!done) return Err{std::move(done).error()};
    if (*done) return std::move(**done);
  }
  return publish_restored_version(guarded, copy, code);
}

}  // namespace quillmar
