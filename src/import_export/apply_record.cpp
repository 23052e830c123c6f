#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "common/ids.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "import_export/apply.h"
#include "import_export/apply_steps.h"
#include "import_export/lookups.h"
#include "vault/normalize.h"
#include "vault/record_views.h"

namespace quillmar {
namespace import_steps {
namespace {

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

}  // namespace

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

}  // namespace import_steps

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

}  // namespace quillmar
