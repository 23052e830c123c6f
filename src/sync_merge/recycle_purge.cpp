#include "sync_merge/recycle_purge.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync_merge/field_versions.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

TimePoint at_wall_ms(std::int64_t wall_ms) {
  return TimePoint{std::chrono::duration_cast<Nanos>(std::chrono::milliseconds{wall_ms})};
}

// The newest clock reading another replica than `replica_id` recorded at a save.
std::optional<std::int64_t> newest_other_reading(const SyncMetadata& metadata,
                                                 std::string_view replica_id) {
  std::optional<std::int64_t> newest;
  for (const auto& [replica, reading] : metadata.replica_clocks) {
    if (replica.empty() || replica == replica_id) continue;
    if (!newest || reading.wall_time_ms > *newest) newest = reading.wall_time_ms;
  }
  return newest;
}

std::string entity_path(std::string_view record_id) {
  return json_pointer_child(kRecordEntitiesPath, record_id);
}

}  // namespace

std::optional<TimePoint> recycle_bin_entry_due(const VaultData& data,
                                               const RecycleBinEntry& entry) {
  auto due = parse_rfc3339(entry.purge_at);
  if (!due) return std::nullopt;
  const auto later_by_retention = [&due](TimePoint from) {
    const auto text = purge_time_after(from);
    if (auto parsed = parse_rfc3339(text)) due = std::max(*due, *parsed);
  };
  if (auto deleted = parse_rfc3339(entry.deleted_at)) later_by_retention(*deleted);
  if (const HlcStamp* newest = path_version(data.sync_metadata, entity_path(entry.id))) {
    later_by_retention(at_wall_ms(newest->wall_time_ms));
  }
  return due;
}

void purge_expired_recycle_bin(VaultData& data, std::string_view replica_id) {
  const TimePoint now = utc_now();
  const auto others = newest_other_reading(data.sync_metadata, replica_id);
  const std::optional<TimePoint> others_now =
      others ? std::optional<TimePoint>(at_wall_ms(*others)) : std::nullopt;
  const auto due_here = [&](TimePoint due) {
    if (due > now) return false;
    if (others_now && due <= *others_now) return true;
    return due + std::chrono::duration_cast<Nanos>(kPurgeClockAllowance) <= now;
  };
  SyncMetadata& metadata = data.sync_metadata;
  std::vector<SyncTombstone> tombstones;
  std::erase_if(data.recycle_bin, [&](const RecycleBinEntry& entry) {
    const auto due = recycle_bin_entry_due(data, entry);
    if (!due || !due_here(*due)) return false;
    if (entry.record.id.empty()) return true;
    // The entity's own id, as the merge's view keys it.
    const std::string path = entity_path(entry.id);
    if (const HlcStamp* newest = path_version(metadata, path)) {
      HlcStamp removal{newest->wall_time_ms, newest->counter, std::string(replica_id)};
      if (removal.counter != std::numeric_limits<std::uint64_t>::max()) ++removal.counter;
      metadata.logical_counter = std::max(metadata.logical_counter, removal.counter);
      note_replica_version(metadata.replica_versions, removal);
      metadata.tombstones.insert_or_assign(path, std::move(removal));
    }
    tombstones.push_back({"record", entry.record.id,
                          entry.deleted_at.empty() ? now_rfc3339_nanos() : entry.deleted_at});
    return true;
  });
  if (tombstones.empty()) return;
  std::set<std::string_view> ids;
  for (const SyncTombstone& t : tombstones) ids.insert(t.id);
  std::erase_if(data.sync_tombstones, [&ids](const SyncTombstone& t) {
    return t.kind == "record" && ids.contains(t.id);
  });
  data.sync_tombstones.insert(data.sync_tombstones.end(), tombstones.begin(), tombstones.end());
  normalize_sync_tombstones(data.sync_tombstones);
}

}  // namespace quillmar
