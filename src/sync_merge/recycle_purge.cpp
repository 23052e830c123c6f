#include "sync_merge/recycle_purge.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/secure_store.h"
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

std::string service_clock_key(std::string_view vault_id) {
  return secure_store_key("service-clock:", vault_id);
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
  // A stamp far ahead of this clock came from a clock that ran ahead: when
  // it was really made nobody can tell, and counting it would keep the entry
  // for as long as that clock was ahead.
  const TimePoint far_ahead = far_ahead_limit(utc_now());
  if (const HlcStamp* newest = path_version(data.sync_metadata, entity_path(entry.id));
      newest && at_wall_ms(newest->wall_time_ms) <= far_ahead) {
    later_by_retention(at_wall_ms(newest->wall_time_ms));
  }
  return due;
}

void cap_recycle_bin_times(VaultData& data, TimePoint now, std::optional<TimePoint> service_now) {
  if (!service_now) return;
  for (RecycleBinEntry& entry : data.recycle_bin) {
    // Only a deletion far ahead of both this clock and the service's: this
    // clock behind would otherwise date a right deletion back and purge it
    // early.
    const auto deleted = parse_rfc3339(entry.deleted_at);
    if (!deleted || *deleted <= far_ahead_limit(now) || *deleted <= far_ahead_limit(*service_now)) {
      continue;
    }
    bool capped = false;
    RecycleBinTimes times = recycle_bin_times_at_most_now(entry, now, &capped);
    if (!capped) continue;
    entry.deleted_at = std::move(times.deleted_at);
    entry.purge_at = std::move(times.purge_at);
  }
}

void purge_expired_recycle_bin(VaultData& data, std::string_view replica_id,
                               std::optional<TimePoint> service_now) {
  const TimePoint now = utc_now();
  // With hosted sync the service's time decides with this clock: the
  // service's clock is the one no computer's jump moves.
  if (!data.server_sync.enabled) service_now.reset();
  cap_recycle_bin_times(data, now, service_now);
  const auto others = newest_other_reading(data.sync_metadata, replica_id);
  const std::optional<TimePoint> others_now =
      others ? std::optional<TimePoint>(at_wall_ms(*others)) : std::nullopt;
  const auto due_here = [&](TimePoint due) {
    if (due > now) return false;
    if (service_now) return due <= *service_now;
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

void note_service_clock(std::string_view vault_id, TimePoint service_time) {
  if (vault_id.empty()) return;
  if (const auto noted = noted_service_clock(vault_id); noted && *noted >= service_time) return;
  const std::string text = format_rfc3339(service_time);
  (void)secure_store_write(
      service_clock_key(vault_id),
      std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::optional<TimePoint> noted_service_clock(std::string_view vault_id) {
  if (vault_id.empty()) return std::nullopt;
  auto stored = secure_store_read(service_clock_key(vault_id));
  if (!stored || !*stored) return std::nullopt;
  const SecretBytes& bytes = **stored;
  return parse_rfc3339(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quillmar
