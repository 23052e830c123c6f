// Score, label, counts, recommendations and counters; the answer's bytes.
#include "health_support.h"

namespace quillmar::testing {
namespace {

// Goes through record_issue so that the id is formed as in a real scan; the record has nothing but
// an id. ignored is set afterwards because record_issue takes no such argument.
HealthIssue finding(std::string record, std::string type, std::string severity,
                    std::string suggestion = "", bool ignored = false) {
  Record r;
  r.id = std::move(record);
  HealthIssue issue = record_issue(r, type, severity, "", "", {"why"}, suggestion);
  issue.ignored = ignored;
  return issue;
}

struct ScoreCase {
  std::string name;
  std::size_t records;
  std::size_t candidates;
  std::vector<HealthIssue> issues;
  // Empty when there is no basis for a score, which is different from a score of 0.
  std::optional<int> score;
  std::string label;
};

TEST(Summary, ScoreTable) {
  // The rows fit penalties of 20 for medium, 50 for high and 90 for critical, added up per record,
  // capped at 100 and averaged over the records. In the good row 90 + 20 = 110 over 10 records is
  // 11, hence 89; critical and high on a single record make 140, capped to 100, hence 0. An
  // ignored finding weighs as much as an open one, and unknown severities weigh nothing. Without
  // records or without candidates there is no score, even if there are findings.
  const ScoreCase cases[] = {
      {"ten records, one medium", 10, 3, {finding("r1", "t", "medium")}, 98, "优秀"},
      {"four highs",
       4,
       1,
       {finding("r1", "t", "high"), finding("r2", "t", "high"), finding("r3", "t", "high"),
        finding("r4", "t", "high")},
       50,
       "需要改进"},
      {"capped record",
       1,
       1,
       {finding("r1", "a", "critical"), finding("r1", "b", "high")},
       0,
       "高风险"},
      {"ignored still weighs", 1, 1, {finding("r1", "a", "high", "", true)}, 50, "需要改进"},
      {"informational is free",
       2,
       1,
       {finding("r1", "a", "informational"), finding("r2", "b", "x")},
       100,
       "优秀"},
      {"good", 10, 1, {finding("r1", "a", "critical"), finding("r2", "a", "medium")}, 89, "良好"},
      {"empty vault", 0, 0, {}, std::nullopt, "信息不足"},
      {"no secrets", 3, 0, {finding("r1", "a", "high")}, std::nullopt, "信息不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData snapshot;
    // Blank records are enough: the snapshot supplies their number, while the penalties are
    // grouped by the record id in each finding.
    snapshot.records.resize(c.records);
    LocalHealthAnalysis analysis;
    analysis.issues = c.issues;
    summarize(analysis, c.candidates, snapshot);
    EXPECT_EQ(analysis.score, c.score);
    EXPECT_EQ(analysis.score_label, c.label);
    EXPECT_EQ(analysis.analyzed_records, c.records);
    EXPECT_EQ(analysis.analyzed_password_fields, c.candidates);
    EXPECT_EQ(analysis.scoring_version, "quillmar-health-v1");
  }
}

TEST(Summary, CountsAndRecommendations) {
  VaultData snapshot;
  snapshot.records.resize(3);
  LocalHealthAnalysis analysis;
  // Of the six findings the ignored one gives neither a count nor a recommendation. C2 is dropped
  // because C1 already stands for its type, and M comes fourth behind C1, H and L, outside the
  // three that are kept.
  analysis.issues = {finding("r1", "weak_password", "high", "H"),
                     finding("r1", "reused_password", "critical", "C1"),
                     finding("r2", "reused_password", "critical", "C2"),
                     finding("r3", "missing_url", "Medium", "M"),
                     finding("r3", "stale_password", "low", "L"),
                     finding("r3", "similar_domain", "critical", "I", true)};
  summarize(analysis, 2, snapshot);
  EXPECT_EQ(analysis.top_recommendations, (std::vector<std::string>{"C1", "H", "L"}))
      << "one per type in severity order; a capitalised severity ranks last";
  // Severities and issue types share one map, so each counted finding adds to two keys: five
  // findings make 2 + 1 + 1 + 1 by severity and again five by type. Medium keeps its own spelling
  // as a key.
  const std::map<std::string, std::uint64_t> counts = {{"critical", 2},      {"high", 1},
                                                       {"Medium", 1},        {"low", 1},
                                                       {"weak_password", 1}, {"reused_password", 2},
                                                       {"missing_url", 1},   {"stale_password", 1}};
  EXPECT_EQ(analysis.counts, counts);
  EXPECT_EQ(severity_rank("critical"), 0);
  EXPECT_EQ(severity_rank("low"), 3);
  // Ranks 0 to 3 need the exact lowercase word; anything else gets 4 and sorts behind low.
  EXPECT_EQ(severity_rank("High"), 4);
  EXPECT_EQ(severity_rank("informational"), 4);
}

TEST(Summary, CountersOfStoredResults) {
  VaultData snapshot;
  // A reference into the snapshot, so the results stored below are what summarize reads.
  auto& health = snapshot.password_health;
  BreachCheckCache both;
  both.status = "breached";
  both.breached = false;
  BreachCheckCache failed;
  failed.error = "network_unavailable";
  BreachCheckCache unknown;
  unknown.status = "unknown";
  unknown.breached = true;
  // Three entries give 2 + 1 + 2 = 5 counts, because the counters are not exclusive. One entry is
  // breached by its status though its flag is false, another by its flag though its status is
  // unknown, and the one with an error counts as unknown.
  health.breach_results = {both, failed, unknown};
  AccountBreachCheckCache a;
  a.status = "breached";
  AccountBreachCheckCache b;
  b.status = "not_found";
  AccountBreachCheckCache c;
  // Account statuses are matched with exact case, so Unknown with a capital falls under none of
  // the three counters.
  c.status = "Unknown";
  health.account_breach_results = {a, b, c};
  StealerLogResult s1, s2, s3;
  s1.risk = "high";
  s2.risk = "unknown";
  s3.risk = "";
  // Only the high risk is counted; unknown and empty are not taken as a risk.
  health.stealer_log_results = {s1, s2, s3};
  health.last_breach_scan_at = "2025-01-01T00:00:00Z";
  LocalHealthAnalysis analysis;
  summarize(analysis, 0, snapshot);
  EXPECT_EQ(analysis.password_breached_fields, 2u);
  EXPECT_EQ(analysis.password_not_found_fields, 1u);
  EXPECT_EQ(analysis.password_unknown_fields, 2u);
  EXPECT_EQ(analysis.account_breached_fields, 1u);
  EXPECT_EQ(analysis.account_not_found_fields, 1u);
  EXPECT_EQ(analysis.account_unknown_fields, 0u);
  EXPECT_EQ(analysis.stealer_risk_fields, 1u);
  EXPECT_TRUE(analysis.breach_scan_complete);
  // Stored account results do not make that scan complete: the password scan has a finish time
  // above, the account scan has none.
  EXPECT_FALSE(analysis.account_breach_scan_complete);
}

TEST(Answer, ExactBytes) {
  Record record;
  record.id = "r1";
  record.title = "T\"1";
  record.category_id = "c";
  record.fields["email"] = "e@x";
  LocalHealthAnalysis analysis;
  analysis.scanned_at = "2025-03-04T05:06:07Z";
  // The empty field key leaves two colons side by side in the id r1::missing_url:1. The user name
  // in the answer comes from the record's email.
  analysis.issues.push_back(
      record_issue(record, "missing_url", "medium", "", "网站", {"网站登录记录缺少网址"}, "补充"));
  HealthIssue exposed = record_issue(record, "breached_password", "critical", "password", "网站",
                                     std::vector<std::string>{"a", "b"}, "s");
  // An ignored finding stays in the issue list but not in the counts or recommendations. It still
  // weighs on the score: with the medium one it reaches the cap for the single record, so the
  // score is 0.
  exposed.ignored = true;
  exposed.ignored_until = "2030-01-01T00:00:00Z";
  HealthExposure exposure;
  exposure.finding_type = "password_value_breached";
  exposure.target_type = "password";
  exposure.status = "breached";
  exposure.exact_match = true;
  exposure.provider = "pwned_passwords";
  exposure.signals = {"password_value_breached"};
  // The exposure must be attached before push_back copies the finding into the list. The first
  // finding has none and is written with null.
  exposed.exposure = exposure;
  analysis.issues.push_back(exposed);
  VaultData snapshot;
  snapshot.records.push_back(record);
  summarize(analysis, 1, snapshot);

  // Adjacent literals join without a gap, so the line breaks here add no bytes. In a raw string
  // the backslash before the quote in the title is a real character, the JSON escape. Chinese text
  // is written as it is, and unset exposure fields still appear with their defaults.
  const std::string expected =
      R"({"scannedAt":"2025-03-04T05:06:07Z","issues":[)"
      R"({"id":"r1::missing_url:1","issueType":"missing_url","issueVersion":1,"severity":"medium",)"
      R"("recordId":"r1","fieldKey":"","recordTitle":"T\"1","username":"e@x","siteOrCategory":"网站",)"
      R"("categoryId":"c","projectId":"","templateId":"","reasons":["网站登录记录缺少网址"],)"
      R"("suggestion":"补充","ignored":false,"ignoredUntil":"","exposure":null},)"
      R"({"id":"r1:password:breached_password:1","issueType":"breached_password","issueVersion":1,)"
      R"("severity":"critical","recordId":"r1","fieldKey":"password","recordTitle":"T\"1",)"
      R"("username":"e@x","siteOrCategory":"网站","categoryId":"c","projectId":"","templateId":"",)"
      R"("reasons":["a","b"],"suggestion":"s","ignored":true,"ignoredUntil":"2030-01-01T00:00:00Z",)"
      R"("exposure":{"findingType":"password_value_breached","targetType":"password",)"
      R"("status":"breached","exactMatch":true,"occurrenceCount":null,"provider":"pwned_passwords",)"
      R"("providerVersion":"","checkedAt":"","breachName":"","breachTitle":"","breachDomain":"",)"
      R"("breachDate":"","dataClasses":[],"passwordChangedAfterBreach":false,)"
      R"("signals":["password_value_breached"]}}],)"
      R"("summary":{"score":0,"scoreLabel":"高风险","scoringVersion":"quillmar-health-v1",)"
      R"("analyzedRecords":1,"analyzedPasswordFields":1,"breachScanComplete":false,)"
      R"("accountBreachScanComplete":false,"passwordBreachedFields":0,"passwordNotFoundFields":0,)"
      R"("passwordUnknownFields":0,"accountBreachedFields":0,"accountNotFoundFields":0,)"
      R"("accountUnknownFields":0,"stealerRiskFields":0,"counts":{"medium":1,"missing_url":1},)"
      R"("topRecommendations":["补充"]}})";
  EXPECT_EQ(local_scan_answer(analysis), expected);

  // With no records the score is written as null, so a reader can tell it from the 0 above.
  LocalHealthAnalysis empty;
  summarize(empty, 0, VaultData{});
  empty.scanned_at = "x";
  EXPECT_NE(local_scan_answer(empty).find(R"("score":null,"scoreLabel":"信息不足")"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmar::testing
