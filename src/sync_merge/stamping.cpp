#include "sync_merge/stamping.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json/reader.h"
#include "common/json/written_size.h"
#include "common/secret.h"
#include "common/side_task.h"
#include "common/time.h"
#include "storage/crypto.h"
#include "storage/save.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/json_merge.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

// One save's stamps: the metadata, the replica and the clock that orders them.
struct Stamper {
  SyncMetadata& metadata;
  std::string_view replica_id;
  HlcClock& clock;
  // The metadata of the document sealed before, when known.
  const SyncMetadata* previous = nullptr;

  HlcStamp next() { return clock.next(metadata, replica_id); }
};

void stamp_value(std::string_view path, Stamper& stamper) {
  std::string key(path);
  stamper.metadata.tombstones.erase(key);
  stamper.metadata.field_versions.insert_or_assign(std::move(key), stamper.next());
}

// A removal already stamped since the last seal (the recycle bin's purge
// dates its own, just past the entity's last change) keeps that stamp.
void stamp_removal(const std::string& path, Stamper& stamper) {
  auto it = stamper.metadata.tombstones.find(path);
  if (it != stamper.metadata.tombstones.end() && stamper.previous &&
      hlc_stamp_newer(&it->second, path_version(*stamper.previous, path))) {
    return;
  }
  stamper.metadata.tombstones.insert_or_assign(path, stamper.next());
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
  if (is_set_list(path) && old_value.is_array() && new_value.is_array()) {
    // A set: each text added or removed gets a stamp of its own, so that a
    // merge without a base tells a removal from the other side's addition.
    // The list's own stamp follows them.
    std::set<std::string_view> was, now;
    for (const json::Value& tag : old_value) {
      if (tag.is_string()) was.insert(tag.get_ref<const std::string&>());
    }
    for (const json::Value& tag : new_value) {
      if (tag.is_string()) now.insert(tag.get_ref<const std::string&>());
    }
    std::set<std::string_view> either = was;
    either.insert(now.begin(), now.end());
    for (std::string_view tag : either) {
      if (was.contains(tag) == now.contains(tag)) continue;
      const std::string child = json_pointer_child(path, tag);
      if (now.contains(tag)) {
        stamp_value(child, stamper);
      } else {
        stamp_removal(child, stamper);
      }
    }
    stamp_value(path, stamper);
    return;
  }
  if (const std::string_view key = list_element_key(path);
      arrays_have_string_ids(old_value, new_value, key)) {
    const IdIndex<const json::Value> none;
    for_each_id(index_array_by_id(old_value, key), index_array_by_id(new_value, key), none,
                [&](std::string_view id, const json::Value* was, const json::Value* now,
                    const json::Value*) {
                  const std::string child = json_pointer_child(path, id);
                  if (was && now) {
                    stamp_changes(*was, *now, child, stamper);
                  } else if (was) {
                    stamp_removal(child, stamper);
                  } else {
                    stamp_value(child, stamper);
                  }
                });
    return;
  }
  stamp_value(path, stamper);
}

// A time that decides a folder merge (a changed record's or the document's
// "updated_at", a deletion's "deleted_at") follows what this device has seen
// as stamps do: newly set at or before the time it replaces (another clock
// ahead of this one), it is raised to one second past it, in its own form.
// A time left as it was stays.
void raise_past(std::string& time, std::string_view seen) {
  const auto now = parse_rfc3339(time);
  const auto before = parse_rfc3339(seen);
  if (!now || !before || *now > *before) return;
  const TimePoint raised = *before + std::chrono::seconds{1};
  time =
      time.find('.') == std::string::npos ? format_rfc3339(raised) : format_rfc3339_nanos(raised);
}

// (kind, id): looked up, never walked in order.
using KindId = std::pair<std::string_view, std::string_view>;

// What the previous document held per element, by kind and id: the times a
// later change or deletion of it must pass, and the time each list held it
// at (the last of its id), which tells a changed element from one left as it
// was. One map and one vector for the whole document: a vault has a hundred
// thousand records, most of them unchanged.
class PreviousTimes {
 public:
  struct Held {
    // The last record's "updated_at", bin entry's "deleted_at", tombstone's
    // "deleted_at", and the "updated_at" of any other element kind.
    std::optional<std::string_view> record, binned, deleted, element;
    // Every time seen, a list threaded through `seen_` (-1 ends it).
    std::int32_t first_seen = -1;
    std::int32_t last_seen = -1;
  };

  // `records` stands for previous.records: Records or their sealed texts.
  template <class Records>
  PreviousTimes(const VaultData& previous, const Records& records) {
    held_.reserve(records.size() + previous.recycle_bin.size() + previous.sync_tombstones.size());
    seen_.reserve(records.size() + 2 * previous.recycle_bin.size());
    for (const auto& record : records) {
      Held& held = add("record", record.id, record.updated_at);
      held.record = record.updated_at;
    }
    for (const RecycleBinEntry& entry : previous.recycle_bin) {
      add("record", entry.record.id, entry.record.updated_at);
      add("record", entry.record.id, entry.deleted_at);
      held_[{"record", entry.id}].binned = entry.deleted_at;
    }
    add_elements(previous.categories, "category");
    add_elements(previous.projects, "project");
    add_elements(previous.templates, "template");
    add_elements(previous.reminders, "reminder");
    add_elements(previous.drafts, "draft");
    for (const SyncTombstone& t : previous.sync_tombstones) {
      Held& held = add(t.kind, t.id, t.deleted_at);
      held.deleted = t.deleted_at;
    }
  }

  const Held* find(std::string_view kind, std::string_view id) const {
    const auto it = held_.find({kind, id});
    return it == held_.end() ? nullptr : &it->second;
  }

  void raise(std::string& time, const Held* held) const {
    if (!held) return;
    for (std::int32_t at = held->first_seen; at >= 0; at = seen_[at].next) {
      raise_past(time, seen_[at].time);
    }
  }

 private:
  struct Seen {
    std::string_view time;
    std::int32_t next = -1;
  };

  template <class List>
  void add_elements(const List& list, std::string_view kind) {
    for (const auto& element : list)
      add(kind, element.id, element.updated_at).element = element.updated_at;
  }

  Held& add(std::string_view kind, std::string_view id, std::string_view time) {
    Held& held = held_[{kind, id}];
    if (id.empty() || time.empty()) return held;
    const auto at = static_cast<std::int32_t>(seen_.size());
    seen_.push_back({time});
    if (held.last_seen >= 0) {
      seen_[held.last_seen].next = at;
    } else {
      held.first_seen = at;
    }
    held.last_seen = at;
    return held;
  }

  std::unordered_map<KindId, Held, PairHash> held_;
  std::vector<Seen> seen_;
};

template <class Records>
void raise_changed_times(const VaultData& previous, const Records& previous_records,
                         VaultData& current) {
  const PreviousTimes times(previous, previous_records);
  using Held = PreviousTimes::Held;
  const auto changed = [](const Held* held, std::optional<std::string_view> Held::*list,
                          std::string_view time) {
    return !held || !(held->*list) || *(held->*list) != time;
  };
  for (Record& record : current.records) {
    const Held* held = times.find("record", record.id);
    if (changed(held, &Held::record, record.updated_at)) times.raise(record.updated_at, held);
  }
  // A deletion on a clock behind the edit it follows would otherwise lose to it.
  const TimePoint now = utc_now();
  const TimePoint far_ahead = far_ahead_limit(now);
  for (RecycleBinEntry& entry : current.recycle_bin) {
    const Held* binned = times.find("record", entry.id);
    if (changed(binned, &Held::binned, entry.deleted_at)) {
      // A deletion time that lay far ahead of this clock and was taken back
      // to now (cap_recycle_bin_times) stays now: raised past the old one, it
      // would lie far ahead again.
      const auto before = binned && binned->binned ? parse_rfc3339(*binned->binned) : std::nullopt;
      const auto deleted_at = parse_rfc3339(entry.deleted_at);
      if (before && deleted_at && *before > far_ahead && *deleted_at <= now) continue;
      times.raise(entry.deleted_at, times.find("record", entry.record.id));
      // The purge time follows the deletion it belongs to.
      const auto deleted = parse_rfc3339(entry.deleted_at);
      const auto purge = parse_rfc3339(entry.purge_at);
      if (deleted && purge) {
        std::string due = purge_time_after(*deleted);
        if (*parse_rfc3339(due) > *purge) entry.purge_at = std::move(due);
      }
    }
  }
  // Every other element a merge orders by its time, the same way.
  const auto raise_elements = [&](auto& list, std::string_view kind) {
    for (auto& element : list) {
      const Held* held = times.find(kind, element.id);
      if (changed(held, &Held::element, element.updated_at)) times.raise(element.updated_at, held);
    }
  };
  raise_elements(current.categories, "category");
  raise_elements(current.projects, "project");
  raise_elements(current.templates, "template");
  raise_elements(current.reminders, "reminder");
  raise_elements(current.drafts, "draft");
  for (SyncTombstone& tombstone : current.sync_tombstones) {
    const Held* held = times.find(tombstone.kind, tombstone.id);
    if (changed(held, &Held::deleted, tombstone.deleted_at)) {
      times.raise(tombstone.deleted_at, held);
    }
  }
  if (!(previous.updated_at == current.updated_at)) {
    raise_past(current.updated_at, previous.updated_at);
  }
}

// What the entity view of a document holds per id (the last record or
// recycle-bin entry with that id). A sealed record's text stands for its
// record until resolve_texts puts a record in its place.
struct EntitySource {
  const Record* record = nullptr;
  const RecycleBinEntry* entry = nullptr;
  const SealedRecordText* text = nullptr;

  bool operator==(const EntitySource& other) const {
    if (record && other.record) return record == other.record || *record == *other.record;
    return entry && other.entry && *entry == *other.entry;
  }
};

struct EntityRef {
  std::string_view id;
  EntitySource source;
};

EntitySource source_of(const Record& record) { return {&record}; }
EntitySource source_of(const SealedRecordText& text) { return {nullptr, nullptr, &text}; }

// std::stable_sort by id, in pieces on threads from a few thousand on (an
// import brings a hundred thousand ids): each piece sorted stably, then
// neighbours merged stably, the earlier piece's equal ids first, which is
// the one order a stable sort gives.
void sort_by_id_in_pieces(std::vector<EntityRef>& sources) {
  const auto by_id = [](const EntityRef& a, const EntityRef& b) { return a.id < b.id; };
  constexpr std::size_t kMinPiece = 8192;
  const std::size_t n = sources.size();
  const std::size_t pieces = std::min<std::size_t>(4, n / kMinPiece);
  if (pieces < 2) {
    std::stable_sort(sources.begin(), sources.end(), by_id);
    return;
  }
  const auto at = [&](std::size_t k) { return sources.begin() + n * std::min(k, pieces) / pieces; };
  run_pieces(pieces, [&](std::size_t k) { std::stable_sort(at(k), at(k + 1), by_id); });
  for (std::size_t width = 1; width < pieces; width *= 2) {
    const std::size_t merges = (pieces + 2 * width - 1) / (2 * width);
    run_pieces(merges, [&](std::size_t m) {
      const std::size_t first = 2 * width * m;
      if (first + width < pieces) {
        std::inplace_merge(at(first), at(first + width), at(first + 2 * width), by_id);
      }
    });
  }
}

// One per id, in id order; `records` stands for data.records.
template <class Records>
std::vector<EntityRef> entity_sources(const VaultData& data, const Records& records) {
  std::vector<EntityRef> sources;
  sources.reserve(records.size() + data.recycle_bin.size());
  for (const auto& record : records) sources.push_back({record.id, source_of(record)});
  for (const RecycleBinEntry& entry : data.recycle_bin) {
    sources.push_back({entry.id, EntitySource{nullptr, &entry}});
  }
  // Stable, so that of equal ids the last one pushed is the last of its run.
  sort_by_id_in_pieces(sources);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i + 1 < sources.size() && sources[i + 1].id == sources[i].id) continue;
    sources[kept++] = sources[i];
  }
  sources.resize(kept);
  return sources;
}

std::vector<EntityRef> entity_sources(const VaultData& data) {
  return entity_sources(data, data.records);
}

// Records read from sealed texts, wiped when let go.
class ReadRecords {
 public:
  ReadRecords() = default;
  ReadRecords(const ReadRecords&) = delete;
  ReadRecords& operator=(const ReadRecords&) = delete;
  ~ReadRecords() {
    for (Record& record : records_) json_wipe(record);
  }
  Record& add() { return records_.emplace_back(); }

 private:
  std::deque<Record> records_;
};

// Puts a record in the place of every sealed text on the old side that has
// an entity of its id on the new side: that side's record where it is
// written as the text was (same digest; the save's own writer wrote the
// text), else the text read. `digests` are those of `records`, the new
// side's. Fails when a text does not read as a record. A text whose id is
// gone stays: it is stamped by its id alone.
Status resolve_texts(std::vector<EntityRef>& old_side, const std::vector<EntityRef>& new_side,
                     const std::vector<Record>& records, std::span<const RecordTextDigest> digests,
                     ReadRecords& read, const SealedRecordReader& read_text) {
  SecretString held;
  const auto written_as = [&](const Record* now, const SealedRecordText& text) {
    if (!now || digests.size() != records.size()) return false;
    return digests[static_cast<std::size_t>(now - records.data())] == text.digest;
  };
  std::size_t j = 0;
  for (EntityRef& old_ref : old_side) {
    EntitySource& source = old_ref.source;
    if (!source.text) continue;
    while (j < new_side.size() && new_side[j].id < old_ref.id) ++j;
    if (j == new_side.size() || new_side[j].id != old_ref.id) continue;
    const EntitySource& now = new_side[j].source;
    if (written_as(now.record, *source.text)) {
      source = now;
      continue;
    }
    std::string_view text = source.text->text;
    if (text.empty()) {
      if (!read_text || !read_text(*source.text, held)) return fail(std::string());
      text = held.view();
    }
    Record& record = read.add();
    json::Reader reader(text);
    const bool whole = json_read(reader, record) && reader.finish();
    held.clear();
    if (!whole) return fail(std::string());
    source = EntitySource{&record};
  }
  return {};
}

// The entity of a source as the entity view holds it, but for a bin
// entry's reminders: they are stamped at "/reminders" as the vault's own.
json::Value entity_tree(const EntitySource& source) {
  if (source.record) return record_entity(json_tree(*source.record), false);
  json::Value entity = record_entity(json_tree(*source.entry), true);
  if (entity.is_object()) {
    wipe(entity["reminders"]);
    entity["reminders"] = json::Value::array();
  }
  return entity;
}

// Stamps the record entities that differ between the two sides, both walked
// together in id order as the entity view's stamps are made: an id on one
// side only is stamped (or tombstoned) by its id alone, its content never
// built (an import adds a hundred thousand of them); a pair that differs is
// compared as the view holds it. Equal entities make no stamps, and most of a
// vault is unchanged.
void stamp_entity_changes(const std::vector<EntityRef>& old_side,
                          const std::vector<EntityRef>& new_side, Stamper& stamper) {
  std::size_t i = 0, j = 0;
  while (i < old_side.size() || j < new_side.size()) {
    if (j == new_side.size() || (i < old_side.size() && old_side[i].id < new_side[j].id)) {
      stamp_removal(json_pointer_child(kRecordEntitiesPath, old_side[i++].id), stamper);
    } else if (i == old_side.size() || new_side[j].id < old_side[i].id) {
      stamp_value(json_pointer_child(kRecordEntitiesPath, new_side[j++].id), stamper);
    } else {
      if (!(old_side[i].source == new_side[j].source)) {
        json::Value was = entity_tree(old_side[i].source);
        json::Value now = entity_tree(new_side[j].source);
        stamp_changes(was, now, json_pointer_child(kRecordEntitiesPath, old_side[i].id), stamper);
        // Fields are secrets.
        wipe(was);
        wipe(now);
      }
      ++i;
      ++j;
    }
  }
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

namespace {

json::Value sections_view(const VaultData& data, bool with_binned_reminders) {
  // Settings sections can hold secrets (tokens); the copies are wiped.
  WipingVaultData sections;
  sections.categories = data.categories;
  sections.projects = data.projects;
  sections.templates = data.templates;
  sections.deleted_system_template_types = data.deleted_system_template_types;
  sections.reminders = data.reminders;
  if (with_binned_reminders) {
    std::unordered_set<std::string_view> listed;
    for (const Reminder& reminder : data.reminders) listed.insert(reminder.id);
    for (const RecycleBinEntry& entry : data.recycle_bin) {
      for (const Reminder& reminder : entry.reminders) {
        if (listed.insert(reminder.id).second) sections.reminders.push_back(reminder);
      }
    }
  }
  sections.notification_settings = data.notification_settings;
  sections.backup_settings = data.backup_settings;
  sections.app_lock = data.app_lock;
  sections.remote_unlock = data.remote_unlock;
  const WipingVaultData portable(portable_vault_data(sections));
  return portable.to_json_value();
}

}  // namespace

json::Value synced_sections_view(const VaultData& data) { return sections_view(data, false); }

namespace {

template <class Records>
void stamp_changes_since(const VaultData& previous, const Records& previous_records,
                         const std::vector<EntityRef>& old_entities,
                         const std::vector<EntityRef>& new_entities, VaultData& current,
                         std::string_view replica_id) {
  raise_changed_times(previous, previous_records, current);
  const std::uint64_t counter_before = current.sync_metadata.logical_counter;
  // The document being replaced was seen too: a restored version's own
  // stamps are older than the ones it replaces.
  HlcClock clock(current.sync_metadata);
  clock.observe(previous.sync_metadata);
  Stamper stamper{current.sync_metadata, replica_id, clock, &previous.sync_metadata};
  // A reminder is stamped at "/reminders/{id}" wherever it is held: its
  // record going into the bin or out again moves it, and changes it not,
  // so its deletion elsewhere still wins over it.
  const json::Value before = sections_view(previous, true);
  const json::Value after = sections_view(current, true);
  for (std::string_view section : kSyncedSections) {
    stamp_changes(json_member_or_null(before, section), json_member_or_null(after, section),
                  json_pointer_child("", section), stamper);
  }
  stamp_entity_changes(old_entities, new_entities, stamper);
  if (current.sync_metadata.logical_counter != counter_before) {
    record_replica_clock(current.sync_metadata, replica_id);
  }
}

}  // namespace

void stamp_vault_changes(const VaultData& previous, VaultData& current,
                         std::string_view replica_id) {
  stamp_changes_since(previous, previous.records, entity_sources(previous), entity_sources(current),
                      current, replica_id);
}

RecordTextDigest record_text_digest(std::string_view text) { return blake3_128(text); }

std::vector<RecordTextDigest> written_record_digests(const std::vector<Record>& records) {
  std::vector<RecordTextDigest> digests(records.size());
  run_in_shares(records.size(), 8192, 4, [&](std::size_t from, std::size_t to) {
    std::string written;
    for (std::size_t k = from; k < to; ++k) {
      // Given its room before the record is written: a text that grew would
      // leave the records before it, passwords and all, in freed memory.
      json::SizeCounter size;
      json_write(size, records[k]);
      if (size.size() > written.capacity()) {
        wipe(written);
        written = std::string();
        written.reserve(std::max<std::size_t>(size.size(), 4096));
      }
      written.clear();
      json_write(written, records[k]);
      digests[k] = record_text_digest(written);
    }
    wipe(written);
  });
  return digests;
}

Status stamp_vault_changes(const VaultData& previous,
                           std::span<const SealedRecordText> previous_records,
                           std::span<const RecordTextDigest> current_digests, VaultData& current,
                           std::string_view replica_id, const SealedRecordReader& read_text) {
  std::vector<EntityRef> old_entities = entity_sources(previous, previous_records);
  const std::vector<EntityRef> new_entities = entity_sources(current);
  ReadRecords read;
  if (auto s = resolve_texts(old_entities, new_entities, current.records, current_digests, read,
                             read_text);
      !s) {
    return fail(std::string("vault_merge_previous_state_unavailable"));
  }
  stamp_changes_since(previous, previous_records, old_entities, new_entities, current, replica_id);
  return {};
}

void record_replica_clock(SyncMetadata& metadata, std::string_view replica_id) {
  if (replica_id.empty()) return;
  metadata.replica_clocks.insert_or_assign(
      std::string(replica_id),
      HlcStamp{physical_clock_ms(), metadata.logical_counter, std::string(replica_id)});
}

void stamp_restored_version(const VaultData& previous, VaultData& current,
                            std::string_view replica_id) {
  stamp_vault_changes(previous, current, replica_id);
  SyncMetadata& metadata = current.sync_metadata;
  // The version is chosen after everything the replaced document had seen:
  // a merge must count it as newer than those changes, not as concurrent
  // with them, or what it lacks (a removed tag) comes back from them.
  for (const auto& [replica, stamp] : seen_replica_versions(previous.sync_metadata)) {
    note_replica_version(metadata.replica_versions, stamp);
  }
  HlcClock clock(metadata);
  clock.observe(previous.sync_metadata);
  // Oldest first: a value re-added after its deletion stays newer than it.
  std::vector<HlcStamp*> stamps;
  stamps.reserve(metadata.field_versions.size() + metadata.tombstones.size());
  for (StampMap* map : {&metadata.field_versions, &metadata.tombstones}) {
    for (auto& [path, stamp] : *map) stamps.push_back(&stamp);
  }
  std::stable_sort(stamps.begin(), stamps.end(), [](const HlcStamp* a, const HlcStamp* b) {
    return compare_hlc_stamps(*a, *b) < 0;
  });
  for (HlcStamp* stamp : stamps) *stamp = clock.next(metadata, replica_id);

  // Each element's own stamp, past its members': a member the version holds
  // without a stamp of its own (a record's place in or out of the bin) is
  // decided by it, and the version's members beat what other devices hold.
  const auto stamp_element = [&](const std::string& path) {
    metadata.tombstones.erase(path);
    metadata.field_versions.insert_or_assign(path, clock.next(metadata, replica_id));
  };
  const json::Value sections = synced_sections_view(current);
  for (std::string_view section : kSyncedSections) {
    const json::Value& value = json_member_or_null(sections, section);
    const std::string path = json_pointer_child("", section);
    if (value.is_null()) continue;
    if (arrays_have_string_ids(value, value)) {
      for (const auto& [id, element] : index_array_by_id(value)) {
        stamp_element(json_pointer_child(path, id));
      }
    } else {
      stamp_element(path);
    }
  }
  for (const EntityRef& entity : entity_sources(current)) {
    stamp_element(json_pointer_child(kRecordEntitiesPath, entity.id));
  }
}

}  // namespace quillmar
