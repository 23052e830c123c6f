#include "sync_merge/server_merge.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json/value.h"
#include "common/secret.h"
#include "storage/save.h"
#include "sync_merge/far_ahead_stamps.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/json_merge.h"
#include "sync_merge/stamping.h"
#include "sync_merge/sync_candidate.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

using json::Value;

// The trees of one merge hold every secret of the three documents: wiped
// when the merge ends, whatever it answers.
class WipedTrees {
 public:
  WipedTrees() = default;
  WipedTrees(const WipedTrees&) = delete;
  WipedTrees& operator=(const WipedTrees&) = delete;
  ~WipedTrees() {
    for (Value& tree : trees_) wipe(tree);
  }

  Value& hold(Value tree) { return trees_.emplace_back(std::move(tree)); }

 private:
  std::deque<Value> trees_;
};

// Equal epochs pass unless they name two different operations; a side one
// epoch ahead passes only with the operation that raised it, and the local
// side only while its own re-keying still waits for upload.
bool security_epochs_compatible(const SyncMetadata& local, const SyncMetadata& remote,
                                bool rekey_pending) {
  const auto next = [](std::uint64_t epoch) {
    return epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1;
  };
  if (local.security_epoch == remote.security_epoch) {
    return !concurrent_security_changes(local, remote);
  }
  if (remote.security_epoch == next(local.security_epoch)) {
    return !remote.security_operation_id.empty();
  }
  if (local.security_epoch == next(remote.security_epoch)) {
    return rekey_pending && !local.security_operation_id.empty();
  }
  return false;
}

// Both sides changed a section that neither has stamped (both stamped late).
bool both_changed_unstamped(std::string_view section, const Value& base, const Value& local,
                            const Value& remote, std::string_view path,
                            const MergeMetadata& metadata) {
  if (std::find(kLateStampedSections.begin(), kLateStampedSections.end(), section) ==
      kLateStampedSections.end()) {
    return false;
  }
  if (path_version(metadata.local, path) || path_version(metadata.remote, path)) return false;
  return local != base && remote != base && local != remote;
}

// One element of a document's record entity view, before it is a tree:
// an active record or a recycle-bin entry, at `index` of its list.
// Unchanged (`mark` not 0): its id occurs once on each side and the
// element is equal on all three; no tree is ever built for it. Its mark is
// the same on all three sides and differs from every other id's.
struct SideEntity {
  const Record* record = nullptr;
  const RecycleBinEntry* entry = nullptr;
  std::size_t index = 0;
  std::size_t mark = 0;

  bool unchanged() const { return mark != 0; }
  const std::string& id() const { return record ? record->id : entry->id; }
  bool same_content(const SideEntity& other) const {
    if (record && other.record) return *record == *other.record;
    return entry && other.entry && *entry == *other.entry;
  }
};

// In entity view order: the records, then the recycle bin.
std::vector<SideEntity> side_entities(const VaultData& data) {
  std::vector<SideEntity> sources;
  sources.reserve(data.records.size() + data.recycle_bin.size());
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    sources.push_back({&data.records[i], nullptr, i});
  }
  for (std::size_t i = 0; i < data.recycle_bin.size(); ++i) {
    sources.push_back({nullptr, &data.recycle_bin[i], i});
  }
  return sources;
}

struct EntitySides {
  std::vector<SideEntity> base, local, remote;
};

// The local side's unchanged entities by id, in ascending id order.
using UnchangedEntities = std::vector<std::pair<std::string_view, const SideEntity*>>;

// Marks the unchanged entities of all three sides.
UnchangedEntities mark_unchanged_entities(EntitySides& sides) {
  struct Seen {
    std::array<std::size_t, 3> count{};
    std::array<std::size_t, 3> at{};
  };
  std::unordered_map<std::string_view, Seen> seen;
  seen.reserve(sides.local.size() + sides.local.size() / 4);
  const std::array<std::vector<SideEntity>*, 3> lists = {&sides.base, &sides.local, &sides.remote};
  for (std::size_t side = 0; side < 3; ++side) {
    const std::vector<SideEntity>& list = *lists[side];
    for (std::size_t i = 0; i < list.size(); ++i) {
      Seen& s = seen[list[i].id()];
      ++s.count[side];
      s.at[side] = i;
    }
  }
  // In local order: the three lists are mostly in the same order, so the
  // comparisons walk memory forward.
  UnchangedEntities by_id;
  by_id.reserve(sides.local.size());
  for (SideEntity& l : sides.local) {
    const Seen& s = seen.find(l.id())->second;
    if (s.count != std::array<std::size_t, 3>{1, 1, 1}) continue;
    SideEntity& b = sides.base[s.at[0]];
    SideEntity& r = sides.remote[s.at[2]];
    if (!l.same_content(b) || !r.same_content(b)) continue;
    b.mark = l.mark = r.mark = by_id.size() + 1;
    by_id.emplace_back(l.id(), &l);
  }
  // The order of ids in a list merged element by element.
  std::sort(by_id.begin(), by_id.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return by_id;
}

// The entity view of the changed elements only, in view order, each built
// as the view of the whole document builds it.
Value changed_entity_view(const std::vector<SideEntity>& sources) {
  Value view = Value::array();
  for (const SideEntity& source : sources) {
    if (source.unchanged()) continue;
    view.push_back(source.record ? record_entity(json_tree(*source.record), false)
                                 : record_entity(json_tree(*source.entry), true));
  }
  return view;
}

// One side's entities with the trees of its changed ones.
struct EntityView {
  const std::vector<SideEntity>& sources;
  Value& changed;
};

// Whether the whole views are equal. An unchanged id occurs once on each
// side and nowhere else, and is equal everywhere, so two views are equal
// exactly when their unchanged entities stand at the same places with the
// same ids and their changed ones are equal in order.
bool same_entity_views(const EntityView& a, const EntityView& b) {
  if (a.sources.size() != b.sources.size()) return false;
  for (std::size_t i = 0; i < a.sources.size(); ++i) {
    if (a.sources[i].mark != b.sources[i].mark) return false;
  }
  return a.changed == b.changed;
}

// One element of the merged entity list: an unchanged entity (taken from
// the local or the remote document), or a merged tree.
struct MergedEntity {
  const SideEntity* unchanged = nullptr;
  bool from_remote = false;
  Value* tree = nullptr;
};

// A whole side's list, as the merge takes it when it decides the list at once.
std::vector<MergedEntity> whole_side(const EntityView& side, bool remote) {
  std::vector<MergedEntity> merged;
  merged.reserve(side.sources.size());
  auto tree = side.changed.begin();
  for (const SideEntity& source : side.sources) {
    if (source.unchanged()) {
      merged.push_back({&source, remote, nullptr});
    } else {
      merged.push_back({nullptr, false, &*tree++});
    }
  }
  return merged;
}

// The record entities merged at "/record_entities" exactly as
// merge_json_three_way merges the whole views, without the trees of the
// unchanged entities. The same rules in the same order: equal lists, then
// one side unchanged (decided by the same stamps, since the metadata is
// whole), else element by element in id order, where an unchanged id is
// decided by equality alone and every other id meets the very elements it
// meets in the whole views. None when a merged element has no id, which
// the element merge never gives.
std::optional<std::vector<MergedEntity>> merge_record_entities(
    const EntityView& base, const EntityView& local, const EntityView& remote,
    const UnchangedEntities& unchanged, const MergeMetadata& metadata, LostStamps& lost,
    WipedTrees& trees) {
  const bool same = same_entity_views(local, remote);
  const bool local_unchanged = !same && same_entity_views(local, base);
  const bool remote_unchanged = !same && !local_unchanged && same_entity_views(remote, base);
  // The entity view is always an id-keyed list.
  switch (merge_top(same, local_unchanged, remote_unchanged, true, kRecordEntitiesPath, metadata)) {
    case MergeTop::same:
      return whole_side(local, false);
    case MergeTop::take_local:
      note_lost_stamps(kRecordEntitiesPath, local.changed, remote.changed, metadata.local,
                       metadata.remote, lost);
      return whole_side(local, false);
    case MergeTop::take_remote:
      note_lost_stamps(kRecordEntitiesPath, remote.changed, local.changed, metadata.remote,
                       metadata.local, lost);
      return whole_side(remote, true);
    case MergeTop::descend:
      break;
  }
  Value& by_id = trees.hold(merge_json_arrays_by_id(base.changed, std::move(local.changed),
                                                    std::move(remote.changed), kRecordEntitiesPath,
                                                    metadata, &lost));
  std::vector<MergedEntity> merged;
  merged.reserve(by_id.size() + unchanged.size());
  auto next = unchanged.begin();
  for (Value& element : by_id) {
    auto id = element.is_object() ? element.find("id") : element.end();
    if (id == element.end() || !id->is_string()) return std::nullopt;
    const std::string_view text = id->get_ref<const std::string&>();
    for (; next != unchanged.end() && next->first < text; ++next) {
      merged.push_back({next->second, false, nullptr});
    }
    merged.push_back({nullptr, false, &element});
  }
  for (; next != unchanged.end(); ++next) merged.push_back({next->second, false, nullptr});
  return merged;
}

// Where each element of a merged list comes from: the next one read from
// the merged tree (none), or an unchanged element of the local or the
// remote document.
struct Slot {
  bool from_remote = false;
  std::size_t index = 0;
};
using Slots = std::vector<std::optional<Slot>>;

// Puts `list` (as read from the merged tree) into slot order, moving in the
// unchanged elements; the husks of what was read go into `husks`, which
// wipes them. False when the slots do not fit what was read.
template <class T>
bool assemble(std::vector<T>& list, std::vector<T>& local, std::vector<T>& remote,
              const Slots& slots, std::vector<T>& husks) {
  std::vector<T> assembled;
  assembled.reserve(slots.size());
  auto next = list.begin();
  for (const auto& slot : slots) {
    if (slot) {
      assembled.push_back(std::move((slot->from_remote ? remote : local)[slot->index]));
    } else {
      if (next == list.end()) return false;
      assembled.push_back(std::move(*next++));
    }
  }
  if (next != list.end()) return false;
  husks = std::move(list);
  list = std::move(assembled);
  return true;
}

}  // namespace

ResealedHeader choose_resealed_header(std::uint64_t local_epoch, std::uint64_t local_generation,
                                      std::uint64_t remote_epoch, std::uint64_t remote_generation) {
  if (local_epoch != remote_epoch) {
    return remote_epoch > local_epoch ? ResealedHeader::remote : ResealedHeader::local;
  }
  return remote_generation > local_generation ? ResealedHeader::remote : ResealedHeader::local;
}

VaultFile header_above_generations(VaultFile header, std::initializer_list<std::uint64_t> seen) {
  for (std::uint64_t generation : seen) header.generation = std::max(header.generation, generation);
  return header;
}

void return_reminders(json::Value& document, json::Value reminders) {
  json::Value& list = document["reminders"];
  if (!list.is_array()) list = json::Value::array();
  for (json::Value& reminder : reminders) {
    const auto id = reminder.is_object() ? reminder.find("id") : reminder.end();
    if (id == reminder.end() || !id->is_string()) continue;
    const bool held = std::any_of(list.begin(), list.end(), [&](const json::Value& r) {
      const auto other = r.is_object() ? r.find("id") : r.end();
      return other != r.end() && *other == *id;
    });
    if (!held) list.push_back(std::move(reminder));
  }
}

void rehome_orphaned_records(VaultData& data, std::initializer_list<const VaultData*> sides) {
  const auto holds = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
  };
  // Held by a side and gone from the result.
  const auto deleted = [&](const auto member, const std::string& id) {
    if (id.empty() || holds(data.*member, id)) return false;
    return std::any_of(sides.begin(), sides.end(),
                       [&](const VaultData* side) { return holds(side->*member, id); });
  };
  const std::string fallback = legacy_record_targets(data).other_category_id;
  const auto rehome = [&](Record& record) {
    if (!fallback.empty() && deleted(&VaultData::categories, record.category_id)) {
      record.category_id = fallback;
    }
    if (deleted(&VaultData::projects, record.project_id)) record.project_id.clear();
  };
  for (Record& record : data.records) rehome(record);
  for (RecycleBinEntry& entry : data.recycle_bin) rehome(entry.record);
}

namespace {

// The record lists exactly `own` (the reminders naming it): its order
// first, then the ones it did not list.
void list_own_reminders(Record& record, const std::vector<std::string_view>& own) {
  const auto in = [](const auto& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<std::string> ids;
  for (const std::string& id : record.reminder_ids) {
    if (in(own, id) && !in(ids, id)) ids.push_back(id);
  }
  for (std::string_view id : own) {
    if (!in(ids, id)) ids.emplace_back(id);
  }
  if (ids == record.reminder_ids) return;
  record.reminder_ids = std::move(ids);
  record.reminder_enabled = !record.reminder_ids.empty();
}

// Whether the reminder's deletion ("/reminders/{id}") is stamped after
// its last change there. Records binned by earlier versions stamped their
// reminders in the bin entry too, after tombstoning them in the list: that
// stamp counts as a change, so those reminders come back with a restore.
bool deleted_after_change(const SyncMetadata& metadata, const Reminder& reminder) {
  const std::string path = json_pointer_child("/reminders", reminder.id);
  const auto deletion = metadata.tombstones.find(path);
  if (deletion == metadata.tombstones.end()) return false;
  const HlcStamp* changed = nullptr;
  const auto newest = [&](const std::string& at, const HlcStamp& stamp) {
    if (at == path) return;
    if (!changed || compare_hlc_stamps(*changed, stamp) < 0) changed = &stamp;
  };
  for_each_stamp_at_or_below(metadata.tombstones, path, newest);
  const auto newest_change = [&](const std::string&, const HlcStamp& stamp) {
    if (!changed || compare_hlc_stamps(*changed, stamp) < 0) changed = &stamp;
  };
  for_each_stamp_at_or_below(metadata.field_versions, path, newest_change);
  if (!reminder.record_id.empty()) {
    const std::string binned = json_pointer_child(
        json_pointer_child(json_pointer_child(kRecordEntitiesPath, reminder.record_id),
                           "reminders"),
        reminder.id);
    for_each_stamp_at_or_below(metadata.field_versions, binned, newest_change);
  }
  return hlc_stamp_newer(&deletion->second, changed);
}

}  // namespace

void tie_reminders_to_records(VaultData& data) {
  // One rule wherever a reminder is held: the vault's list, a bin entry,
  // or an entity a restore brought back.
  const auto deleted = [&](Reminder& reminder) {
    if (!deleted_after_change(data.sync_metadata, reminder)) return false;
    json_wipe(reminder);
    return true;
  };
  std::erase_if(data.reminders, deleted);
  for (RecycleBinEntry& entry : data.recycle_bin) std::erase_if(entry.reminders, deleted);
  if (!data.reminders.empty()) {
    std::unordered_set<std::string_view> active;
    active.reserve(data.records.size());
    for (const Record& record : data.records) active.insert(record.id);
    std::unordered_map<std::string_view, RecycleBinEntry*> binned;
    for (RecycleBinEntry& entry : data.recycle_bin) binned.emplace(entry.id, &entry);
    std::erase_if(data.reminders, [&](Reminder& reminder) {
      if (reminder.record_id.empty() || active.contains(reminder.record_id)) return false;
      auto entry = binned.find(reminder.record_id);
      if (entry == binned.end()) return true;
      // Into the bin with its record, in place of the copy binned with it
      // and at that copy's place: moved to the end, the entry's order would
      // differ from the copy each computer merged, and every pass would
      // publish again.
      std::vector<Reminder>& kept = entry->second->reminders;
      const auto same_id = [&](const Reminder& r) { return r.id == reminder.id; };
      const auto copy = std::find_if(kept.begin(), kept.end(), same_id);
      if (copy == kept.end()) {
        kept.push_back(std::move(reminder));
        return true;
      }
      const std::size_t at = static_cast<std::size_t>(copy - kept.begin());
      std::erase_if(kept, same_id);
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), std::move(reminder));
      return true;
    });
  }
  std::unordered_map<std::string_view, std::vector<std::string_view>> naming;
  for (const Reminder& reminder : data.reminders) {
    if (!reminder.record_id.empty()) naming[reminder.record_id].push_back(reminder.id);
  }
  static const std::vector<std::string_view> none;
  for (Record& record : data.records) {
    const auto own = naming.find(record.id);
    if (own == naming.end() && record.reminder_ids.empty()) continue;
    list_own_reminders(record, own == naming.end() ? none : own->second);
  }
  for (RecycleBinEntry& entry : data.recycle_bin) {
    if (entry.reminders.empty() && entry.record.reminder_ids.empty()) continue;
    std::vector<std::string_view> own;
    for (const Reminder& reminder : entry.reminders) own.push_back(reminder.id);
    list_own_reminders(entry.record, own);
  }
}

std::optional<PlacedRecordEntity> place_record_entity(json::Value entity) {
  if (!entity.is_object()) return std::nullopt;
  auto record = entity.find("record");
  if (record == entity.end()) return std::nullopt;
  auto location = entity.find("location");
  // Exactly this text: any other, or none, is an active record.
  if (location != entity.end() && location->is_string() &&
      location->get_ref<const std::string&>() == "recycled") {
    entity.erase(location);
    return PlacedRecordEntity{true, std::move(entity)};
  }
  PlacedRecordEntity placed{false, std::move(*record)};
  if (auto reminders = entity.find("reminders");
      reminders != entity.end() && reminders->is_array() && !reminders->empty()) {
    placed.reminders = std::move(*reminders);
  }
  wipe(entity);
  return placed;
}

Result<std::optional<WipingVaultData>> merge_sync_documents(
    const VaultData& base, WipingVaultData local, WipingVaultData remote, bool rekey_pending,
    std::string_view replica_id, ReplacedValueReport* replaced) {
  using Merged = std::optional<WipingVaultData>;
  const SyncMetadata local_meta = std::move(local.sync_metadata);
  const SyncMetadata remote_meta = std::move(remote.sync_metadata);
  if (!security_epochs_compatible(local_meta, remote_meta, rekey_pending)) return Merged();
  const MergeMetadata metadata{base.sync_metadata, local_meta, remote_meta};
  WipedTrees trees;

  // The remote document without its records is the root of the merge.
  std::vector<Record> remote_records = std::move(remote.records);
  std::vector<RecycleBinEntry> remote_bin = std::move(remote.recycle_bin);
  Value& root = trees.hold(WipingVaultData(portable_vault_data(remote)).to_json_value());
  remote.records = std::move(remote_records);
  remote.recycle_bin = std::move(remote_bin);
  if (!root.is_object()) return Merged();

  // The stamps of the values that lost, replaced by the winners' below.
  LostStamps lost;
  const Value& base_sections = trees.hold(synced_sections_view(base));
  Value& local_sections = trees.hold(synced_sections_view(local));
  for (std::string_view section : kSyncedSections) {
    const std::string name(section);
    Value local_value, remote_value;
    if (auto it = local_sections.find(name); it != local_sections.end()) {
      local_value = std::move(*it);
    }
    if (auto it = root.find(name); it != root.end()) remote_value = std::move(*it);
    const Value& base_value = json_member_or_null(base_sections, section);
    const std::string path = json_pointer_child("", section);
    if (both_changed_unstamped(section, base_value, local_value, remote_value, path, metadata)) {
      // The newer document's, this device's on a tie.
      const bool remote_newer = local.updated_at < remote.updated_at;
      root[name] = std::move(remote_newer ? remote_value : local_value);
      wipe(remote_newer ? local_value : remote_value);
      continue;
    }
    root[name] = merge_json_three_way(base_value, std::move(local_value), std::move(remote_value),
                                      path, metadata, &lost);
  }

  EntitySides sides{side_entities(base), side_entities(local), side_entities(remote)};
  const UnchangedEntities unchanged = mark_unchanged_entities(sides);
  const EntityView base_view{sides.base, trees.hold(changed_entity_view(sides.base))};
  const EntityView local_view{sides.local, trees.hold(changed_entity_view(sides.local))};
  const EntityView remote_view{sides.remote, trees.hold(changed_entity_view(sides.remote))};
  auto entities =
      merge_record_entities(base_view, local_view, remote_view, unchanged, metadata, lost, trees);
  if (!entities) return Merged();

  Value records = Value::array();
  Value recycle_bin = Value::array();
  Slots record_slots, bin_slots;
  for (const MergedEntity& entity : *entities) {
    if (entity.unchanged) {
      (entity.unchanged->record ? record_slots : bin_slots)
          .push_back(Slot{entity.from_remote, entity.unchanged->index});
      continue;
    }
    auto placed = place_record_entity(std::move(*entity.tree));
    if (!placed) return Merged();
    if (placed->reminders.is_array()) return_reminders(root, std::move(placed->reminders));
    (placed->recycled ? recycle_bin : records).push_back(std::move(placed->value));
    (placed->recycled ? bin_slots : record_slots).emplace_back();
  }
  root["records"] = std::move(records);
  root["recycle_bin"] = std::move(recycle_bin);

  auto merged_meta = merge_sync_metadata(local_meta, remote_meta);
  if (!merged_meta) return Merged();
  settle_lost_stamps(*merged_meta, lost);
  if (!replica_id.empty()) {
    HlcClock clock(*merged_meta);
    for (const LostStamp& stamp : lost) {
      if (!stamp.combined) continue;
      merged_meta->tombstones.erase(stamp.path);
      merged_meta->field_versions.insert_or_assign(stamp.path,
                                                   clock.next(*merged_meta, replica_id));
    }
  }

  WipingVaultData merged;
  if (!json_read(root, static_cast<VaultData&>(merged))) {
    return fail(std::string(kVaultMergeFormatInvalid));
  }
  WipingVaultData husks;
  if (!assemble(merged.records, local.records, remote.records, record_slots, husks.records) ||
      !assemble(merged.recycle_bin, local.recycle_bin, remote.recycle_bin, bin_slots,
                husks.recycle_bin)) {
    return fail(std::string(kVaultMergeFormatInvalid));
  }
  // The changed records of `local` are still whole: only unchanged ones moved.
  if (replaced) {
    collect_replaced_values(lost, {local_meta, remote_meta, local, remote, merged}, *merged_meta,
                            *replaced);
  } else {
    prune_superseded_marks(*merged_meta, local_meta, remote_meta, {});
  }
  rehome_orphaned_records(merged, {&base, &local, &remote});
  merged.sync_metadata = std::move(*merged_meta);
  tie_reminders_to_records(merged);
  merged.sync_tombstones.insert(merged.sync_tombstones.end(), local.sync_tombstones.begin(),
                                local.sync_tombstones.end());
  normalize_sync_tombstones(merged.sync_tombstones);
  return Merged(std::move(merged));
}

bool concurrent_security_changes(const SyncMetadata& local, const SyncMetadata& remote) {
  return local.security_epoch == remote.security_epoch && !local.security_operation_id.empty() &&
         !remote.security_operation_id.empty() &&
         local.security_operation_id != remote.security_operation_id;
}

Result<std::optional<MergedSyncVault>> merge_sync_vaults(const VaultData& base,
                                                         const SyncMergeSides& sides,
                                                         bool* password_conflict) {
  // The detailed errors may quote decrypted content: dropped.
  auto local = open_sync_candidate_vault(sides.local_bytes, sides.current_file, sides.key, true);
  if (!local) return fail(std::string(kLocalCandidateInvalid));
  auto remote = open_sync_candidate_vault(sides.remote_bytes, sides.current_file, sides.key, true);
  if (!remote) return fail(std::string(kRemoteCandidateInvalid));

  const VaultData& device = sides.device_data;
  const bool rekey_pending = device.server_sync.status == "rekey_pending";
  const std::uint64_t local_epoch = local->data.sync_metadata.security_epoch;
  const std::uint64_t remote_epoch = remote->data.sync_metadata.security_epoch;
  if (password_conflict != nullptr) {
    *password_conflict =
        concurrent_security_changes(local->data.sync_metadata, remote->data.sync_metadata);
  }
  // A raise the service has not taken since the last exchange is this
  // device's own re-key: the password was changed here, or the change came
  // in through the sync folder, or the service lost it (another device
  // uploaded over it without seeing it). Only a service copy that moved on
  // from the last exchange by itself can hold a rival security state.
  const bool raised_since_base = !base.vault_id.empty() &&
                                 remote_epoch <= base.sync_metadata.security_epoch &&
                                 local_epoch > remote_epoch;
  // Without a stored base (an empty one) nothing tells a concurrent change
  // from an earlier one: stamps alone decide.
  const auto held = base.vault_id.empty()
                        ? std::nullopt
                        : hold_back_far_ahead_stamps(base.sync_metadata, local->data.sync_metadata,
                                                     remote->data.sync_metadata);
  // Without a replica id nothing is stamped anew here.
  auto replica = sync_replica_id(local->data.vault_id);
  if (!replica && held) return Err{std::move(replica).error()};
  const std::string replica_id = replica ? *replica : std::string();
  ReplacedValueReport replaced(replica_id);
  auto merged = merge_sync_documents(base, std::move(local->data), std::move(remote->data),
                                     rekey_pending || raised_since_base, replica_id, &replaced);
  if (!merged) return Err{std::move(merged).error()};
  if (!*merged) return std::optional<MergedSyncVault>();
  WipingVaultData& data = **merged;
  if (held) restamp_after_held_back(*held, base.sync_metadata, data.sync_metadata, replica_id);

  // This device's own values, never taken from another device.
  data.drafts = device.drafts;
  data.login_history = device.login_history;
  data.apple_sync = device.apple_sync;
  data.server_sync = sides.settings;
  data.backup_settings.remote.pending = true;

  // The newer security state's header; this device's own one keeps the
  // key material of a pending re-keying.
  const bool take_remote =
      choose_resealed_header(local_epoch, local->file.generation, remote_epoch,
                             remote->file.generation) == ResealedHeader::remote;
  const VaultFile& chosen = take_remote     ? remote->file
                            : rekey_pending ? sides.current_file
                                            : local->file;
  const VaultFile header = header_above_generations(
      copy_without_data_ciphertext(chosen),
      {local->file.generation, remote->file.generation, sides.current_file.generation});
  const WipingVaultData portable(portable_vault_data(data));
  auto sealed = seal_vault_document(header, sides.key, portable);
  if (!sealed) return fail(std::string(kSyncMergedEncryptFailed));
  if (sealed->generation <= local->file.generation ||
      sealed->generation <= remote->file.generation) {
    return fail(std::string(kVaultMergeGenerationNotAdvanced));
  }
  auto bytes = sealed->write_json_pretty();
  if (!bytes) return fail(std::string(kSyncMergedEncryptFailed));
  std::string hash = sha256_hex(*bytes);
  return std::optional<MergedSyncVault>(
      MergedSyncVault{std::move(*sealed), local_epoch > remote_epoch, remote_epoch > local_epoch,
                      std::move(*bytes), std::move(hash), std::move(data), std::move(replaced)});
}

}  // namespace quillmar
