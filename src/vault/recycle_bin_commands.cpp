/*
 * Carries out the page's recycle bin commands as edits of the unlocked vault's data, each finished
 * by one save. A command takes the session from its slot, passing on the error if there is none,
 * then finds its target and refuses before anything changes. A deleted record travels with its
 * reminders inside one bin entry, so restoring can put both back. Purging turns the record ids
 * into tombstones.
 */
#include "vault/recycle_bin_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/time.h"
#include "storage/save.h"
#include "vault/lookup.h"
#include "vault/normalize.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

void tombstone_records(VaultData& data, const std::vector<std::string>& record_ids) {
  for (const std::string& id : record_ids) record_sync_tombstone(data, "record", id);
}

}  // namespace

Status delete_record(SessionSlot& slot, std::string_view record_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  const auto found = std::find_if(data.records.begin(), data.records.end(),
                                  [record_id](const Record& r) { return r.id == record_id; });
  if (found == data.records.end()) return fail("记录不存在");

  RecycleBinEntry entry;
  entry.id = found->id;
  // The id is copied first because this move takes the record's strings away, and the reminder
  // match below still needs it.
  entry.record = std::move(*found);
  data.records.erase(found);
  // A reminder is moved out only when the predicate also returns true, so what was moved from is
  // what gets erased; the rest keep their order.
  std::erase_if(data.reminders, [&](Reminder& reminder) {
    if (reminder.record_id != entry.id) return false;
    entry.reminders.push_back(std::move(reminder));
    return true;
  });
  entry.deleted_at = now_rfc3339();
  entry.purge_at = purge_time_after(utc_now());
  data.recycle_bin.push_back(std::move(entry));
  return save_session_after_record_change(vault);
}

Result<Record> restore_recycle_bin_record(SessionSlot& slot, std::string_view entry_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  auto& bin = data.recycle_bin;
  const auto found = std::find_if(
      bin.begin(), bin.end(), [entry_id](const RecycleBinEntry& e) { return e.id == entry_id; });
  if (found == bin.end()) return fail("回收站记录不存在或已过期");
  // Compares the record's own id, not the entry's: restoring beside a live record would leave two
  // records with one id. Both refusals come before the bin is touched.
  if (contains_id(data.records, found->record.id)) {
    return fail("原记录已经存在，无法重复恢复");
  }

  RecycleBinEntry entry = std::move(*found);
  bin.erase(found);
  std::move(entry.reminders.begin(), entry.reminders.end(), std::back_inserter(data.reminders));
  entry.record.updated_at = now_rfc3339_nanos();
  // Has to run before the record is moved into the list, since the match reads entry.record.id.
  std::erase_if(data.sync_tombstones, [&](const SyncTombstone& t) {
    return t.kind == "record" && t.id == entry.record.id;
  });
  data.records.push_back(std::move(entry.record));
  // Masks the element in the list, because entry.record has been moved from by now.
  Record answer = mask_record_secrets(data.templates, data.records.back());
  if (auto saved = save_session_after_record_change(vault); !saved) {
    return Err{std::move(saved).error()};
  }
  return answer;
}

Status permanently_delete_recycle_bin_record(SessionSlot& slot, std::string_view entry_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  std::vector<std::string> purged;
  // Matches on the entry id but collects the record id, which the tombstone needs. An empty list
  // afterwards means that no entry matched.
  std::erase_if(data.recycle_bin, [&](RecycleBinEntry& entry) {
    if (entry.id != entry_id) return false;
    purged.push_back(std::move(entry.record.id));
    return true;
  });
  if (purged.empty()) return fail("回收站记录不存在");
  // Every record removed gets its tombstone, or a merge would bring the
  // unmarked ones back.
  tombstone_records(data, purged);
  return save_session_after_record_change(vault);
}

Status empty_recycle_bin(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  std::vector<std::string> purged;
  purged.reserve(data.recycle_bin.size());
  // The ids are taken out before clear() destroys the entries holding them.
  for (RecycleBinEntry& entry : data.recycle_bin) purged.push_back(std::move(entry.record.id));
  data.recycle_bin.clear();
  tombstone_records(data, purged);
  return save_session_after_record_change(vault);
}

}  // namespace quillmar
