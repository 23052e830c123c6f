/*
 * Keeps a history upload from overwriting edits of other devices, before and after it is sent.
 * look_before_upload fetches the current copy, or proves there is none, and is_last_synced_copy
 * tells whether that copy is already known here. After an upload, raced_versions picks the unknown
 * entries from the history list, fetch_raced_versions downloads them, and merge_fetched_versions
 * merges those whose field stamps the session lacks. Each merge goes through
 * merge_copy_into_session, which replaces the session's document together with the caller's sealed
 * bytes and hash. The list functions rely on the service listing its newest version first.
 */
#include "server_sync/upload_guard.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/text.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/merge_driver.h"
#include "server_sync/sync_errors.h"
#include "server_sync/sync_requests.h"
#include "storage/save.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/merge_base.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/sync_candidate.h"

namespace quillmar {
namespace {

// What the later document took in, not stamp order: a newer stamp of
// another device may not have seen the change.
bool covers_stamps(const SyncMetadata& later, const StampMap& stamps) {
  for (const auto& [path, stamp] : stamps) {
    if (!stamp_seen_by(later, path, stamp)) return false;
  }
  return true;
}

// Sends a prepared request without a body: the answer when it is a 2xx, else
// the failure mapped as `mode` maps it.
Result<platform::HttpResponse> send_checked(const PreparedSyncRequest& request,
                                            ServerSyncAuthMode mode) {
  auto response = send_sync_request(request);
  if (!response) {
    return fail(sync_send_failure(response.error(), kServerSyncNetworkUnavailable,
                                  kServerSyncResponseInvalid));
  }
  // Everything outside 200 to 299 is a failure, redirects included, so callers parse only the body
  // of a successful answer.
  if (response->status < 200 || response->status > 299) {
    return fail(server_sync_http_error(std::move(*response), mode));
  }
  return std::move(*response);
}

// Status "conflict" with a backup owed, kept in the device sync state; the
// message that asks the user to keep the local or the cloud version.
Status report_conflict_in_session(UnlockedVault& session) {
  session.data.server_sync.status = sync_status::kConflict;
  session.data.backup_settings.remote.pending = true;
  if (auto s = persist_device_sync_state(session.data); !s) return s;
  return fail(std::string(kSyncConflictMessage));
}

}  // namespace

Status merge_copy_into_session(UnlockedVault& session, const ServerSyncSettings& settings,
                               const ServerEncryptedVaultDownload& copy,
                               std::optional<const VaultData*> base, std::string& sealed,
                               std::string& hash) {
  auto decoded = decode_server_ciphertext(copy);
  if (!decoded) return Err{std::move(decoded).error()};

  // Without a base the merge goes by stamps alone (the empty document).
  std::optional<WipingVaultData> stored;
  // `base` has three states: no value loads the stored merge base, a null pointer means the empty
  // document, and any other pointer is used as it is. `stored` owns a loaded or empty base and has
  // to outlive the merge, since `base` then points into it.
  if (!base || !*base) {
    auto loaded = base ? Result<WipingVaultData>(WipingVaultData())
                       : sync_merge_base_or_empty(settings.vault_id);
    if (!loaded) return Err{std::move(loaded).error()};
    stored.emplace(std::move(*loaded));
    base = &*stored;
  }
  // A view into `decoded`, which therefore has to stay alive until the merge is done.
  const std::string_view remote_bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                                      decoded->bytes.size());
  const SyncMergeSides sides{session.vault_file, session.vault_key, session.data, settings, sealed,
                             remote_bytes};
  auto merged = merge_sync_vaults(**base, sides);
  // Two different outcomes: a failed result is an error of the merge itself, while a successful
  // but empty one means there is no safe merge and the user has to choose.
  if (!merged) return Err{std::move(merged).error()};
  if (!*merged) return report_conflict_in_session(session);
  MergedSyncVault& result = **merged;
  // The session takes the merged document before the caller's bytes and hash are replaced, so a
  // failed install leaves `sealed` and `hash` describing the file from before the merge.
  if (auto s = install_sealed_document(session, std::move(result.file), std::move(result.data));
      !s) {
    return s;
  }
  if (auto s = note_replaced_values(session.data.vault_id, result.replaced.values); !s) return s;
  sealed = std::move(result.file_bytes);
  hash = std::move(result.file_hash);
  return {};
}

bool no_server_copy_proven(const ServerSyncSettings& settings, std::string_view code,
                           bool stated_not_found) {
  if (stated_not_found) return true;
  // A list that cannot be read proves nothing and gives false, so a network failure is not taken
  // for an absent copy.
  auto listed = list_remote_backups(settings, code);
  return listed && listed->empty();
}

Result<std::optional<ServerEncryptedVaultDownload>> look_before_upload(
    const ServerSyncSettings& settings, std::string_view code) {
  bool stated_not_found = false;
  auto download = fetch_server_vault(settings, code, stated_not_found);
  if (download) return std::optional<ServerEncryptedVaultDownload>(std::move(*download));
  // The proof is sought only after a not-found error, which spares the extra list request on other
  // failures. The original download error is returned when the proof fails.
  if (download.error() == kServerSyncRemoteNotFound &&
      no_server_copy_proven(settings, code, stated_not_found)) {
    return std::optional<ServerEncryptedVaultDownload>();
  }
  return Err{std::move(download).error()};
}

bool is_last_synced_copy(const ServerSyncSettings& settings, std::string_view hash) {
  // Either recorded hash may match. A blank one is skipped, so a device that has never synced
  // matches no copy, not even an empty `hash`.
  const std::string_view synced = trim_white_space(settings.last_sync_hash);
  const std::string_view remote = trim_white_space(settings.remote_hash);
  return (!synced.empty() && equals_ignoring_ascii_case(synced, hash)) ||
         (!remote.empty() && equals_ignoring_ascii_case(remote, hash));
}

bool metadata_covers(const SyncMetadata& later, const SyncMetadata& earlier) {
  // Tombstones are checked as well as field versions: a document that has every field but missed a
  // deletion does not cover the earlier one.
  return covers_stamps(later, earlier.field_versions) && covers_stamps(later, earlier.tombstones);
}

Result<ServerEncryptedVaultDownload> fetch_history_version(const ServerSyncSettings& settings,
                                                           std::string_view backup_id,
                                                           std::string_view code) {
  const std::string suffix = "backups/" + percent_encode_path_segment(backup_id);
  auto request = server_sync_request(settings, "GET", suffix, code);
  if (!request) return Err{std::move(request).error()};
  // Failures are mapped by the mode the request was prepared with, whereas the list request below
  // always uses the backup token mode.
  auto response = send_checked(*request, request->mode);
  if (!response) return Err{std::move(response).error()};
  auto version = ServerEncryptedVaultDownload::from_json_bytes(response->body);
  if (!version) return fail(std::string(kServerSyncResponseInvalid));
  return version;
}

Result<std::vector<ServerSyncBackup>> list_remote_backups(const ServerSyncSettings& settings,
                                                          std::string_view code) {
  auto request = backup_sync_request(settings, "GET", "backups", code);
  if (!request) return Err{std::move(request).error()};
  auto response = send_checked(*request, ServerSyncAuthMode::kBackupToken);
  if (!response) return Err{std::move(response).error()};
  auto list = ServerBackupListEnvelope::from_json_bytes(response->body);
  if (!list) return fail(std::string(kServerSyncResponseInvalid));
  return std::move(list->backups);
}

std::int64_t protected_keep_latest(const std::vector<ServerSyncBackup>& listed,
                                   std::int64_t keep_latest, std::string_view last_synced_hash) {
  const auto synced = std::find_if(listed.begin(), listed.end(), [&](const ServerSyncBackup& b) {
    return !last_synced_hash.empty() && equals_ignoring_ascii_case(b.sha256_hash, last_synced_hash);
  });
  // The position counts from zero, hence the added one. With hashes c, b, a listed and b last
  // synced, two versions are needed: keep_latest 1 becomes 2, and 5 stays 5. If none matches, or
  // the last synced hash is empty, all three are needed.
  const auto needed = static_cast<std::int64_t>(
      synced == listed.end() ? listed.size() : (synced - listed.begin()) + 1);
  return std::max(keep_latest, needed);
}

namespace {

// The versions of `listed` (newest first) that another device sent around
// this device's own upload of `own_hash` and this device never saw: those
// listed before the copy its look found (`looked_hash`, empty over proven
// absence) or the one it last synced, other than its own. Oldest first.
std::vector<ServerSyncBackup> raced_versions(const std::vector<ServerSyncBackup>& listed,
                                             std::string_view own_hash,
                                             std::string_view looked_hash,
                                             std::string_view last_synced_hash) {
  // An empty hash matches nothing, so an unknown looked or last synced hash cannot end the walk
  // early.
  const auto is = [](std::string_view listed_hash, std::string_view hash) {
    return !hash.empty() && equals_ignoring_ascii_case(listed_hash, hash);
  };
  std::vector<ServerSyncBackup> raced;
  for (const ServerSyncBackup& version : listed) {
    // The walk stops at the first version already known here; older entries are not examined. For
    // the list d, own, c, looked, a it collects d and c and returns them as c, d, so that the
    // older change is merged first.
    if (is(version.sha256_hash, looked_hash) || is(version.sha256_hash, last_synced_hash)) break;
    if (!is(version.sha256_hash, own_hash)) raced.push_back(version);
  }
  std::reverse(raced.begin(), raced.end());
  return raced;
}

// Whether `copy` holds a change the open document lacks; false when it does
// not open with the session's key (nothing of it can be merged).
bool copy_has_unseen_change(const VaultFile& vault_file, const SecretKey& vault_key,
                            const VaultData& data, std::string_view copy_bytes) {
  // Opening the copy is what gives access to its stamps; the answer comes from those stamps alone,
  // not from comparing values.
  auto candidate = open_sync_candidate_vault(copy_bytes, vault_file, vault_key, true);
  if (!candidate) return false;
  return !metadata_covers(data.sync_metadata, candidate->data.sync_metadata);
}

}  // namespace

std::vector<ServerEncryptedVaultDownload> fetch_raced_versions(
    const ServerSyncSettings& settings, std::string_view code,
    const std::vector<ServerSyncBackup>& listed, std::string_view looked_hash,
    std::string_view last_synced_hash, std::string_view own_hash) {
  std::vector<ServerEncryptedVaultDownload> copies;
  for (const ServerSyncBackup& version :
       raced_versions(listed, own_hash, looked_hash, last_synced_hash)) {
    auto copy = fetch_history_version(settings, version.id, code);
    if (copy) copies.push_back(std::move(*copy));
  }
  return copies;
}

Result<bool> merge_fetched_versions(UnlockedVault& session, const ServerSyncSettings& settings,
                                    const std::vector<ServerEncryptedVaultDownload>& copies,
                                    std::string& sealed, std::string& hash) {
  bool merged = false;
  for (const ServerEncryptedVaultDownload& copy : copies) {
    auto decoded = decode_server_ciphertext(copy);
    if (!decoded) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(decoded->bytes.data()),
                                 decoded->bytes.size());
    // Tested against the session as it is now, not as it was before the loop: when an earlier copy
    // already brought in all changes of this one, it is skipped. This also avoids a new merged
    // file when nothing would be gained.
    if (!copy_has_unseen_change(session.vault_file, session.vault_key, session.data, bytes)) {
      continue;
    }
    // Each merge starts from the bytes the previous one left in `sealed`. An error ends the loop,
    // but merges already installed stay in the session.
    if (auto s = merge_copy_into_session(session, settings, copy, std::nullopt, sealed, hash); !s) {
      return Err{s.error()};
    }
    merged = true;
  }
  return merged;
}

Result<bool> merge_raced_versions(UnlockedVault& session, const ServerSyncSettings& settings,
                                  std::string_view code,
                                  const std::vector<ServerSyncBackup>& listed,
                                  std::string_view looked_hash, std::string_view last_synced_hash,
                                  std::string& sealed, std::string& hash) {
  // `hash` still names this device's own upload here, which is how that version is left out. All
  // downloads finish before merging starts, because a merge overwrites `hash`.
  const auto copies =
      fetch_raced_versions(settings, code, listed, looked_hash, last_synced_hash, hash);
  return merge_fetched_versions(session, settings, copies, sealed, hash);
}

}  // namespace quillmar
