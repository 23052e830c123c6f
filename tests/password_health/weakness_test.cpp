// The weakness rules of one secret: their sorted reasons and the severity
// they give the finding.
#include "health_support.h"
#include "password_health/analysis_steps.h"

namespace quillmar::testing {
namespace {

// Each row drives two checks on the same secret: the bare list of reasons, and the finding built
// from it.
struct WeakCase {
  std::string value;
  std::vector<std::string> reasons;  // exact, sorted
  std::string severity;              // empty: no finding
};

TEST(Weakness, ReasonsAndSeverity) {
  // The rows sit on the edges of the rules. "abcdefghijkl" has exactly 12 characters, so the
  // reason for fewer than 12 is absent, while the 10 of "mqbwtr1975" earn it. A closing "!" keeps
  // the word-and-year reason and a closing "?" loses it. Severity does not follow the number of
  // reasons: "Tq7#mP2" is critical with two, "8052739164" only high with four.
  const WeakCase cases[] = {
      {"abcdefghijkl", {"包含连续字母或数字", "字符类型单一", "短密码全部为字母"}, "high"},
      {"mqbwtr1975", {"使用简单单词加年份或符号", "密码长度不足 12 个字符"}, "medium"},
      {"mqbwtr1975!", {"使用简单单词加年份或符号", "密码长度不足 12 个字符"}, "medium"},
      {"mqbwtr1975?", {"密码长度不足 12 个字符"}, "medium"},
      {"   ", {"估算强度过低", "字符类型单一", "密码长度不足 12 个字符"}, "critical"},
      {"Tq7#mP2", {"估算强度过低", "密码长度不足 12 个字符"}, "critical"},
      {"8052739164",
       {"估算强度过低", "字符类型单一", "密码全部为数字", "密码长度不足 12 个字符"},
       "high"},
      {"12345678901234567890",
       {"包含连续字母或数字", "包含重复片段", "字符类型单一", "密码全部为数字"},
       "high"},
      {kStrong.data(), {}, ""},
  };
  const Record record = login("r1");
  const VaultData data = health_document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto sorted = c.reasons;
    // The row is checked before the code under test, so a reason listed out of order fails with
    // its own message and does not look like a broken rule.
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, c.reasons) << "the table itself lists reasons in byte order";
    // The three empty arguments give the user name, site and title rules nothing to match, so the
    // reasons come from the secret alone.
    EXPECT_EQ(weak_password_reasons(c.value, "", "", ""), c.reasons);

    // New vectors for each row, so that the sizes of one below count this row only.
    std::vector<HealthIssue> issues;
    std::vector<PasswordCandidate> candidates;
    analyze_password_field(record, data.templates[0].fields[3], c.value, "", "", "网站",
                           data.password_health, scan_time(), issues, candidates);
    ASSERT_EQ(candidates.size(), 1u) << "every analysed field becomes a candidate";
    EXPECT_EQ(candidates[0].password.view(), c.value);
    if (c.severity.empty()) {
      EXPECT_TRUE(issues.empty());
    } else {
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].issue_type, "weak_password");
      EXPECT_EQ(issues[0].severity, c.severity);
      EXPECT_EQ(issues[0].reasons, c.reasons);
    }
  }
}

TEST(Weakness, CommonPasswordsAreCriticalInAnyCaseAndSpacing) {
  for (std::string value : {"password123", "  PassWord123  ", "Qwerty"}) {
    SCOPED_TRACE(value);
    auto reasons = weak_password_reasons(value, "", "", "");
    // Only presence is asked, because other reasons may stand beside it: "Qwerty", for one, is
    // also shorter than 12 characters.
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "属于常见密码或常见短语"), reasons.end());
    std::vector<HealthIssue> issues;
    std::vector<PasswordCandidate> candidates;
    const VaultData data = health_document();
    analyze_password_field(login("r1"), data.templates[0].fields[3], value, "", "", "网站",
                           data.password_health, scan_time(), issues, candidates);
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues[0].severity, "critical");
  }
}

TEST(Weakness, IdentifierRulesAndRepeats) {
  auto has = [](const std::vector<std::string>& reasons, std::string_view reason) {
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
  };
  // One secret sets off both repeat rules: "1111" is a run of one character and also "11" twice.
  auto run_and_block = weak_password_reasons("aaaa1111AAAA", "", "", "");
  EXPECT_TRUE(has(run_and_block, "字符重复过多"));
  EXPECT_TRUE(has(run_and_block, "包含重复片段"));
  // The secret holds "Alice" but not the whole address, so the match has to come from the part
  // before the "@", with case ignored.
  EXPECT_TRUE(has(weak_password_reasons("Xy!AliceQ7#vwz", "alice@example.com", "", ""),
                  "密码包含用户名或邮箱前缀"));
  EXPECT_TRUE(has(weak_password_reasons("Xy!PayPalQ7#vwz", "", "www.paypal.com", ""),
                  "密码包含网站名称") == false)
      << "the site label is the host up to its first dot";
  EXPECT_TRUE(
      has(weak_password_reasons("Xy!PayPalQ7#vwz", "", "paypal.com", ""), "密码包含网站名称"));
  EXPECT_TRUE(
      has(weak_password_reasons("Xy!MailboxQ7#vwz", "", "", "Mailbox"), "密码包含记录标题"));
  EXPECT_TRUE(has(weak_password_reasons("Q7#vwzAsdfXy!", "", "", ""), "包含常见键盘序列"));
  // Thirteen Cyrillic letters take 26 bytes in UTF-8; the all-letters rule must see letters beyond
  // ASCII here.
  EXPECT_TRUE(has(weak_password_reasons("дфжлкшщзхэюбя", "", "", ""), "短密码全部为字母"));
}

TEST(Weakness, RepeatedBlockLooksAtTheFirst256BytesOnly) {
  // 256 distinct bytes hold no repeated block; the repeat comes after them.
  std::string value;
  for (int b = 0; b < 256; ++b) value += static_cast<char>(b);
  value += "zqzq";
  // 256 distinct bytes and the four of "zqzq" make 260; a window of 260 or more would take in the
  // repeat and make the test pointless.
  ASSERT_GT(value.size(), kRepeatedBlockWindow);
  auto reasons = weak_password_reasons(value, "", "", "");
  EXPECT_EQ(std::find(reasons.begin(), reasons.end(), "包含重复片段"), reasons.end());
  // The last 200 bytes are 196 distinct ones and the same "zqzq", now inside the window, so the
  // rule must find it.
  auto whole = weak_password_reasons(value.substr(value.size() - 200), "", "", "");
  EXPECT_NE(std::find(whole.begin(), whole.end(), "包含重复片段"), whole.end());

  // A megabyte secret is analysed at once.
  const std::string huge(1 << 20, 'k');
  // No time is measured; a rule whose cost grows with the square of the length would show as a
  // test that hardly ends.
  EXPECT_FALSE(weak_password_reasons(huge, "", "", "").empty());
}

TEST(Weakness, EndsWithNumber) {
  EXPECT_TRUE(ends_with_number("abc1999", 1999));
  EXPECT_TRUE(ends_with_number("abc1999!", 1999));
  EXPECT_FALSE(ends_with_number("abc1999?", 1999));
  // The minus sign belongs to the number's text, so the ending compared is "-5".
  EXPECT_TRUE(ends_with_number("x-5", -5));
}

TEST(PasswordField, StaleAndBreachedFromStoredState) {
  VaultData data = health_document();
  Record record = login("r1");
  record.field_security_metadata["password"].secret_updated_at =
      "2024-03-04T05:06:07Z";  // 365 days
  // The limit equals the secret's age, which pins the edge: 365 days is already stale, and the 364
  // days used further down are not.
  data.password_health.stale_password_days = 365;
  BreachCheckCache first;
  first.record_id = "r1";
  first.field_key = "password";
  first.breached = true;
  first.checked_at = "2025-01-01T00:00:00Z";
  first.provider_version = "pwned-passwords-range-v1";
  // The two entries differ only in their count, so the count in the result tells which entry was
  // used.
  BreachCheckCache second = first;
  second.breach_count = 9;
  data.password_health.breach_results = {first, second};
  data.records = {record};

  auto out = analyze_one(data, record);
  ASSERT_EQ(shapes(out.issues), (std::vector<std::string>{"stale_password|password|网站",
                                                          "breached_password|password|网站"}));
  EXPECT_EQ(out.issues[0].reasons, std::vector<std::string>{"密码已约 365 天未更换"});
  EXPECT_EQ(out.issues[0].severity, "low");
  const HealthIssue& breached = out.issues[1];
  EXPECT_EQ(breached.severity, "critical");
  EXPECT_NE(breached.reasons[0].find("出现次数为0次"), std::string::npos)
      << "only the first entry counts";
  ASSERT_TRUE(breached.exposure);
  // A missing count is printed as 0 in the reason text, but the exposure and the candidate leave
  // it empty.
  EXPECT_FALSE(breached.exposure->occurrence_count);
  EXPECT_EQ(breached.exposure->provider, "pwned_passwords");
  EXPECT_EQ(breached.exposure->signals, std::vector<std::string>{"password_value_breached"});
  ASSERT_EQ(out.candidates.size(), 1u);
  EXPECT_FALSE(out.candidates[0].confirmed_breach_count);
  EXPECT_EQ(out.candidates[0].site, "mail.example");

  // data.records keeps the copy with the older date, so the absent stale finding also shows that
  // the date comes from the record passed in.
  record.field_security_metadata["password"].secret_updated_at = "2024-03-05T05:06:07Z";  // 364
  data.password_health.breach_results = {second};
  out = analyze_one(data, record);
  ASSERT_EQ(shapes(out.issues), std::vector<std::string>{"breached_password|password|网站"});
  EXPECT_EQ(out.issues[0].exposure->occurrence_count, 9u);
  EXPECT_EQ(out.candidates[0].confirmed_breach_count, 9u);
}

}  // namespace
}  // namespace quillmar::testing
