#include "apple_sync/document_merge.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "common/time.h"
#include "storage/save.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/server_merge.h"
#include "sync_merge/stamping.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

constexpr std::string_view kLocalInvalid = "本机保险箱数据无效";
constexpr std::string_view kICloudInvalid = "同步文件夹中的保险箱数据无效";
constexpr std::string_view kSecurityConflict =
    "同步文件夹中的保险箱与本机的安全状态存在冲突，需要人工选择版本";
constexpr std::string_view kMergeFailed = "无法合并保险箱数据";

// A time ordered as the instant it names: deletion times carry nanoseconds
// while edit times have whole seconds, so the texts alone would put
// "10:00:00.5Z" before "10:00:00Z". Texts that do not parse compare by
// their bytes after the parsed ones.
class EntryTime {
 public:
  explicit EntryTime(std::string_view text) : instant_(parse_rfc3339(text)), text_(text) {}

  friend bool operator<(const EntryTime& a, const EntryTime& b) {
    if (a.instant_ && b.instant_) return *a.instant_ < *b.instant_;
    if (a.instant_ != b.instant_) return a.instant_.has_value();
    return a.text_ < b.text_;
  }

 private:
  std::optional<TimePoint> instant_;
  std::string_view text_;
};

std::string_view first_set(std::initializer_list<std::string_view> times) {
  for (std::string_view t : times) {
    if (!t.empty()) return t;
  }
  return {};
}

std::string_view entry_time(const Category& e) { return first_set({e.updated_at, e.created_at}); }
std::string_view entry_time(const Project& e) { return first_set({e.updated_at, e.created_at}); }
std::string_view entry_time(const Template& e) { return first_set({e.updated_at, e.created_at}); }
std::string_view entry_time(const Reminder& e) { return first_set({e.updated_at, e.created_at}); }
std::string_view entry_time(const Record& e) { return first_set({e.updated_at, e.created_at}); }
std::string_view entry_time(const RecycleBinEntry& e) { return e.deleted_at; }

// Documents written before changes were stamped carry only the deletion
// markers (`sync_tombstones`). Where neither side stamped an element, a
// marker of one side at or after the other side's copy of it removes that
// copy before the merge; wherever a stamp exists the stamps decide.
class UnstampedDeletions {
 public:
  UnstampedDeletions(VaultData& keeping, const VaultData& marking)
      : keeping_(keeping), marking_(marking) {
    for (const SyncTombstone& m : marking_.sync_tombstones) {
      const auto [it, inserted] = markers_.try_emplace(m.kind + '\n' + m.id, &m);
      if (!inserted && EntryTime(it->second->deleted_at) < EntryTime(m.deleted_at)) {
        it->second = &m;
      }
    }
  }

  void apply() {
    if (markers_.empty()) return;
    drop(keeping_.categories, "category", "/categories");
    drop(keeping_.projects, "project", "/projects");
    drop(keeping_.templates, "template", "/templates");
    drop(keeping_.reminders, "reminder", "/reminders");
    drop(keeping_.records, "record", kRecordEntitiesPath);
    drop(keeping_.recycle_bin, "record", kRecordEntitiesPath);
  }

 private:
  template <class T>
  void drop(std::vector<T>& list, std::string_view kind, std::string_view section) {
    std::erase_if(list, [&](T& element) {
      const SyncTombstone* marker = find(kind, element.id);
      if (marker == nullptr) return false;
      const std::string path = json_pointer_child(section, element.id);
      if (path_version(keeping_.sync_metadata, path) != nullptr ||
          marking_.sync_metadata.tombstones.contains(path)) {
        return false;
      }
      if (EntryTime(marker->deleted_at) < EntryTime(entry_time(element))) return false;
      json_wipe(element);
      return true;
    });
  }

  // The marking side's latest marker for (kind, id).
  const SyncTombstone* find(std::string_view kind, std::string_view id) const {
    std::string key(kind);
    key += '\n';
    key += id;
    const auto it = markers_.find(key);
    return it == markers_.end() ? nullptr : it->second;
  }

  VaultData& keeping_;
  const VaultData& marking_;
  std::unordered_map<std::string, const SyncTombstone*> markers_;
};

// Of an element neither side has stamped (written before changes were
// stamped), the copy with the later time goes to both sides whole before
// the merge, as those versions merged it; equal times are left to the merge.
class UnstampedElements {
 public:
  UnstampedElements(VaultData& local, VaultData& folder, bool folder_newer)
      : local_(local), folder_(folder), folder_newer_(folder_newer) {}

  void apply() {
    // A settings section neither side stamped: the newer document's whole.
    section(&VaultData::notification_settings, "/notification_settings");
    section(&VaultData::backup_settings, "/backup_settings");
    section(&VaultData::app_lock, "/app_lock");
    section(&VaultData::remote_unlock, "/remote_unlock");
    align(&VaultData::categories, "/categories");
    align(&VaultData::projects, "/projects");
    align(&VaultData::templates, "/templates");
    align(&VaultData::reminders, "/reminders");
    align_records();
  }

 private:
  bool unstamped(std::string_view section, std::string_view id) const {
    const std::string path = json_pointer_child(section, id);
    return path_version(local_.sync_metadata, path) == nullptr &&
           path_version(folder_.sync_metadata, path) == nullptr;
  }

  static bool any_stamp(const SyncMetadata& metadata, std::string_view path) {
    bool found = false;
    const auto note = [&](const std::string&, const HlcStamp&) { found = true; };
    for_each_stamp_at_or_below(metadata.field_versions, path, note);
    for_each_stamp_at_or_below(metadata.tombstones, path, note);
    return found;
  }

  template <class T>
  void section(T VaultData::*member, std::string_view path) {
    if (local_.*member == folder_.*member || any_stamp(local_.sync_metadata, path) ||
        any_stamp(folder_.sync_metadata, path)) {
      return;
    }
    if (folder_newer_) {
      local_.*member = folder_.*member;
    } else {
      folder_.*member = local_.*member;
    }
  }

  template <class T>
  void align(std::vector<T> VaultData::*member, std::string_view section) {
    std::unordered_map<std::string_view, T*> folder_by_id;
    for (T& theirs : folder_.*member) folder_by_id[theirs.id] = &theirs;
    for (T& mine : local_.*member) {
      const auto found = folder_by_id.find(mine.id);
      if (found == folder_by_id.end()) continue;
      T& theirs = *found->second;
      if (mine == theirs || !unstamped(section, mine.id)) continue;
      const EntryTime a(entry_time(mine));
      const EntryTime b(entry_time(theirs));
      if (a < b) {
        mine = theirs;
      } else if (b < a) {
        theirs = mine;
      }
    }
  }

  // One side's state of a record: its active copy or its bin entry.
  struct State {
    const Record* record = nullptr;
    const RecycleBinEntry* entry = nullptr;
    std::string_view time() const {
      return record ? entry_time(*record) : entry ? entry_time(*entry) : std::string_view();
    }
  };
  static std::unordered_map<std::string_view, State> states_of(const VaultData& data) {
    std::unordered_map<std::string_view, State> states;
    for (const Record& r : data.records) states[r.id].record = &r;
    for (const RecycleBinEntry& e : data.recycle_bin) states[e.id].entry = &e;
    return states;
  }
  // Copies of the winning states; `to` takes them in place of its own.
  static void take_states(VaultData& to, WipingVaultData& winners) {
    std::unordered_set<std::string> ids;
    for (const Record& r : winners.records) ids.insert(r.id);
    for (const RecycleBinEntry& e : winners.recycle_bin) ids.insert(e.id);
    const auto replaced = [&](auto& element) {
      if (!ids.contains(element.id)) return false;
      json_wipe(element);
      return true;
    };
    std::erase_if(to.records, replaced);
    std::erase_if(to.recycle_bin, replaced);
    std::move(winners.records.begin(), winners.records.end(), std::back_inserter(to.records));
    std::move(winners.recycle_bin.begin(), winners.recycle_bin.end(),
              std::back_inserter(to.recycle_bin));
    winners.records.clear();
    winners.recycle_bin.clear();
  }

  void align_records() {
    WipingVaultData to_local, to_folder;
    {
      const auto mine = states_of(local_);
      const auto theirs = states_of(folder_);
      for (const auto& [id, local_state] : mine) {
        const auto found = theirs.find(id);
        if (found == theirs.end() || !unstamped(kRecordEntitiesPath, id)) continue;
        const State& folder_state = found->second;
        const EntryTime a(local_state.time());
        const EntryTime b(folder_state.time());
        const State* winner = a < b ? &folder_state : b < a ? &local_state : nullptr;
        if (winner == nullptr) continue;
        WipingVaultData& into = winner == &folder_state ? to_local : to_folder;
        if (winner->record) into.records.push_back(*winner->record);
        if (winner->entry) into.recycle_bin.push_back(*winner->entry);
      }
    }
    take_states(local_, to_local);
    take_states(folder_, to_folder);
  }

  VaultData& local_;
  VaultData& folder_;
  const bool folder_newer_;
};

// Every marker of both sides, one per kind and id: the latest, the local
// one on equal times.
std::vector<SyncTombstone> join_markers(const std::vector<SyncTombstone>& local,
                                        const std::vector<SyncTombstone>& folder) {
  std::vector<SyncTombstone> joined;
  for (const auto* side : {&local, &folder}) {
    for (const SyncTombstone& marker : *side) {
      if (marker.kind.empty() || marker.id.empty()) continue;
      auto it = std::find_if(joined.begin(), joined.end(), [&](const SyncTombstone& m) {
        return m.kind == marker.kind && m.id == marker.id;
      });
      if (it == joined.end()) {
        joined.push_back(marker);
      } else if (EntryTime(it->deleted_at) < EntryTime(marker.deleted_at)) {
        *it = marker;
      }
    }
  }
  return joined;
}

// Elements without an id are no elements of an id-keyed list.
void drop_elements_without_id(VaultData& data) {
  const auto no_id = [](auto& element) {
    if (!element.id.empty()) return false;
    json_wipe(element);
    return true;
  };
  std::erase_if(data.categories, no_id);
  std::erase_if(data.projects, no_id);
  std::erase_if(data.templates, no_id);
  std::erase_if(data.reminders, no_id);
}

// The text elements of both lists, sorted, each once.
std::vector<std::string> join_text_lists(const std::vector<std::string>& local,
                                         const std::vector<std::string>& folder) {
  std::vector<std::string> joined = local;
  joined.insert(joined.end(), folder.begin(), folder.end());
  std::sort(joined.begin(), joined.end());
  joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
  return joined;
}

}  // namespace

Result<VaultData> merge_vault_documents(const VaultData& local, const VaultData& icloud,
                                        ReplacedValueReport* replaced) {
  if (!local.to_json_value().is_object()) return fail(std::string(kLocalInvalid));
  if (!icloud.to_json_value().is_object()) return fail(std::string(kICloudInvalid));
  if (!merge_sync_metadata(local.sync_metadata, icloud.sync_metadata)) {
    return fail(std::string(kSecurityConflict));
  }

  WipingVaultData local_side(portable_vault_data(local));
  WipingVaultData folder_side(portable_vault_data(icloud));
  // The newer document gives the members no merge decides; local on a tie.
  const bool icloud_newer = EntryTime(local.updated_at) < EntryTime(icloud.updated_at);
  drop_elements_without_id(local_side);
  drop_elements_without_id(folder_side);
  for (const VaultData* marking : {&local, &icloud}) {
    UnstampedDeletions(local_side, *marking).apply();
    UnstampedDeletions(folder_side, *marking).apply();
  }
  UnstampedElements(local_side, folder_side, icloud_newer).apply();

  // The folder keeps no record of what both computers last held: the merge
  // goes by the two sides' stamps alone, as the hosted merge does without a
  // stored base. Either side may be one security epoch ahead.
  const WipingVaultData no_base;
  auto merged = merge_sync_documents(no_base, std::move(local_side), std::move(folder_side), true,
                                     {}, replaced);
  if (!merged) return fail(std::string(kMergeFailed));
  if (!*merged) return fail(std::string(kSecurityConflict));
  WipingVaultData& result = **merged;

  const VaultData& newer = icloud_newer ? icloud : local;
  result.vault_data_version = newer.vault_data_version;
  result.vault_id = newer.vault_id;
  result.created_at = newer.created_at;
  result.updated_at = newer.updated_at;
  result.server_sync = newer.server_sync;
  result.password_health = newer.password_health;
  result.vault_version = newer.vault_version;
  // Merged as a set by the stamps of its texts (unstamped texts of either
  // side stay), in text order.
  result.deleted_system_template_types = join_text_lists(result.deleted_system_template_types, {});
  // This computer's own values, which the folder copy never carries.
  result.drafts = local.drafts;
  result.login_history = local.login_history;
  result.apple_sync = local.apple_sync;
  result.backup_settings.remote.last_backup_at = local.backup_settings.remote.last_backup_at;
  result.backup_settings.remote.pending = local.backup_settings.remote.pending;
  result.ios_autofill_enabled = icloud.ios_autofill_enabled;
  result.sync_tombstones = join_markers(local.sync_tombstones, icloud.sync_tombstones);

  normalize_vault(result);
  return VaultData(std::move(result));
}

}  // namespace quillmar
