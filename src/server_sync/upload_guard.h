// What every history upload checks so that no edit of another device is
// overwritten: the look at the service's current copy first (an upload goes
// ahead only over the copy this device last synced, or over proven
// absence), whether a copy descends from another by its field stamps, and
// how much of the history pruning must leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/settings.h"
#include "document/sync_metadata.h"
#include "server_sync/sync_messages.h"
#include "storage/session.h"

namespace quillmar {

// The same; `stated_not_found` tells whether a refusal was the service's
// own JSON answer {"error":"not_found"}, not a 404 of anything on the way.
Result<ServerEncryptedVaultDownload> fetch_server_vault(const ServerSyncSettings& settings,
                                                        std::string_view code,
                                                        bool& stated_not_found);

// Whether a failed fetch of the current copy proves there is none: the
// service's own JSON "not_found" does; a bare or foreign 404 only when the
// history list reads empty too.
bool no_server_copy_proven(const ServerSyncSettings& settings, std::string_view code,
                           bool stated_not_found);

// The current copy, or none when there is proven to be none. An unproven
// "server_sync_remote_not_found" and every other failure are returned:
// nothing may be sent after them.
Result<std::optional<ServerEncryptedVaultDownload>> look_before_upload(
    const ServerSyncSettings& settings, std::string_view code);

// Whether `hash` (any ASCII case) is the copy this device last synced.
bool is_last_synced_copy(const ServerSyncSettings& settings, std::string_view hash);

// Whether `later` holds every field version and tombstone of `earlier` with
// the same or a newer stamp: a document that does not has never seen some
// change `earlier` carries.
bool metadata_covers(const SyncMetadata& later, const SyncMetadata& earlier);

// The service's history (GET V/backups), in its order.
Result<std::vector<ServerSyncBackup>> list_remote_backups(const ServerSyncSettings& settings,
                                                          std::string_view code);

// One version of the history (GET V/backups/{id}).
Result<ServerEncryptedVaultDownload> fetch_history_version(const ServerSyncSettings& settings,
                                                           std::string_view backup_id,
                                                           std::string_view code);

// The keep count to send when pruning: at least `keep_latest`, and enough
// that no version listed before the one this device last synced (the
// service lists newest first) is removed; the whole list when that version
// is not listed.
std::int64_t protected_keep_latest(const std::vector<ServerSyncBackup>& listed,
                                   std::int64_t keep_latest, std::string_view last_synced_hash);

// Merges `copy` into the session against `base` (the stored merge base when
// none is given; by stamps alone when there is none) and installs the merge;
// `sealed` and `hash` become the merged file's. No safe merge: status
// "conflict" and the message that asks the user.
Status merge_copy_into_session(UnlockedVault& session, const ServerSyncSettings& settings,
                               const ServerEncryptedVaultDownload& copy,
                               std::optional<const VaultData*> base, std::string& sealed,
                               std::string& hash);

// After this device's upload of `hash`: every version another device sent
// meanwhile (listed before the copy the look found, `looked_hash`, or the
// one last synced, other than its own) that holds a change the session
// lacks is merged into the session against the stored base, and `sealed`
// and `hash` become the merged file's. True when something was merged, so
// the caller uploads again; a failed history read merges nothing (the next
// exchange looks again). No safe merge: status "conflict" and the message
// that asks the user.
Result<bool> merge_raced_versions(UnlockedVault& session, const ServerSyncSettings& settings,
                                  std::string_view code,
                                  const std::vector<ServerSyncBackup>& listed,
                                  std::string_view looked_hash, std::string_view last_synced_hash,
                                  std::string& sealed, std::string& hash);

// The two halves of merge_raced_versions, so that the requests run without
// the session: the raced versions' copies (one that fails to arrive is
// skipped), then the merge of those holding a change the session lacks.
std::vector<ServerEncryptedVaultDownload> fetch_raced_versions(
    const ServerSyncSettings& settings, std::string_view code,
    const std::vector<ServerSyncBackup>& listed, std::string_view looked_hash,
    std::string_view last_synced_hash, std::string_view own_hash);
Result<bool> merge_fetched_versions(UnlockedVault& session, const ServerSyncSettings& settings,
                                    const std::vector<ServerEncryptedVaultDownload>& copies,
                                    std::string& sealed, std::string& hash);

}  // namespace quillmar
