#include "sync_merge/server_merge.h"

#include <cstddef>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json/value.h"
#include "common/secret.h"
#include "storage/save.h"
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
    return local.security_operation_id.empty() || remote.security_operation_id.empty() ||
           local.security_operation_id == remote.security_operation_id;
  }
  if (remote.security_epoch == next(local.security_epoch)) {
    return !remote.security_operation_id.empty();
  }
  if (local.security_epoch == next(remote.security_epoch)) {
    return rekey_pending && !local.security_operation_id.empty();
  }
  return false;
}

// The synchronised sections of the portable copy, as a tree.
Value synced_sections(const VaultData& data) {
  WipingVaultData sections;
  sections.categories = data.categories;
  sections.projects = data.projects;
  sections.templates = data.templates;
  sections.deleted_system_template_types = data.deleted_system_template_types;
  sections.reminders = data.reminders;
  sections.notification_settings = data.notification_settings;
  sections.backup_settings = data.backup_settings;
  const WipingVaultData portable(portable_vault_data(sections));
  return portable.to_json_value();
}

// One element of a document's record entity view, before it is a tree:
// an active record or a recycle-bin entry, at `index` of its list.
struct SideEntity {
  const Record* record = nullptr;
  const RecycleBinEntry* entry = nullptr;
  std::size_t index = 0;

  const std::string& id() const { return record ? record->id : entry->id; }
  bool operator==(const SideEntity& other) const {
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

struct SideOccurrence {
  SideEntity source;
  int count = 0;
};
using SideOccurrences = std::unordered_map<std::string_view, SideOccurrence>;

SideOccurrences count_side_entities(const std::vector<SideEntity>& sources) {
  SideOccurrences found;
  found.reserve(sources.size());
  for (const SideEntity& source : sources) {
    SideOccurrence& o = found[source.id()];
    o.source = source;
    ++o.count;
  }
  return found;
}

// The entities that occur once on each side and are equal on all three, by
// id, with their place in the local document. Their trees are never built.
using UnchangedEntities = std::unordered_map<std::string_view, SideEntity>;

UnchangedEntities unchanged_entities(const std::vector<SideEntity>& base,
                                     const std::vector<SideEntity>& local,
                                     const std::vector<SideEntity>& remote) {
  const SideOccurrences in_base = count_side_entities(base);
  const SideOccurrences in_local = count_side_entities(local);
  const SideOccurrences in_remote = count_side_entities(remote);
  UnchangedEntities unchanged;
  unchanged.reserve(local.size());
  for (const auto& [id, mine] : in_local) {
    if (mine.count != 1) continue;
    auto b = in_base.find(id);
    auto r = in_remote.find(id);
    if (b == in_base.end() || r == in_remote.end()) continue;
    if (b->second.count != 1 || r->second.count != 1) continue;
    if (mine.source == b->second.source && mine.source == r->second.source) {
      unchanged.emplace(id, mine.source);
    }
  }
  return unchanged;
}

// The entity view with every unchanged entity replaced by the stand-in
// {"id": its id}, the same on all three sides.
//
// Why the merge of these views equals the merge of the full views: an
// unchanged id occurs exactly once per side, and no other element carries
// it, so two views are equal exactly when their stand-in views are (same
// places, same ids, the other elements equal). The merge at the top
// therefore takes the same rule with the same stamps (the metadata is not
// touched); merged by id, a stand-in's id is decided by equality (the
// unchanged entity itself in the full merge) and every other id sees the
// very elements it saw before. Only equality decides about unchanged
// entities, never their content.
Value entity_view_with_stand_ins(const std::vector<SideEntity>& sources,
                                 const UnchangedEntities& unchanged) {
  Value view = Value::array();
  view.get_ref<Value::array_t&>().reserve(sources.size());
  for (const SideEntity& source : sources) {
    if (unchanged.contains(source.id())) {
      Value stand_in = Value::object();
      stand_in["id"] = source.id();
      view.push_back(std::move(stand_in));
      continue;
    }
    // The view of a one-element document: built exactly as the whole one.
    Value document = Value::object();
    Value list = Value::array();
    list.push_back(source.record ? json_tree(*source.record) : json_tree(*source.entry));
    document[source.record ? "records" : "recycle_bin"] = std::move(list);
    Value entity = record_entities_view(std::move(document));
    view.push_back(std::move(entity.at(0)));
  }
  return view;
}

bool is_stand_in(const Value& element, const UnchangedEntities& unchanged) {
  if (!element.is_object() || element.size() != 1) return false;
  auto id = element.find("id");
  return id != element.end() && id->is_string() &&
         unchanged.contains(id->get_ref<const std::string&>());
}

// Where each element of a merged list comes from: the next one read from
// the merged tree (none), or an unchanged element of the local document.
using Slots = std::vector<std::optional<std::size_t>>;

// Puts `list` (as read from the merged tree) into slot order, moving in the
// local document's unchanged elements; the husks of what was read go into
// `husks`, which wipes them. False when the slots do not fit what was read.
template <class T>
bool assemble(std::vector<T>& list, std::vector<T>& local, const Slots& slots,
              std::vector<T>& husks) {
  std::vector<T> assembled;
  assembled.reserve(slots.size());
  auto next = list.begin();
  for (const auto& slot : slots) {
    if (slot) {
      assembled.push_back(std::move(local[*slot]));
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
  wipe(entity);
  return placed;
}

Result<std::optional<WipingVaultData>> merge_sync_documents(const VaultData& base,
                                                            WipingVaultData local,
                                                            WipingVaultData remote,
                                                            bool rekey_pending) {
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

  const Value& base_sections = trees.hold(synced_sections(base));
  Value& local_sections = trees.hold(synced_sections(local));
  for (std::string_view section : kSyncedSections) {
    const std::string name(section);
    Value local_value, remote_value;
    if (auto it = local_sections.find(name); it != local_sections.end()) {
      local_value = std::move(*it);
    }
    if (auto it = root.find(name); it != root.end()) remote_value = std::move(*it);
    root[name] =
        merge_json_three_way(json_member_or_null(base_sections, section), std::move(local_value),
                             std::move(remote_value), json_pointer_child("", section), metadata);
  }

  const auto base_sources = side_entities(base);
  const auto local_sources = side_entities(local);
  const auto remote_sources = side_entities(remote);
  const UnchangedEntities unchanged =
      unchanged_entities(base_sources, local_sources, remote_sources);
  const Value& base_view = trees.hold(entity_view_with_stand_ins(base_sources, unchanged));
  Value& entities = trees.hold(merge_json_three_way(
      base_view, entity_view_with_stand_ins(local_sources, unchanged),
      entity_view_with_stand_ins(remote_sources, unchanged), kRecordEntitiesPath, metadata));
  if (!entities.is_array()) return Merged();

  Value records = Value::array();
  Value recycle_bin = Value::array();
  Slots record_slots, bin_slots;
  for (Value& entity : entities) {
    if (is_stand_in(entity, unchanged)) {
      const SideEntity& source = unchanged.at(entity["id"].get_ref<const std::string&>());
      (source.record ? record_slots : bin_slots).push_back(source.index);
      continue;
    }
    auto placed = place_record_entity(std::move(entity));
    if (!placed) return Merged();
    (placed->recycled ? recycle_bin : records).push_back(std::move(placed->value));
    (placed->recycled ? bin_slots : record_slots).emplace_back();
  }
  root["records"] = std::move(records);
  root["recycle_bin"] = std::move(recycle_bin);

  auto merged_meta = merge_sync_metadata(local_meta, remote_meta);
  if (!merged_meta) return Merged();

  WipingVaultData merged;
  if (!json_read(root, static_cast<VaultData&>(merged))) {
    return fail(std::string(kVaultMergeFormatInvalid));
  }
  WipingVaultData husks;
  if (!assemble(merged.records, local.records, record_slots, husks.records) ||
      !assemble(merged.recycle_bin, local.recycle_bin, bin_slots, husks.recycle_bin)) {
    return fail(std::string(kVaultMergeFormatInvalid));
  }
  merged.sync_metadata = std::move(*merged_meta);
  merged.sync_tombstones.insert(merged.sync_tombstones.end(), local.sync_tombstones.begin(),
                                local.sync_tombstones.end());
  normalize_sync_tombstones(merged.sync_tombstones);
  return Merged(std::move(merged));
}

Result<std::optional<MergedSyncVault>> merge_sync_vaults(const VaultData& base,
                                                         const SyncMergeSides& sides) {
  // The detailed errors may quote decrypted content: dropped.
  auto local = open_sync_candidate_vault(sides.local_bytes, sides.current_file, sides.key, true);
  if (!local) return fail(std::string(kLocalCandidateInvalid));
  auto remote = open_sync_candidate_vault(sides.remote_bytes, sides.current_file, sides.key, true);
  if (!remote) return fail(std::string(kRemoteCandidateInvalid));

  const VaultData& device = sides.device_data;
  const bool rekey_pending = device.server_sync.status == "rekey_pending";
  auto merged =
      merge_sync_documents(base, std::move(local->data), std::move(remote->data), rekey_pending);
  if (!merged) return Err{std::move(merged).error()};
  if (!*merged) return std::optional<MergedSyncVault>();
  WipingVaultData& data = **merged;

  // This device's own values, never taken from another device.
  data.drafts = device.drafts;
  data.login_history = device.login_history;
  data.apple_sync = device.apple_sync;
  data.remote_unlock = device.remote_unlock;
  data.app_lock.password_hash = device.app_lock.password_hash;
  data.app_lock.enabled = device.app_lock.enabled;
  data.server_sync = sides.settings;
  data.backup_settings.remote.pending = true;

  // A pending re-keying keeps this device's header and its new key material;
  // otherwise the newer side's header, the local one on a tie.
  const VaultFile& header = rekey_pending                                      ? sides.current_file
                            : remote->file.generation > local->file.generation ? remote->file
                                                                               : local->file;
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
      MergedSyncVault{std::move(*sealed), std::move(*bytes), std::move(hash), std::move(data)});
}

}  // namespace quillmar
