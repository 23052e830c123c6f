// Health results and ignore rules that stop applying when a record field's
// value changes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "document/elements.h"
#include "document/health_state.h"

namespace quillmar {

// False exactly for an account-type rule on this record's field.
bool ignore_rule_survives_field_change(std::string_view record_id, std::string_view field_key,
                                       const HealthIgnoreRule& rule);

// A secret field changed: drops its range results and its password-type rules.
void clear_password_findings_for_field(PasswordHealthState& state, std::string_view record_id,
                                       std::string_view field_key);

// An account-name field changed: drops its exposure and stealer-log results
// and the rules that ignore_rule_survives_field_change rejects.
void clear_account_findings_for_field(PasswordHealthState& state, std::string_view record_id,
                                      std::string_view field_key);

// The account-name fields of the stored record's template, in template order,
// whose value differs in `new_fields` (absent counts as empty).
std::vector<std::string> changed_account_field_keys(const std::vector<Template>& templates,
                                                    const Record& stored,
                                                    const RecordFields& new_fields);

}  // namespace quillmar
