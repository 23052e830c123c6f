#include "import_export/apply.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "import_export/lookups.h"
#include "import_export/preview.h"
#include "vault/field_provenance.h"
#include "vault/normalize.h"

namespace quillmar {
namespace {

constexpr std::string_view kSensitiveConflict =
    "import_sensitive_conflict_requires_explicit_action";
constexpr std::string_view kDuplicateChanged = "import_duplicate_changed";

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
    if (auto found = chosen_.find(type); found != chosen_.end()) return &found->second;
    auto element = choose_template(type);
    if (!element) return Err{std::move(element).error()};
    auto category = choose_category(**element);
    if (!category) return Err{std::move(category).error()};
    Target target{
        *element, *category,
        first_template_key<4>(
            **element, {"password", "login_password", "api_secret", "license_key"}, "password"),
        first_template_key<3>(**element, {"url", "host", "panel_url"}, "url")};
    return &chosen_.emplace(type, target).first->second;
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
    for (const Category& c : list) {
      if (c.name == "其他") return &c;
    }
    return fail("import_category_missing");
  }

  const VaultData& data_;
  const ImportPlanRequest& request_;
  std::unordered_map<std::string_view, Target> chosen_;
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
  void write_labels(std::map<std::string, std::string>& fields) const {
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

// The vault record made of one imported record, provenance stamped.
Record build_record(const NormalizedImportRecord& in, const Target& target,
                    const ImportSession& session, const ImportPlanRequest& request,
                    const std::vector<Template>& templates) {
  // One clock reading for the record's own times.
  Record out = Record::make_default();
  out.id = new_uuid_v4();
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
  fields.insert_or_assign("title", std::string(title));
  insert_non_empty_field(fields, "username", in.username);
  insert_non_empty_field(fields, target.password_key, in.password);
  insert_non_empty_field(fields, target.url_key, in.url);
  insert_non_empty_field(fields, "notes", in.notes);
  insert_non_empty_field(fields, "totp", in.totp);
  insert_non_empty_field(fields, "import_folder", in.folder);
  CustomFieldKeys custom;
  for (const auto& [name, value] : in.remaining_fields) {
    if (!value.empty()) insert_non_empty_field(fields, custom.key_for(name), value);
  }
  for (const FieldMapping& mapping : request.mappings) {
    if (mapping.target_field == "ignore") continue;
    const auto source = in.raw_fields.find(ascii_lowercase(mapping.source_field));
    if (source == in.raw_fields.end()) continue;
    if (mapping.target_field == "custom_field") {
      if (source->second.empty()) continue;
      insert_non_empty_field(fields, custom.key_for_mapped(mapping.source_field), source->second);
    } else {
      insert_non_empty_field(fields, mapping.target_field, source->second);
    }
  }
  custom.write_labels(fields);
  fields.insert_or_assign("import_source", in.source_label);
  fields.insert_or_assign("import_source_id", in.source_id);
  fields.insert_or_assign("import_file_hash", session.file_hash);

  init_field_security_metadata(templates, out, out.updated_at, trim_white_space(in.source_label),
                               now_rfc3339());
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

Result<AppliedImport> apply_import_plan(const ImportSession& session, const VaultData& vault,
                                        const ImportPlanRequest& request) {
  auto plan = plan_import(session, vault, request);
  if (!plan) return Err{std::move(plan).error()};
  if (!plan->ready) return fail(std::string(kSensitiveConflict));

  AppliedImport applied{WipingVaultData(vault), std::move(*plan), {}};
  VaultData& copy = applied.data;
  ImportTally& tally = applied.tally;
  std::vector<Record>& records = copy.records;
  records.reserve(records.size() + session.records.size());
  DuplicateIndex index(records);
  TargetChooser chooser(copy, request);
  const DuplicateActions actions(request);

  const std::vector<std::size_t> invalid =
      invalid_record_positions(session.issues, session.records.size());
  auto next_invalid = invalid.begin();
  for (std::size_t i = 0; i < session.records.size(); ++i) {
    if (next_invalid != invalid.end() && *next_invalid == i) {
      ++next_invalid;
      continue;
    }
    const NormalizedImportRecord& imported = session.records[i];
    const auto candidate = index.match(i, imported, session.file_hash);
    auto target = chooser.choose(imported);
    if (!target) return Err{std::move(target).error()};
    Record built = build_record(imported, **target, session, request, copy.templates);

    const DuplicateAction action =
        candidate ? actions.for_index(i) : DuplicateAction(DuplicateAction::keep_both);
    if (action == DuplicateAction::skip) {
      drop_record(built);
      ++tally.skipped;
      continue;
    }
    if (action == DuplicateAction::keep_both) {
      records.push_back(std::move(built));
      index.add_appended();
      ++(candidate ? tally.kept_both : tally.created);
      continue;
    }
    const auto position = index.find_id(candidate->existing_record_id);
    if (!position) {
      drop_record(built);
      return fail(std::string(kDuplicateChanged));
    }
    Record& existing = records[*position];
    if (action == DuplicateAction::overwrite) {
      built.id = existing.id;
      built.created_at = existing.created_at;
      drop_record(existing);
      existing = std::move(built);
      drop_record(built);
      ++tally.overwritten;
    } else {
      auto merged = merge_into(existing, built);
      drop_record(built);
      if (!merged) return Err{std::move(merged).error()};
      ++tally.merged;
    }
    index.refresh(*position);
  }

  normalize_vault(copy);
  if (auto s = validate_import_records(copy); !s) return Err{std::move(s).error()};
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

void insert_non_empty_field(std::map<std::string, std::string>& fields, std::string_view key,
                            std::string_view value) {
  if (value.empty()) return;
  fields.insert_or_assign(std::string(key), std::string(value));
}

bool is_sensitive_import_key(std::string_view key) {
  static constexpr std::string_view kParts[] = {"password", "secret",      "totp",
                                                "otp",      "private_key", "mnemonic",
                                                "cvv",      "card_number", "recovery"};
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [key](std::string_view part) { return key.find(part) != key.npos; });
}

Status validate_import_records(const VaultData& data) {
  const auto ids_of = [](const auto& list) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(list.size());
    for (const auto& element : list) ids.insert(element.id);
    return ids;
  };
  const auto categories = ids_of(data.categories);
  const auto templates = ids_of(data.templates);
  const auto projects = ids_of(data.projects);
  std::unordered_set<std::string_view> seen;
  seen.reserve(data.records.size());
  for (const Record& record : data.records) {
    if (record.id.empty() || !seen.insert(record.id).second) {
      return fail("import_record_id_duplicate");
    }
    if (trim_white_space(record.title).empty() || !categories.contains(record.category_id) ||
        !templates.contains(record.template_id) ||
        (!record.project_id.empty() && !projects.contains(record.project_id))) {
      return fail("import_candidate_invalid");
    }
  }
  return {};
}

}  // namespace quillmar
