/*
 * Maintains the per-field stamps that tell when a secret was created and last changed, and where
 * it came from. The init functions stamp the secrets of a record in bulk,
 * update_field_security_metadata follows an edit, and the last two stamp secrets that end up
 * outside the record's template. Functions that compare old and new state read it from the stored
 * record but leave its fields and template id alone, so they must run before the caller overwrites
 * those.
 */
#include "vault/field_provenance.h"

#include <algorithm>

#include "common/text.h"
#include "vault/field_classification.h"
#include "vault/lookup.h"

namespace quillmar {

std::vector<std::string> secret_field_keys(const Template& element) {
  std::vector<std::string> keys;
  for (const TemplateField& field : element.fields) {
    if (is_secret_field(field)) keys.push_back(field.key);
  }
  return keys;
}

void init_field_security_metadata(const std::vector<std::string>& secret_keys, Record& record,
                                  std::string_view time, std::string_view source,
                                  std::optional<std::string_view> imported_at) {
  for (const std::string& key : secret_keys) {
    if (field_value(record.fields, key).empty()) continue;
    // Replaces the whole stamp, including an earlier creation time, so this suits a record's first
    // stamping; edits go through update_field_security_metadata.
    record.field_security_metadata[key] = {std::string(time), std::string(time),
                                           std::string(imported_at.value_or("")),
                                           std::string(source)};
  }
}

void init_field_security_metadata(const std::vector<Template>& templates, Record& record,
                                  std::string_view time, std::string_view source,
                                  std::optional<std::string_view> imported_at) {
  const Template* element = find_template(templates, record.template_id);
  if (!element) return;
  init_field_security_metadata(secret_field_keys(*element), record, time, source, imported_at);
}

std::vector<std::string> update_field_security_metadata(const std::vector<Template>& templates,
                                                        Record& stored,
                                                        const RecordFields& new_fields,
                                                        std::string_view time) {
  std::vector<std::string> changed;
  const Template* element = find_template(templates, stored.template_id);
  if (!element) return changed;
  for (const TemplateField& field : element->fields) {
    if (!is_secret_field(field)) continue;
    const std::string_view new_value = field_value(new_fields, field.key);
    // An unchanged secret keeps its stamp untouched, so saving a record without editing the secret
    // does not make it look newer.
    if (field_value(stored.fields, field.key) == new_value) continue;
    changed.push_back(field.key);
    // A cleared secret loses its stamp but is still reported as changed. If it is filled again
    // later, its creation time starts afresh.
    if (new_value.empty()) {
      stored.field_security_metadata.erase(field.key);
      continue;
    }
    // Creates a blank stamp if there is none. The creation time and source are set only where
    // empty, so an imported secret edited by hand keeps its source and import time, and only the
    // update time moves.
    FieldSecurityMetadata& stamp = stored.field_security_metadata[field.key];
    if (stamp.created_at.empty()) stamp.created_at = time;
    stamp.secret_updated_at = time;
    if (stamp.source.empty()) stamp.source = "manual";
  }
  return changed;
}

namespace {

// A secret kept beyond the template `element` gets a stamp where it has none:
// the stamp keeps it masked there.
void stamp_beyond_template(const Template* element, FieldSecurityMetadata::Map& stamps,
                           const std::string& key, const RecordFields& fields,
                           std::string_view time) {
  if (is_blank(field_value(fields, key))) return;
  // With no template nothing is named, so a secret that is not blank and has no stamp yet gets
  // one.
  const bool named = element && std::any_of(element->fields.begin(), element->fields.end(),
                                            [&](const TemplateField& f) { return f.key == key; });
  // An existing stamp is left alone, which keeps its times and source.
  if (named || stamps.contains(key)) return;
  stamps[key] = {std::string(time), std::string(time), "", "manual"};
}

}  // namespace

void stamp_secrets_leaving_template(const std::vector<Template>& templates, Record& stored,
                                    std::string_view new_template_id,
                                    const RecordFields& new_fields, std::string_view time) {
  // The old template is found through the stored record, so its id must not have been switched
  // yet. The values tested are the incoming ones: a secret that is blank in them needs no stamp.
  const Template* old_element = find_template(templates, stored.template_id);
  if (!old_element) return;
  const Template* new_element = find_template(templates, new_template_id);
  for (const TemplateField& field : old_element->fields) {
    if (!is_secret_field(field)) continue;
    stamp_beyond_template(new_element, stored.field_security_metadata, field.key, new_fields, time);
  }
}

// Works on the record as it stands after the move, with its present template and fields. The keys
// are not tested for being secret, so the caller has to pass only those that are.
void stamp_moved_secrets(const std::vector<Template>& templates, Record& record,
                         const std::vector<std::string>& keys, std::string_view time) {
  const Template* element = find_template(templates, record.template_id);
  for (const std::string& key : keys) {
    stamp_beyond_template(element, record.field_security_metadata, key, record.fields, time);
  }
}

}  // namespace quillmar
