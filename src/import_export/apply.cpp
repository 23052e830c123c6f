#include "import_export/apply.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "import_export/lookups.h"
#include "import_export/preview.h"
#include "vault/field_provenance.h"
#include "vault/lookup.h"
#include "vault/normalize.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

constexpr std::string_view kSensitiveConflict =
    "import_sensitive_conflict_requires_explicit_action";
constexpr std::string_view kDuplicateChanged = "import_duplicate_changed";

// Template types that start no default category, and the category of that
// name they belong in.
constexpr std::pair<std::string_view, std::string_view> kCategoryOfType[] = {
    {"bank_card", "个人资料"},
    {"ssh_key", "服务器"},
};

// The first of `keys` that names a field of the template, else `fallback`.
template <std::size_t N>
std::string_view first_template_key(const Template& element,
                                    const std::array<std::string_view, N>& keys,
                                    std::string_view fallback) {
  for (std::string_view key : keys) {
    const bool present = std::any_of(element.fields.begin(), element.fields.end(),
                                     [key](const TemplateField& f) { return f.key == key; });
    if (present) return key;
  }
  return fallback;
}

// Where a new record goes and under which keys its password and url sit.
struct Target {
  const Template* element = nullptr;
  const Category* category = nullptr;
  std::string_view password_key;
  std::string_view url_key;
  // The secret keys of the template a record of this target is stamped by.
  std::vector<std::string> secret_keys;
};

// Chooses template and category per record. The choice depends only on the
// guessed template type, so each type is resolved once.
class TargetChooser {
 public:
  TargetChooser(const VaultData& data, const ImportPlanRequest& request)
      : data_(data), request_(request) {}

  Result<const Target*> choose(const NormalizedImportRecord& record) {
    const std::string_view type = request_.target_template_id.empty()
                                      ? guess_template_type(record.source_type)
                                      : std::string_view();
    const Template* named_template = request_.target_template_id.empty()
                                         ? by_name(data_.templates, record.template_name)
                                         : nullptr;
    const Category* named_category = request_.target_category_id.empty()
                                         ? by_name(data_.categories, record.category_name)
                                         : nullptr;
    const auto key = std::make_tuple(type, named_template, named_category);
    if (auto found = chosen_.find(key); found != chosen_.end()) return &found->second;
    auto element = named_template ? Result<const Template*>(named_template) : choose_template(type);
    if (!element) return Err{std::move(element).error()};
    auto category =
        named_category ? Result<const Category*>(named_category) : choose_category(**element);
    if (!category) return Err{std::move(category).error()};
    // The stamps follow the first template of the chosen id, as for any record.
    const Template* stamped = find_template(data_.templates, (**element).id);
    Target target{
        *element, *category,
        first_template_key<4>(
            **element, {"password", "login_password", "api_secret", "license_key"}, "password"),
        first_template_key<3>(**element, {"url", "host", "panel_url"}, "url"),
        stamped ? secret_field_keys(*stamped) : std::vector<std::string>()};
    return &chosen_.emplace(key, target).first->second;
  }

 private:
  Result<const Template*> choose_template(std::string_view type) const {
    const auto& list = data_.templates;
    if (!request_.target_template_id.empty()) {
      for (const Template& t : list) {
        if (t.id == request_.target_template_id) return &t;
      }
      return fail("import_template_invalid");
    }
    for (std::string_view wanted : {type, std::string_view("free_text")}) {
      for (const Template& t : list) {
        if (t.type == wanted) return &t;
      }
    }
    return fail("import_template_missing");
  }

  Result<const Category*> choose_category(const Template& element) const {
    const auto& list = data_.categories;
    if (!request_.target_category_id.empty()) {
      for (const Category& c : list) {
        if (c.id == request_.target_category_id) return &c;
      }
      return fail("import_category_invalid");
    }
    for (const Category& c : list) {
      if (c.default_template_id == element.id) return &c;
    }
    // No default category starts with a card or a key: they go where a user
    // keeps them, by the category's name.
    for (const auto& [type, name] : kCategoryOfType) {
      if (element.type != type) continue;
      for (const Category& c : list) {
        if (c.name == name) return &c;
      }
    }
    for (const Category& c : list) {
      if (c.name == "其他") return &c;
    }
    return fail("import_category_missing");
  }

  // The first element of this name; none for an empty name.
  template <class T>
  static const T* by_name(const std::vector<T>& list, std::string_view name) {
    if (name.empty()) return nullptr;
    for (const T& element : list) {
      if (element.name == name) return &element;
    }
    return nullptr;
  }

  const VaultData& data_;
  const ImportPlanRequest& request_;
  std::map<std::tuple<std::string_view, const Template*, const Category*>, Target> chosen_;
};

// The keys of one record's custom fields: one key per source name, a numeric
// suffix where two names meet in one key form, and the names as written.
class CustomFieldKeys {
 public:
  // The key of the named field; the same name always gets the same key.
  const std::string& key_for(std::string_view name) {
    if (const auto found = keys_.find(name); found != keys_.end()) return found->second;
    const std::string base = std::string(kImportFieldPrefix) + import_field_key(name);
    std::string key = base;
    for (int n = 2; taken(key); ++n) key = base + "_" + std::to_string(n);
    labels_.emplace(key, name);
    return keys_.emplace(std::string(name), std::move(key)).first->second;
  }

  // A key for a secret value that the key it came under would not keep secret:
  // "import_secret_" and the name's key form, so the key rule keeps it secret.
  std::string secret_key_for(std::string_view name, std::string_view label,
                             const RecordFields& fields) {
    const std::string base = std::string(kSecretFieldPrefix) + import_field_key(name);
    std::string chosen = base;
    for (int n = 2; taken(chosen) || fields.contains(chosen); ++n) {
      chosen = base + "_" + std::to_string(n);
    }
    labels_.emplace(chosen, label);
    return chosen;
  }

  // A mapped source field is looked up case-blind, so a custom field of the
  // same name in another case is the same field.
  const std::string& key_for_mapped(std::string_view source_field) {
    const std::string lowered = ascii_lowercase(source_field);
    for (const auto& [name, key] : keys_) {
      if (ascii_lowercase(name) == lowered) return key;
    }
    return key_for(source_field);
  }

  // The source names of the keys the record holds, as one compact JSON object.
  void write_labels(RecordFields& fields) const {
    std::string labels;
    for (const auto& [key, name] : labels_) {
      if (!fields.contains(key)) continue;
      labels += labels.empty() ? '{' : ',';
      json::write_string(labels, key);
      labels += ':';
      json::write_string(labels, name);
    }
    if (labels.empty()) return;
    labels += '}';
    fields.insert_or_assign(std::string(kImportFieldLabelsKey), std::move(labels));
  }

 private:
  bool taken(const std::string& key) const {
    static constexpr std::string_view kReserved[] = {"import_folder", "import_source",
                                                     "import_source_id", "import_file_hash",
                                                     kImportFieldLabelsKey};
    return labels_.contains(key) ||
           std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
  }

  std::map<std::string, std::string, std::less<>> keys_;    // source name -> key
  std::map<std::string, std::string, std::less<>> labels_;  // key -> source name
};

// A mapping's source field among the record's raw fields: as the page names
// it, else lowered, else any that differs in ASCII case only (KeePass XML
// keeps its fields' own case, "URL").
const std::string* raw_field(const NormalizedImportRecord& in, std::string_view name) {
  for (const std::string& key : {std::string(name), ascii_lowercase(name)}) {
    if (auto found = in.raw_fields.find(key); found != in.raw_fields.end()) return &found->second;
  }
  for (const auto& [key, value] : in.raw_fields) {
    if (equals_ignoring_ascii_case(key, name)) return &value;
  }
  return nullptr;
}

// The first template of this name; none for an empty name.
const Template* template_named(const std::vector<Template>& templates, std::string_view name) {
  if (name.empty()) return nullptr;
  for (const Template& element : templates) {
    if (element.name == name) return &element;
  }
  return nullptr;
}

const TemplateField* template_field(const Template& element, std::string_view key) {
  for (const TemplateField& field : element.fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// Whether the source marked the value under this name secret.
bool marked_secret(const NormalizedImportRecord& in, std::string_view name) {
  return std::find(in.secret_fields.begin(), in.secret_fields.end(), name) !=
         in.secret_fields.end();
}

// The vault record made of one imported record, provenance stamped.
Record build_record(const NormalizedImportRecord& in, const Target& target,
                    const ImportSession& session, const ImportPlanRequest& request,
                    const std::vector<Template>& templates, UuidBatch& ids) {
  // One clock reading for the record's own times.
  Record out = Record::make_default();
  out.id = ids.next();
  out.category_id = target.category->id;
  out.template_id = target.element->id;
  out.project_id = request.target_project_id;
  const std::string_view title = trim_white_space(in.title);
  out.title = std::string(title);
  out.favorite = in.favorite;
  out.tags = in.tags;
  if (auto created = normalize_rfc3339(in.created_at)) out.created_at = std::move(*created);
  if (auto updated = normalize_rfc3339(in.updated_at)) out.updated_at = std::move(*updated);

  auto& fields = out.fields;
  // Keys that received a value its source holds as secret, should it have to
  // move to a secret key: the name that key is made of and the label it shows.
  struct SecretOrigin {
    std::string key;
    std::string name;
    std::string label;
  };
  std::vector<SecretOrigin> secret_keys;
  // The vault's own export: its fields under their own keys, before the
  // columns, which win where both carry a key. Its template, where this vault
  // has one of that name, says which of them are secret.
  for (const auto& [key, value] : in.vault_fields) insert_non_empty_field(fields, key, value);
  const Template* source = template_named(templates, in.template_name);
  const bool own_export = session.source == ImportSourceFormat::generic_csv;
  for (const auto& [key, value] : in.vault_fields) {
    const TemplateField* field = source ? template_field(*source, key) : nullptr;
    // The export carries no flags. A field its template (known here) does not
    // describe was secret there by its key alone; one of a template this
    // vault lacks stays secret unless its key plainly is not.
    const bool secret = field    ? field->sensitive
                        : source ? is_secret_import_column(key)
                                 : own_export && !is_plainly_not_secret(key);
    if (secret || marked_secret(in, key)) {
      secret_keys.push_back(
          {key, key, field && !field->label.empty() ? field->label : std::string(key)});
    }
  }
  fields.insert_or_assign("title", std::string(title));
  // A login column of the own export that repeats its record's field is
  // already in place under that field's own key.
  const auto carried = [&](std::initializer_list<std::string_view> keys, const std::string& value) {
    for (std::string_view key : keys) {
      const auto found = in.vault_fields.find(std::string(key));
      if (found != in.vault_fields.end()) return found->second == value;
    }
    return false;
  };
  if (!carried({"username", "account_email"}, in.username)) {
    insert_non_empty_field(fields, "username", in.username);
  }
  if (!in.password.empty() && !carried({"password", "login_password", "api_secret"}, in.password)) {
    insert_non_empty_field(fields, target.password_key, in.password);
    secret_keys.push_back(
        {std::string(target.password_key), std::string(target.password_key), "密码"});
  }
  if (!carried({"url", "host", "panel_url"}, in.url)) {
    insert_non_empty_field(fields, target.url_key, in.url);
  }
  insert_non_empty_field(fields, "notes", in.notes);
  insert_non_empty_field(fields, "totp", in.totp);
  insert_non_empty_field(fields, "import_folder", in.folder);
  CustomFieldKeys custom;
  for (const auto& [name, value] : in.remaining_fields) {
    if (value.empty()) continue;
    const std::string& key = custom.key_for(name);
    insert_non_empty_field(fields, key, value);
    if (is_secret_import_column(name) || marked_secret(in, name)) {
      secret_keys.push_back({key, name, name});
    }
  }
  for (const FieldMapping& mapping : request.mappings) {
    if (mapping.target_field == "ignore") continue;
    const std::string* source = raw_field(in, mapping.source_field);
    if (!source || source->empty()) continue;
    const std::string key = mapping.target_field == "custom_field"
                                ? custom.key_for_mapped(mapping.source_field)
                                : mapping.target_field;
    insert_non_empty_field(fields, key, *source);
    if (is_secret_import_column(mapping.source_field)) {
      secret_keys.push_back({key, mapping.source_field, mapping.source_field});
    }
  }
  // A secret under a key that is not sensitive in the chosen template moves to
  // a key the key rule keeps secret: masked, never searched, never in clear.
  for (const SecretOrigin& origin : secret_keys) {
    const auto found = fields.find(origin.key);
    if (found == fields.end() || is_sensitive_field(templates, out.template_id, origin.key)) {
      continue;
    }
    // The value moves, so it is never copied; the new key is chosen without
    // the old one, which the value leaves.
    std::string value = std::move(found->second);
    fields.erase(found);
    fields.emplace(custom.secret_key_for(origin.name, origin.label, fields), std::move(value));
    if (origin.key == "title") fields.insert_or_assign("title", out.title);
  }
  custom.write_labels(fields);
  fields.insert_or_assign("import_source", in.source_label);
  fields.insert_or_assign("import_source_id", in.source_id);
  fields.insert_or_assign("import_file_hash", session.file_hash);

  init_field_security_metadata(target.secret_keys, out, out.updated_at,
                               trim_white_space(in.source_label), now_rfc3339());
  return out;
}

// Merges the new record into the existing one: empty or missing fields are
// filled (with their provenance), a differing sensitive value refuses.
Status merge_into(Record& existing, const Record& incoming) {
  // Checked before anything changes, so a refusal leaves `existing` whole.
  for (const auto& [key, value] : incoming.fields) {
    if (value.empty()) continue;
    const auto found = existing.fields.find(key);
    if (found == existing.fields.end() || found->second.empty() || found->second == value) continue;
    if (is_sensitive_import_key(key)) return fail(std::string(kSensitiveConflict));
  }
  for (const auto& [key, value] : incoming.fields) {
    if (value.empty()) continue;
    auto [slot, inserted] = existing.fields.try_emplace(key);
    if (!inserted && !slot->second.empty()) continue;
    slot->second = value;
    if (const auto stamp = incoming.field_security_metadata.find(key);
        stamp != incoming.field_security_metadata.end()) {
      existing.field_security_metadata.insert_or_assign(key, stamp->second);
    }
  }
  for (const std::string& tag : incoming.tags) {
    if (std::find(existing.tags.begin(), existing.tags.end(), tag) == existing.tags.end()) {
      existing.tags.push_back(tag);
    }
  }
  existing.favorite = existing.favorite || incoming.favorite;
  existing.updated_at = now_rfc3339();
  return {};
}

// Zeroes a record that will not be kept.
void drop_record(Record& record) noexcept { json_wipe(record); }

}  // namespace

Result<AppliedImport> run_import_plan(const ImportSession& session, const VaultData& vault,
                                      const ImportPlanRequest& request) {
  if (auto checked = check_import_request(session, vault, request); !checked) {
    return Err{std::move(checked).error()};
  }
  AppliedImport applied{WipingVaultData(vault), {}};
  ImportPlan& plan = applied.plan;
  plan.session_id = session.session_id;
  plan.source_label = std::string(session.source.display_name());
  plan.original_count = session.records.size();
  const std::vector<std::size_t> invalid =
      invalid_record_positions(session.issues, session.records.size());
  plan.invalid_count = invalid.size();
  plan.candidate_count =
      plan.original_count > plan.invalid_count ? plan.original_count - plan.invalid_count : 0;

  VaultData& copy = applied.data;
  std::vector<Record>& records = copy.records;
  const std::size_t rows_from = records.size();
  records.reserve(records.size() + session.records.size());
  DuplicateIndex index(records, /*appended_are_rows=*/true);
  // The row each record of this run was last made from, by its position.
  std::vector<std::size_t> row_of;
  // The first row that matched each vault record, by the record's position:
  // a later row of the same record repeats it within the file.
  std::unordered_map<std::size_t, std::size_t> first_row_of;
  TargetChooser chooser(copy, request);
  const DuplicateActions actions(request);
  UuidBatch ids;
  const auto append = [&](Record&& record, std::size_t row) {
    records.push_back(std::move(record));
    index.add_appended();
    row_of.push_back(row);
  };

  auto next_invalid = invalid.begin();
  for (std::size_t i = 0; i < session.records.size(); ++i) {
    if (next_invalid != invalid.end() && *next_invalid == i) {
      ++next_invalid;
      continue;
    }
    const NormalizedImportRecord& imported = session.records[i];
    auto candidate = index.match(i, imported, session.file_hash);
    auto target = chooser.choose(imported);
    if (!target) return Err{std::move(target).error()};
    Record built = build_record(imported, **target, session, request, copy.templates, ids);
    if (!candidate) {
      append(std::move(built), i);
      ++plan.create_count;
      continue;
    }

    const auto position = index.find_id(candidate->existing_record_id);
    if (!position) {
      drop_record(built);
      return fail(std::string(kDuplicateChanged));
    }
    // A record of this run has no lasting id yet: its row names it.
    if (*position >= rows_from) {
      candidate->existing_import_index = row_of[*position - rows_from];
      candidate->existing_record_id.clear();
    } else if (const auto [first, added] = first_row_of.try_emplace(*position, i); !added) {
      candidate->repeats_import_index = first->second;
    }
    const std::optional<DuplicateAction> chosen = actions.for_candidate(*candidate);
    const bool conflict = has_sensitive_conflict(*candidate);
    plan.duplicates.push_back(std::move(*candidate));
    Record& existing = records[*position];
    // Waiting for the user's choice: kept out of the copy, counted as such,
    // and the plan is not ready until the user decides.
    if (!chosen) {
      plan.ready = false;
      ++plan.undecided_count;
      drop_record(built);
      continue;
    }
    switch (*chosen) {
      case DuplicateAction::skip:
        drop_record(built);
        ++plan.skip_count;
        break;
      case DuplicateAction::keep_both:
        append(std::move(built), i);
        ++plan.keep_both_count;
        break;
      case DuplicateAction::overwrite:
        built.id = existing.id;
        built.created_at = existing.created_at;
        drop_record(existing);
        existing = std::move(built);
        drop_record(built);
        if (*position >= rows_from) row_of[*position - rows_from] = i;
        index.refresh(*position);
        ++plan.overwrite_count;
        break;
      case DuplicateAction::merge:
        ++plan.merge_count;
        // A conflict the user must decide, or a sensitive value a merge may
        // not change: the plan is not ready, and the record stays as it was.
        if (conflict || !merge_into(existing, built)) {
          plan.ready = false;
        } else {
          index.refresh(*position);
        }
        drop_record(built);
        break;
    }
  }
  plan.duplicate_count = plan.duplicates.size();
  plan.warning_count = session.issues.size() + (plan.ready ? 0 : 1);

  normalize_vault(copy);
  if (auto s = validate_import_records(copy); !s) return Err{std::move(s).error()};
  return applied;
}

Result<AppliedImport> apply_import_plan(const ImportSession& session, const VaultData& vault,
                                        const ImportPlanRequest& request) {
  auto applied = run_import_plan(session, vault, request);
  if (applied && !applied->plan.ready) return fail(std::string(kSensitiveConflict));
  return applied;
}

std::string import_field_key(std::string_view name) {
  const std::string_view head = first_characters(name, 80);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(head.data());
  const auto length = static_cast<std::int32_t>(head.size());
  std::string key;
  key.reserve(head.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
    } else if (c < 0x80 ? (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        : c >= 0 && (u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0)) {
      // Letters, digits and the marks that belong to letters, of every script.
      key.append(head.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      key += '_';
    }
  }
  return key;
}

void insert_non_empty_field(RecordFields& fields, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  fields.insert_or_assign(std::string(key), std::string(value));
}

bool is_sensitive_import_key(std::string_view key) {
  static constexpr std::string_view kParts[] = {
      "password", "secret",      "totp",     "otp",        "private_key", "mnemonic",
      "cvv",      "card_number", "recovery", "passphrase", "license_key"};
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [key](std::string_view part) { return key.find(part) != key.npos; });
}

namespace {

// What validate_import_records reads of one record.
struct RecordRefs {
  std::string_view id;
  bool titled = false;
  std::string_view category_id;
  std::string_view template_id;
  std::string_view project_id;
};

// The ids a document's records may name.
struct KnownIds {
  std::unordered_set<std::string_view> categories;
  std::unordered_set<std::string_view> templates;
  std::unordered_set<std::string_view> projects;
};

// The record rules, over the records in stored order; the first failure ends it.
template <class Records>
Status check_records(const KnownIds& known, const Records& records, std::size_t count) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (const RecordRefs& record : records) {
    if (record.id.empty() || !seen.insert(record.id).second) {
      return fail("import_record_id_duplicate");
    }
    if (!record.titled || !known.categories.contains(record.category_id) ||
        !known.templates.contains(record.template_id) ||
        (!record.project_id.empty() && !known.projects.contains(record.project_id))) {
      return fail("import_candidate_invalid");
    }
  }
  return {};
}

// The references of a record of the document, as the rules read them.
class DocumentRecords {
 public:
  explicit DocumentRecords(const std::vector<Record>& records) : records_(records) {}
  class Iterator {
   public:
    explicit Iterator(std::vector<Record>::const_iterator at) : at_(at) {}
    RecordRefs operator*() const {
      return {at_->id, !trim_white_space(at_->title).empty(), at_->category_id, at_->template_id,
              at_->project_id};
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    std::vector<Record>::const_iterator at_;
  };
  Iterator begin() const { return Iterator(records_.begin()); }
  Iterator end() const { return Iterator(records_.end()); }

 private:
  const std::vector<Record>& records_;
};

// The members of the elements of one list that the rules read: of each
// object, the string members named in `keys`; everything else is skipped.
// Fails on text that is not JSON or on a named member that is not a string.
template <std::size_t N>
Status read_members(json::Reader& reader, const std::array<std::string_view, N>& keys,
                    std::vector<std::array<std::string, N>>& out) {
  if (auto s = reader.begin_array(); !s) return s;
  std::string key;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Err{std::move(more).error()};
    if (!*more) return {};
    std::array<std::string, N>& element = out.emplace_back();
    if (auto s = reader.begin_object(); !s) return s;
    for (;;) {
      auto member = reader.next_key(key);
      if (!member) return Err{std::move(member).error()};
      if (!*member) break;
      const auto named = std::find(keys.begin(), keys.end(), key);
      if (named == keys.end()) {
        if (auto s = reader.skip_value(); !s) return s;
        continue;
      }
      std::string& value = element[static_cast<std::size_t>(named - keys.begin())];
      value.clear();
      if (auto s = reader.read_string(value); !s) return s;
    }
  }
}

// What the rules read of the records of a document's text, in stored order.
// Each record keeps its id; the ids it refers to are kept once each (a vault
// refers to few), its title only as there or not: a hundred thousand records
// read back make one text each instead of five.
struct TextRecords {
  struct Entry {
    std::string id;
    bool titled = false;
    std::string_view category_id;
    std::string_view template_id;
    std::string_view project_id;
  };
  std::vector<Entry> entries;
  // Node-based: the views above stay valid as it grows.
  std::unordered_set<std::string> referred;

  std::string_view refer(const std::string& id) { return *referred.insert(id).first; }
};

// The "records" list into `out`; the same reading as read_members: the last
// of a repeated member counts, a missing one is empty, a named member that
// is not a string fails.
Status read_record_refs(json::Reader& reader, TextRecords& out) {
  if (auto s = reader.begin_array(); !s) return s;
  std::string key;
  std::string value;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Err{std::move(more).error()};
    if (!*more) return {};
    TextRecords::Entry entry;
    if (auto s = reader.begin_object(); !s) return s;
    for (;;) {
      auto member = reader.next_key(key);
      if (!member) return Err{std::move(member).error()};
      if (!*member) break;
      // Compared as views: most keys differ in length from all five.
      const std::string_view name = key;
      std::string_view* reference = name == "category_id"   ? &entry.category_id
                                    : name == "template_id" ? &entry.template_id
                                    : name == "project_id"  ? &entry.project_id
                                                            : nullptr;
      if (!reference && name != "id" && name != "title") {
        if (auto s = reader.skip_value(); !s) return s;
        continue;
      }
      std::string& target = name == "id" ? entry.id : value;
      target.clear();
      if (auto s = reader.read_string(target); !s) return s;
      if (reference) {
        *reference = out.refer(value);
      } else if (name == "title") {
        entry.titled = !trim_white_space(value).empty();
      }
    }
    out.entries.push_back(std::move(entry));
  }
}

}  // namespace

Status validate_import_records(const VaultData& data) {
  KnownIds known;
  for (const Category& element : data.categories) known.categories.insert(element.id);
  for (const Template& element : data.templates) known.templates.insert(element.id);
  for (const Project& element : data.projects) known.projects.insert(element.id);
  return check_records(known, DocumentRecords(data.records), data.records.size());
}

Result<std::size_t> validate_import_records_text(std::string_view text) {
  constexpr std::string_view kUnreadable = "import_post_write_data_invalid";
  static constexpr std::array<std::string_view, 1> kIdKey = {"id"};
  TextRecords records;
  std::vector<std::array<std::string, 1>> categories, templates, projects;
  json::Reader reader(text);
  std::string key;
  if (!reader.begin_object()) return fail(std::string(kUnreadable));
  for (;;) {
    auto member = reader.next_key(key);
    if (!member) return fail(std::string(kUnreadable));
    if (!*member) break;
    Status read;
    if (key == "records") {
      read = read_record_refs(reader, records);
    } else if (key == "categories") {
      read = read_members(reader, kIdKey, categories);
    } else if (key == "templates") {
      read = read_members(reader, kIdKey, templates);
    } else if (key == "projects") {
      read = read_members(reader, kIdKey, projects);
    } else {
      read = reader.skip_value();
    }
    // The reader's error may quote decrypted text: dropped.
    if (!read) return fail(std::string(kUnreadable));
  }
  if (!reader.finish()) return fail(std::string(kUnreadable));
  KnownIds known;
  for (const auto& [id] : categories) known.categories.insert(id);
  for (const auto& [id] : templates) known.templates.insert(id);
  for (const auto& [id] : projects) known.projects.insert(id);
  std::vector<RecordRefs> refs;
  refs.reserve(records.entries.size());
  // Views into the entries, taken once the list no longer grows.
  for (const TextRecords::Entry& entry : records.entries) {
    refs.push_back(
        {entry.id, entry.titled, entry.category_id, entry.template_id, entry.project_id});
  }
  if (auto s = check_records(known, refs, refs.size()); !s) return Err{std::move(s).error()};
  return refs.size();
}

}  // namespace quillmar
