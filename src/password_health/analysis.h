// The local password-health analysis of a scan snapshot: per-record findings
// (integrity, weak, stale and breached secrets, account exposure), the
// cross-record findings, ignore marking, and the summary with its score.
// Pure apart from the clock and the random keys of the reuse grouping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "common/time.h"
#include "document/vault_data.h"
#include "password_health/health_issue.h"

namespace quillmar {

// One analysed secret field; the secret's copy is wiped when dropped.
struct PasswordCandidate {
  std::optional<std::uint64_t> confirmed_breach_count;
  std::string record_id;
  std::string field_key;
  SecretString password;
  std::string username;
  std::string record_title;
  std::string site;
  std::string category_id;
  std::string project_id;
  std::string template_id;
};

// The repeated-block rule looks at this many leading bytes, so a pasted key
// of megabytes cannot stall the scan; ordinary passwords are seen whole.
inline constexpr std::size_t kRepeatedBlockWindow = 256;

// The weakness reasons, sorted by bytes and without duplicates.
std::vector<std::string> weak_password_reasons(std::string_view value, std::string_view account,
                                               std::string_view site_host,
                                               std::string_view record_title);
// Whether `text` ends with the decimal form of `number`, or with it and "!".
bool ends_with_number(std::string_view text, std::int32_t number);

HealthIssue issue_from_candidate(const PasswordCandidate& candidate, std::string_view issue_type,
                                 std::string_view severity, std::vector<std::string> reasons,
                                 std::string_view suggestion);

// The per-record pass: appends the record's findings and candidates.
void analyze_record(const VaultData& snapshot, const Record& record, TimePoint scan_time,
                    std::vector<HealthIssue>& issues, std::vector<PasswordCandidate>& candidates);

// (key, value) of the record's address fields with a non-blank value, in
// template order.
std::vector<std::pair<std::string, std::string>> nonblank_url_fields(
    const std::vector<TemplateField>& fields, const Record& record);

// A date field's value read by the patterns of the expiry rule; days since
// 1970-01-01, or nothing when no pattern reads it.
std::optional<std::int64_t> read_expiry_date(std::string_view value);

struct LocalHealthAnalysis {
  std::string scanned_at;
  std::vector<HealthIssue> issues;
  std::optional<int> score;
  std::string score_label;
  std::string scoring_version;
  std::uint64_t analyzed_records = 0;
  std::uint64_t analyzed_password_fields = 0;
  bool breach_scan_complete = false;
  bool account_breach_scan_complete = false;
  std::uint64_t password_breached_fields = 0;
  std::uint64_t password_not_found_fields = 0;
  std::uint64_t password_unknown_fields = 0;
  std::uint64_t account_breached_fields = 0;
  std::uint64_t account_not_found_fields = 0;
  std::uint64_t account_unknown_fields = 0;
  std::uint64_t stealer_risk_fields = 0;
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::string> top_recommendations;
};

// Whole analysis; "health_scan_cancelled" when `cancel` is set before a
// record is analysed.
Result<LocalHealthAnalysis> analyze_local_cancellable(const VaultData& snapshot,
                                                      const std::atomic<bool>& cancel);

// Counts, score, label, recommendations and counters from the findings.
void summarize(LocalHealthAnalysis& analysis, std::size_t candidate_count,
               const VaultData& snapshot);

// The scan's compact JSON answer: scannedAt, issues, summary.
std::string local_scan_answer(const LocalHealthAnalysis& analysis);

#ifdef QUILLMAR_TEST_HOOKS
// Called before each record's cancel check with the record's index, on the
// analysing thread; tests use it to act while a scan runs.
void set_health_record_hook(std::function<void(std::size_t)> hook);
#endif

}  // namespace quillmar
