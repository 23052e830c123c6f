#include "sync_merge/json_merge.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/secret.h"
#include "sync_merge/field_versions.h"

namespace quillmar {
namespace {

const json::Value& null_value() {
  static const json::Value null;
  return null;
}

const std::string* text_id(const json::Value& element, std::string_view key = "id") {
  if (!element.is_object()) return nullptr;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool all_have_string_ids(const json::Value& array, std::string_view key) {
  for (const auto& element : array) {
    if (!text_id(element, key)) return false;
  }
  return true;
}

// V is json::Value or const json::Value.
template <class V>
IdIndex<V> index_by_id(V& array, std::string_view key) {
  IdIndex<V> index;
  if (!array.is_array()) return index;
  index.reserve(array.size());
  for (auto& element : array) {
    if (const std::string* id = text_id(element, key)) index.emplace_back(*id, &element);
  }
  std::stable_sort(index.begin(), index.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a run of equal ids the last, the latest in the array, stays.
  auto kept = index.begin();
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (std::next(it) != index.end() && std::next(it)->first == it->first) continue;
    *kept++ = *it;
  }
  index.erase(kept, index.end());
  return index;
}

// Appends a child segment to the shared path for one scope.
class ChildPath {
 public:
  ChildPath(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
    append_json_pointer_segment(path, key);
  }
  ~ChildPath() { path_.resize(size_); }
  ChildPath(const ChildPath&) = delete;
  ChildPath& operator=(const ChildPath&) = delete;

 private:
  std::string& path_;
  std::size_t size_;
};

// The value at `pointer` (relative, "" for the value itself) below
// `value`: object members by key, id-keyed list elements by id. Null when
// there is none.
const json::Value* value_at(const json::Value& value, std::string_view pointer) {
  const json::Value* at = &value;
  while (!pointer.empty() && at) {
    pointer.remove_prefix(1);
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    std::string segment;
    for (std::size_t i = 0; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        segment.push_back(pointer[++i] == '0' ? '~' : '/');
      } else {
        segment.push_back(pointer[i]);
      }
    }
    pointer.remove_prefix(end);
    const json::Value* next = nullptr;
    if (at->is_object()) {
      if (auto it = at->find(segment); it != at->end()) next = &*it;
    } else if (at->is_array()) {
      // The last element with the id (a template field: its key), as the
      // id index keeps it.
      for (const auto& element : *at) {
        const std::string* id = text_id(element);
        if (!id) id = text_id(element, "key");
        if (id && *id == segment) next = &element;
      }
    }
    at = next;
  }
  return at && !at->is_null() ? at : nullptr;
}

// One merge: the sides' values are owned and moved into the result, the
// base is only compared; `path` grows and shrinks with the walk.
struct Merger {
  const MergeMetadata& m;
  std::string path;
  LostStamps* lost = nullptr;
  // What each side had seen of each replica, made when first needed.
  std::optional<StampMap> local_seen, remote_seen;

  json::Value merge(const json::Value& base, json::Value& local, json::Value& remote) {
    if (local == remote) return keep(local, remote);
    const bool local_unchanged = local == base;
    const bool remote_unchanged = !local_unchanged && remote == base;
    const bool tags = is_set_list(path) && (base.is_array() || base.is_null()) &&
                      local.is_array() && remote.is_array();
    // Added on both sides (or merged without a base): what both hold is
    // merged below, as if the base had held an empty one.
    const bool objects =
        (base.is_object() || base.is_null()) && local.is_object() && remote.is_object();
    const std::string_view key = list_element_key(path);
    const bool by_id =
        (base.is_array() || base.is_null()) && local.is_array() && remote.is_array() &&
        (arrays_have_string_ids(local, remote, key) || arrays_have_string_ids(base, local, key));
    switch (
        merge_top(false, local_unchanged, remote_unchanged, tags || objects || by_id, path, m)) {
      case MergeTop::same:
        return keep(local, remote);
      case MergeTop::take_local:
        return take(local, remote, false);
      case MergeTop::take_remote:
        return take(remote, local, true);
      case MergeTop::descend:
        break;
    }
    if (tags) {
      json::Value merged = merge_tag_sets(base, local, remote);
      if (lost && merged != local && merged != remote) {
        lost->push_back({path, false, std::nullopt, true});
      }
      return merged;
    }
    if (objects) return merge_objects(base, local, remote);
    if (by_id) return merge_by_id(base, local, remote);
    // Both changed: the nearer stamp of the path itself, then the greater compact text.
    const HlcStamp* sl = nearest_field_version(m.local, path);
    const HlcStamp* sr = nearest_field_version(m.remote, path);
    if (hlc_stamp_newer(sl, sr)) return take(local, remote, false);
    if (hlc_stamp_newer(sr, sl)) return take(remote, local, true);
    std::string local_text = json::to_text(local);
    std::string remote_text = json::to_text(remote);
    const bool remote_wins = local_text < remote_text;
    // The texts may hold secrets of the records.
    wipe(local_text);
    wipe(remote_text);
    return remote_wins ? take(remote, local, true) : take(local, remote, false);
  }

  // Equal values; the other copy may hold secrets and is dropped wiped.
  static json::Value keep(json::Value& kept, json::Value& copy) {
    wipe(copy);
    return std::move(kept);
  }

  // The winner; the loser's stamps of what it loses are noted, and its
  // value, which may hold secrets, is dropped wiped.
  json::Value take(json::Value& winner, json::Value& loser, bool remote_won) {
    note(winner, loser, remote_won);
    wipe(loser);
    return std::move(winner);
  }

  void note(const json::Value& winner, const json::Value& loser, bool remote_won) {
    if (!lost) return;
    note_lost_stamps(path, winner, loser, remote_won ? m.remote : m.local,
                     remote_won ? m.local : m.remote, *lost);
  }

  json::Value merge_objects(const json::Value& base, json::Value& local, json::Value& remote) {
    std::set<std::string_view> keys;
    for (const json::Value* side :
         std::initializer_list<const json::Value*>{&base, &local, &remote}) {
      for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    }
    json::Value merged = json::Value::object();
    for (std::string_view key : keys) {
      json::Value absent_local, absent_remote;
      auto l = local.find(key);
      auto r = remote.find(key);
      json::Value child;
      {
        ChildPath at(path, key);
        child = merge(json_member_or_null(base, key), l == local.end() ? absent_local : *l,
                      r == remote.end() ? absent_remote : *r);
      }
      if (!child.is_null()) merged.emplace(std::string(key), std::move(child));
    }
    return merged;
  }

  json::Value merge_by_id(const json::Value& base, json::Value& local, json::Value& remote) {
    const std::string_view key = list_element_key(path);
    const auto base_index = index_by_id(base, key);
    const auto local_index = index_by_id(local, key);
    const auto remote_index = index_by_id(remote, key);
    // A list whose order is the user's keeps it (taken before the sides
    // are moved into the result).
    std::vector<std::string> order;
    if (key != "id") order = merged_order(base, local, remote, key);
    json::Value merged = json::Value::array();
    merged.get_ref<json::Value::array_t&>().reserve(
        std::max({base_index.size(), local_index.size(), remote_index.size()}));
    for_each_id(base_index, local_index, remote_index,
                [&](std::string_view id, const json::Value* b, json::Value* l, json::Value* r) {
                  ChildPath at(path, id);
                  if (!b && (l == nullptr) != (r == nullptr) && removed_later(l != nullptr)) {
                    // No base holds it: one side's removal stamped after the
                    // other side's last change of it.
                    wipe(l ? *l : *r);
                    return;
                  }
                  if (b && (l == nullptr) != (r == nullptr)) {
                    // Removed on one side, kept on the other: the later of the
                    // removal's tombstone and the keeping side's newest stamp decides.
                    const bool remote_wins =
                        hlc_stamp_newer(version(m.remote, r), version(m.local, l));
                    json::Value* winner = remote_wins ? r : l;
                    json::Value* loser = remote_wins ? l : r;
                    if (winner) {
                      note(*winner, loser ? *loser : null_value(), remote_wins);
                    } else if (loser) {
                      note(null_value(), *loser, remote_wins);
                    }
                    if (loser) wipe(*loser);
                    if (winner) merged.push_back(std::move(*winner));
                    return;
                  }
                  json::Value absent_local, absent_remote;
                  json::Value element =
                      merge(b ? *b : null_value(), l ? *l : absent_local, r ? *r : absent_remote);
                  if (!element.is_null()) merged.push_back(std::move(element));
                });
    if (!order.empty()) reorder(merged, order, key);
    return merged;
  }

  static std::vector<std::string> keys_of(const json::Value& list, std::string_view key) {
    std::vector<std::string> keys;
    if (!list.is_array()) return keys;
    for (const auto& element : list) {
      if (const std::string* k = text_id(element, key)) keys.push_back(*k);
    }
    return keys;
  }

  // Whether the side holds the keys it shares with the base in another order.
  static bool reordered(const std::vector<std::string>& side,
                        const std::vector<std::string>& base) {
    const std::set<std::string_view> in_base(base.begin(), base.end());
    const std::set<std::string_view> in_side(side.begin(), side.end());
    std::vector<std::string_view> a, b;
    for (const auto& k : side) {
      if (in_base.contains(k)) a.push_back(k);
    }
    for (const auto& k : base) {
      if (in_side.contains(k)) b.push_back(k);
    }
    return a != b;
  }

  // The order of the merged list: the remote side's when only it reordered,
  // else the local side's; what only the other side holds follows in its order.
  static std::vector<std::string> merged_order(const json::Value& base, const json::Value& local,
                                               const json::Value& remote, std::string_view key) {
    const auto b = keys_of(base, key);
    auto l = keys_of(local, key);
    auto r = keys_of(remote, key);
    const bool remote_first = reordered(r, b) && !reordered(l, b);
    std::vector<std::string> order = remote_first ? std::move(r) : std::move(l);
    for (auto& k : remote_first ? keys_of(local, key) : keys_of(remote, key)) {
      order.push_back(std::move(k));
    }
    return order;
  }

  // Puts `merged` (in key order) into `order`; keys not in it stay last.
  static void reorder(json::Value& merged, const std::vector<std::string>& order,
                      std::string_view key) {
    json::Value sorted = json::Value::array();
    std::vector<bool> taken(merged.size(), false);
    for (const std::string& k : order) {
      for (std::size_t i = 0; i < merged.size(); ++i) {
        const std::string* at = text_id(merged[i], key);
        if (taken[i] || !at || *at != k) continue;
        taken[i] = true;
        sorted.push_back(std::move(merged[i]));
        break;
      }
    }
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if (!taken[i]) sorted.push_back(std::move(merged[i]));
    }
    merged = std::move(sorted);
  }

  // Whether the side without the element at `path` (remote when the local
  // side kept it) removed it after the keeping side's last change of it.
  bool removed_later(bool local_kept) const {
    const SyncMetadata& removing = local_kept ? m.remote : m.local;
    const SyncMetadata& keeping = local_kept ? m.local : m.remote;
    auto it = removing.tombstones.find(path);
    return it != removing.tombstones.end() &&
           hlc_stamp_newer(&it->second, path_version(keeping, path));
  }

  // What either side added stays, and what a side removed goes: a tag one
  // side holds and the other lacks is decided by the lacking side's removal
  // stamp of that tag against the holding side's (re-)addition stamp of it,
  // the later winning. Without stamps of the tag (written before tags were
  // stamped one by one), the lacking side removed it when its list is
  // newer than the holder's and has seen it, or when the base held the tag
  // and the lacking side saw the base's list. Local order first, then the
  // remote side's additions; without a base the side with the greater text
  // goes first, so that two computers merging each other's copies order the
  // tags alike.
  json::Value merge_tag_sets(const json::Value& base, json::Value& local, json::Value& remote) {
    const auto holds = [](const json::Value& list, const json::Value& tag) {
      return list.is_array() && std::find(list.begin(), list.end(), tag) != list.end();
    };
    const auto seen_by = [&](bool remote_side) -> const StampMap& {
      std::optional<StampMap>& seen = remote_side ? remote_seen : local_seen;
      if (!seen) seen = seen_replica_versions(remote_side ? m.remote : m.local);
      return *seen;
    };
    // Whether the side's whole list is newer than the other's and saw it.
    const auto list_newer = [&](bool remote_side) {
      const HlcStamp* own = nearest_field_version(remote_side ? m.remote : m.local, path);
      const HlcStamp* other = nearest_field_version(remote_side ? m.local : m.remote, path);
      if (!own || !hlc_stamp_newer(own, other)) return false;
      return !other || replica_version_seen(seen_by(remote_side), *other);
    };
    const HlcStamp* base_stamp = nearest_field_version(m.base, path);
    const auto saw_base = [&](bool remote_side) {
      return !base_stamp || replica_version_seen(seen_by(remote_side), *base_stamp);
    };
    const auto removed_by = [&](bool remote_side, const json::Value& tag) {
      if (!tag.is_string()) return false;
      const SyncMetadata& lacking = remote_side ? m.remote : m.local;
      const SyncMetadata& holding = remote_side ? m.local : m.remote;
      const std::string at = json_pointer_child(path, tag.get_ref<const std::string&>());
      const auto removal = lacking.tombstones.find(at);
      const auto addition = holding.field_versions.find(at);
      const HlcStamp* added =
          addition == holding.field_versions.end() ? nullptr : &addition->second;
      if (removal != lacking.tombstones.end()) return hlc_stamp_newer(&removal->second, added);
      if (added) return false;
      return list_newer(remote_side) || (holds(base, tag) && saw_base(remote_side));
    };
    const bool remote_first = base.is_null() && json::to_text(local) < json::to_text(remote);
    json::Value merged = json::Value::array();
    for (const json::Value* side :
         {remote_first ? &remote : &local, remote_first ? &local : &remote}) {
      const json::Value& other = side == &local ? remote : local;
      const bool other_is_remote = side == &local;
      for (const json::Value& tag : *side) {
        if (holds(merged, tag)) continue;
        if (holds(other, tag) || !removed_by(other_is_remote, tag)) merged.push_back(tag);
      }
    }
    return merged;
  }

  // A side's version of a list element: its newest stamp at or below the
  // element when it kept it, the tombstone at the element when it removed it.
  const HlcStamp* version(const SyncMetadata& side, const json::Value* kept) const {
    if (kept) return path_version(side, path);
    auto it = side.tombstones.find(path);
    return it == side.tombstones.end() ? nullptr : &it->second;
  }
};

}  // namespace

const json::Value& json_member_or_null(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return null_value();
  auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

IdIndex<const json::Value> index_array_by_id(const json::Value& array, std::string_view key) {
  return index_by_id(array, key);
}

bool arrays_have_string_ids(const json::Value& a, const json::Value& b, std::string_view key) {
  if (!a.is_array() || !b.is_array()) return false;
  if (a.empty() && b.empty()) return false;
  return all_have_string_ids(a, key) && all_have_string_ids(b, key);
}

bool is_set_list(std::string_view path) {
  if (path == "/deleted_system_template_types") return true;
  constexpr std::string_view prefix = "/record_entities/";
  constexpr std::string_view suffix = "/record/tags";
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  const std::string_view id =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string_view::npos;
}

std::string_view list_element_key(std::string_view path) {
  constexpr std::string_view prefix = "/templates/";
  constexpr std::string_view suffix = "/fields";
  if (path.size() > prefix.size() + suffix.size() && path.starts_with(prefix) &&
      path.ends_with(suffix)) {
    const std::string_view id =
        path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (id.find('/') == std::string_view::npos) return "key";
  }
  return "id";
}

void note_lost_stamps(std::string_view path, const json::Value& winner, const json::Value& loser,
                      const SyncMetadata& winner_metadata, const SyncMetadata& loser_metadata,
                      LostStamps& lost) {
  if (winner.is_null()) {
    for_each_stamp_at_or_below(loser_metadata.field_versions, path,
                               [&](const std::string& at, const HlcStamp& stamp) {
                                 if (stamp_seen_by(winner_metadata, at, stamp)) return;
                                 if (!value_at(loser, std::string_view(at).substr(path.size())))
                                   return;
                                 lost.push_back({.path = at, .removed = true});
                               });
    return;
  }
  for (const bool tombstone : {false, true}) {
    const StampMap& own = tombstone ? winner_metadata.tombstones : winner_metadata.field_versions;
    const StampMap& theirs = tombstone ? loser_metadata.tombstones : loser_metadata.field_versions;
    for_each_stamp_at_or_below(theirs, path, [&](const std::string& at, const HlcStamp& stamp) {
      const bool seen = stamp_seen_by(winner_metadata, at, stamp);
      auto it = own.find(at);
      if (seen && it != own.end()) return;
      const std::string_view below = std::string_view(at).substr(path.size());
      const json::Value* w = value_at(winner, below);
      const json::Value* l = value_at(loser, below);
      // An equal value keeps its stamp: an undo there still counts.
      if (w && l ? *w == *l : w == l) return;
      lost.push_back(
          {.path = at,
           .tombstone = tombstone,
           .winner = it == own.end() ? std::nullopt : std::optional<HlcStamp>(it->second),
           .seen = seen});
    });
  }
}

void settle_lost_stamps(SyncMetadata& merged, const LostStamps& lost) {
  for (const LostStamp& stamp : lost) {
    if (stamp.combined || stamp.removed) continue;
    StampMap& map = stamp.tombstone ? merged.tombstones : merged.field_versions;
    if (stamp.winner) {
      map.insert_or_assign(stamp.path, *stamp.winner);
    } else {
      map.erase(stamp.path);
    }
  }
}

namespace {

// Whether `side` holds the path only by a stamp of an ancestor (a restored
// version's record stamp) and `other` changed it there unseen by `side`: a
// concurrent change the ancestor's stamp must not overrule, since whoever
// stamped it never knew of it.
bool only_ancestor_against_unseen(const SyncMetadata& side, const SyncMetadata& other,
                                  std::string_view path) {
  for (const StampMap* map : {&side.field_versions, &side.tombstones}) {
    bool own = false;
    for_each_stamp_at_or_below(*map, path,
                               [&](const std::string&, const HlcStamp&) { own = true; });
    if (own) return false;
  }
  return newest_unseen_version(other, side, path) != nullptr;
}

}  // namespace

OneSidedMerge merge_one_sided_change(bool local_unchanged, bool descendable, std::string_view path,
                                     const MergeMetadata& m) {
  const HlcStamp* vl = newer_local_version(m.local, m.base, path);
  const HlcStamp* vr = newer_local_version(m.remote, m.base, path);
  if (vl && vr && descendable) return OneSidedMerge::descend;
  if (local_unchanged) {
    if (vl && vr && hlc_stamp_newer(vl, vr) &&
        !only_ancestor_against_unseen(m.local, m.remote, path)) {
      return OneSidedMerge::take_local;
    }
    // A remote copy that does not descend from the base would otherwise
    // replace this device's change whole: go down to it instead.
    const HlcStamp* unseen = newest_unseen_version(m.local, m.remote, path);
    if (!unseen) return OneSidedMerge::take_remote;
    if (descendable) return OneSidedMerge::descend;
    // No structure to go down into: this device's change against the
    // remote side's newest stamp here.
    return hlc_stamp_newer(unseen, path_version(m.remote, path)) ? OneSidedMerge::take_local
                                                                 : OneSidedMerge::take_remote;
  }
  if (vl && vr && hlc_stamp_newer(vr, vl) &&
      !only_ancestor_against_unseen(m.remote, m.local, path)) {
    return OneSidedMerge::take_remote;
  }
  if (vl || !vr) {
    // A remote copy equal to the base only by holding nothing more may have
    // removed what the base never held and this device took in elsewhere
    // (through the sync folder): taken whole, this side would bring it back.
    if (descendable && newest_unseen_version(m.remote, m.local, path)) {
      return OneSidedMerge::descend;
    }
    return OneSidedMerge::take_local;
  }
  // This device's side changed without a stamp and the remote side, equal
  // to the base only by holding nothing more, removed something later:
  // without a base, its removals are decided one by one below.
  return descendable ? OneSidedMerge::descend : OneSidedMerge::take_local;
}

MergeTop merge_top(bool same, bool local_unchanged, bool remote_unchanged, bool descendable,
                   std::string_view path, const MergeMetadata& metadata) {
  if (same) return MergeTop::same;
  if (!local_unchanged && !remote_unchanged) return MergeTop::descend;
  switch (merge_one_sided_change(local_unchanged, descendable, path, metadata)) {
    case OneSidedMerge::take_local:
      return MergeTop::take_local;
    case OneSidedMerge::take_remote:
      return MergeTop::take_remote;
    case OneSidedMerge::descend:
      break;
  }
  return MergeTop::descend;
}

json::Value merge_json_three_way(const json::Value& base, json::Value local, json::Value remote,
                                 std::string_view path, const MergeMetadata& metadata,
                                 LostStamps* lost) {
  Merger merger{metadata, std::string(path), lost};
  json::Value merged = merger.merge(base, local, remote);
  // What was not moved into the result (earlier duplicates of an id) may hold secrets.
  wipe(local);
  wipe(remote);
  return merged;
}

json::Value merge_json_arrays_by_id(const json::Value& base, json::Value local, json::Value remote,
                                    std::string_view path, const MergeMetadata& metadata,
                                    LostStamps* lost) {
  Merger merger{metadata, std::string(path), lost};
  json::Value merged = merger.merge_by_id(base, local, remote);
  wipe(local);
  wipe(remote);
  return merged;
}

json::Value record_entity(json::Value element, bool recycled) {
  if (!text_id(element)) return json::Value();
  if (recycled) {
    element["location"] = "recycled";
    return element;
  }
  json::Value entity = json::Value::object();
  entity["id"] = *text_id(element);
  entity["location"] = "active";
  entity["record"] = std::move(element);
  entity["reminders"] = json::Value::array();
  entity["deleted_at"] = "";
  entity["purge_at"] = "";
  return entity;
}

json::Value record_entities_view(json::Value document) {
  json::Value entities = json::Value::array();
  if (!document.is_object()) return entities;
  for (const bool recycled : {false, true}) {
    auto list = document.find(recycled ? "recycle_bin" : "records");
    if (list == document.end() || !list->is_array()) continue;
    for (auto& element : *list) {
      // One without an id stays in the document, which the caller wipes.
      if (text_id(element)) entities.push_back(record_entity(std::move(element), recycled));
    }
  }
  return entities;
}

}  // namespace quillmar
