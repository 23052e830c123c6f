// Findings across records (reuse, shared names, look-alike sites), ignore
// marking and cancellation.
#include "health_support.h"

namespace quillmar::testing {
namespace {

// Returns copies in analysis order. Callers pass a temporary analysis, as in
// of_type(analyze(data), ...), and the copies outlive it; pointers or views into it would not.
std::vector<HealthIssue> of_type(const LocalHealthAnalysis& a, std::string_view type) {
  std::vector<HealthIssue> out;
  for (const auto& i : a.issues) {
    if (i.issue_type == type) out.push_back(i);
  }
  return out;
}

// Runs the full analysis with the clock fixed at scan_time(). The clock is declared before the
// scope that installs it, so it is destroyed after that scope ends. A failed analysis is reported
// here and comes back empty, so callers can still read the result and then fail on their size
// checks.
LocalHealthAnalysis analyze(const VaultData& data) {
  TestClock clock(scan_time());
  ScopedClock use(clock);
  std::atomic<bool> cancel{false};
  auto out = analyze_local_cancellable(data, cancel);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? std::move(*out) : LocalHealthAnalysis{};
}

// Sets the flag and the status together, so the stored result is consistent. It carries no stamp
// of the checked secret, and the records in these tests set none either.
BreachCheckCache breached(std::string record_id, std::uint64_t count) {
  BreachCheckCache c;
  c.record_id = std::move(record_id);
  c.field_key = "password";
  c.breached = true;
  c.breach_count = count;
  c.status = "breached";
  return c;
}

TEST(CrossRecord, ReusedPasswordsWithGroupSizes) {
  VaultData data = health_document();
  data.templates.push_back(template_of("two", "custom_note",
                                       {field("password", "密码", "password", true),
                                        field("api_secret", "API Secret", "password", true)}));
  const std::string shared = "Shared#Pass9word";
  // a, b and c hold exactly the same password. d differs only in case, e only by a trailing space,
  // and f is alone, so the group has three members. The second secret of c differs, which keeps it
  // out of the group.
  data.records = {login("a", "https://a.example", shared, "ann"),
                  login("b", "https://b.example", shared, "ben"),
                  record_of("c", "two", {{"password", shared}, {"api_secret", "Other#Secret77x"}}),
                  login("d", "https://d.example", "shared#pass9word", "dan"),
                  login("e", "https://e.example", shared + " ", "eve"),
                  login("f", "https://f.example", "Lonely#Pass42z", "fay")};
  // b shares the password but has no breach result of its own, so the breached group below counts
  // two records and not three.
  data.password_health.breach_results = {breached("a", 7), breached("c", 7)};
  auto analysis = analyze(data);

  auto reused = of_type(analysis, "reused_password");
  ASSERT_EQ(reused.size(), 3u) << "case and trailing spaces make other passwords";
  EXPECT_EQ(reused[0].record_id, "a");
  EXPECT_EQ(reused[1].record_id, "b");
  EXPECT_EQ(reused[2].record_id, "c");
  EXPECT_EQ(reused[0].reasons, std::vector<std::string>{"同一密码用于 3 个账号或字段"});
  EXPECT_EQ(reused[0].site_or_category, "a.example") << "candidate findings show the site";
  EXPECT_EQ(reused[2].site_or_category, "");
  // The id is built from record id, field key, issue type and issue version, here 1.
  EXPECT_EQ(reused[0].id, "a:password:reused_password:1");

  auto reused_breached = of_type(analysis, "reused_breached_password");
  ASSERT_EQ(reused_breached.size(), 2u);
  EXPECT_EQ(reused_breached[0].record_id, "a");
  EXPECT_EQ(reused_breached[1].record_id, "c");
  EXPECT_EQ(reused_breached[0].severity, "critical");
  EXPECT_EQ(reused_breached[0].reasons,
            std::vector<std::string>{"已确认泄露的同一密码正在 2 条记录中重复使用"});
  // The exposure has to be present before the next lines look into it, hence ASSERT and not
  // EXPECT.
  ASSERT_TRUE(reused_breached[0].exposure);
  EXPECT_EQ(reused_breached[0].exposure->occurrence_count, 7u);
  EXPECT_EQ(reused_breached[0].exposure->signals,
            (std::vector<std::string>{"password_value_breached", "reused_breached_password"}));

  // Record findings first, then the cross-record kinds in their order.
  std::size_t first_cross = 0;
  // Finds where the cross-record findings begin without relying on how many findings the single
  // records produce. The bound ends the loop if no reuse was found.
  while (first_cross < analysis.issues.size() &&
         analysis.issues[first_cross].issue_type != "reused_password") {
    ++first_cross;
  }
  for (std::size_t i = first_cross; i < first_cross + 3; ++i)
    EXPECT_EQ(analysis.issues[i].issue_type, "reused_password");
  EXPECT_EQ(analysis.issues[first_cross + 3].issue_type, "reused_breached_password");
}

TEST(CrossRecord, OneFieldTwiceInOneRecordIsReuse) {
  VaultData data = health_document();
  data.templates.push_back(template_of("two", "custom_note",
                                       {field("password", "密码", "password", true),
                                        field("api_secret", "API Secret", "password", true)}));
  // Reuse is counted by field, not by record: one record holding the same secret in two fields
  // gives two findings, each naming a count of 2.
  data.records = {
      record_of("c", "two", {{"password", "Same#Secret77x"}, {"api_secret", "Same#Secret77x"}})};
  auto reused = of_type(analyze(data), "reused_password");
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_EQ(reused[1].field_key, "api_secret");
  EXPECT_EQ(reused[1].reasons, std::vector<std::string>{"同一密码用于 2 个账号或字段"});
}

TEST(CrossRecord, SharedUserNamesCountRecords) {
  VaultData data = health_document();
  data.templates.push_back(
      template_of("two", "custom_note",
                  {field("username", "用户名"), field("password", "密码", "password", true),
                   field("api_secret", "API Secret", "password", true)}));
  // " Bob " and "bob" are the same name once trimmed and lowered. Record b has two secret fields,
  // hence two candidates, but adds only one to the count: the message says 2 and not 3.
  data.records = {
      login("a", "https://a.example", "Pass#Word-A1x", " Bob "),
      record_of(
          "b", "two",
          {{"username", "bob"}, {"password", "Pass#Word-B1x"}, {"api_secret", "Pass#Word-C1x"}}),
      login("c", "https://c.example", "Pass#Word-D1x", "carol")};
  auto names = of_type(analyze(data), "duplicate_username");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].record_id, "a");
  EXPECT_EQ(names[1].record_id, "b");
  EXPECT_EQ(names[1].field_key, "password") << "the record's first candidate";
  EXPECT_EQ(names[0].severity, "informational");
  EXPECT_EQ(names[0].reasons, std::vector<std::string>{"同一用户名出现在 2 条记录中"});
}

// Groups are told apart by hashing: they still come in the order of their
// first member, each in record order, and a record id met again in another
// record counts once for a shared name.
TEST(CrossRecord, InterleavedGroupsKeepTheOrderOfFirstSight) {
  VaultData data = health_document();
  const std::string one = "First#Shared9x";
  const std::string two = "Second#Shared9y";
  // The first password is held at positions 0 and 2, the second at 1, 3 and 4. Bob's name is at 0,
  // 2 and 4, and Ann's at 1, 3 and 5. The id "a" appears twice on purpose, at 0 and 4.
  data.records = {login("a", "https://a.example", one, "Bob"),
                  login("b", "https://b.example", two, "ann"),
                  login("c", "https://c.example", one, "bob"),
                  login("d", "https://d.example", two, "Ann "),
                  login("a", "https://e.example", two, "BOB"),
                  login("f", "https://f.example", "Alone#Pass42z", "ann")};
  auto analysis = analyze(data);
  std::vector<std::pair<std::string, std::string>> reused;
  for (const auto& issue : of_type(analysis, "reused_password")) {
    reused.emplace_back(issue.record_id, issue.reasons.at(0));
  }
  // The group first seen at a comes out whole before the one first seen at b, although their
  // members alternate in the document. The second "a" counts in full here, making 3, because reuse
  // counts fields and not distinct record ids.
  EXPECT_EQ(reused, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "同一密码用于 2 个账号或字段"},
                        {"c", "同一密码用于 2 个账号或字段"},
                        {"b", "同一密码用于 3 个账号或字段"},
                        {"d", "同一密码用于 3 个账号或字段"},
                        {"a", "同一密码用于 3 个账号或字段"}}));
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& issue : of_type(analysis, "duplicate_username")) {
    names.emplace_back(issue.record_id, issue.reasons.at(0));
  }
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "同一用户名出现在 2 条记录中"},
                       {"c", "同一用户名出现在 2 条记录中"},
                       {"b", "同一用户名出现在 3 条记录中"},
                       {"d", "同一用户名出现在 3 条记录中"},
                       {"f", "同一用户名出现在 3 条记录中"}}))
      << "the second record \"a\" shares bob's name but not as another record";
}

TEST(CrossRecord, LookAlikeSites) {
  struct SitesCase {
    std::vector<std::string> sites;
    std::vector<std::string> flagged;  // record ids, in record order
  };
  // Sites are look-alikes when one edit separates them: a replaced letter (paypal and paypa1) or
  // an added one (example and examples). Swapping two neighbours, as in abcd and bacd, takes two
  // edits and is not flagged, and neither are equal hosts. In the last row "one" and "onf" differ
  // by one letter while "two" is far from both, so only r0 and r2 are reported.
  const SitesCase cases[] = {
      {{"paypal.com", "paypa1.com"}, {"r0", "r1"}},
      {{"example.com", "examples.com"}, {"r0", "r1"}},
      {{"abcd.com", "bacd.com"}, {}},
      {{"mail.example", "mail.example"}, {}},
      {{"bücher.example", "bucher.example"},
       {}},  // the host differs by more than one ASCII character
      {{"one.example", "two.example", "onf.example"}, {"r0", "r2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sites[0] + " " + c.sites[1]);
    VaultData data = health_document();
    for (std::size_t i = 0; i < c.sites.size(); ++i) {
      // The ids follow the position in the list, which is what the flagged column refers to.
      // Passwords and user names differ by record, so the site is the only thing that can link
      // them.
      data.records.push_back(login("r" + std::to_string(i), "https://" + c.sites[i],
                                   "Pass#Word-" + std::to_string(i) + "xq",
                                   "user" + std::to_string(i)));
    }
    std::vector<std::string> flagged;
    for (const auto& issue : of_type(analyze(data), "similar_domain"))
      flagged.push_back(issue.record_id);
    EXPECT_EQ(flagged, c.flagged);
  }
}

TEST(CrossRecord, IgnoreRulesMarkFindings) {
  VaultData data = health_document();
  // The empty addresses make each of the three records raise missing_url, the finding that the
  // rules below aim at.
  data.records = {login("a", "", std::string(kStrong), "ann"),
                  login("b", "", "Other#Pass99q", "ben"), login("c", "", "Third#Pass77w", "cy")};
  // An empty end means that the rule does not run out. Version 1 is the version of the finding, so
  // the rule for c with version 2 must not match.
  auto rule = [](std::string record, std::string until, std::uint32_t version = 1) {
    HealthIgnoreRule r;
    r.record_id = std::move(record);
    r.field_key = "url";
    r.issue_type = "missing_url";
    r.issue_version = version;
    r.ignored_until = std::move(until);
    return r;
  };
  // b has two rules for the same finding: the first has run out and the second is open-ended. The
  // finding must stay active and show the first rule's end.
  data.password_health.ignored_issues = {rule("a", ""), rule("b", "2025-03-04T05:06:07Z"),
                                         rule("b", ""), rule("c", "", 2)};
  auto analysis = analyze(data);
  auto missing = of_type(analysis, "missing_url");
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_TRUE(missing[0].ignored);
  EXPECT_EQ(missing[0].ignored_until, "");
  EXPECT_FALSE(missing[1].ignored)
      << "an end equal to the scan time has passed; only the first rule counts";
  EXPECT_EQ(missing[1].ignored_until, "2025-03-04T05:06:07Z");
  EXPECT_FALSE(missing[2].ignored) << "another version";
  EXPECT_EQ(missing[2].ignored_until, "");
  // Ignored findings are left out of the counts: of the three, a is ignored, and b and c remain.
  EXPECT_EQ(analysis.counts.at("missing_url"), 2u);

  // 13:06:08 at +08:00 is 05:06:08Z, one second after the scan time, so the rule still holds. Ends
  // are compared as points in time, not as text.
  data.password_health.ignored_issues = {rule("b", "2025-03-04T13:06:08+08:00")};
  EXPECT_TRUE(of_type(analyze(data), "missing_url")[1].ignored);
}

TEST(CrossRecord, CancelBeforeARecordDropsEverything) {
  VaultData data = health_document();
  data.records = {login("a"), login("b")};
  std::atomic<bool> cancel{true};
  // Called directly because the analyze() helper above never raises the flag and expects success.
  // With the flag already up, the result is an error and no partial findings.
  auto out = analyze_local_cancellable(data, cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "health_scan_cancelled");
  VaultData empty = health_document();
  // The flag is still set, yet the analysis succeeds: it is looked at only when there is a record
  // to process.
  EXPECT_TRUE(analyze_local_cancellable(empty, cancel)) << "no record, no poll";
}

}  // namespace
}  // namespace quillmar::testing
