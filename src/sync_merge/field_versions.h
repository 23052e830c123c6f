// Replica identity, hybrid logical clock stamps and the per-path field
// versions of a vault document's sync metadata.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/sync_metadata.h"

namespace quillmar {

// Wall time, then counter, then device id bytes (a proper prefix first).
std::strong_ordering compare_hlc_stamps(const HlcStamp& a, const HlcStamp& b);
// Whether `a` is strictly newer than `b`; a missing stamp (null) counts as
// the zero stamp.
bool hlc_stamp_newer(const HlcStamp* a, const HlcStamp* b);

// A JSON Pointer child: path + "/" + key with "~" as "~0", then "/" as "~1".
std::string json_pointer_child(std::string_view path, std::string_view key);
// The same, appended to `path` in place.
void append_json_pointer_segment(std::string& path, std::string_view key);

// "sync-replica:" + sha256_hex of the vault id as given.
std::string sync_replica_key(std::string_view vault_id);
// This device's replica id for the vault, made and stored on first use.
// "sync_replica_vault_id_required" or "sync_replica_secure_store_failed".
Result<std::string> sync_replica_id(std::string_view vault_id);

// Advances the document's counter (saturating) and stamps the current time.
HlcStamp next_hlc_stamp(SyncMetadata& metadata, std::string_view replica_id);

// The lookups answer a stamp inside `metadata`, or null for none.
// The stamp of the path or of its nearest recorded ancestor; tombstones are
// not consulted and the empty path is never looked up.
const HlcStamp* nearest_field_version(const SyncMetadata& metadata, std::string_view path);
// The newest field version or tombstone at or below the path, else
// nearest_field_version.
const HlcStamp* path_version(const SyncMetadata& metadata, std::string_view path);
// first's path_version when it is strictly newer than second's.
const HlcStamp* newer_local_version(const SyncMetadata& first, const SyncMetadata& second,
                                    std::string_view path);

// The newest stamp of `first` at or below the path (field version or
// tombstone) that `second` has not seen: strictly newer than second's
// path_version at that stamp's own path. Null when second saw them all.
const HlcStamp* newest_unseen_version(const SyncMetadata& first, const SyncMetadata& second,
                                      std::string_view path);

// Merged metadata of two sides (local first); "security_epoch_conflict" when
// the epochs are more than one apart or equal with different operation ids.
Result<SyncMetadata> merge_sync_metadata(const SyncMetadata& first, const SyncMetadata& second);

}  // namespace quillmar
