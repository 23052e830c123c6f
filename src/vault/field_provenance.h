// Per-field provenance stamps of a record's secret fields: when the secret
// first appeared, when it last changed, and where it came from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/elements.h"

namespace quillmar {

// Stamps every secret field of the record's template that holds a non-empty
// value, replacing earlier stamps of those fields.
void init_field_security_metadata(const std::vector<Template>& templates, Record& record,
                                  std::string_view time, std::string_view source,
                                  std::optional<std::string_view> imported_at = std::nullopt);

// The keys of the template's secret fields, in template order: what
// init_field_security_metadata stamps, for a caller stamping many records of
// one template.
std::vector<std::string> secret_field_keys(const Template& element);
// init_field_security_metadata with the template's secret keys given.
void init_field_security_metadata(const std::vector<std::string>& secret_keys, Record& record,
                                  std::string_view time, std::string_view source,
                                  std::optional<std::string_view> imported_at = std::nullopt);

// Re-stamps the secret fields whose value differs between the stored record
// and `new_fields` (a cleared one loses its stamp); answers their keys in
// template order. The stored record's values are left to the caller.
std::vector<std::string> update_field_security_metadata(const std::vector<Template>& templates,
                                                        Record& stored,
                                                        const RecordFields& new_fields,
                                                        std::string_view time);

// A template change: the secret fields of the stored record's template that
// the template `new_template_id` does not name, and that keep a non-blank value
// in `new_fields`, get a stamp where they have none. The stamp keeps them
// secret as fields beyond the template.
void stamp_secrets_leaving_template(const std::vector<Template>& templates, Record& stored,
                                    std::string_view new_template_id,
                                    const RecordFields& new_fields, std::string_view time);

// A new record whose editor changed its template before the first save: the
// keys the page names as secrets of a template they left get a stamp where
// the record holds them non-blank beyond its own template, as an edit's
// template change gives them.
void stamp_moved_secrets(const std::vector<Template>& templates, Record& record,
                         const std::vector<std::string>& keys, std::string_view time);

}  // namespace quillmar
