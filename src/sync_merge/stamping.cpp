#include "sync_merge/stamping.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>

#include "common/time.h"
#include "storage/save.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/json_merge.h"

namespace quillmar {
namespace {

// One save's stamps: the metadata, the replica and the clock that orders them.
struct Stamper {
  SyncMetadata& metadata;
  std::string_view replica_id;
  HlcClock& clock;

  HlcStamp next() { return clock.next(metadata, replica_id); }
};

void stamp_value(std::string_view path, Stamper& stamper) {
  std::string key(path);
  stamper.metadata.tombstones.erase(key);
  stamper.metadata.field_versions.insert_or_assign(std::move(key), stamper.next());
}

void stamp_changes(const json::Value& old_value, const json::Value& new_value,
                   std::string_view path, Stamper& stamper) {
  if (old_value == new_value) return;
  if (old_value.is_object() && new_value.is_object()) {
    std::set<std::string_view> keys;
    for (const json::Value* side : {&old_value, &new_value}) {
      for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    }
    for (std::string_view key : keys) {
      stamp_changes(json_member_or_null(old_value, key), json_member_or_null(new_value, key),
                    json_pointer_child(path, key), stamper);
    }
    return;
  }
  if (arrays_have_string_ids(old_value, new_value)) {
    const IdIndex<const json::Value> none;
    for_each_id(index_array_by_id(old_value), index_array_by_id(new_value), none,
                [&](std::string_view id, const json::Value* was, const json::Value* now,
                    const json::Value*) {
                  const std::string child = json_pointer_child(path, id);
                  if (was && now) {
                    stamp_changes(*was, *now, child, stamper);
                  } else if (was) {
                    stamper.metadata.tombstones.insert_or_assign(child, stamper.next());
                  } else {
                    stamp_value(child, stamper);
                  }
                });
    return;
  }
  stamp_value(path, stamper);
}

// A time that decides a folder merge ("updated_at" of a changed record or
// of the document) follows what this device has seen as stamps do: newly
// set at or before the time it replaces (another clock ahead of this one),
// it is raised to one second past it. A time left as it was stays.
void raise_past(std::string& time, std::string_view seen) {
  const auto now = parse_rfc3339(time);
  const auto before = parse_rfc3339(seen);
  if (!now || !before || *now > *before) return;
  time = format_rfc3339(*before + std::chrono::seconds{1});
}

void raise_changed_record_times(const VaultData& previous, VaultData& current) {
  std::unordered_map<std::string_view, const Record*> seen;
  for (const Record& record : previous.records) seen.insert_or_assign(record.id, &record);
  for (const RecycleBinEntry& entry : previous.recycle_bin) {
    seen.insert_or_assign(entry.id, &entry.record);
  }
  for (Record& record : current.records) {
    auto it = seen.find(record.id);
    if (it == seen.end() || it->second->updated_at == record.updated_at) continue;
    raise_past(record.updated_at, it->second->updated_at);
  }
  if (!(previous.updated_at == current.updated_at)) {
    raise_past(current.updated_at, previous.updated_at);
  }
}

// What the entity view of a document holds per id (the last record or
// recycle-bin entry with that id).
struct EntitySource {
  const Record* record = nullptr;
  const RecycleBinEntry* entry = nullptr;

  bool operator==(const EntitySource& other) const {
    if (record && other.record) return *record == *other.record;
    return entry && other.entry && *entry == *other.entry;
  }
};

std::map<std::string_view, EntitySource> entity_sources(const VaultData& data) {
  std::map<std::string_view, EntitySource> sources;
  for (const Record& record : data.records)
    sources.insert_or_assign(record.id, EntitySource{&record});
  for (const RecycleBinEntry& entry : data.recycle_bin) {
    sources.insert_or_assign(entry.id, EntitySource{nullptr, &entry});
  }
  return sources;
}

// The entity view of only the ids whose entity differs from the other
// side's: equal entities make no stamps, and most of a vault is unchanged.
json::Value changed_entities(const std::map<std::string_view, EntitySource>& mine,
                             const std::map<std::string_view, EntitySource>& other) {
  json::Value records = json::Value::array();
  json::Value recycled = json::Value::array();
  for (const auto& [id, source] : mine) {
    auto it = other.find(id);
    if (it != other.end() && it->second == source) continue;
    if (it == other.end()) {
      // An id on one side only is stamped (or tombstoned) by its id alone:
      // its content is never compared, so no tree of it is built. An import
      // adds a hundred thousand of them.
      json::Value bare = json::Value::object();
      bare["id"] = std::string(id);
      (source.record ? records : recycled).push_back(std::move(bare));
      continue;
    }
    if (source.record) {
      records.push_back(json_tree(*source.record));
    } else {
      recycled.push_back(json_tree(*source.entry));
    }
  }
  json::Value document = json::Value::object();
  document["records"] = std::move(records);
  document["recycle_bin"] = std::move(recycled);
  return record_entities_view(std::move(document));
}

}  // namespace

json::Value sync_view(const VaultData& data) { return portable_vault_data(data).to_json_value(); }

void stamp_changed_paths(const json::Value& old_value, const json::Value& new_value,
                         std::string_view path, SyncMetadata& metadata,
                         std::string_view replica_id) {
  HlcClock clock(metadata);
  Stamper stamper{metadata, replica_id, clock};
  stamp_changes(old_value, new_value, path, stamper);
}

json::Value synced_sections_view(const VaultData& data) {
  // Settings sections can hold secrets (tokens); the copies are wiped.
  WipingVaultData sections;
  sections.categories = data.categories;
  sections.projects = data.projects;
  sections.templates = data.templates;
  sections.deleted_system_template_types = data.deleted_system_template_types;
  sections.reminders = data.reminders;
  sections.notification_settings = data.notification_settings;
  sections.backup_settings = data.backup_settings;
  sections.app_lock = data.app_lock;
  sections.remote_unlock = data.remote_unlock;
  const WipingVaultData portable(portable_vault_data(sections));
  return portable.to_json_value();
}

void stamp_vault_changes(const VaultData& previous, VaultData& current,
                         std::string_view replica_id) {
  raise_changed_record_times(previous, current);
  // The document being replaced was seen too: a restored version's own
  // stamps are older than the ones it replaces.
  HlcClock clock(current.sync_metadata);
  clock.observe(previous.sync_metadata);
  Stamper stamper{current.sync_metadata, replica_id, clock};
  const json::Value before = synced_sections_view(previous);
  const json::Value after = synced_sections_view(current);
  for (std::string_view section : kSyncedSections) {
    stamp_changes(json_member_or_null(before, section), json_member_or_null(after, section),
                  json_pointer_child("", section), stamper);
  }
  const auto old_sources = entity_sources(previous);
  const auto new_sources = entity_sources(current);
  stamp_changes(changed_entities(old_sources, new_sources),
                changed_entities(new_sources, old_sources), kRecordEntitiesPath, stamper);
}

}  // namespace quillmar
