/*
 * Puts the open vault into read-only state on this device once confirm_server_schema_upgrade has
 * succeeded. Every entry point confirms first, then freezes the session's document, then persists
 * the device sync state, and finally answers with both hashes. Two of them run the confirmation
 * without taking the session lock and go through freeze_open_vault, which finds the vault again by
 * its guard; the third works directly on a session whose lock the caller holds. A failed
 * confirmation changes nothing, while a failed persist leaves the document frozen in memory.
 */
#include "server_sync/read_only_protection.h"

#include <optional>
#include <string>
#include <utility>

#include "common/hash.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/sync_messages.h"
#include "server_sync/sync_settings.h"
#include "storage/vault_guard.h"

namespace quillmar {
namespace {

// Changes the document in memory only; callers persist it afterwards. The pending flag is dropped
// along with the status change, so a frozen vault no longer owes a backup.
void freeze_document(VaultData& data) {
  data.server_sync.status = sync_status::kUpgradeRequiredReadOnly;
  data.backup_settings.remote.pending = false;
}

// The version tag, remote hash and time all come from the confirmed download, so the answer
// describes the very copy the proof was made on.
ServerSyncResult read_only_result(const ConfirmedServerSchema& confirmed, std::string local_hash) {
  return server_sync_result_with_remote_time(std::string(sync_status::kUpgradeRequiredReadOnly),
                                             std::string(kReadOnlyProtectionMessage),
                                             confirmed.download.version_tag, std::move(local_hash),
                                             confirmed.sha256_hex, confirmed.download.updated_at);
}

Result<ServerSyncResult> confirmation_failed() {
  return fail(std::string(kSchemaUpgradeConfirmationFailed));
}

// The freeze, under the session lock, of the vault the confirmation was
// read from only: another vault opened meanwhile, or the same one after a
// lock, must not be frozen for this one.
Status freeze_open_vault(VaultState& state, const VaultGuard& read_from) {
  // Copied under the lock and persisted after it, so writing the device state does not hold up the
  // session. If that write fails, the session stays frozen all the same.
  WipingVaultData frozen;
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    // The guard's mismatch text is set to the confirmation failure, so a different vault gives
    // that answer and returns before the freeze.
    auto found = read_from.answering(kSchemaUpgradeConfirmationFailed).same_vault(**session);
    if (!found) return Err{std::move(found).error()};
    freeze_document((*found)->data);
    frozen = (*found)->data;
  }
  return persist_device_sync_state(frozen);
}

}  // namespace

Result<ServerSyncResult> enter_sync_read_only_protection(VaultState& state) {
  std::optional<ServerSyncWorkSnapshot> snapshot;
  {
    auto session = state.session.lock();
    if (!session || !**session) return fail(std::string(kVaultNotUnlocked));
    auto taken = server_sync_work_snapshot(***session);
    if (!taken) return Err{std::move(taken).error()};
    auto guard = VaultGuard::read(state, ***session,
                                  {.changed = kSchemaUpgradeConfirmationFailed, .visible = false});
    if (!guard) return Err{std::move(guard).error()};
    // The guard is read in the same hold of the lock as the snapshot, so both describe one vault.
    // Taken later, it could match a vault the confirmation was never made for.
    taken->read_from.emplace(std::move(*guard));
    snapshot.emplace(std::move(*taken));
  }
  auto confirmed = confirm_server_schema_upgrade(snapshot->settings, snapshot->vault_file,
                                                 snapshot->vault_key, "");
  // Wiped right after their last use and before the result is looked at, so the failure path
  // clears them too. Only the path and the guard are needed from here on.
  json_wipe(snapshot->settings);
  if (!confirmed) return Err{std::move(confirmed).error()};
  // Read before the freeze, so an unreadable file ends the call with the vault still editable.
  auto local_hash = read_vault_file_sha256(snapshot->vault_path);
  if (!local_hash) return confirmation_failed();
  if (auto s = freeze_open_vault(state, *snapshot->read_from); !s) return Err{s.error()};
  return read_only_result(*confirmed, std::move(*local_hash));
}

Result<ServerSyncResult> enter_sync_read_only_protection(VaultState& state,
                                                         const ServerSyncWorkSnapshot& snapshot,
                                                         const VaultGuard& read_from,
                                                         std::string_view code,
                                                         std::string local_hash) {
  // The snapshot belongs to the caller and is const, so its settings are not wiped here, and the
  // local hash is the one passed in, not a fresh read of the file.
  auto confirmed = confirm_server_schema_upgrade(snapshot.settings, snapshot.vault_file,
                                                 snapshot.vault_key, code);
  if (!confirmed) return Err{std::move(confirmed).error()};
  if (auto s = freeze_open_vault(state, read_from); !s) return Err{s.error()};
  return read_only_result(*confirmed, std::move(local_hash));
}

Result<ServerSyncResult> enter_sync_read_only_protection_in_session(
    UnlockedVault& session, const ServerSyncSettings& settings, std::string_view code) {
  auto confirmed =
      confirm_server_schema_upgrade(settings, session.vault_file, session.vault_key, code);
  if (!confirmed) return Err{std::move(confirmed).error()};
  std::string local_hash;
  // A remote session is hashed from its in-memory vault, serialized as pretty JSON, instead of
  // from a file at vault_path. A change to that formatting would change the hash.
  if (session.remote_session) {
    auto text = session.vault_file.write_json_pretty();
    if (!text) return confirmation_failed();
    local_hash = sha256_hex(*text);
  } else {
    auto hash = read_vault_file_sha256(session.vault_path);
    if (!hash) return confirmation_failed();
    local_hash = std::move(*hash);
  }
  // No guard is needed, because the caller's lock has kept this session in place since the
  // confirmation. The freeze waits until the hash is known, so a failure above leaves the document
  // as it was.
  freeze_document(session.data);
  if (auto s = persist_device_sync_state(session.data); !s) return Err{std::move(s).error()};
  return read_only_result(*confirmed, std::move(local_hash));
}

}  // namespace quillmar
