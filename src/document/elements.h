// The vault's element types, their defaults and constructors. Members are in
// key-table order: the order they are written in and read from array form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/stored.h"
#include "common/text_map.h"

namespace quillmar {

// When and how a field's secret came in.
struct FieldSecurityMetadata {
  std::string created_at;
  std::string secret_updated_at;
  std::string imported_at;
  std::string source;

  // A record's whole field_security_metadata value, keyed by field key.
  using Map = TextFlatMap<FieldSecurityMetadata>;
  static std::size_t match_json_key(std::string_view key);
  static Result<Map> map_from_json_text(json::Reader& reader);
  static Result<Map> map_from_json_bytes(json::Reader& reader);
  static Result<Map> map_from_json_value(json::Value&& value);
  static Result<Map> map_from_command_arg(const json::Value& value);

  bool operator==(const FieldSecurityMetadata&) const = default;
};

// A record's or a draft's fields: field key -> value. Values are secrets; the
// record's wipe hook zeroes them, keys included.
using RecordFields = TextFlatMap<std::string>;

// The record kind written by older versions; read only to migrate them. A
// class rather than a bare enumeration so that its readers can be its members;
// it converts to and from its Variant, so it switches and compares like one.
struct RecordCategoryKind {
  enum class Variant : std::uint8_t {
    website_password,
    server_password,
    database_password,
    api_key,
    wallet_private_key,
    mnemonic,
    other,
  };
  using enum Variant;

  constexpr RecordCategoryKind(Variant v = website_password) noexcept : variant(v) {}
  constexpr operator Variant() const noexcept { return variant; }

  Variant variant;

  // The kind a name stands for, or the unknown-variant error.
  static Result<RecordCategoryKind> match_json_variant(std::string_view name);
  // Readers of the optional value of a record's "category": null is absent; a
  // name, or an object whose single member is a name holding null, is a kind.
  static Result<std::optional<RecordCategoryKind>> from_json_text(json::Reader& reader);
  static Result<std::optional<RecordCategoryKind>> from_json_bytes(json::Reader& reader);
  static Result<std::optional<RecordCategoryKind>> from_json_value(json::Value&& value);
  static Result<std::optional<RecordCategoryKind>> from_command_arg(const json::Value& value);
  // The single member of the object form: its name, then a null value.
  static Result<RecordCategoryKind> variant_from_json_value(std::string_view name,
                                                            const json::Value& value);
};

// Reminder options sent with a record or kept in a draft.
struct ReminderInput {
  bool enabled = true;
  std::string title;
  std::string remind_at;
  std::vector<std::int32_t> advance_days;
  bool notify_in_app = true;
  bool notify_telegram = false;
  std::string message_template = "记录即将到期，请检查续费。";

  // Readers of the optional value of a "reminder" key: null is absent. The
  // options are written only inside their owner (Record::write_json_field_reminder).
  static std::size_t match_json_key(std::string_view key);
  static Result<std::optional<ReminderInput>> from_json_text(json::Reader& reader);
  static Result<std::optional<ReminderInput>> from_json_bytes(json::Reader& reader);
  static Result<std::optional<ReminderInput>> from_json_value(json::Value&& value);
  static Result<std::optional<ReminderInput>> from_command_arg(const json::Value& value);

  bool operator==(const ReminderInput&) const = default;
};

struct Record {
  std::string id;
  std::string category_id;
  std::string template_id;
  std::string project_id;
  std::string title;
  RecordFields fields;
  bool favorite = false;
  std::uint64_t view_count = 0;
  std::vector<std::string> tags;
  bool reminder_enabled = false;
  std::vector<std::string> reminder_ids;
  std::string created_at;
  std::string updated_at;
  FieldSecurityMetadata::Map field_security_metadata;
  // Legacy layout, emptied by normalisation.
  std::optional<RecordCategoryKind> category;
  std::string username;
  std::string url_or_host;
  std::string secret;
  std::string notes;
  // Input only: options the page sends with a record.
  std::optional<ReminderInput> reminder;

  // Both time stamps now, from one clock reading.
  static Record make_default();

  QUILLMAR_JSON_STORED_TYPE(Record);
  // Writer steps of the keys whose values are maps, options or the legacy
  // kind, shared with the draft writers. The compact steps append one member,
  // with a comma unless the object was just opened; the tree steps set it.
  static void write_json_field_fields(std::string& out, const RecordFields& fields);
  static void write_json_field_field_security_metadata(std::string& out,
                                                       const FieldSecurityMetadata::Map& metadata);
  static void write_json_field_category(std::string& out, RecordCategoryKind kind);
  // Absent options are written as null.
  static void write_json_field_reminder(std::string& out,
                                        const std::optional<ReminderInput>& reminder);
  static void insert_json_field_fields(json::Value& object, const RecordFields& fields);
  static void insert_json_field_field_security_metadata(json::Value& object,
                                                        const FieldSecurityMetadata::Map& metadata);
  static void insert_json_field_category(json::Value& object, RecordCategoryKind kind);
  static void insert_json_field_reminder(json::Value& object,
                                         const std::optional<ReminderInput>& reminder);

  bool operator==(const Record&) const = default;
};

// An unsaved edit of a record.
struct VaultDraft {
  std::string id;
  std::string source_record_id;
  std::string category_id;
  std::string template_id;
  std::string project_id;
  std::string title;
  RecordFields fields;
  bool favorite = false;
  std::vector<std::string> tags;
  bool reminder_enabled = false;
  std::optional<ReminderInput> reminder;
  std::string created_at;
  std::string updated_at;
  // An edit's record as the editor loaded it, so that a resumed draft changes
  // only what the user changed; absent for a new record and in older drafts.
  std::optional<Record> base;

  static VaultDraft make_default();

  QUILLMAR_JSON_LIST_TYPE(VaultDraft, from_json);
  void write_json(std::string& out) const;
  bool operator==(const VaultDraft&) const = default;
};

struct Reminder {
  std::string id;
  std::string record_id;
  bool enabled = true;
  std::string title;
  std::string remind_at;
  std::string repeat = "none";
  std::vector<std::int32_t> advance_days;
  bool notify_in_app = true;
  bool notify_telegram = false;
  std::string message_template = "记录即将到期，请检查续费。";
  std::optional<std::string> last_sent_at;
  std::string created_at;
  std::string updated_at;

  static Reminder make_default();

  QUILLMAR_JSON_LIST_TYPE(Reminder, from_json);
  void write_json(std::string& out) const;
  // Writer steps of "advance_days", shared with the reminder options.
  static void write_json_field_advance_days(std::string& out,
                                            const std::vector<std::int32_t>& days);
  static void insert_json_field_advance_days(json::Value& object,
                                             const std::vector<std::int32_t>& days);
  bool operator==(const Reminder&) const = default;
};

// A deleted record waiting for its purge time.
struct RecycleBinEntry {
  std::string id;
  Record record;
  std::vector<Reminder> reminders;
  std::string deleted_at;  // nanosecond form
  std::string purge_at;    // seconds form, 30 days after deletion

  // Reads the clock twice: deleted_at now, purge_at 30 days after a second reading.
  static RecycleBinEntry make_default();

  QUILLMAR_JSON_LIST_TYPE(RecycleBinEntry, from_json);
  void write_json(std::string& out) const;
  bool operator==(const RecycleBinEntry&) const = default;
};

inline constexpr std::int64_t kRecycleBinRetentionSeconds = 2'592'000;

// One unlock attempt.
struct LoginHistoryEntry {
  std::string id;
  std::string vault_name;
  std::string device_id;
  std::string device_name;
  bool success = true;
  std::string auth_mode;
  std::string ip_address = "本机";
  std::string region = "不可用";
  std::string failure_code;
  std::string occurred_at;

  // A new identifier and now.
  static LoginHistoryEntry make_default();

  QUILLMAR_JSON_LIST_TYPE(LoginHistoryEntry, from_json);
  // Appends the entry as an element of an array being written: a comma first
  // unless it is the array's first element.
  void write_json(std::string& out) const;
  bool operator==(const LoginHistoryEntry&) const = default;
};

struct Category {
  std::string id;
  std::string name;
  std::string icon;
  std::string default_template_id;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  // A new identifier, the icon that category_icon gives for the name, now.
  static Category make(std::string name, std::int32_t sort_order);

  QUILLMAR_JSON_LIST_TYPE(Category, from_json);
  void write_json(std::string& out) const;
  bool operator==(const Category&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  static Project make(std::string name, std::string description, std::int32_t sort_order);

  QUILLMAR_JSON_LIST_TYPE(Project, from_json);
  void write_json(std::string& out) const;
  bool operator==(const Project&) const = default;
};

struct TemplateField {
  std::string key;
  std::string label;
  std::string field_type = "text";
  bool sensitive = false;
  bool required = false;
  std::string placeholder;
  std::vector<std::string> options;
  std::int32_t sort_order = 0;

  // Placeholder empty, sort order 0.
  static TemplateField make(std::string key, std::string label, std::string field_type,
                            bool sensitive, bool required, std::vector<std::string> options);

  // Fields are written only inside their template; the argument reader serves
  // the "fields" of the template commands.
  QUILLMAR_JSON_LIST_TYPE(TemplateField, from_json);
  static Result<std::vector<TemplateField>> from_command_arg(const json::Value& value);
  bool operator==(const TemplateField&) const = default;
};

struct Template {
  std::string id;
  std::string name;
  std::string type;
  std::string color;
  bool is_system = false;
  std::vector<TemplateField> fields;
  std::string created_at;
  std::string updated_at;

  // A new identifier, the colour that template_color gives for the type, now.
  static Template make(std::string name, std::string type, bool is_system,
                       std::vector<TemplateField> fields);

  QUILLMAR_JSON_LIST_TYPE(Template, from_json);
  void write_json(std::string& out) const;
  bool operator==(const Template&) const = default;
};

// The first category named exactly "网站", else the first one; empty for none.
std::string website_category_id(const std::vector<Category>& categories);
// The first template of type exactly "website", else the first one; empty for none.
std::string website_template_id(const std::vector<Template>& templates);

// Element-level readers and writers, through which lists, maps and nested
// values of these types are read and written.
QUILLMAR_JSON_DECLARE(FieldSecurityMetadata);
QUILLMAR_JSON_DECLARE(ReminderInput);
QUILLMAR_JSON_DECLARE(Record);
QUILLMAR_JSON_DECLARE(VaultDraft);
QUILLMAR_JSON_DECLARE(Reminder);
QUILLMAR_JSON_DECLARE(RecycleBinEntry);
QUILLMAR_JSON_DECLARE(LoginHistoryEntry);
QUILLMAR_JSON_DECLARE(Category);
QUILLMAR_JSON_DECLARE(Project);
QUILLMAR_JSON_DECLARE(TemplateField);
QUILLMAR_JSON_DECLARE(Template);

}  // namespace quillmar
