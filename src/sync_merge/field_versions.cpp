/*
 * Gives a replica its stored identity, stamps changes with a hybrid logical clock, and compares,
 * looks up and merges those stamps by path. A replica id from the secure store goes into each
 * stamp as its device id, and HlcClock raises wall time and counter past what it has observed.
 * Every ordering decision here between two stamps rests on compare_hlc_stamps, so sides holding
 * the same stamps reach the same answer. The lookups return pointers into the metadata they are
 * given, which must outlive them and keep those entries. Whether a side has seen a change is asked
 * of its replica_versions first, and of the stamps at the path after that.
 */
#include "sync_merge/field_versions.h"

#include <algorithm>
#include <limits>

#include "common/hash.h"
#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {

constexpr std::string_view kReplicaIdRequired = "sync_replica_vault_id_required";
constexpr std::string_view kReplicaStoreFailed = "sync_replica_secure_store_failed";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The textual UUID forms: hyphenated, 32 digits, braced or as a URN.
bool parses_as_uuid(std::string_view text) {
  // The wrappers come off first, so that one check of the 36 character form serves them all: 45
  // less the 9 of "urn:uuid:" is 36, and 38 less two braces is 36.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Newer entries of `from` replace older ones in `into`; zero stamps never enter.
void merge_stamps(StampMap& into, const StampMap& from) {
  static const HlcStamp zero;
  for (const auto& [path, stamp] : from) {
    auto it = into.find(path);
    if (it == into.end()) {
      if (!(stamp == zero)) into.emplace(path, stamp);
    } else if (compare_hlc_stamps(it->second, stamp) < 0) {
      it->second = stamp;
    }
  }
}

// Greatest stamp of `map` at the path or below it ("path/...").
void newest_at_or_below(const StampMap& map, std::string_view path, const HlcStamp*& best) {
  // The best so far carries over between calls, so one search can span several maps. It points
  // into the map, and on equal stamps the first one found stays.
  for_each_stamp_at_or_below(map, path, [&best](const std::string&, const HlcStamp& stamp) {
    if (!best || compare_hlc_stamps(*best, stamp) < 0) best = &stamp;
  });
}

}  // namespace

std::strong_ordering compare_hlc_stamps(const HlcStamp& a, const HlcStamp& b) {
  if (auto c = a.wall_time_ms <=> b.wall_time_ms; c != 0) return c;
  if (auto c = a.counter <=> b.counter; c != 0) return c;
  // char_traits<char> compares as unsigned bytes.
  const int c = std::string_view(a.device_id).compare(b.device_id);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

bool hlc_stamp_newer(const HlcStamp* a, const HlcStamp* b) {
  // With null read as zero, two missing stamps are a tie: neither is newer than the other,
  // whichever way round they are asked.
  static const HlcStamp zero;
  return compare_hlc_stamps(a ? *a : zero, b ? *b : zero) > 0;
}

void append_json_pointer_segment(std::string& path, std::string_view key) {
  path.push_back('/');
  // Each character is escaped once in a single pass, so the "~" of an escape is not escaped again:
  // the key "a/b~c" is appended as "/a~1b~0c".
  for (char c : key) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path.push_back(c);
    }
  }
}

std::string json_pointer_child(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + key.size() + 1);
  out.append(path);
  append_json_pointer_segment(out, key);
  return out;
}

std::string sync_replica_key(std::string_view vault_id) {
  return secure_store_key("sync-replica:", vault_id);
}

Result<std::optional<std::string>> stored_sync_replica_id(std::string_view vault_id) {
  if (is_blank(vault_id)) return fail(std::string(kReplicaIdRequired));
  auto item = secure_store_read(sync_replica_key(vault_id));
  if (!item) return fail(std::string(kReplicaStoreFailed));
  // No item is a success without a value, kept apart from a failed read, because sync_replica_id
  // makes a new id only in this case.
  if (!*item) return std::optional<std::string>();
  // The item's buffer wipes itself when released.
  const SecretBytes& bytes = **item;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // An item that is no UUID is reported as a store failure and not as absent, otherwise
  // sync_replica_id would write a new id over it.
  if (!is_valid_utf8(text) || !parses_as_uuid(trim_white_space(text))) {
    return fail(std::string(kReplicaStoreFailed));
  }
  return std::optional<std::string>(std::string(text));
}

Result<std::string> sync_replica_id(std::string_view vault_id) {
  auto stored = stored_sync_replica_id(vault_id);
  if (!stored) return Err{std::move(stored).error()};
  if (*stored) return std::move(**stored);
  std::string id = new_uuid_v4();
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(id.data()), id.size());
  // The id is handed out only once it is stored. Otherwise changes could be stamped with an id
  // that the next call would not find again.
  if (!secure_store_write(sync_replica_key(vault_id), bytes)) {
    return fail(std::string(kReplicaStoreFailed));
  }
  return id;
}

void HlcClock::observe(const SyncMetadata& seen) {
  counter_ = std::max(counter_, seen.logical_counter);
  for (const StampMap* map : {&seen.field_versions, &seen.tombstones}) {
    for (const auto& [path, stamp] : *map) {
      // A newer wall part replaces the counter instead of taking the maximum, since counters break
      // ties only on the same wall part. After (100, 9), a stamp (200, 3) leaves wall 200 and
      // counter 3, and (200, 5) then raises the counter to 5.
      if (stamp.wall_time_ms > wall_ms_) {
        wall_ms_ = stamp.wall_time_ms;
        wall_counter_ = stamp.counter;
      } else if (stamp.wall_time_ms == wall_ms_) {
        wall_counter_ = std::max(wall_counter_, stamp.counter);
      }
    }
  }
}

HlcStamp HlcClock::next(SyncMetadata& metadata, std::string_view replica_id) {
  metadata.schema_version = 1;
  if (metadata.security_epoch == 0) metadata.security_epoch = 1;
  std::uint64_t counter = std::max(counter_, metadata.logical_counter);
  const std::int64_t now = physical_clock_ms();
  // Say the newest stamp seen is at wall 500 with counter 7 and the document counter is 4. A clock
  // reading 600 gives (600, 5); a clock reading 450 keeps wall 500 and must pass the 7, giving
  // (500, 8).
  if (now > wall_ms_) {
    wall_ms_ = now;
  } else {
    counter = std::max(counter, wall_counter_);
  }
  // At the maximum the counter stays where it is, because wrapping to 0 would order the new stamp
  // before the earlier ones on that wall part.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  // All three move together, so the next call on this clock or on this document continues from
  // here.
  counter_ = wall_counter_ = metadata.logical_counter = counter;
  HlcStamp stamp{wall_ms_, counter, std::string(replica_id)};
  // The document counts its own new stamp as seen, so another side's copy of it is not taken for
  // an unseen change.
  note_replica_version(metadata.replica_versions, stamp);
  return stamp;
}

void note_replica_version(StampMap& versions, const HlcStamp& stamp) {
  if (stamp.device_id.empty()) return;
  auto it = versions.find(stamp.device_id);
  if (it == versions.end()) {
    versions.emplace(stamp.device_id, stamp);
  } else if (compare_hlc_stamps(it->second, stamp) < 0) {
    it->second = stamp;
  }
}

StampMap seen_replica_versions(const SyncMetadata& metadata) {
  StampMap seen = metadata.replica_versions;
  // Documents written before the map was kept: their stamps tell the least.
  for (const StampMap* map : {&metadata.field_versions, &metadata.tombstones}) {
    // The replica is read from the stamp's device id; the path plays no part here.
    for (const auto& [path, stamp] : *map) note_replica_version(seen, stamp);
  }
  return seen;
}

bool replica_version_seen(const StampMap& seen, const HlcStamp& stamp) {
  auto it = seen.find(stamp.device_id);
  return it != seen.end() && compare_hlc_stamps(it->second, stamp) >= 0;
}

HlcStamp next_hlc_stamp(SyncMetadata& metadata, std::string_view replica_id) {
  return HlcClock(metadata).next(metadata, replica_id);
}

const HlcStamp* nearest_field_version(const SyncMetadata& metadata, std::string_view path) {
  const StampMap& versions = metadata.field_versions;
  std::string key(path);
  for (;;) {
    if (auto it = versions.find(key); it != versions.end()) return &it->second;
    // Cuts one segment at a time: "/a/b/c", then "/a/b", then "/a". A slash at position 0 ends the
    // search, so the root is not tried as an ancestor.
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) return nullptr;
    key.resize(slash);
  }
}

const HlcStamp* path_version(const SyncMetadata& metadata, std::string_view path) {
  const HlcStamp* best = nullptr;
  newest_at_or_below(metadata.field_versions, path, best);
  newest_at_or_below(metadata.tombstones, path, best);
  // An ancestor's stamp counts only when nothing is recorded at or below the path, even if the
  // ancestor's is newer.
  return best ? best : nearest_field_version(metadata, path);
}

const HlcStamp* newer_local_version(const SyncMetadata& first, const SyncMetadata& second,
                                    std::string_view path) {
  const HlcStamp* a = path_version(first, path);
  if (!a) return nullptr;
  return hlc_stamp_newer(a, path_version(second, path)) ? a : nullptr;
}

const HlcStamp* newest_unseen_version(const SyncMetadata& first, const SyncMetadata& second,
                                      std::string_view path) {
  const HlcStamp* best = nullptr;
  const auto unseen = [&](const std::string& at, const HlcStamp& stamp) {
    // A stamp that cannot beat the best is dropped before the costlier seen check. The best only
    // ever holds an unseen stamp, so a newer one that was seen does not hide an older unseen one.
    if (best && compare_hlc_stamps(*best, stamp) >= 0) return;
    if (!stamp_seen_by(second, at, stamp)) best = &stamp;
  };
  for (const StampMap* map : {&first.field_versions, &first.tombstones}) {
    for_each_stamp_at_or_below(*map, path, unseen);
  }
  return best;
}

bool stamp_seen_by(const SyncMetadata& seen, const std::string& path, const HlcStamp& stamp) {
  // What the document took in of the stamp's replica tells, whatever the
  // calendars: a newer stamp of another device may not have seen it.
  if (auto v = seen.replica_versions.find(stamp.device_id);
      v != seen.replica_versions.end() && compare_hlc_stamps(v->second, stamp) >= 0) {
    return true;
  }
  for (const StampMap* map : {&seen.field_versions, &seen.tombstones}) {
    auto it = map->find(path);
    if (it == map->end()) continue;
    // The very same stamp at the path proves it was taken in, even where replica_versions do not
    // reach it. A merely newer one proves that only when there are no replica_versions at all.
    if (it->second == stamp) return true;
    if (seen.replica_versions.empty() && compare_hlc_stamps(it->second, stamp) >= 0) return true;
  }
  // Documents written before replica versions were kept: a newer stamp there.
  return seen.replica_versions.empty() && !hlc_stamp_newer(&stamp, path_version(seen, path));
}

Result<SyncMetadata> merge_sync_metadata(const SyncMetadata& first, const SyncMetadata& second) {
  const std::uint64_t hi = std::max(first.security_epoch, second.security_epoch);
  const std::uint64_t lo = std::min(first.security_epoch, second.security_epoch);
  // Taking the greater less the smaller keeps the unsigned difference from wrapping. Epochs 3 and
  // 4 go on to merge, 3 and 5 are refused.
  if (hi - lo > 1) return fail("security_epoch_conflict");
  if (hi == lo && !first.security_operation_id.empty() && !second.security_operation_id.empty() &&
      first.security_operation_id != second.security_operation_id) {
    return fail("security_epoch_conflict");
  }
  SyncMetadata merged;
  merged.schema_version = 1;
  merged.security_epoch = second.security_epoch;
  merged.security_operation_id = second.security_operation_id;
  // The operation id travels with its epoch, so the merged pair comes from one side and is not
  // mixed.
  if (second.security_epoch < first.security_epoch) {
    merged.security_epoch = first.security_epoch;
    merged.security_operation_id = first.security_operation_id;
  }
  merged.logical_counter = std::max(first.logical_counter, second.logical_counter);
  merged.field_versions = second.field_versions;
  merged.tombstones = second.tombstones;
  // Starting from second's entries and raising them by first's gives the union of paths with the
  // newer stamp at each. The two maps are merged apart, so a path may end up with both a field
  // version and a tombstone.
  merge_stamps(merged.field_versions, first.field_versions);
  merge_stamps(merged.tombstones, first.tombstones);
  merged.replica_versions = second.replica_versions;
  for (const auto& [replica, stamp] : first.replica_versions) {
    note_replica_version(merged.replica_versions, stamp);
  }
  merged.superseded = second.superseded;
  merge_stamps(merged.superseded, first.superseded);
  // A replica's later save carries the greater counter, whatever its clock read.
  merged.replica_clocks = second.replica_clocks;
  for (const auto& [replica, reading] : first.replica_clocks) {
    // emplace leaves an existing entry alone and reports it, so only replicas known to both sides
    // are compared. A reading with counter 12 at wall 100 replaces one with counter 9 at wall 500;
    // wall time decides only between equal counters.
    auto [it, added] = merged.replica_clocks.emplace(replica, reading);
    if (added) continue;
    const HlcStamp& kept = it->second;
    if (reading.counter > kept.counter ||
        (reading.counter == kept.counter && reading.wall_time_ms > kept.wall_time_ms)) {
      it->second = reading;
    }
  }
  return merged;
}

}  // namespace quillmar
