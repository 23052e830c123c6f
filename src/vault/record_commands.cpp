/*
 * Creates and edits records in the open vault and answers each with a masked copy. Both commands
 * check the input first, then bring the record, its secret fields' metadata and its reminders to
 * the new state, and save at the end. An edit can also be tied to the record it was based on,
 * given either whole or as a keyed digest, and is refused when the stored one differs. Order
 * matters in an edit: metadata and health findings are worked out while the old values are still
 * stored, reminders after the new ones are in.
 */
#include "vault/record_commands.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "common/hash.h"
#include "common/ids.h"
#include "common/json/codec.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"
#include "storage/crypto.h"
#include "storage/save.h"
#include "vault/field_change.h"
#include "vault/field_provenance.h"
#include "vault/lookup.h"
#include "vault/record_views.h"
#include "vault/reminders.h"

namespace quillmar::json {

// No entry is required, so an input with every key left out still reads; it is the empty title
// that add_record then refuses.
template <>
struct Describe<RecordInput> {
  using T = RecordInput;
  static constexpr std::string_view name = "struct RecordInput";
  static constexpr auto fields = std::make_tuple(
      field("category_id", &T::category_id), field("template_id", &T::template_id),
      field("project_id", &T::project_id), field("title", &T::title), field("fields", &T::fields),
      field("favorite", &T::favorite), field("tags", &T::tags),
      field("reminder_enabled", &T::reminder_enabled), field("reminder", &T::reminder));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

// The trimmed title, then the category: the first two checks of both commands.
Result<std::string> checked_title_and_category(const VaultData& data, std::string_view title,
                                               std::string_view category_id) {
  std::string trimmed(trim_white_space(title));
  if (trimmed.empty()) return fail("标题不能为空");
  // Unlike the project, an empty category id is not excused: it is looked up like any other.
  if (!contains_id(data.categories, category_id)) return fail("类目不存在");
  return trimmed;
}

// An empty id means the record belongs to no project and passes without a lookup.
Status check_project(const VaultData& data, std::string_view project_id) {
  if (!project_id.empty() && !contains_id(data.projects, project_id)) return fail("项目不存在");
  return {};
}

// The first required field (other than "panel_url") without a non-blank value.
Status check_required_fields(const Template& element, const RecordFields& fields) {
  for (const TemplateField& field : element.fields) {
    if (!field.required || field.key == "panel_url") continue;
    // White space alone counts as missing. The check stops at the first such field in template
    // order, so one call names one field even if several are blank.
    if (is_blank(field_value(fields, field.key))) return fail(field.label + "不能为空");
  }
  return {};
}

// Rewrites the reminder in place and leaves its id alone, so the record's reminder_ids still lead
// to it.
void overwrite_reminder(Reminder& reminder, const ReminderInput& options,
                        std::string_view record_title) {
  reminder.enabled = options.enabled;
  reminder.remind_at = options.remind_at;
  reminder.advance_days = options.advance_days;
  reminder.notify_in_app = options.notify_in_app;
  reminder.notify_telegram = options.notify_telegram;
  reminder.message_template = options.message_template;
  // A blank title falls back to one made from the record's title, so the caller must pass the
  // title the record has after the edit.
  reminder.title = is_blank(options.title) ? default_reminder_title(record_title) : options.title;
  reminder.updated_at = now_rfc3339();
}

// A reminder made from the options, listed on the record and in the vault.
void attach_new_reminder(VaultData& data, Record& record,
                         const std::optional<ReminderInput>& options) {
  // May yield no reminder, and then neither list changes. Otherwise the id is copied to the record
  // before the move empties the reminder.
  if (auto reminder = reminder_from_record(record.id, record.title, options)) {
    record.reminder_ids.push_back(reminder->id);
    data.reminders.push_back(std::move(*reminder));
  }
}

// The reminder step of update_record, after the record took its new values.
void update_record_reminders(VaultData& data, Record& record,
                             const std::optional<ReminderInput>& options) {
  if (!record.reminder_enabled) {
    delete_reminders_for_good(data, record.reminder_ids);
    record.reminder_ids.clear();
    return;
  }
  // Reminders on but no options sent: existing ones stay as they are and none is made.
  if (!options) return;
  // Only the first listed reminder takes the options; any further ones keep their values.
  if (!record.reminder_ids.empty()) {
    if (Reminder* found = find_by_id(data.reminders, record.reminder_ids.front())) {
      overwrite_reminder(*found, *options, record.title);
    }
    return;
  }
  attach_new_reminder(data, record, options);
}

}  // namespace

Result<RecordInput> RecordInput::from_json_text(json::Reader& reader) {
  RecordInput input;
  if (auto s = json::read_struct(reader, input); !s) return Err{std::move(s).error()};
  return input;
}

Result<RecordInput> RecordInput::from_command_arg(const json::Value& value) {
  RecordInput input;
  if (auto s = json::read_struct_tree(value, input); !s) return Err{std::move(s).error()};
  return input;
}

// Takes `input` by value so that its texts can be moved into the record. The checks read them
// first, as a moved-from member no longer holds what was sent.
Result<Record> add_record(SessionSlot& slot, RecordInput input,
                          const std::vector<std::string>& moved_secrets) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  auto title = checked_title_and_category(data, input.title, input.category_id);
  if (!title) return Err{std::move(title).error()};
  if (auto s = check_project(data, input.project_id); !s) return Err{std::move(s).error()};
  const Template* element = find_template(data.templates, input.template_id);
  if (!element) return fail("模板不存在");
  if (auto s = check_required_fields(*element, input.fields); !s) return Err{std::move(s).error()};

  // One time for creation, update and field metadata, so a new record's stamps agree exactly.
  const std::string now = now_rfc3339();
  Record record = Record::make_default();
  record.id = new_uuid_v4();
  record.category_id = std::move(input.category_id);
  record.template_id = std::move(input.template_id);
  record.project_id = std::move(input.project_id);
  record.title = std::move(*title);
  record.fields = std::move(input.fields);
  record.favorite = input.favorite;
  record.tags = std::move(input.tags);
  record.reminder_enabled = input.reminder_enabled;
  record.view_count = 0;
  record.reminder_ids.clear();
  record.created_at = now;
  record.updated_at = now;
  // Needs the template id and fields already in the record, since it is handed the record and not
  // the input.
  init_field_security_metadata(data.templates, record, now, "manual");
  stamp_moved_secrets(data.templates, record, moved_secrets, now);
  // Runs while the record is still local, before it is moved into the vault; it needs the id and
  // title set above.
  if (record.reminder_enabled) attach_new_reminder(data, record, input.reminder);
  data.records.push_back(std::move(record));
  // Read back from the vault, because the local record was moved away on the line before. The
  // stored record keeps its secrets; only this copy is masked.
  Record answer = mask_record_secrets(data.templates, data.records.back());
  if (auto saved = save_session_after_record_change(vault); !saved) {
    return Err{std::move(saved).error()};
  }
  return answer;
}

namespace {

// The stored record is still the one the page merged its edit against: the
// stamp and every member an update writes (a merge may change a field and
// keep the stamp of this device's own newer edit).
bool unchanged_since(const Record& stored, const Record& expected) {
  return stored.updated_at == expected.updated_at && stored.category_id == expected.category_id &&
         stored.template_id == expected.template_id && stored.project_id == expected.project_id &&
         stored.title == expected.title && stored.fields == expected.fields &&
         stored.favorite == expected.favorite && stored.tags == expected.tags &&
         stored.reminder_enabled == expected.reminder_enabled;
}

// Each part with its length before it, so no two records' parts run together.
void append_part(std::string& out, std::string_view part) {
  // The size is in bytes. The parts "ab", "c" become "2:ab1:c" and "a", "bc" become "1:a2:bc",
  // where bare joining would give "abc" for both.
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

std::string record_edit_digest(const Record& record) {
  // Made once, on the first call, and kept until the process ends. A digest handed out before a
  // restart therefore no longer matches, and update_record answers "record_changed" for it.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> made{};
    random_bytes(made);
    return made;
  }();
  std::string text;
  // The members taken in here and below are those unchanged_since compares. One added to only one
  // of the two would let the two forms of the check disagree.
  for (std::string_view part :
       {std::string_view(record.updated_at), std::string_view(record.category_id),
        std::string_view(record.template_id), std::string_view(record.project_id),
        std::string_view(record.title)}) {
    append_part(text, part);
  }
  // The count goes ahead of the entries so that the end of the fields is fixed, and a field's name
  // or value cannot pass for the parts that follow. The tags get theirs for the same reason.
  append_part(text, std::to_string(record.fields.size()));
  for (const auto& [name, value] : record.fields) {
    append_part(text, name);
    append_part(text, value);
  }
  append_part(text, record.favorite ? "1" : "0");
  append_part(text, std::to_string(record.tags.size()));
  for (const std::string& tag : record.tags) append_part(text, tag);
  append_part(text, record.reminder_enabled ? "1" : "0");
  const auto digest = blake3_keyed(
      key, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  // The text holds the record's secrets.
  wipe(text);
  return hex_lower(digest);
}

// Checks everything, then edits the stored record in place. With neither `expected` nor
// `expected_digest` the edit goes over whatever is stored.
Result<Record> update_record(SessionSlot& slot, Record input, const std::optional<Record>& expected,
                             std::string_view expected_digest) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  UnlockedVault& vault = **session;
  VaultData& data = vault.data;
  auto title = checked_title_and_category(data, input.title, input.category_id);
  if (!title) return Err{std::move(title).error()};
  if (!find_template(data.templates, input.template_id)) return fail("模板不存在");
  if (auto s = check_project(data, input.project_id); !s) return Err{std::move(s).error()};
  // Points into data.records and is used to the end, so nothing in between may add, remove or sort
  // records.
  Record* record = find_by_id(data.records, input.id);
  if (!record) return fail("记录不存在");
  // Each form is skipped when not given; if both are, both must match. This has to stand before
  // the metadata step, which already writes for the stored record.
  if ((expected && !unchanged_since(*record, *expected)) ||
      (!expected_digest.empty() && record_edit_digest(*record) != expected_digest)) {
    return fail(std::string(kRecordChanged));
  }

  // Judged against the template the record had before the edit.
  const std::vector<std::string> account_keys =
      changed_account_field_keys(data.templates, *record, input.fields);
  const std::string now = now_rfc3339();
  // Compares the stored fields with the sent ones, so it must run before input.fields is moved
  // into the record; afterwards the old values are gone.
  const std::vector<std::string> secret_keys =
      update_field_security_metadata(data.templates, *record, input.fields, now);
  // Needs both templates: the record still names the old one, and the sent id names the new one.
  stamp_secrets_leaving_template(data.templates, *record, input.template_id, input.fields, now);
  // Password findings for these keys rested on values now being replaced, so they are dropped; the
  // account findings below follow the same rule.
  for (const std::string& key : secret_keys) {
    clear_password_findings_for_field(data.password_health, record->id, key);
  }
  for (const std::string& key : account_keys) {
    clear_account_findings_for_field(data.password_health, record->id, key);
  }

  // Only these members come from the input. The id, creation time and view count stay as stored,
  // whatever the caller sent for them.
  record->category_id = std::move(input.category_id);
  record->template_id = std::move(input.template_id);
  record->project_id = std::move(input.project_id);
  record->title = std::move(*title);
  record->fields = std::move(input.fields);
  record->favorite = input.favorite;
  record->tags = std::move(input.tags);
  record->reminder_enabled = input.reminder_enabled;
  // The new stamp enters both forms of the change check, so it helps turn away a later edit based
  // on the earlier record.
  record->updated_at = now_rfc3339();
  // Comes after the assignments because it reads the new switch and may build a reminder title
  // from the new record title.
  update_record_reminders(data, *record, input.reminder);

  // Copied before the save but answered only if the save succeeds; otherwise the caller gets the
  // save's error.
  Record answer = mask_record_secrets(data.templates, *record);
  if (auto saved = save_session_after_record_change(vault); !saved) {
    return Err{std::move(saved).error()};
  }
  return answer;
}

}  // namespace quillmar
