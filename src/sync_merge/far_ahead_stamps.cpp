#include "sync_merge/far_ahead_stamps.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/time.h"
#include "sync_merge/field_versions.h"

namespace quillmar {
namespace {

std::int64_t far_ahead_wall_ms() {
  const TimePoint limit = far_ahead_limit(utc_now());
  const NanoCount ms = limit.time_since_epoch().count() / 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (ms < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// The smallest stamp after `stamp` (none: the zero stamp): the same wall and
// counter, a device id one byte longer than any real one sorts first with.
HlcStamp just_past(const HlcStamp* stamp) {
  HlcStamp next = stamp ? *stamp : HlcStamp{};
  next.device_id.push_back('\x01');
  return next;
}

// Whether `path`, one of its ancestors or one of its descendants is in `paths`.
bool near_any(const std::set<std::string>& paths, const std::string& path) {
  for (std::string_view at = path; !at.empty();) {
    if (paths.contains(std::string(at))) return true;
    const std::size_t slash = at.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    at = at.substr(0, slash);
  }
  const std::string below = path + "/";
  auto it = paths.lower_bound(below);
  return it != paths.end() && it->starts_with(below);
}

// Whether `local` holds a change since the base at, below or above `path`
// that the remote side (`remote_seen`) had not seen.
bool concurrent_local_change(const SyncMetadata& base, const SyncMetadata& local,
                             const StampMap& remote_seen, std::string_view path) {
  bool found = false;
  const auto unseen = [&](const std::string& at, const HlcStamp& stamp) {
    if (found || replica_version_seen(remote_seen, stamp)) return;
    found = hlc_stamp_newer(&stamp, path_version(base, at));
  };
  for (const StampMap* map : {&local.field_versions, &local.tombstones}) {
    for_each_stamp_at_or_below(*map, path, unseen);
  }
  if (found) return true;
  // A change of a whole element or section holding the path.
  std::string at(path);
  for (;;) {
    const std::size_t slash = at.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    at.resize(slash);
    if (auto it = local.field_versions.find(at); it != local.field_versions.end()) {
      unseen(it->first, it->second);
      return found;
    }
  }
}

}  // namespace

std::optional<HeldBackStamps> hold_back_far_ahead_stamps(const SyncMetadata& base,
                                                         const SyncMetadata& local,
                                                         SyncMetadata& remote) {
  const std::int64_t limit = far_ahead_wall_ms();
  std::optional<HeldBackStamps> held;
  std::optional<StampMap> local_seen, remote_seen;
  for (StampMap* map : {&remote.field_versions, &remote.tombstones}) {
    for (auto& [path, stamp] : *map) {
      if (stamp.wall_time_ms <= limit) continue;
      const HlcStamp* seen_base = path_version(base, path);
      if (!hlc_stamp_newer(&stamp, seen_base) ||
          !hlc_stamp_newer(&stamp, path_version(local, path))) {
        continue;
      }
      if (!local_seen) {
        local_seen = seen_replica_versions(local);
        remote_seen = seen_replica_versions(remote);
      }
      if (replica_version_seen(*local_seen, stamp) ||
          !concurrent_local_change(base, local, *remote_seen, path)) {
        continue;
      }
      if (!held) held.emplace(HeldBackStamps{local, remote, *remote_seen, {}});
      held->paths.insert(path);
      stamp = just_past(seen_base);
    }
  }
  return held;
}

void restamp_after_held_back(const HeldBackStamps& held, const SyncMetadata& base,
                             SyncMetadata& merged, std::string_view replica_id) {
  // The real stamps go back where they were held back; the merge's own
  // metadata stays otherwise, with the stamps it settled where a side lost.
  for (const std::string& path : held.paths) {
    for (auto [real_map, merged_map] :
         {std::pair{&held.remote.field_versions, &merged.field_versions},
          std::pair{&held.remote.tombstones, &merged.tombstones}}) {
      auto real = real_map->find(path);
      if (real == real_map->end()) continue;
      auto kept = merged_map->find(path);
      if (kept == merged_map->end() || hlc_stamp_newer(&real->second, &kept->second)) {
        merged_map->insert_or_assign(path, real->second);
      }
    }
  }
  merged.logical_counter = std::max(merged.logical_counter, held.remote.logical_counter);
  HlcClock clock(merged);
  // One look-up per level of each path: linear in the stamps of this device.
  const auto unseen_change = [&](const std::string& path, const HlcStamp& stamp) {
    return !replica_version_seen(held.remote_seen, stamp) && near_any(held.paths, path) &&
           hlc_stamp_newer(&stamp, path_version(base, path));
  };
  for (const auto& [path, stamp] : held.local.field_versions) {
    if (!unseen_change(path, stamp)) continue;
    merged.tombstones.erase(path);
    merged.field_versions.insert_or_assign(path, clock.next(merged, replica_id));
  }
  for (const auto& [path, stamp] : held.local.tombstones) {
    if (!unseen_change(path, stamp)) continue;
    merged.tombstones.insert_or_assign(path, clock.next(merged, replica_id));
  }
}

}  // namespace quillmar
