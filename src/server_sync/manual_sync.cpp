#include "server_sync/manual_sync.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/hash.h"
#include "common/json/codec.h"
#include "common/text.h"
#include "common/time.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/backup_retry.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/merge_driver.h"
#include "server_sync/read_only_protection.h"
#include "server_sync/remote_backups.h"
#include "server_sync/sync_settings.h"
#include "server_sync/upload_guard.h"
#include "storage/base64.h"
#include "storage/durable_write.h"
#include "storage/save.h"
#include "storage/vault_file.h"
#include "storage/vault_guard.h"
#include "sync_merge/merge_base.h"

namespace quillmar {
namespace {

// Where the two upload commands differ.
struct UploadFlavour {
  bool remote_session;
  std::string_view conflict_message;
  std::string_view synced_message;
};

constexpr UploadFlavour kFileUpload{false, kUploadConflictMessage, kUploadedMessage};
constexpr UploadFlavour kRemoteSessionUpload{true, kRemoteSessionConflictMessage,
                                             kRemoteSessionUploadedMessage};

// What the server holds now, as far as the conflict check needs it.
struct ServerCopyView {
  std::string version_tag;
  std::string remote_hash;  // exactly as received; empty without a copy
  std::optional<std::uint64_t> generation;
  std::optional<ServerEncryptedVaultDownload> copy;
};

// The server copy before an upload. Only a proven absence (the service's own
// "no copy", or a bare 404 with an empty history) means there is none; any
// other failed look ends the upload, so a proxy's error page or a passing
// network error never lets it overwrite a copy it could not compare with.
Result<ServerCopyView> look_at_server_copy(const ServerSyncSettings& settings,
                                           std::string_view code) {
  auto looked = look_before_upload(settings, code);
  if (!looked) return Err{std::move(looked).error()};
  if (!*looked) return ServerCopyView{};
  const ServerEncryptedVaultDownload* download = &**looked;
  ServerCopyView view;
  view.version_tag = download->version_tag;
  view.remote_hash = download->sha256_hash;
  // The generation is a hint for the service's own check: an unreadable
  // ciphertext only drops it.
  auto bytes = base64_decode_public(trim_white_space(download->ciphertext_base64));
  if (bytes) {
    const std::string_view sealed(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto peeked = peek_vault_file_version(sealed);
    if (peeked && peeked->first >= 2) view.generation = peeked->second;
  }
  view.copy = std::move(**looked);
  return view;
}

// Both sides moved away from the last exchange, and not to the same bytes.
bool both_sides_changed(std::string_view local_hash, std::string_view remote_hash,
                        std::string_view last_sync_hash) {
  return !remote_hash.empty() && !last_sync_hash.empty() && local_hash != last_sync_hash &&
         remote_hash != last_sync_hash && local_hash != remote_hash;
}

// What an upload sends, copied under the session lock: the settings, the
// key and document for the schema proof, the sealed bytes and their hash.
struct UploadCopy {
  std::optional<ServerSyncWorkSnapshot> snapshot;
  std::string sealed;
  std::string local_hash;
  // What the copy was read from: the same vault, its file or temporary
  // session as sent, and no lock since.
  std::optional<VaultGuard> guard;
};

// Under the lock: the file upload saves first; the session takes the
// resolved settings, as every later recording step writes them.
Status copy_for_upload(SessionSlot& slot, const UploadFlavour& flavour, UploadCopy& out) {
  auto visible = visible_session(slot);
  if (!visible) return Err{std::move(visible).error()};
  UnlockedVault& session = **visible;
  if (flavour.remote_session) {
    if (!session.remote_session) return fail(std::string(kNotRemoteSession));
  } else if (auto s = save_session(session); !s) {
    return Err{std::move(s).error()};
  }

  VaultData& data = session.data;
  auto snapshot = server_sync_work_snapshot(session);
  if (!snapshot) return Err{std::move(snapshot).error()};
  json_wipe(data.server_sync);
  data.server_sync = snapshot->settings;
  snapshot->data.server_sync = snapshot->settings;
  out.snapshot.emplace(std::move(*snapshot));

  if (flavour.remote_session) {
    auto text = session.vault_file.write_json_pretty();
    if (!text) return fail(std::string(kRemoteSessionSerializeFailed));
    out.sealed = std::move(*text);
  } else if (session.remote_session ||
             read_file_at_most(session.vault_path, kMaxVaultFileSize, out.sealed) != 0) {
    // A temporary session has no file: its "remote://" path would resolve
    // against the working directory, so it is never read.
    return fail(std::string(kVaultFileReadFailed));
  }
  out.local_hash = sha256_hex(out.sealed);
  return {};
}

// Both sides changed: the vault is marked in conflict with a backup owed.
Result<ServerSyncResult> record_upload_conflict(VaultState& state, const UploadCopy& copy,
                                                const UploadFlavour& flavour,
                                                const ServerCopyView& server) {
  WipingVaultData marked;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto open = copy.guard->same_vault(**slot);
    if (!open) return Err{std::move(open).error()};
    VaultData& data = (*open)->data;
    data.server_sync.status = sync_status::kConflict;
    data.backup_settings.remote.pending = true;
    marked = data;
  }
  if (auto s = persist_device_sync_state(marked); !s) return Err{std::move(s).error()};
  return server_sync_result(std::string(sync_status::kConflict),
                            std::string(flavour.conflict_message), server.version_tag,
                            copy.local_hash, server.remote_hash);
}

// Without a last exchange on record (a reinstalled device, a vault set up
// again) nothing tells whether the service's copy holds another device's
// changes: another copy than the one about to go up is merged into the
// session first, by stamps alone, and the merged file goes up in its place.
// A temporary session has no file to merge into: it asks.
bool merge_needed_first(const UploadCopy& copy, const ServerCopyView& server) {
  return is_blank(copy.snapshot->data.server_sync.last_sync_hash) && server.copy &&
         !server.remote_hash.empty() &&
         !equals_ignoring_ascii_case(server.remote_hash, copy.local_hash);
}

// Merges the service's copy into the open vault, which must still hold the
// copied bytes, and makes `copy` the merged file's. False: no safe merge, the
// vault is marked in conflict.
Result<bool> merge_server_copy_first(VaultState& state, UploadCopy& copy,
                                     const ServerCopyView& server) {
  auto slot = state.session.lock();
  if (!slot) return fail(vault_not_unlocked_error());
  auto found = copy.guard->again(**slot);
  if (!found) return Err{std::move(found).error()};
  UnlockedVault& open = **found;
  const ServerSyncSettings settings = copy.snapshot->settings;
  const std::optional<const VaultData*> by_stamps_alone(nullptr);
  if (auto merged = merge_copy_into_session(open, settings, *server.copy, by_stamps_alone,
                                            copy.sealed, copy.local_hash);
      !merged) {
    if (merged.error() == kSyncConflictMessage) return false;
    return Err{std::move(merged).error()};
  }
  auto snapshot = server_sync_work_snapshot(open);
  if (!snapshot) return Err{std::move(snapshot).error()};
  snapshot->settings = settings;
  snapshot->data.server_sync = settings;
  copy.snapshot.emplace(std::move(*snapshot));
  // The merged file is what goes up now, and what must still be there after.
  auto guard = VaultGuard::read(
      state, open, {.changed = kLocalChangedDuringRequest, .visible = false, .same_file = true});
  if (!guard) return Err{std::move(guard).error()};
  copy.guard.emplace(std::move(*guard));
  return true;
}

// The service froze writes: a backup is owed by the vault that asked.
Status record_write_frozen(VaultState& state, const UploadCopy& copy) {
  WipingVaultData marked;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto open = copy.guard->same_vault(**slot);
    if (!open) return {};
    mark_sync_write_pending((*open)->data);
    marked = (*open)->data;
  }
  return persist_device_sync_state(marked);
}

// Records the upload the service took. When a save came meanwhile, the
// service holds an older version of this vault: that version is recorded as
// the last exchanged one (so the next exchange sends the newer file over it
// instead of calling it a conflict), the vault owes a backup, and the
// command fails with "server_sync_local_changed_during_request".
Status record_upload(VaultState& state, const UploadCopy& copy, const UploadFlavour& flavour,
                     const ServerEncryptedVaultSummary& summary, std::string_view status) {
  // What went up, as the merge base of the next exchange.
  WipingVaultData uploaded(copy.snapshot->data);
  mark_synced(uploaded.server_sync, summary.version_tag, summary.sha256_hash, copy.local_hash,
              status);
  WipingVaultData recorded;
  bool changed = false;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(vault_not_unlocked_error());
    auto found = copy.guard->same_vault(**slot);
    if (!found) return Err{std::move(found).error()};
    UnlockedVault& open = **found;
    changed = !copy.guard->same_file(open);
    ServerSyncSettings& sync = open.data.server_sync;
    if (changed) {
      // Settings saved meanwhile stay; only the exchange is recorded.
      mark_synced(sync, summary.version_tag, summary.sha256_hash, copy.local_hash, status);
      mark_sync_write_pending(open.data);
    } else {
      json_wipe(sync);
      sync = uploaded.server_sync;
      if (flavour.remote_session) open.remote_session_dirty = false;
    }
    recorded = open.data;
  }
  // The base is keyed by the id the exchanges resolve, as the automatic
  // merge looks it up, not by the file header's.
  if (auto s = store_sync_merge_base(trim_white_space(copy.snapshot->settings.vault_id), uploaded);
      !s) {
    return Err{std::move(s).error()};
  }
  if (changed) {
    if (auto s = persist_device_sync_state(recorded); !s) return Err{std::move(s).error()};
    return fail(std::string(kLocalChangedDuringRequest));
  }
  return store_device_sync_progress(recorded.server_sync);
}

// The requests, without the session lock.
Result<ServerSyncResult> upload_copy(VaultState& state, UploadCopy& copy,
                                     const UploadFlavour& flavour, bool force,
                                     std::string_view code) {
  auto server = look_at_server_copy(copy.snapshot->settings, code);
  if (!server) return Err{std::move(server).error()};

  if (!force && both_sides_changed(copy.local_hash, server->remote_hash,
                                   copy.snapshot->data.server_sync.last_sync_hash)) {
    return record_upload_conflict(state, copy, flavour, *server);
  }
  if (!force && merge_needed_first(copy, *server)) {
    if (flavour.remote_session) return record_upload_conflict(state, copy, flavour, *server);
    auto merged = merge_server_copy_first(state, copy, *server);
    if (!merged) return Err{std::move(merged).error()};
    if (!*merged) {
      return server_sync_result(std::string(sync_status::kConflict),
                                std::string(flavour.conflict_message), server->version_tag,
                                copy.local_hash, server->remote_hash);
    }
  }
  const ServerSyncSettings& settings = copy.snapshot->settings;
  const VaultData& data = copy.snapshot->data;

  const std::string version_tag = now_rfc3339();
  VaultUploadRequest request;
  request.sealed = copy.sealed;
  request.sha256_hex = copy.local_hash;
  request.version_tag = version_tag;
  request.expected_previous_generation = server->generation;
  request.sync_schema = data.sync_metadata.schema_version;
  request.security_epoch = data.sync_metadata.security_epoch;
  request.rekey = data.server_sync.status == sync_status::kRekeyPending;
  auto uploaded = upload_server_vault(settings, code, request);
  if (!uploaded) {
    if (uploaded.error() == kSyncSchemaUpgradeRequired) {
      return enter_sync_read_only_protection(state, *copy.snapshot, *copy.guard, code,
                                             copy.local_hash);
    }
    if (uploaded.error() == kSyncWriteFrozen) {
      if (auto s = record_write_frozen(state, copy); !s) return Err{s.error()};
    }
    return Err{std::move(uploaded).error()};
  }

  const ServerEncryptedVaultSummary& summary = uploaded->summary;
  if (summary.size_bytes < 0 ||
      static_cast<std::uint64_t>(summary.size_bytes) != copy.sealed.size()) {
    return fail(std::string(kUploadSizeMismatch));
  }
  const std::string_view status =
      uploaded->rollout_waiting ? sync_status::kRolloutWaiting : sync_status::kSynced;
  if (auto s = record_upload(state, copy, flavour, summary, status); !s) return Err{s.error()};

  const std::string_view message =
      uploaded->rollout_waiting ? kRolloutWaitingMessage : flavour.synced_message;
  return server_sync_result(std::string(status), std::string(message), summary.version_tag,
                            copy.local_hash, summary.sha256_hash);
}

// The session lock is held only to copy what the requests need and to
// record their outcome, never across them.
Result<ServerSyncResult> upload_command(VaultState& state, const UploadFlavour& flavour, bool force,
                                        std::string_view code) {
  std::optional<UploadCopy> copy;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(std::string(kVaultNotUnlocked));
    copy.emplace();
    if (auto s = copy_for_upload(**slot, flavour, *copy); !s) return Err{s.error()};
    auto guard = VaultGuard::read(
        state, ***slot,
        {.changed = kLocalChangedDuringRequest, .visible = false, .same_file = true});
    if (!guard) return Err{std::move(guard).error()};
    copy->guard.emplace(std::move(*guard));
  }
  auto outcome = upload_copy(state, *copy, flavour, force, code);
  if (outcome || outcome.error() != kSchemaRekeyWaitingForRollout) return outcome;

  // The rekey waits for the service's rollout (the app lock does not matter
  // for it).
  WipingVaultData marked;
  std::optional<ServerSyncResult> waiting;
  {
    auto slot = state.session.lock();
    if (!slot) return fail(std::string(kVaultNotUnlocked));
    auto open = copy->guard->same_vault(**slot);
    if (!open) return Err{std::move(open).error()};
    VaultData& data = (*open)->data;
    waiting = mark_rekey_waiting_for_rollout(data, outcome.error());
    marked = data;
  }
  if (auto s = persist_device_sync_state(marked); !s) return Err{std::move(s).error()};
  return std::move(*waiting);
}

}  // namespace

Result<InFlightMark> take_exchange_mark(VaultState& state) {
  std::string vault_id;
  {
    auto slot = state.session.lock();
    if (!slot || !**slot) return fail(std::string(kVaultNotUnlocked));
    vault_id = (***slot).data.vault_id;
  }
  auto mark = InFlightMark::take(state, std::move(vault_id));
  if (!mark) return fail(std::string(kServerSyncSingleFlightFailed));
  if (!*mark) return fail(std::string(kExchangeBusy));
  return std::move(**mark);
}

Result<ServerSyncResult> server_sync_upload(VaultState& state, bool force, std::string_view code) {
  return upload_command(state, kFileUpload, force, code);
}

Result<ServerSyncResult> server_sync_upload_remote_session(VaultState& state, bool force,
                                                           std::string_view code) {
  return upload_command(state, kRemoteSessionUpload, force, code);
}

Result<VaultUploadAnswer> upload_server_vault(const ServerSyncSettings& settings,
                                              std::string_view code,
                                              const VaultUploadRequest& request) {
  auto peeked = peek_vault_file_version(request.sealed);
  if (!peeked) return Err{std::move(peeked).error()};
  auto operation_id = upload_operation_id(settings, request.security_epoch, request.rekey);
  if (!operation_id) return Err{std::move(operation_id).error()};

  SyncUploadContent content;
  content.sealed = request.sealed;
  content.sha256_hash = std::string(request.sha256_hex);
  content.format_version = peeked->first;
  content.generation = peeked->second;
  content.security_epoch = request.security_epoch;
  content.operation_id = std::move(*operation_id);
  content.rekey = request.rekey;
  content.sync_schema = request.sync_schema;

  auto posted = post_server_vault(settings, code, content, request.expected_previous_generation,
                                  request.version_tag);
  if (posted) return VaultUploadAnswer{std::move(posted->vault), false};
  if (posted.error() != kSyncSchemaRolloutNotEnabled) return Err{std::move(posted).error()};
  if (request.rekey) return fail(std::string(kSchemaRekeyWaitingForRollout));
  if (request.sync_schema == 0) return Err{std::move(posted).error()};

  // The same upload (same operation id) without the new schema.
  content.sync_schema = 0;
  auto again = post_server_vault(settings, code, content, request.expected_previous_generation,
                                 request.version_tag);
  if (!again) return Err{std::move(again).error()};
  return VaultUploadAnswer{std::move(again->vault), true};
}

Status store_device_sync_progress(const ServerSyncSettings& settings) {
  const std::string_view vault_id = trim_white_space(settings.vault_id);
  if (vault_id.empty() || is_blank(settings.last_sync_hash)) return {};
  auto stored = load_device_sync_state(vault_id);
  if (!stored) return Err{std::move(stored).error()};
  LocalDeviceSyncState state;
  state.vault_id = std::string(vault_id);
  state.server_url = settings.server_url;
  state.account_id = settings.account_id;
  state.automatic = settings.automatic;
  state.remote_version = settings.remote_version;
  state.remote_hash = settings.remote_hash;
  state.last_sync_hash = settings.last_sync_hash;
  state.last_sync_at = settings.last_sync_at;
  state.status = settings.status;
  state.pending = false;
  if (*stored) {
    state.automatic_user_disabled = (*stored)->automatic_user_disabled;
    state.automatic_enable_pending = (*stored)->automatic_enable_pending;
    state.automatic_enable_prompt = (*stored)->automatic_enable_prompt;
  }
  if (!store_device_sync_state(state)) return fail(std::string(kDeviceSyncStateStoreFailed));
  return {};
}

std::optional<ServerSyncResult> mark_rekey_waiting_for_rollout(VaultData& data,
                                                               std::string_view error) {
  if (error != kSchemaRekeyWaitingForRollout) return std::nullopt;
  ServerSyncSettings& sync = data.server_sync;
  sync.status = sync_status::kRekeyPending;
  data.backup_settings.remote.pending = true;
  return server_sync_result(std::string(sync_status::kRekeyPending),
                            std::string(kRekeyPendingMessage), sync.remote_version,
                            sync.last_sync_hash, sync.remote_hash);
}

}  // namespace quillmar
