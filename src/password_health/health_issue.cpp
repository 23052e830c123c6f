/*
 * Builds findings from records and writes them as compact JSON. Identity comes from
 * health_issue_id, whose text joins record, field and issue type, so the same problem gets the
 * same id in each scan. The writers are templates over the output, so one body produces both the
 * text in a std::string and the length in a SizeCounter, and the two cannot drift apart. Commas
 * are placed by hand, which makes the order of the writes part of the format.
 */
#include "password_health/health_issue.h"

#include "common/json/writer.h"
#include "vault/field_classification.h"

namespace quillmar {
namespace {

// Leaves a comma behind, so it cannot write the last member of an object. Both objects here end in
// a member written without one: "signals" in the exposure, "exposure" in the finding.
template <class Out>
void text_member(Out& out, std::string_view name, std::string_view value) {
  json::write_key(out, name);
  json::write_string(out, value);
  out += ',';
}

template <class Out>
void texts(Out& out, const std::vector<std::string>& values) {
  out += '[';
  // The comma goes before each element but the first, so an empty list gives [] and two values
  // give ["a","b"].
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, values[i]);
  }
  out += ']';
}

template <class Out>
void write_exposure(Out& out, const HealthExposure& e) {
  out += '{';
  text_member(out, "findingType", e.finding_type);
  text_member(out, "targetType", e.target_type);
  text_member(out, "status", e.status);
  json::write_key(out, "exactMatch");
  json::write_bool(out, e.exact_match);
  out += ',';
  json::write_key(out, "occurrenceCount");
  // An unknown count is written as null, which keeps it apart from a known count of 0.
  if (e.occurrence_count) {
    json::write_uint(out, *e.occurrence_count);
  } else {
    out += "null";
  }
  out += ',';
  text_member(out, "provider", e.provider);
  text_member(out, "providerVersion", e.provider_version);
  text_member(out, "checkedAt", e.checked_at);
  text_member(out, "breachName", e.breach_name);
  text_member(out, "breachTitle", e.breach_title);
  text_member(out, "breachDomain", e.breach_domain);
  text_member(out, "breachDate", e.breach_date);
  json::write_key(out, "dataClasses");
  texts(out, e.data_classes);
  out += ',';
  json::write_key(out, "passwordChangedAfterBreach");
  json::write_bool(out, e.password_changed_after_breach);
  out += ',';
  json::write_key(out, "signals");
  texts(out, e.signals);
  out += '}';
}

}  // namespace

// Record "r1", field "password" and type "weak_password" give "r1:password:weak_password:1". The
// closing 1 is fixed text that matches the default of HealthIssue::issue_version and the version
// stored by ignore_password_health_issue; a new version has to change in all three places.
std::string health_issue_id(std::string_view record_id, std::string_view field_key,
                            std::string_view issue_type) {
  std::string id;
  id.reserve(record_id.size() + field_key.size() + issue_type.size() + 5);
  id.append(record_id).append(":").append(field_key).append(":").append(issue_type).append(":1");
  return id;
}

// The version, the ignored flag and the exposure keep their defaults; mark_ignored and the breach
// step of analyze_password_field fill in the latter two. The reasons are taken over by move, so a
// caller that needs their number must read it before the call.
HealthIssue record_issue(const Record& record, std::string_view issue_type,
                         std::string_view severity, std::string_view field_key,
                         std::string_view site_or_category, std::vector<std::string> reasons,
                         std::string_view suggestion) {
  HealthIssue issue;
  issue.id = health_issue_id(record.id, field_key, issue_type);
  issue.issue_type = issue_type;
  issue.severity = severity;
  issue.record_id = record.id;
  issue.field_key = field_key;
  issue.record_title = record.title;
  issue.username = first_nonblank_field_value(record, account_field_keys);
  issue.site_or_category = site_or_category;
  issue.category_id = record.category_id;
  issue.project_id = record.project_id;
  issue.template_id = record.template_id;
  issue.reasons = std::move(reasons);
  issue.suggestion = suggestion;
  return issue;
}

// The views may point into temporaries of the call, such as a fmt::format result. Those live until
// the caller's full expression ends, and the reasons are copied into owned strings here before
// that.
HealthIssue record_issue(const Record& record, std::string_view issue_type,
                         std::string_view severity, std::string_view field_key,
                         std::string_view site_or_category,
                         std::initializer_list<std::string_view> reasons,
                         std::string_view suggestion) {
  return record_issue(record, issue_type, severity, field_key, site_or_category,
                      std::vector<std::string>(reasons.begin(), reasons.end()), suggestion);
}

// A lower rank is more severe. "informational", the severity of shared user names, has no case of
// its own and gets 4, after "low".
int severity_rank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "high") return 1;
  if (severity == "medium") return 2;
  if (severity == "low") return 3;
  return 4;
}

namespace {

template <class Out>
void write_issue(Out& out, const HealthIssue& issue) {
  out += '{';
  text_member(out, "id", issue.id);
  text_member(out, "issueType", issue.issue_type);
  json::write_key(out, "issueVersion");
  json::write_uint(out, issue.issue_version);
  out += ',';
  text_member(out, "severity", issue.severity);
  text_member(out, "recordId", issue.record_id);
  text_member(out, "fieldKey", issue.field_key);
  text_member(out, "recordTitle", issue.record_title);
  text_member(out, "username", issue.username);
  text_member(out, "siteOrCategory", issue.site_or_category);
  text_member(out, "categoryId", issue.category_id);
  text_member(out, "projectId", issue.project_id);
  text_member(out, "templateId", issue.template_id);
  json::write_key(out, "reasons");
  texts(out, issue.reasons);
  out += ',';
  text_member(out, "suggestion", issue.suggestion);
  json::write_key(out, "ignored");
  json::write_bool(out, issue.ignored);
  out += ',';
  // Written whether or not the finding is ignored now: an expired rule gives "ignored" false
  // together with its past time.
  text_member(out, "ignoredUntil", issue.ignored_until);
  json::write_key(out, "exposure");
  if (issue.exposure) {
    write_exposure(out, *issue.exposure);
  } else {
    out += "null";
  }
  out += '}';
}
}  // namespace

void write_health_issue(std::string& out, const HealthIssue& issue) { write_issue(out, issue); }
void write_health_issue(json::SizeCounter& out, const HealthIssue& issue) {
  write_issue(out, issue);
}

}  // namespace quillmar
