#include "apple_sync/document_merge.h"

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/secret.h"
#include "common/time.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/json_merge.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

using json::Value;

constexpr std::string_view kLocalInvalid = "本机保险箱数据无效";
constexpr std::string_view kICloudInvalid = "同步文件夹中的保险箱数据无效";
constexpr std::string_view kSecurityConflict =
    "同步文件夹中的保险箱与本机的安全状态存在冲突，需要人工选择版本";
constexpr std::string_view kMergeFailed = "无法合并保险箱数据";
// The stamped sections that are one object each, not lists of elements.
constexpr std::string_view kSettingsSections[] = {"notification_settings", "backup_settings",
                                                  "app_lock", "remote_unlock"};

// The trees hold every secret of both documents.
void wipe_strings(Value& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Value& child : value) wipe_strings(child);
  }
}

// The member's text, or empty when it is missing or not text.
std::string_view text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Moves the member out (null when absent); the member stays behind as null.
Value take_member(Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return std::move(*it);
}

// An entry time ordered as the instant it names. Deletion times carry
// nanoseconds while edit times have whole seconds, so the texts alone would
// put "10:00:00.5Z" before "10:00:00Z". A text that does not parse compares
// by its bytes with the others' texts, parsed ones in their nine-digit UTC
// form; that keeps the order total.
class EntryTime {
 public:
  EntryTime() = default;
  explicit EntryTime(std::string_view text) : instant_(parse_rfc3339(text)) {
    text_ = instant_ ? format_rfc3339_nanos(*instant_) : std::string(text);
  }

  friend bool operator<(const EntryTime& a, const EntryTime& b) { return compare(a, b) < 0; }
  friend bool operator>(const EntryTime& a, const EntryTime& b) { return compare(a, b) > 0; }
  friend bool operator>=(const EntryTime& a, const EntryTime& b) { return compare(a, b) >= 0; }

 private:
  static int compare(const EntryTime& a, const EntryTime& b) {
    if (a.instant_ && b.instant_) return *a.instant_ < *b.instant_ ? -1 : *b.instant_ < *a.instant_;
    return a.text_.compare(b.text_);
  }

  std::optional<TimePoint> instant_;
  std::string text_;
};

// The first non-empty text of deleted_at, updated_at, occurred_at, created_at.
std::string_view sync_entry_time(const Value& entry) {
  for (std::string_view key : {"deleted_at", "updated_at", "occurred_at", "created_at"}) {
    if (const std::string_view text = text_member(entry, key); !text.empty()) return text;
  }
  return {};
}

EntryTime entry_time(const Value& entry) { return EntryTime(sync_entry_time(entry)); }

// Deletion markers of both sides, one per (kind, id); views into the sides'
// marker lists, which outlive it.
struct Marker {
  const Value* marker;
  EntryTime time;
};
using TombstoneIndex =
    std::unordered_map<std::string_view, std::unordered_map<std::string_view, Marker>>;

TombstoneIndex index_tombstones(const Value& local, const Value& icloud) {
  TombstoneIndex index;
  for (const Value* side : {&local, &icloud}) {
    if (!side->is_array()) continue;
    for (const Value& marker : *side) {
      const std::string_view kind = text_member(marker, "kind");
      const std::string_view id = text_member(marker, "id");
      if (kind.empty() || id.empty()) continue;
      EntryTime time = entry_time(marker);
      auto [it, inserted] = index[kind].try_emplace(id, Marker{&marker, time});
      if (!inserted && time > it->second.time) it->second = Marker{&marker, std::move(time)};
    }
  }
  return index;
}

const Marker* find_marker(const TombstoneIndex& index, std::string_view kind, std::string_view id) {
  const auto of_kind = index.find(kind);
  if (of_kind == index.end()) return nullptr;
  const auto it = of_kind->second.find(id);
  return it == of_kind->second.end() ? nullptr : &it->second;
}

// Newest element per id of both lists, without those deleted at or after
// their own time, in id order. Kept elements are moved out of the lists.
Value merge_id_array(Value& local, Value& icloud, const TombstoneIndex& tombstones,
                     std::string_view kind) {
  struct Kept {
    std::string_view id;
    Value* element;
    EntryTime time;
  };
  std::vector<Kept> kept;
  std::unordered_map<std::string_view, std::size_t> at;
  for (Value* side : {&local, &icloud}) {
    if (!side->is_array()) continue;
    for (Value& element : *side) {
      const std::string_view id = text_member(element, "id");
      if (id.empty()) continue;
      EntryTime time = entry_time(element);
      const auto [it, inserted] = at.try_emplace(id, kept.size());
      if (inserted) {
        kept.push_back({id, &element, std::move(time)});
      } else if (Kept& first = kept[it->second]; time > first.time) {
        first = {id, &element, std::move(time)};
      }
    }
  }
  if (!tombstones.empty()) {
    std::erase_if(kept, [&](const Kept& k) {
      const Marker* marker = find_marker(tombstones, kind, k.id);
      return marker && marker->time >= k.time;
    });
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.id < b.id; });
  Value merged = Value::array();
  for (Kept& k : kept) merged.push_back(std::move(*k.element));
  return merged;
}

// Kept unless it names a record id that is not among the active records.
bool reminder_has_active_record(const Value& reminder,
                                const std::unordered_set<std::string_view>& record_ids) {
  const std::string_view record_id = text_member(reminder, "record_id");
  return record_id.empty() || record_ids.contains(record_id);
}

// Members of one value both sides hold, differing between them. A member
// that is an object on both sides is merged member by member in turn, so
// that stamps of different children never decide against each other; every
// other member goes to the side whose own metadata holds the newer stamp at
// or below the path the save stamps it at; without a newer stamp on either
// side the newer side (record or document) wins, the local one on a tie.
// The stamps of a losing member go to `lost`.
class MemberMerge {
 public:
  MemberMerge(const SyncMetadata& local_metadata, const SyncMetadata& icloud_metadata,
              bool icloud_newer, LostStamps& lost)
      : local_metadata_(local_metadata),
        icloud_metadata_(icloud_metadata),
        icloud_newer_(icloud_newer),
        lost_(lost) {}

  // `merged` starts as the local object; iCloud's winning members replace
  // or remove its members. `skip` names a member of the top level left as
  // the local side has it.
  void merge_members(Value& merged, const Value& local, const Value& icloud,
                     const std::string& path, std::string_view skip, int level) const {
    std::set<std::string_view> keys;
    for (const Value* side : {&local, &icloud}) {
      for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
    }
    for (std::string_view key : keys) {
      if (level == 0 && key == skip) continue;
      const auto l = local.find(key);
      const auto i = icloud.find(key);
      const bool in_local = l != local.end();
      const bool in_icloud = i != icloud.end();
      if (in_local && in_icloud && *l == *i) continue;
      const std::string child = json_pointer_child(path, key);
      if (in_local && in_icloud && l->is_object() && i->is_object()) {
        merge_members(merged[std::string(key)], *l, *i, child, skip, level + 1);
        continue;
      }
      static const Value absent;
      const Value& local_value = in_local ? *l : absent;
      const Value& icloud_value = in_icloud ? *i : absent;
      if (icloud_wins(child)) {
        note_lost_stamps(child, icloud_value, local_value, icloud_metadata_, local_metadata_,
                         lost_);
        if (in_icloud) {
          merged[std::string(key)] = *i;
        } else {
          merged.erase(std::string(key));
        }
      } else {
        note_lost_stamps(child, local_value, icloud_value, local_metadata_, icloud_metadata_,
                         lost_);
      }
    }
  }

 private:
  bool icloud_wins(const std::string& path) const {
    const HlcStamp* local = path_version(local_metadata_, path);
    const HlcStamp* icloud = path_version(icloud_metadata_, path);
    if (hlc_stamp_newer(icloud, local)) return true;
    if (hlc_stamp_newer(local, icloud)) return false;
    return icloud_newer_;
  }

  const SyncMetadata& local_metadata_;
  const SyncMetadata& icloud_metadata_;
  const bool icloud_newer_;
  LostStamps& lost_;
};

// A record both sides kept active, differing between them: its members, and
// the members of those that are objects, by the stamps of each side, else
// the newer record's. The later updated_at is kept.
Value merge_record_members(const Value& local, const Value& icloud, std::string_view id,
                           const SyncMetadata& local_metadata, const SyncMetadata& icloud_metadata,
                           LostStamps& lost) {
  const MemberMerge members(local_metadata, icloud_metadata, entry_time(icloud) > entry_time(local),
                            lost);
  Value merged = local;
  members.merge_members(merged, local, icloud,
                        json_pointer_child(json_pointer_child(kRecordEntitiesPath, id), "record"),
                        "updated_at", 0);
  if (EntryTime(text_member(icloud, "updated_at")) > EntryTime(text_member(local, "updated_at"))) {
    merged["updated_at"] = *icloud.find("updated_at");
  }
  return merged;
}

// A settings section of both documents (the stamped ones that the element
// merges do not cover), member by member at any depth by the stamps, else
// the newer document's.
Value merge_settings_section(const Value& local, const Value& icloud, std::string_view section,
                             const SyncMetadata& local_metadata,
                             const SyncMetadata& icloud_metadata, bool icloud_newer,
                             LostStamps& lost) {
  if (!local.is_object() || !icloud.is_object()) return icloud_newer ? icloud : local;
  const MemberMerge members(local_metadata, icloud_metadata, icloud_newer, lost);
  Value merged = local;
  members.merge_members(merged, local, icloud, json_pointer_child("", section), {}, 0);
  return merged;
}

// Records, recycle-bin entries and "record" markers of both sides, one state
// per id: the newest entry decides whether the record is active, in the
// recycle bin or gone.
class RecordStates {
 public:
  RecordStates(const SyncMetadata& local_metadata, const SyncMetadata& icloud_metadata,
               LostStamps& lost)
      : local_metadata_(local_metadata), icloud_metadata_(icloud_metadata), lost_(lost) {}
  RecordStates(const RecordStates&) = delete;
  RecordStates& operator=(const RecordStates&) = delete;
  // The merged records hold secrets too.
  ~RecordStates() {
    for (Value& value : merged_) wipe_strings(value);
  }

  void merge(Value& local_records, Value& icloud_records, Value& local_bin, Value& icloud_bin,
             const TombstoneIndex& tombstones) {
    for_each_entry(local_records, [&](std::string_view id, Value& record) {
      keep_newer_record_state(id, State::active, &record, true);
    });
    // Each side's own newest copy first: a record both sides kept is merged
    // member by member, which only means something between the two sides.
    std::vector<std::pair<std::string_view, Value*>> icloud_newest;
    std::unordered_map<std::string_view, std::size_t> at;
    for_each_entry(icloud_records, [&](std::string_view id, Value& record) {
      const auto [it, inserted] = at.try_emplace(id, icloud_newest.size());
      if (inserted) {
        icloud_newest.emplace_back(id, &record);
      } else if (auto& first = icloud_newest[it->second];
                 entry_time(record) > entry_time(*first.second)) {
        first.second = &record;
      }
    });
    for (const auto& [id, record] : icloud_newest) meet_icloud_record(id, *record);
    for (Value* bin : {&local_bin, &icloud_bin}) {
      for_each_entry(*bin, [&](std::string_view id, Value& entry) {
        keep_newer_record_state(id, State::recycle, &entry, false);
      });
    }
    if (const auto records = tombstones.find("record"); records != tombstones.end()) {
      for (const auto& [id, marker] : records->second) {
        keep_newer_record_state(id, State::deleted, nullptr, false, marker.time);
      }
    }
  }

  // Active records and recycle-bin entries, each in id order; moves the
  // entries out of the lists.
  std::pair<Value, Value> split() {
    std::vector<std::pair<std::string_view, Entry*>> ordered;
    ordered.reserve(states_.size());
    for (auto& [id, entry] : states_) {
      if (entry.state != State::deleted) ordered.emplace_back(id, &entry);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Value records = Value::array();
    Value bin = Value::array();
    for (auto& [id, entry] : ordered) {
      (entry->state == State::active ? records : bin).push_back(std::move(*entry->value));
    }
    return {std::move(records), std::move(bin)};
  }

 private:
  enum class State { active, recycle, deleted };
  struct Entry {
    State state;
    Value* value;  // null for a deletion marker
    EntryTime time;
    bool local_record;
  };

  // Object elements under their "id" text, the empty text when they have none.
  template <class F>
  static void for_each_entry(Value& list, F&& f) {
    if (!list.is_array()) return;
    for (Value& element : list) {
      if (element.is_object()) f(text_member(element, "id"), element);
    }
  }

  void keep_newer_record_state(std::string_view id, State state, Value* value, bool local_record,
                               std::optional<EntryTime> time = std::nullopt) {
    EntryTime t = time ? std::move(*time) : entry_time(*value);
    const auto [it, inserted] =
        states_.try_emplace(std::string(id), Entry{state, value, t, local_record});
    if (!inserted && t > it->second.time)
      it->second = Entry{state, value, std::move(t), local_record};
  }

  void meet_icloud_record(std::string_view id, Value& record) {
    const auto it = states_.find(std::string(id));
    if (it == states_.end() || !it->second.local_record) {
      keep_newer_record_state(id, State::active, &record, false);
      return;
    }
    Entry& local = it->second;
    // Equal copies: the local one stays.
    if (*local.value == record) return;
    merged_.push_back(
        merge_record_members(*local.value, record, id, local_metadata_, icloud_metadata_, lost_));
    local = Entry{State::active, &merged_.back(), entry_time(merged_.back()), false};
  }

  const SyncMetadata& local_metadata_;
  const SyncMetadata& icloud_metadata_;
  LostStamps& lost_;
  std::unordered_map<std::string, Entry> states_;
  // Records merged member by member; a deque keeps their addresses.
  std::deque<Value> merged_;
};

// The text elements of both lists, sorted, each once.
Value merge_text_lists(const Value& local, const Value& icloud) {
  std::vector<std::string_view> texts;
  for (const Value* side : {&local, &icloud}) {
    if (!side->is_array()) continue;
    for (const Value& element : *side) {
      if (element.is_string()) texts.emplace_back(element.get_ref<const std::string&>());
    }
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  Value merged = Value::array();
  for (std::string_view text : texts) merged.emplace_back(std::string(text));
  return merged;
}

// The same member of both documents, moved out of them.
struct MemberPair {
  Value local;
  Value icloud;
};

// Every tree of one merge; they hold the secrets of both documents, so they
// are wiped on every way out.
struct MergeTrees {
  Value local;
  Value icloud;
  Value result;
  std::deque<MemberPair> taken;

  MergeTrees() = default;
  MergeTrees(const MergeTrees&) = delete;
  MergeTrees& operator=(const MergeTrees&) = delete;
  ~MergeTrees() {
    for (Value* tree : {&local, &icloud, &result}) wipe_strings(*tree);
    for (MemberPair& pair : taken) {
      wipe_strings(pair.local);
      wipe_strings(pair.icloud);
    }
  }

  MemberPair& take(std::string_view key) {
    return taken.emplace_back(MemberPair{take_member(local, key), take_member(icloud, key)});
  }
};

}  // namespace

Result<VaultData> merge_vault_documents(const VaultData& local, const VaultData& icloud) {
  MergeTrees trees;
  trees.local = local.to_json_value();
  trees.icloud = icloud.to_json_value();
  if (!trees.local.is_object()) return fail(std::string(kLocalInvalid));
  if (!trees.icloud.is_object()) return fail(std::string(kICloudInvalid));

  // The newer document gives every member not merged below; local on a tie.
  const bool icloud_newer = EntryTime(text_member(trees.local, "updated_at")) <
                            EntryTime(text_member(trees.icloud, "updated_at"));
  MemberPair& markers = trees.take("sync_tombstones");
  MemberPair& categories = trees.take("categories");
  MemberPair& projects = trees.take("projects");
  MemberPair& templates = trees.take("templates");
  MemberPair& drafts = trees.take("drafts");
  MemberPair& records = trees.take("records");
  MemberPair& recycle_bin = trees.take("recycle_bin");
  MemberPair& reminders = trees.take("reminders");
  MemberPair& login_history = trees.take("login_history");
  MemberPair& template_types = trees.take("deleted_system_template_types");
  std::vector<std::pair<std::string_view, MemberPair*>> settings;
  for (std::string_view section : kSettingsSections) {
    settings.emplace_back(section, &trees.take(section));
  }
  // The stamps of members that lost, replaced by the winners' at the end.
  LostStamps lost;
  Value& result = trees.result;
  result = std::move(icloud_newer ? trees.icloud : trees.local);
  // A newer document does not carry every later change of the other Mac:
  // its settings are merged by their stamps.
  for (const auto& [section, pair] : settings) {
    result[std::string(section)] =
        merge_settings_section(pair->local, pair->icloud, section, local.sync_metadata,
                               icloud.sync_metadata, icloud_newer, lost);
  }

  const TombstoneIndex tombstones = index_tombstones(markers.local, markers.icloud);
  Value merged_markers = Value::array();
  for (const auto& [kind, by_id] : tombstones) {
    for (const auto& [id, marker] : by_id) merged_markers.push_back(*marker.marker);
  }
  result["sync_tombstones"] = std::move(merged_markers);

  for (auto [pair, member, kind] :
       {std::tuple{&categories, "categories", "category"},
        std::tuple{&projects, "projects", "project"},
        std::tuple{&templates, "templates", "template"}, std::tuple{&drafts, "drafts", "draft"}}) {
    result[member] = merge_id_array(pair->local, pair->icloud, tombstones, kind);
  }

  RecordStates states(local.sync_metadata, icloud.sync_metadata, lost);
  states.merge(records.local, records.icloud, recycle_bin.local, recycle_bin.icloud, tombstones);
  auto [active, recycled] = states.split();
  result["records"] = std::move(active);
  result["recycle_bin"] = std::move(recycled);

  std::unordered_set<std::string_view> record_ids;
  for (const Value& record : result["records"]) record_ids.insert(text_member(record, "id"));
  MemberPair& merged_reminders = trees.taken.emplace_back();
  merged_reminders.local =
      merge_id_array(reminders.local, reminders.icloud, tombstones, "reminder");
  Value kept_reminders = Value::array();
  for (Value& reminder : merged_reminders.local) {
    if (reminder_has_active_record(reminder, record_ids)) {
      kept_reminders.push_back(std::move(reminder));
    }
  }
  result["reminders"] = std::move(kept_reminders);

  result["login_history"] =
      merge_id_array(login_history.local, login_history.icloud, tombstones, "login_history");
  result["deleted_system_template_types"] =
      merge_text_lists(template_types.local, template_types.icloud);
  result["apple_sync"] = local.apple_sync.to_json_value();
  result["ios_autofill_enabled"] = icloud.ios_autofill_enabled;

  auto metadata = merge_sync_metadata(local.sync_metadata, icloud.sync_metadata);
  if (!metadata) return fail(std::string(kSecurityConflict));
  settle_lost_stamps(*metadata, lost);
  result["sync_metadata"] = metadata->to_json_value();

  // Read from this tree rather than from a moved copy, so that what the
  // reader leaves behind is wiped with it.
  VaultData merged;
  if (!json_read(result, merged)) return fail(std::string(kMergeFailed));
  normalize_vault(merged);
  rehome_orphaned_records(merged, {&local, &icloud});
  return merged;
}

}  // namespace quillmar
