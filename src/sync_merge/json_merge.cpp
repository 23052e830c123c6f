#include "sync_merge/json_merge.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "sync_merge/field_versions.h"

namespace quillmar {
namespace {

const json::Value& null_value() {
  static const json::Value null;
  return null;
}

const std::string* text_id(const json::Value& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  if (it == element.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool all_have_string_ids(const json::Value& array) {
  for (const auto& element : array) {
    if (!text_id(element)) return false;
  }
  return true;
}

// Rule 6: the nearer stamp of the path itself, then the greater compact text.
const json::Value& pick_by_stamp_then_text(const json::Value& local, const json::Value& remote,
                                           std::string_view path, const MergeMetadata& m) {
  const HlcStamp* l = nearest_field_version(m.local, path);
  const HlcStamp* r = nearest_field_version(m.remote, path);
  if (hlc_stamp_newer(l, r)) return local;
  if (hlc_stamp_newer(r, l)) return remote;
  return json::to_text(local) < json::to_text(remote) ? remote : local;
}

}  // namespace

const json::Value& json_member_or_null(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return null_value();
  auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

std::map<std::string_view, const json::Value*> index_array_by_id(const json::Value& array) {
  std::map<std::string_view, const json::Value*> index;
  if (!array.is_array()) return index;
  for (const auto& element : array) {
    if (const std::string* id = text_id(element)) index.insert_or_assign(*id, &element);
  }
  return index;
}

bool arrays_have_string_ids(const json::Value& a, const json::Value& b) {
  if (!a.is_array() || !b.is_array()) return false;
  if (a.empty() && b.empty()) return false;
  return all_have_string_ids(a) && all_have_string_ids(b);
}

json::Value merge_json_three_way(const json::Value& base, const json::Value& local,
                                 const json::Value& remote, std::string_view path,
                                 const MergeMetadata& m) {
  if (local == remote) return local;
  const bool local_unchanged = local == base;
  if (local_unchanged || remote == base) {
    const HlcStamp* vl = newer_local_version(m.local, m.base, path);
    const HlcStamp* vr = newer_local_version(m.remote, m.base, path);
    // The unchanged side still wins with a strictly newer stamp at or below the path.
    if (local_unchanged) return vl && vr && hlc_stamp_newer(vl, vr) ? local : remote;
    return vl && vr && hlc_stamp_newer(vr, vl) ? remote : local;
  }
  if (base.is_object() && local.is_object() && remote.is_object()) {
    std::set<std::string_view> keys;
    for (const auto* side : {&base, &local, &remote}) {
      for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    }
    json::Value merged = json::Value::object();
    for (std::string_view key : keys) {
      json::Value child =
          merge_json_three_way(json_member_or_null(base, key), json_member_or_null(local, key),
                               json_member_or_null(remote, key), json_pointer_child(path, key), m);
      if (!child.is_null()) merged.emplace(std::string(key), std::move(child));
    }
    return merged;
  }
  if (base.is_array() && local.is_array() && remote.is_array() &&
      (arrays_have_string_ids(local, remote) || arrays_have_string_ids(base, local))) {
    return merge_json_arrays_by_id(base, local, remote, path, m);
  }
  return pick_by_stamp_then_text(local, remote, path, m);
}

json::Value merge_json_arrays_by_id(const json::Value& base, const json::Value& local,
                                    const json::Value& remote, std::string_view path,
                                    const MergeMetadata& m) {
  // Per id: the element in base, local and remote, or null where absent.
  std::map<std::string_view, std::array<const json::Value*, 3>> elements;
  const json::Value* sides[] = {&base, &local, &remote};
  for (std::size_t s = 0; s < 3; ++s) {
    for (const auto& [id, element] : index_array_by_id(*sides[s])) elements[id][s] = element;
  }
  json::Value merged = json::Value::array();
  for (const auto& [id, found] : elements) {
    const auto& [b, l, r] = found;
    const std::string child = json_pointer_child(path, id);
    if (b && (l == nullptr) != (r == nullptr)) {
      // Removed on one side, kept on the other: the later of the removal's
      // tombstone and the keeping side's newest stamp decides.
      auto version = [&](const SyncMetadata& side, const json::Value* element) -> const HlcStamp* {
        if (element) return path_version(side, child);
        auto it = side.tombstones.find(child);
        return it == side.tombstones.end() ? nullptr : &it->second;
      };
      const bool remote_wins = hlc_stamp_newer(version(m.remote, r), version(m.local, l));
      if (const json::Value* winner = remote_wins ? r : l) merged.push_back(*winner);
      continue;
    }
    json::Value element = merge_json_three_way(b ? *b : null_value(), l ? *l : null_value(),
                                               r ? *r : null_value(), child, m);
    if (!element.is_null()) merged.push_back(std::move(element));
  }
  return merged;
}

json::Value record_entities_view(const json::Value& document) {
  json::Value entities = json::Value::array();
  if (!document.is_object()) return entities;
  const json::Value& records = json_member_or_null(document, "records");
  if (records.is_array()) {
    for (const auto& record : records) {
      const std::string* id = text_id(record);
      if (!id) continue;
      entities.push_back(json::Value{{"id", *id},
                                     {"location", "active"},
                                     {"record", record},
                                     {"reminders", json::Value::array()},
                                     {"deleted_at", ""},
                                     {"purge_at", ""}});
    }
  }
  const json::Value& recycled = json_member_or_null(document, "recycle_bin");
  if (recycled.is_array()) {
    for (const auto& entry : recycled) {
      const std::string* id = text_id(entry);
      if (!id) continue;
      json::Value entity = entry;
      entity["location"] = "recycled";
      entities.push_back(std::move(entity));
    }
  }
  return entities;
}

}  // namespace quillmar
