// Internal to the analysis: the steps analyze_record hands work to.
#pragma once

#include <string_view>
#include <vector>

#include "password_health/analysis.h"

namespace quillmar {

// The password-field step: weakness, staleness and the cached range result
// of one secret field, then its candidate.
void analyze_password_field(const Record& record, const TemplateField& field,
                            std::string_view value, std::string_view account_value,
                            std::string_view site_host, std::string_view category_label,
                            const PasswordHealthState& health, TimePoint scan_time,
                            std::vector<HealthIssue>& issues,
                            std::vector<PasswordCandidate>& candidates);

// One finding per breach of the stored account result of `account_key`.
void account_exposure_findings(const PasswordHealthState& health, const Record& record,
                               const Template& element, std::string_view account_key,
                               std::string_view site_host, std::string_view category_label,
                               std::vector<HealthIssue>& issues);

}  // namespace quillmar
