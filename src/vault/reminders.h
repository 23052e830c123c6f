// Reminders attached to records: made from the options a record editor sends,
// and the page's commands on existing ones. When a reminder is due is decided
// elsewhere; nothing here reads its dates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"

namespace quillmar {

inline constexpr std::string_view kReminderNotFound = "提醒不存在";

// "<record title> 提醒": the title of a reminder whose options name none.
std::string default_reminder_title(std::string_view record_title);

// A new reminder for the record, or nothing without options or with a blank
// remind_at. A blank options title gives "<record title> 提醒".
std::optional<Reminder> reminder_from_record(std::string_view record_id,
                                             std::string_view record_title,
                                             const std::optional<ReminderInput>& options);

// Removes every reminder whose id is in `ids` and leaves a "reminder"
// tombstone for each one removed, so that a merge does not bring it back.
void delete_reminders_for_good(VaultData& data, const std::vector<std::string>& ids);

// Command bodies. Every reminder of the vault, in list order.
Result<std::vector<Reminder>> list_reminders(SessionSlot& slot);
// Sets enabled and updated_at, then saves; the owning record is not touched.
Result<Reminder> toggle_reminder(SessionSlot& slot, std::string_view reminder_id, bool enabled);
// Removes every reminder with the id, tombstones it, drops it from every
// record's reminder_ids (each record's reminder_enabled then follows its
// list), then saves.
Status delete_reminder(SessionSlot& slot, std::string_view reminder_id);

}  // namespace quillmar
