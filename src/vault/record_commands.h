// Adding and editing records. Both check the catalogue ids first, keep the
// secret fields' provenance and the reminders in step with the record, save
// through the record-change save, and answer the record masked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/result.h"
#include "document/elements.h"
#include "storage/session.h"

namespace quillmar {

inline constexpr std::string_view kRecordChanged = "record_changed";

// The argument of add_record. Every key is optional.
struct RecordInput {
  std::string category_id;
  std::string template_id;
  std::string project_id;
  std::string title;
  RecordFields fields;
  bool favorite = false;
  std::vector<std::string> tags;
  bool reminder_enabled = false;
  std::optional<ReminderInput> reminder;

  // Object or array form; a repeated key (text form), more than nine array
  // values or another JSON type ("struct RecordInput") fails.
  static Result<RecordInput> from_json_text(json::Reader& reader);
  static Result<RecordInput> from_command_arg(const json::Value& value);

  bool operator==(const RecordInput&) const = default;
};

// The add_record body. Refuses, in order: "标题不能为空", "类目不存在",
// "项目不存在" (non-empty id only), "模板不存在", "<label>不能为空" for a
// required template field other than "panel_url"; then the save's text.
// `moved_secrets`: keys the editor moved out of a template where they were
// secret before this first save; held beyond the record's template they are
// stamped and stay masked.
Result<Record> add_record(SessionSlot& slot, RecordInput input,
                          const std::vector<std::string>& moved_secrets = {});

// The update_record body; of `input` only the id, catalogue ids, title,
// fields, favourite, tags and the reminder switch and options count. Refuses,
// in order: "标题不能为空", "类目不存在", "模板不存在", "项目不存在",
// "记录不存在"; then the save's text. Switching reminders off deletes the
// record's reminders for good (with tombstones).
// With `expected` (the record as the caller merged its edit against), or
// with `expected_digest` (its record_edit_digest), a stored record that no
// longer matches it in what the edit writes or in `updated_at` is refused
// with "record_changed" and nothing changes.
Result<Record> update_record(SessionSlot& slot, Record input,
                             const std::optional<Record>& expected = std::nullopt,
                             std::string_view expected_digest = {});

// A digest of what update_record's check compares, keyed with this process's
// own random key: the page hands it back instead of the record, so no copy of
// the record's secrets travels for the check, and the digest tells nothing
// outside this process. 64 lowercase hex digits.
std::string record_edit_digest(const Record& record);

}  // namespace quillmar
