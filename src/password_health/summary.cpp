/*
 * Condenses the findings of a local scan into a score, counts and up to three recommendations, and
 * writes the analysis as JSON. summarize fills the analysis in place and needs the list of issues
 * complete, with the ignored flags set, before it runs; local_scan_answer only reads the result.
 * The writers are templates over their output, so the same code can measure the text and then
 * produce it.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "common/json/writer.h"
#include "common/json/written_size.h"
#include "password_health/analysis.h"

namespace quillmar {
namespace {

// Keeps one bad record from deciding the score alone. At the factor used in summarize, 60 costs
// 100 points, so the score reaches 0 when every record is at the cap.
constexpr int kRecordPenaltyCap = 60;

// Other severities, "informational" among them, weigh nothing but are still counted.
int severity_weight(std::string_view severity) {
  if (severity == "critical") return 50;
  if (severity == "high") return 30;
  if (severity == "medium") return 15;
  if (severity == "low") return 6;
  return 0;
}

// Each limit belongs to the better band: 39 is "高风险", 40 is "需要改进".
std::string_view score_label(int score) {
  if (score < 40) return "高风险";
  if (score < 70) return "需要改进";
  if (score < 90) return "良好";
  return "优秀";
}

// Ends with a comma, so it must not write the last member of an object; bool_member does the same.
template <class Out>
void uint_member(Out& out, std::string_view name, std::uint64_t value) {
  json::write_key(out, name);
  json::write_uint(out, value);
  out += ',';
}

template <class Out>
void bool_member(Out& out, std::string_view name, bool value) {
  json::write_key(out, name);
  json::write_bool(out, value);
  out += ',';
}

}  // namespace

void summarize(LocalHealthAnalysis& analysis, std::size_t candidate_count,
               const VaultData& snapshot) {
  // Pointers into `analysis.issues`, which must not grow or be reordered while they are in use.
  std::vector<const HealthIssue*> active;
  for (const auto& issue : analysis.issues) {
    if (!issue.ignored) active.push_back(&issue);
  }
  analysis.counts.clear();
  for (const HealthIssue* issue : active) {
    // Severities and issue types share one map, so an active finding adds to two entries, such as
    // "high" and "expiry".
    ++analysis.counts[issue->severity];
    ++analysis.counts[issue->issue_type];
  }

  // Ignored findings still weigh on the score.
  std::unordered_map<std::string_view, int> penalties;
  penalties.reserve(snapshot.records.size());
  for (const auto& issue : analysis.issues) {
    int& penalty = penalties[issue.record_id];
    // A record first seen starts at 0. A critical and a high finding would make 80 and are held at
    // 60.
    penalty = std::min(penalty + severity_weight(issue.severity), kRecordPenaltyCap);
  }
  double total = 0;
  for (const auto& [record, penalty] : penalties) total += penalty;
  analysis.analyzed_records = snapshot.records.size();
  analysis.analyzed_password_fields = candidate_count;
  // Guards the division, and also leaves a vault without password candidates unscored instead of
  // giving it a perfect score.
  if (!snapshot.records.empty() && candidate_count > 0) {
    // The average is over all records, including those without findings. Two records with
    // penalties 30 and 0 average 15, which costs 25 points and gives 75, "良好".
    double raw = total / static_cast<double>(snapshot.records.size()) * -1.6666666666666667 + 100.0;
    raw = std::clamp(raw, 0.0, 100.0);
    const int score = static_cast<int>(std::round(raw));
    analysis.score = score;
    analysis.score_label = score_label(score);
  } else {
    analysis.score.reset();
    analysis.score_label = "信息不足";
  }
  analysis.scoring_version = "quillmar-health-v1";

  // The findings in severity order, equal ranks in their own order, walked
  // one rank at a time instead of sorted: a vault's many findings of one
  // rank cost one look each.
  std::vector<std::uint8_t> ranks(active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    ranks[i] = static_cast<std::uint8_t>(severity_rank(active[i]->severity));
  }
  analysis.top_recommendations.clear();
  std::set<std::string_view> types;
  // Ends early once three are found; a finding ranked above 4 is never recommended.
  for (std::uint8_t rank = 0; rank <= 4 && analysis.top_recommendations.size() < 3; ++rank) {
    for (std::size_t i = 0; i < active.size(); ++i) {
      if (analysis.top_recommendations.size() == 3) break;
      if (ranks[i] != rank) continue;
      // One suggestion per issue type, taken from its most severe finding: two "expiry" findings
      // use up one place.
      if (types.insert(active[i]->issue_type).second) {
        analysis.top_recommendations.push_back(active[i]->suggestion);
      }
    }
  }

  const PasswordHealthState& health = snapshot.password_health;
  analysis.breach_scan_complete = !health.last_breach_scan_at.empty();
  analysis.account_breach_scan_complete = !health.last_account_breach_scan_at.empty();
  // The counters from here on are only added to, not reset as `counts` is, so the analysis must
  // arrive with them at zero. Status and flag are each enough, and the three tests don't exclude
  // one another.
  for (const auto& entry : health.breach_results) {
    if (entry.status == "breached" || entry.breached == true) ++analysis.password_breached_fields;
    if (entry.status == "not_found" || entry.breached == false)
      ++analysis.password_not_found_fields;
    if (entry.status == "unknown" || (!entry.error.empty() && !entry.breached)) {
      ++analysis.password_unknown_fields;
    }
  }
  for (const auto& entry : health.account_breach_results) {
    if (entry.status == "breached") ++analysis.account_breached_fields;
    if (entry.status == "not_found") ++analysis.account_not_found_fields;
    if (entry.status == "unknown") ++analysis.account_unknown_fields;
  }
  for (const auto& entry : health.stealer_log_results) {
    // Any risk text apart from these two counts, so a new harmless value has to be listed here.
    if (!entry.risk.empty() && entry.risk != "unknown" && entry.risk != "not_found") {
      ++analysis.stealer_risk_fields;
    }
  }
}

namespace {

template <class Out>
void write_scan_answer(Out& out, const LocalHealthAnalysis& a) {
  out += '{';
  json::write_key(out, "scannedAt");
  json::write_string(out, a.scanned_at);
  out += ',';
  json::write_key(out, "issues");
  out += '[';
  for (std::size_t i = 0; i < a.issues.size(); ++i) {
    if (i > 0) out += ',';
    write_health_issue(out, a.issues[i]);
  }
  out += "],";
  json::write_key(out, "summary");
  out += '{';
  json::write_key(out, "score");
  // Null tells a vault with too little data from one that scored 0.
  if (a.score) {
    json::write_int(out, *a.score);
  } else {
    out += "null";
  }
  out += ',';
  json::write_key(out, "scoreLabel");
  json::write_string(out, a.score_label);
  out += ',';
  json::write_key(out, "scoringVersion");
  json::write_string(out, a.scoring_version);
  out += ',';
  uint_member(out, "analyzedRecords", a.analyzed_records);
  uint_member(out, "analyzedPasswordFields", a.analyzed_password_fields);
  bool_member(out, "breachScanComplete", a.breach_scan_complete);
  bool_member(out, "accountBreachScanComplete", a.account_breach_scan_complete);
  uint_member(out, "passwordBreachedFields", a.password_breached_fields);
  uint_member(out, "passwordNotFoundFields", a.password_not_found_fields);
  uint_member(out, "passwordUnknownFields", a.password_unknown_fields);
  uint_member(out, "accountBreachedFields", a.account_breached_fields);
  uint_member(out, "accountNotFoundFields", a.account_not_found_fields);
  uint_member(out, "accountUnknownFields", a.account_unknown_fields);
  uint_member(out, "stealerRiskFields", a.stealer_risk_fields);
  json::write_key(out, "counts");
  out += '{';
  // The map is walked without an index, so a flag decides where the commas go.
  bool first = true;
  for (const auto& [name, count] : a.counts) {
    if (!first) out += ',';
    first = false;
    json::write_key(out, name);
    json::write_uint(out, count);
  }
  out += "},";
  json::write_key(out, "topRecommendations");
  out += '[';
  for (std::size_t i = 0; i < a.top_recommendations.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, a.top_recommendations[i]);
  }
  out += "]}}";
}

}  // namespace

// Counted first, so that the text of a large vault's findings is written
// once into its room rather than copied at each doubling.
std::string local_scan_answer(const LocalHealthAnalysis& analysis) {
  // Both passes must write the same text, so whatever write_scan_answer uses has to work on the
  // counter as well as on a string.
  json::SizeCounter size;
  write_scan_answer(size, analysis);
  std::string out;
  out.reserve(size.size());
  write_scan_answer(out, analysis);
  return out;
}

}  // namespace quillmar
