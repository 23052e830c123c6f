/*
 * Ties the vault's element types to JSON. Describe tables pair each JSON key with a struct member,
 * and the generic json:: readers and writers work from those tables, so most functions below only
 * choose the input form and forward to them. The old record kind has a codec of its own, which
 * Record's table and the category helpers share. Whole elements go out through write_struct, while
 * single members can be appended to compact text or put into a json::Value tree by the helpers
 * near the end. Those helpers spell their keys by hand, so a key renamed in a table has to be
 * renamed there too.
 */
#include <array>

#include "common/json/codec.h"
#include "common/json/codec_override.h"
#include "document/elements.h"
#include "document/overriding_writers.h"

namespace quillmar {
namespace {

// The position of a name is the numeric value of its RecordCategoryKind::Variant:
// match_json_variant casts the index to the enum and the writer casts it back to an index.
// "website_password" is 0 and "other" is 6. Reorder or extend the enum and this array together,
// because an enumerator with no entry here would index past the end when written.
constexpr std::array<std::string_view, 7> kKindNames = {
    "website_password", "server_password", "database_password", "api_key", "wallet_private_key",
    "mnemonic",         "other",
};

// The accepted names come from kKindNames, so the message follows any change to the array. For the
// name foo it begins: unknown variant `foo`, expected one of `website_password`,
// `server_password`, and so on up to `other`.
std::string unknown_variant(std::string_view name) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (i) message += ", ";
    message += fmt::format("`{}`", kKindNames[i]);
  }
  return message;
}

// The legacy record kind: null, a name, or {"<name>": null}. Text input
// refuses every other shape as a syntax error at its place.
struct CategoryKindCodec {
  using Kind = std::optional<RecordCategoryKind>;

  // Reads the kind from a token stream, consuming exactly one value on success. out is assigned
  // only once the whole value has been accepted, so a failed read leaves the caller's kind as it
  // was.
  static Status read(json::Reader& r, Kind& out) {
    switch (r.peek()) {
      case json::Token::kNull:
        if (auto s = r.read_null(); !s) return s;
        out.reset();
        return {};
      case json::Token::kString: {
        std::string name;
        if (auto s = r.read_string(name); !s) return s;
        // The name is matched after the string has been consumed, and match_json_variant knows
        // nothing of positions, so its bare message is wrapped by error_here to give it a place in
        // the input.
        auto kind = RecordCategoryKind::match_json_variant(name);
        if (!kind) return fail(r.error_here(kind.error()));
        out = *kind;
        return {};
      }
      case json::Token::kObject: {
        if (auto s = r.begin_object(); !s) return s;
        std::string name;
        // next_key has three outcomes: a syntax failure, no further key, or a key stored in name.
        // An empty object gives the second one and is refused, since it names no kind.
        auto more = r.next_key(name);
        if (!more) return Err{std::move(more).error()};
        if (!*more) return fail(r.error_here("expected value"));
        auto kind = RecordCategoryKind::match_json_variant(name);
        if (!kind) return fail(r.error_here(kind.error()));
        // The name is checked before its value is read, so {"foo":1} reports the unknown name,
        // while {"api_key":1} fails here because only null may follow a known name.
        if (auto s = r.read_null(); !s) return s;
        // Asking for another key is how the end of the object is confirmed: {"api_key":null}
        // passes, {"api_key":null,"other":null} is refused. name may be overwritten at this point,
        // because kind already holds the match.
        auto second = r.next_key(name);
        if (!second) return Err{std::move(second).error()};
        if (*second) return fail(r.error_here("expected value"));
        out = *kind;
        return {};
      }
      // With the input ended or the token unreadable there is no value to step over, so this
      // reports the type error at once instead of going through skip_value as the default case
      // does.
      case json::Token::kEnd:
      case json::Token::kInvalid:
        return fail(r.invalid_type("string or map"));
      default:
        // Numbers, booleans and arrays: read past the value so the position
        // names it, as for any other misplaced value.
        if (auto s = r.skip_value(); !s) return s;
        return fail(r.error_here("expected value"));
    }
  }

  // The same three shapes read from a parsed tree. There are no positions to report here, and the
  // messages differ from the text path: an object of the wrong size is named as such, and a
  // number, boolean or array becomes an invalid type error. out is again left alone on failure.
  static Status read(const json::Value& v, Kind& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (v.is_string()) {
      auto kind = RecordCategoryKind::match_json_variant(v.get_ref<const std::string&>());
      if (!kind) return Err{std::move(kind).error()};
      out = *kind;
      return {};
    }
    if (v.is_object()) {
      // This check has to come before begin() is used, since an empty object has no first member
      // to look at. Both {} and a two-key object stop here, before any name is examined.
      if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
      auto member = v.begin();
      auto kind = RecordCategoryKind::variant_from_json_value(member.key(), member.value());
      if (!kind) return Err{std::move(kind).error()};
      out = *kind;
      return {};
    }
    return fail(json::invalid_type(v, "string or map"));
  }

  // Writes the short form only. A kind that was read as {"api_key":null} therefore comes back as
  // "api_key", and the object form does not survive a round trip.
  template <class Out>
  static void write(Out& out, const Kind& kind) {
    if (kind) {
      json::write_string(out, kKindNames[static_cast<std::size_t>(kind->variant)]);
    } else {
      out += "null";
    }
  }
  // Tree counterpart of write(); the two must give the same shape, a plain name or null, so that
  // text and tree output agree.
  static json::Value tree(const Kind& kind) {
    if (!kind) return json::Value(nullptr);
    return json::Value(std::string(kKindNames[static_cast<std::size_t>(kind->variant)]));
  }
};

}  // namespace
}  // namespace quillmar

namespace quillmar::json {

template <>
struct Describe<FieldSecurityMetadata> {
  using T = FieldSecurityMetadata;
  static constexpr std::string_view name = "struct FieldSecurityMetadata";
  // The order of the entries is the order in which the keys are written, so moving an entry
  // changes the output even though no key or member has changed.
  static constexpr auto fields = std::make_tuple(
      field("created_at", &T::created_at), field("secret_updated_at", &T::secret_updated_at),
      field("imported_at", &T::imported_at), field("source", &T::source));
};

// Describes the reminder as it is nested in both a Record and a VaultDraft. A key changed here
// changes the JSON of both.
template <>
struct Describe<ReminderInput> {
  using T = ReminderInput;
  static constexpr std::string_view name = "struct ReminderInput";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("title", &T::title), field("remind_at", &T::remind_at),
      field("advance_days", &T::advance_days), field("notify_in_app", &T::notify_in_app),
      field("notify_telegram", &T::notify_telegram),
      field("message_template", &T::message_template));
};

template <>
struct Describe<Record> {
  using T = Record;
  static constexpr std::string_view name = "struct Record";
  // Supplies the values of members whose keys are missing from the input, in place of those of a
  // plainly constructed Record.
  static T make_default() { return T::make_default(); }
  // The last six entries carry an omit condition; the others are always written. An empty username
  // leaves no "username" key at all, while an empty title still appears under "title". Dropping a
  // condition would make old-layout keys show up in every record.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("category_id", &T::category_id),
      field("template_id", &T::template_id), field("project_id", &T::project_id),
      field("title", &T::title), field("fields", &T::fields), field("favorite", &T::favorite),
      field("view_count", &T::view_count), field("tags", &T::tags),
      field("reminder_enabled", &T::reminder_enabled), field("reminder_ids", &T::reminder_ids),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("field_security_metadata", &T::field_security_metadata),
      // The legacy layout and the input-only options: written only when set.
      field_with<CategoryKindCodec>("category", &T::category,
                                    omit_absent<std::optional<RecordCategoryKind>>),
      field("username", &T::username, omit_empty<std::string>),
      field("url_or_host", &T::url_or_host, omit_empty<std::string>),
      field("secret", &T::secret, omit_empty<std::string>),
      field("notes", &T::notes, omit_empty<std::string>),
      field("reminder", &T::reminder, omit_absent<std::optional<ReminderInput>>));
};

// A draft can carry a whole Record in base, written through Record's own table and its omit
// conditions. base is also the one entry here with an omit condition, so a draft without it has no
// "base" key, whereas a missing reminder shows as null.
template <>
struct Describe<VaultDraft> {
  using T = VaultDraft;
  static constexpr std::string_view name = "struct VaultDraft";
  static T make_default() { return T::make_default(); }
  // Unlike a record's, absent options are written as null.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("source_record_id", &T::source_record_id),
      field("category_id", &T::category_id), field("template_id", &T::template_id),
      field("project_id", &T::project_id), field("title", &T::title), field("fields", &T::fields),
      field("favorite", &T::favorite), field("tags", &T::tags),
      field("reminder_enabled", &T::reminder_enabled), field("reminder", &T::reminder),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("base", &T::base, omit_absent<std::optional<Record>>));
};

// Holds all seven keys of ReminderInput plus identity, repetition and time stamps. The two tables
// are separate, so a shared key such as "advance_days" has to be changed in both to stay alike.
template <>
struct Describe<Reminder> {
  using T = Reminder;
  static constexpr std::string_view name = "struct Reminder";
  static T make_default() { return T::make_default(); }
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("record_id", &T::record_id), field("enabled", &T::enabled),
      field("title", &T::title), field("remind_at", &T::remind_at), field("repeat", &T::repeat),
      field("advance_days", &T::advance_days), field("notify_in_app", &T::notify_in_app),
      field("notify_telegram", &T::notify_telegram),
      field("message_template", &T::message_template), field("last_sent_at", &T::last_sent_at),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

// The record and its reminders are nested whole and go through their own tables, so a change to
// the JSON of Record or Reminder also changes what is stored for deleted entries.
template <>
struct Describe<RecycleBinEntry> {
  using T = RecycleBinEntry;
  static constexpr std::string_view name = "struct RecycleBinEntry";
  static T make_default() { return T::make_default(); }
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("record", &T::record), field("reminders", &T::reminders),
      field("deleted_at", &T::deleted_at), field("purge_at", &T::purge_at));
};

template <>
struct Describe<LoginHistoryEntry> {
  using T = LoginHistoryEntry;
  static constexpr std::string_view name = "struct LoginHistoryEntry";
  static T make_default() { return T::make_default(); }
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("vault_name", &T::vault_name), field("device_id", &T::device_id),
      field("device_name", &T::device_name), field("success", &T::success),
      field("auth_mode", &T::auth_mode), field("ip_address", &T::ip_address),
      field("region", &T::region), field("failure_code", &T::failure_code),
      field("occurred_at", &T::occurred_at));
};

template <>
struct Describe<Category> {
  using T = Category;
  static constexpr std::string_view name = "struct Category";
  // The default never depends on the element: a named category without an
  // icon still gets the icon of the empty name.
  static T make_default() { return T::make("", 0); }
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("icon", &T::icon),
      field("default_template_id", &T::default_template_id), field("sort_order", &T::sort_order),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

template <>
struct Describe<Project> {
  using T = Project;
  static constexpr std::string_view name = "struct Project";
  static T make_default() { return T::make("", "", 0); }
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name),
                      field("description", &T::description), field("sort_order", &T::sort_order),
                      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

template <>
struct Describe<TemplateField> {
  using T = TemplateField;
  static constexpr std::string_view name = "struct TemplateField";
  static constexpr auto fields =
      std::make_tuple(field("key", &T::key), field("label", &T::label),
                      field("field_type", &T::field_type), field("sensitive", &T::sensitive),
                      field("required", &T::required), field("placeholder", &T::placeholder),
                      field("options", &T::options), field("sort_order", &T::sort_order));
};

template <>
struct Describe<Template> {
  using T = Template;
  static constexpr std::string_view name = "struct Template";
  // The colour is that of "custom" whatever type the element holds.
  static T make_default() { return T::make("", "custom", false, {}); }
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("type", &T::type),
      field("color", &T::color), field("is_system", &T::is_system), field("fields", &T::fields),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

}  // namespace quillmar::json

namespace quillmar {
namespace {

// Opens one member of an object being written compactly: a comma unless the
// object was just opened, then the key.
void open_member(std::string& out, std::string_view key) {
  // The last character alone tells whether a member came before, so no flag has to be passed
  // between calls. This works because a finished JSON value never ends in an opening brace.
  // Appending "fields" to {"id":"a" gives {"id":"a","fields": and appending it to { gives
  // {"fields": without a comma. An empty buffer also gets no comma, which allows a lone member to
  // be written.
  if (!out.empty() && out.back() != '{') out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

// C is the codec for the value and defaults to the usual one for M. A caller that names it must
// name M as well, which is how the category helpers bring in CategoryKindCodec.
template <class M, class C = json::Codec<M>>
void write_member(std::string& out, std::string_view key, const M& value) {
  open_member(out, key);
  C::write(out, value);
}

// Assigning through the key replaces a member already present, so a repeated call leaves one
// entry. write_member only appends, and a repeated call there would put the same key into the text
// twice.
template <class M, class C = json::Codec<M>>
void insert_member(json::Value& object, std::string_view key, const M& value) {
  object[std::string(key)] = C::tree(value);
}

}  // namespace

// Keep these definitions below the Describe specializations. C++ requires an explicit
// specialization to be declared before the first use that would otherwise instantiate the primary
// template.
QUILLMAR_JSON_DEFINE(FieldSecurityMetadata)
QUILLMAR_JSON_DEFINE(ReminderInput)
QUILLMAR_JSON_DEFINE_STORED_TYPE(Record)
QUILLMAR_JSON_DEFINE_LIST_TYPE(VaultDraft, from_json)

void write_json_overriding(std::string& out, const Record& value,
                           std::span<const json::MemberOverride> overrides) {
  // overrides is a view that owns nothing, so the array behind it must live until the call
  // returns. The overload is an ordinary function because the Describe table it needs exists only
  // in this source file; callers need just the declaration.
  json::write_struct_overriding(out, value, overrides);
}
void write_json_overriding(std::string& out, const RecycleBinEntry& value,
                           std::span<const json::MemberOverride> overrides) {
  json::write_struct_overriding(out, value, overrides);
}
void write_json_overriding(std::string& out, const VaultDraft& value,
                           std::span<const json::MemberOverride> overrides) {
  json::write_struct_overriding(out, value, overrides);
}
QUILLMAR_JSON_DEFINE_LIST_TYPE(Reminder, from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(RecycleBinEntry, from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(LoginHistoryEntry, from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(Category, from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(Project, from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(TemplateField, from_json)
QUILLMAR_JSON_DEFINE_LIST_TYPE(Template, from_json)

// --- FieldSecurityMetadata -------------------------------------------------

std::size_t FieldSecurityMetadata::match_json_key(std::string_view key) {
  return json::match_key<FieldSecurityMetadata>(key);
}
// The text and bytes readers have the same body: whatever distinguishes the two inputs is already
// settled in the Reader that the caller passes in.
Result<FieldSecurityMetadata::Map> FieldSecurityMetadata::map_from_json_text(json::Reader& reader) {
  return json::read_one<Map>(reader);
}
Result<FieldSecurityMetadata::Map> FieldSecurityMetadata::map_from_json_bytes(
    json::Reader& reader) {
  return json::read_one<Map>(reader);
}
Result<FieldSecurityMetadata::Map> FieldSecurityMetadata::map_from_json_value(json::Value&& value) {
  // An rvalue reference parameter moves nothing by itself. Moving into a local takes the tree away
  // from the caller, releases it on return, and hands read_one a non-const value.
  json::Value owned = std::move(value);
  return json::read_one<Map>(owned);
}
Result<FieldSecurityMetadata::Map> FieldSecurityMetadata::map_from_command_arg(
    const json::Value& value) {
  // Command arguments stay with the caller, so this path reads through a const reference and
  // leaves the tree unchanged.
  return json::read_one<Map>(value);
}

// Reads a whole list of fields in one go; the result is either the complete vector or an error,
// with no partial list returned.
Result<std::vector<TemplateField>> TemplateField::from_command_arg(const json::Value& value) {
  return json::read_one<std::vector<TemplateField>>(value);
}

// --- RecordCategoryKind ----------------------------------------------------

Result<RecordCategoryKind> RecordCategoryKind::match_json_variant(std::string_view name) {
  // The comparison is exact, including case: "api_key" is found at index 3 and becomes the Variant
  // with value 3, while "API_KEY" falls through to the error listing the valid names.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return RecordCategoryKind(static_cast<Variant>(i));
  }
  return fail(unknown_variant(name));
}

Result<RecordCategoryKind> RecordCategoryKind::variant_from_json_value(std::string_view name,
                                                                       const json::Value& value) {
  // The name is judged before the value, in the same order as the text reader, so a member with
  // both an unknown name and a wrong value reports the name.
  auto kind = match_json_variant(name);
  if (!kind) return kind;
  if (!value.is_null()) return fail(json::invalid_type(value, "unit"));
  return kind;
}

namespace {
// Input is either a Reader or a const json::Value, and overload resolution picks the matching
// CategoryKindCodec::read. An empty optional inside a successful result means the input was null;
// it is not a failure.
template <class Input>
Result<std::optional<RecordCategoryKind>> read_kind(Input& input) {
  std::optional<RecordCategoryKind> kind;
  if (auto s = CategoryKindCodec::read(input, kind); !s) return Err{std::move(s).error()};
  return kind;
}
}  // namespace

Result<std::optional<RecordCategoryKind>> RecordCategoryKind::from_json_text(json::Reader& reader) {
  return read_kind(reader);
}
Result<std::optional<RecordCategoryKind>> RecordCategoryKind::from_json_bytes(
    json::Reader& reader) {
  return read_kind(reader);
}
Result<std::optional<RecordCategoryKind>> RecordCategoryKind::from_json_value(json::Value&& value) {
  // Declared const because the codec only looks at the tree, so this and from_command_arg share
  // one instantiation of read_kind.
  const json::Value owned = std::move(value);
  return read_kind(owned);
}
Result<std::optional<RecordCategoryKind>> RecordCategoryKind::from_command_arg(
    const json::Value& value) {
  return read_kind(value);
}

// --- ReminderInput ---------------------------------------------------------

std::size_t ReminderInput::match_json_key(std::string_view key) {
  return json::match_key<ReminderInput>(key);
}
// Reading into an optional lets a JSON null stand for no reminder, which callers can tell apart
// from a failed read.
Result<std::optional<ReminderInput>> ReminderInput::from_json_text(json::Reader& reader) {
  return json::read_one<std::optional<ReminderInput>>(reader);
}
Result<std::optional<ReminderInput>> ReminderInput::from_json_bytes(json::Reader& reader) {
  return json::read_one<std::optional<ReminderInput>>(reader);
}
Result<std::optional<ReminderInput>> ReminderInput::from_json_value(json::Value&& value) {
  json::Value owned = std::move(value);
  return json::read_one<std::optional<ReminderInput>>(owned);
}
Result<std::optional<ReminderInput>> ReminderInput::from_command_arg(const json::Value& value) {
  return json::read_one<std::optional<ReminderInput>>(value);
}

// --- Writer steps ------------------------------------------------------------

void Record::write_json_field_fields(std::string& out, const RecordFields& fields) {
  // Each step appends one member and never writes the braces. The caller opens and closes the
  // object, and the order of its calls becomes the order of the keys.
  write_member(out, "fields", fields);
}
void Record::write_json_field_field_security_metadata(std::string& out,
                                                      const FieldSecurityMetadata::Map& metadata) {
  write_member(out, "field_security_metadata", metadata);
}
void Record::write_json_field_category(std::string& out, RecordCategoryKind kind) {
  // Both template arguments are spelled out on purpose. Deduction would take M as the bare
  // RecordCategoryKind and choose its default codec; naming the optional converts kind and selects
  // CategoryKindCodec. As kind is always set here, the result is a name, for example
  // "category":"api_key", and never null.
  write_member<std::optional<RecordCategoryKind>, CategoryKindCodec>(out, "category", kind);
}
void Record::write_json_field_reminder(std::string& out,
                                       const std::optional<ReminderInput>& reminder) {
  // An absent reminder is written as null here. The rule that leaves the key out belongs to
  // Record's table and does not apply to this step, so a caller wanting no key must not call it.
  write_member(out, "reminder", reminder);
}
void Record::insert_json_field_fields(json::Value& object, const RecordFields& fields) {
  // The insert steps mirror the write steps above for callers building a tree. Each pair must use
  // the same key and codec, or the two outputs drift apart.
  insert_member(object, "fields", fields);
}
void Record::insert_json_field_field_security_metadata(json::Value& object,
                                                       const FieldSecurityMetadata::Map& metadata) {
  insert_member(object, "field_security_metadata", metadata);
}
void Record::insert_json_field_category(json::Value& object, RecordCategoryKind kind) {
  insert_member<std::optional<RecordCategoryKind>, CategoryKindCodec>(object, "category", kind);
}
void Record::insert_json_field_reminder(json::Value& object,
                                        const std::optional<ReminderInput>& reminder) {
  insert_member(object, "reminder", reminder);
}

void Reminder::write_json_field_advance_days(std::string& out,
                                             const std::vector<std::int32_t>& days) {
  // For the days 1 and 7 this appends "advance_days":[1,7], with a leading comma if another member
  // stands before it.
  write_member(out, "advance_days", days);
}
void Reminder::insert_json_field_advance_days(json::Value& object,
                                              const std::vector<std::int32_t>& days) {
  insert_member(object, "advance_days", days);
}

// --- Element writers ---------------------------------------------------------

void VaultDraft::write_json(std::string& out) const { json::write_struct(out, *this); }
// Like its neighbours, this writes the bare object with no separator, so code that builds an array
// from these elements has to place the commas itself. LoginHistoryEntry below differs.
void Reminder::write_json(std::string& out) const { json::write_struct(out, *this); }
void RecycleBinEntry::write_json(std::string& out) const { json::write_struct(out, *this); }
void Category::write_json(std::string& out) const { json::write_struct(out, *this); }
void Project::write_json(std::string& out) const { json::write_struct(out, *this); }
void Template::write_json(std::string& out) const { json::write_struct(out, *this); }

// Adds its own separator, judged by the last character of the buffer: after [ the entry is written
// directly, after [{...} a comma goes first. Do not add commas in the calling loop, and do not
// call this after some unrelated object, since any closing brace at the end triggers the comma.
void LoginHistoryEntry::write_json(std::string& out) const {
  // Inside the array the previous element is always an entry's object.
  if (!out.empty() && out.back() == '}') out.push_back(',');
  json::write_struct(out, *this);
}

}  // namespace quillmar
