/*
 * Builds reminders from a record editor's options and carries out the page's list, toggle and
 * delete commands on the vault's reminder list. The builder and the bulk removal neither open a
 * session nor save, so their callers must do both; the builder does not even store its result. The
 * toggle and delete commands find the reminder by id, change it and save the vault.
 */
#include "vault/reminders.h"

#include <algorithm>
#include <set>

#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"
#include "storage/save.h"
#include "vault/lookup.h"
#include "vault/normalize.h"

namespace quillmar {

std::string default_reminder_title(std::string_view record_title) {
  std::string title(record_title);
  title += " 提醒";
  return title;
}

std::optional<Reminder> reminder_from_record(std::string_view record_id,
                                             std::string_view record_title,
                                             const std::optional<ReminderInput>& options) {
  // A blank time counts as no reminder at all, even when the other options are filled in.
  if (!options || is_blank(options->remind_at)) return std::nullopt;
  const std::string now = now_rfc3339();
  Reminder reminder;
  reminder.id = new_uuid_v4();
  reminder.record_id = std::string(record_id);
  reminder.enabled = options->enabled;
  // Only a blank title is replaced; any other is stored as sent, outer spaces included.
  reminder.title = is_blank(options->title) ? default_reminder_title(record_title) : options->title;
  reminder.remind_at = options->remind_at;
  reminder.repeat = "none";
  reminder.advance_days = options->advance_days;
  reminder.notify_in_app = options->notify_in_app;
  reminder.notify_telegram = options->notify_telegram;
  reminder.message_template = options->message_template;
  reminder.last_sent_at.reset();
  reminder.created_at = now;
  reminder.updated_at = now;
  return reminder;
}

// Ids without a reminder leave no tombstone: for ids "a", "a", "x" and one reminder "a", a single
// tombstone for "a" results. The records' reminder_ids are left alone, unlike in delete_reminder.
void delete_reminders_for_good(VaultData& data, const std::vector<std::string>& ids) {
  // The set holds views into `ids`, so no strings are copied and repeated ids collapse.
  const std::set<std::string_view> wanted(ids.begin(), ids.end());
  std::vector<std::string> removed;
  std::erase_if(data.reminders, [&](Reminder& reminder) {
    if (!wanted.contains(reminder.id)) return false;
    removed.push_back(std::move(reminder.id));
    return true;
  });
  for (const std::string& id : removed) record_sync_tombstone(data, "reminder", id);
}

Result<std::vector<Reminder>> list_reminders(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  return (*session)->data.reminders;
}

Result<Reminder> toggle_reminder(SessionSlot& slot, std::string_view reminder_id, bool enabled) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  Reminder* reminder = find_by_id(vault.data.reminders, reminder_id);
  if (!reminder) return fail(std::string(kReminderNotFound));
  reminder->enabled = enabled;
  reminder->updated_at = now_rfc3339();
  // Copied before the save, so the answer does not depend on the pointer into the list.
  Reminder answer = *reminder;
  if (auto saved = save_session(vault); !saved) return Err{std::move(saved).error()};
  return answer;
}

Status delete_reminder(SessionSlot& slot, std::string_view reminder_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  if (!find_by_id(data.reminders, reminder_id)) return fail(std::string(kReminderNotFound));
  std::erase_if(data.reminders, [reminder_id](const Reminder& r) { return r.id == reminder_id; });
  record_sync_tombstone(data, "reminder", reminder_id);
  for (Record& record : data.records) {
    std::erase(record.reminder_ids, reminder_id);
    // Runs for each record, not just the owner. With ids "a" and "b", deleting "a" keeps the flag
    // true; deleting "b" as well turns it false.
    record.reminder_enabled = !record.reminder_ids.empty();
  }
  return save_session(vault);
}

}  // namespace quillmar
