// One finding of a health scan, its builders, the severity order and its
// JSON form in the scan answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/written_size.h"
#include "document/elements.h"

namespace quillmar {

// Details of a finding that comes from an online check's stored result.
struct HealthExposure {
  std::string finding_type;
  std::string target_type;
  std::string status;
  bool exact_match = false;
  std::optional<std::uint64_t> occurrence_count;
  std::string provider;
  std::string provider_version;
  std::string checked_at;
  std::string breach_name;
  std::string breach_title;
  std::string breach_domain;
  std::string breach_date;
  std::vector<std::string> data_classes;
  bool password_changed_after_breach = false;
  std::vector<std::string> signals;

  bool operator==(const HealthExposure&) const = default;
};

// Members in the key order of the answer.
struct HealthIssue {
  std::string id;  // record id:field key:issue type:version
  std::string issue_type;
  std::uint32_t issue_version = 1;
  std::string severity;
  std::string record_id;
  std::string field_key;
  std::string record_title;
  std::string username;
  std::string site_or_category;
  std::string category_id;
  std::string project_id;
  std::string template_id;
  std::vector<std::string> reasons;
  std::string suggestion;
  bool ignored = false;
  std::string ignored_until;
  std::optional<HealthExposure> exposure;

  bool operator==(const HealthIssue&) const = default;
};

// "record:field:type:1".
std::string health_issue_id(std::string_view record_id, std::string_view field_key,
                            std::string_view issue_type);

// A finding about `record`, not ignored and without exposure; `username` is
// the first non-blank value of the account field keys.
HealthIssue record_issue(const Record& record, std::string_view issue_type,
                         std::string_view severity, std::string_view field_key,
                         std::string_view site_or_category, std::vector<std::string> reasons,
                         std::string_view suggestion);
HealthIssue record_issue(const Record& record, std::string_view issue_type,
                         std::string_view severity, std::string_view field_key,
                         std::string_view site_or_category,
                         std::initializer_list<std::string_view> reasons,
                         std::string_view suggestion);

// "critical" 0, "high" 1, "medium" 2, "low" 3, anything else 4 (exact bytes).
int severity_rank(std::string_view severity);

// The finding's compact JSON object, every key written; into a SizeCounter,
// its length.
void write_health_issue(std::string& out, const HealthIssue& issue);
void write_health_issue(json::SizeCounter& out, const HealthIssue& issue);

}  // namespace quillmar
