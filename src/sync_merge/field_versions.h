// Replica identity, hybrid logical clock stamps and the per-path field
// versions of a vault document's sync metadata.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/clock_policy.h"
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
// The same id when one is stored, nothing when none is (none is made here);
// the same errors.
Result<std::optional<std::string>> stored_sync_replica_id(std::string_view vault_id);

// The clock a device stamps a document's changes with. A new stamp is
// greater than every stamp it has seen, whatever this computer's clock says:
// its wall part is the larger of the clock and the newest wall part seen,
// and on that wall part the counter, past the document's and past those of
// the stamps seen there, breaks the tie. A change made after taking another
// device's is then never ordered before it.
class HlcClock {
 public:
  HlcClock() = default;
  explicit HlcClock(const SyncMetadata& seen) { observe(seen); }
  // Takes in every stamp and the counter of `seen`.
  void observe(const SyncMetadata& seen);
  // Advances the document's counter (saturating) past what was seen and
  // stamps the time.
  HlcStamp next(SyncMetadata& metadata, std::string_view replica_id);

 private:
  // The newest wall part seen and the greatest counter at it.
  std::int64_t wall_ms_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t wall_counter_ = 0;
  // The greatest document counter seen.
  std::uint64_t counter_ = 0;
};

// Raises `versions`' entry of the stamp's replica to the stamp.
void note_replica_version(StampMap& versions, const HlcStamp& stamp);
// What a document has seen of each replica: its replica_versions, raised
// by every stamp it holds (documents written before the map was kept).
StampMap seen_replica_versions(const SyncMetadata& metadata);
// Whether `seen` (as seen_replica_versions gives it) holds the stamp: the
// stamp's replica had made it, or a later one, when the document took it in.
// A stamp the document has not seen was made concurrently with its changes.
bool replica_version_seen(const StampMap& seen, const HlcStamp& stamp);

// A stamp of HlcClock(metadata): newer than every stamp the document holds.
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

// Whether `seen` holds the stamp recorded at `path` by another side: its
// replica_versions reach it, or it holds that very stamp at the path. A
// document without replica_versions (written before they were kept) counts
// a newer stamp at the path, or a path_version there that is not older.
bool stamp_seen_by(const SyncMetadata& seen, const std::string& path, const HlcStamp& stamp);

// Calls f(path, stamp) for the entry of `map` at the path and every entry
// below it ("path/..."), in path order.
template <class F>
void for_each_stamp_at_or_below(const StampMap& map, std::string_view path, F&& f) {
  std::string key(path);
  if (auto it = map.find(key); it != map.end()) f(it->first, it->second);
  // Keys below the path sort between "path/" and "path0" ('0' follows '/').
  key.push_back('/');
  auto it = map.lower_bound(key);
  key.back() = '0';
  for (const auto end = map.lower_bound(key); it != end; ++it) f(it->first, it->second);
}

// Merged metadata of two sides (local first); "security_epoch_conflict" when
// the epochs are more than one apart or equal with different operation ids.
Result<SyncMetadata> merge_sync_metadata(const SyncMetadata& first, const SyncMetadata& second);

}  // namespace quillmar
