/*
 * Drops health findings that a changed field value has made stale. Results and ignore rules are
 * matched by record id and field key together, so other fields of the same record keep theirs.
 * Password and account changes clear separate result lists and separate rule types;
 * changed_account_field_keys finds the account fields whose values differ, by comparing the stored
 * record with the incoming values.
 */
#include "vault/field_change.h"

#include <algorithm>
#include <span>

#include "vault/field_classification.h"
#include "vault/lookup.h"

namespace quillmar {
namespace {

using Types = std::span<const std::string_view>;

// The two type lists share no entry, so clearing one side leaves the other side's rules on the
// same field in place. A rule whose type is in neither list survives both.
constexpr std::string_view kAccountIssueTypes[] = {"account_in_breach", "stealer_log_domain_match",
                                                   "account_in_password_breach",
                                                   "account_and_domain_correlated"};
constexpr std::string_view kPasswordIssueTypes[] = {"weak_password", "breached_password",
                                                    "reused_password"};

bool is_one_of(std::string_view text, Types types) {
  return std::find(types.begin(), types.end(), text) != types.end();
}

// Removes the entries that belong to this record's field.
template <class T>
void erase_for_field(std::vector<T>& entries, std::string_view record_id,
                     std::string_view field_key) {
  std::erase_if(entries, [&](const T& entry) {
    return entry.record_id == record_id && entry.field_key == field_key;
  });
}

}  // namespace

bool ignore_rule_survives_field_change(std::string_view record_id, std::string_view field_key,
                                       const HealthIgnoreRule& rule) {
  return !(rule.record_id == record_id && rule.field_key == field_key &&
           is_one_of(rule.issue_type, kAccountIssueTypes));
}

void clear_password_findings_for_field(PasswordHealthState& state, std::string_view record_id,
                                       std::string_view field_key) {
  erase_for_field(state.breach_results, record_id, field_key);
  // The results went by field alone, but the rules need the type test too: on one field a
  // "weak_password" rule goes and an "account_in_breach" rule stays.
  std::erase_if(state.ignored_issues, [&](const HealthIgnoreRule& rule) {
    return rule.record_id == record_id && rule.field_key == field_key &&
           is_one_of(rule.issue_type, kPasswordIssueTypes);
  });
}

void clear_account_findings_for_field(PasswordHealthState& state, std::string_view record_id,
                                      std::string_view field_key) {
  erase_for_field(state.account_breach_results, record_id, field_key);
  erase_for_field(state.stealer_log_results, record_id, field_key);
  std::erase_if(state.ignored_issues, [&](const HealthIgnoreRule& rule) {
    return !ignore_rule_survives_field_change(record_id, field_key, rule);
  });
}

// Has to run while `stored` still holds the old values; once they are overwritten nothing differs.
// An account name that goes from "ann" to absent is reported, one that goes from absent to "" is
// not. Without the template no field can be recognised, so the answer is empty.
std::vector<std::string> changed_account_field_keys(const std::vector<Template>& templates,
                                                    const Record& stored,
                                                    const RecordFields& new_fields) {
  std::vector<std::string> changed;
  const Template* element = find_template(templates, stored.template_id);
  if (!element) return changed;
  for (const TemplateField& field : element->fields) {
    if (is_username_field(field) &&
        field_value(stored.fields, field.key) != field_value(new_fields, field.key)) {
      changed.push_back(field.key);
    }
  }
  return changed;
}

}  // namespace quillmar
