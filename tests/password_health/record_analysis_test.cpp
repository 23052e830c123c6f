// One record at a time: the integrity findings in their order.
#include "health_support.h"

namespace quillmar::testing {
namespace {

using Shapes = std::vector<std::string>;

struct RecordCase {
  std::string name;
  Record record;
  // Each entry is the issue type, field key and site or category label joined by bars; the field
  // key is empty when the finding concerns the record as a whole.
  Shapes expected;
};

// Works on its own copy of the record. A key that is already present is overwritten, so a case can
// replace a default of login() as well as add to it.
Record with(Record r, RecordFields extra) {
  for (auto& [k, v] : extra) r.fields[k] = v;
  return r;
}

TEST(RecordAnalysis, FindingsInOrder) {
  Record unknown_category = login("r1");
  unknown_category.category_id = "gone";
  // Both ids are unknown, yet the case expects one finding: a missing template ends the analysis
  // before the category is looked at.
  Record no_template = login("r1");
  no_template.template_id = "gone";
  no_template.category_id = "gone";
  Record missing_project = login("r1");
  missing_project.project_id = "p-gone";
  const std::vector<std::string> eleven = {"a1.com", "a2.com",  "a3.com", "a4.com",
                                           "a5.com", "a6.com",  "a7.com", "a8.com",
                                           "a9.com", "a10.com", "a11.com"};
  std::string eleven_text;
  // Semicolons separate the domains here, while the two-domain case uses commas; the field accepts
  // both.
  for (const auto& d : eleven) eleven_text += d + ";";

  // Findings about a usable address carry its host: the http address with port 8080 gives http_url
  // and then non_default_port, both labelled mail.example.com. An address that is empty or
  // refused, such as ftp or one with user info, falls back to the category label, as do the
  // findings on other fields. An open wifi and SQLite need no password, unlike WPA2 and MySQL.
  // Two-step values are compared with exact case, so Disabled is not taken for disabled, and
  // 2fa_status is read too, though the finding names two_factor_status.
  const RecordCase cases[] = {
      {"clean", login("r1"), {}},
      {"missing template stops", no_template, {"missing_template||未知类目"}},
      {"unknown category", unknown_category, {"missing_category||未知类目"}},
      {"missing project", missing_project, {"missing_project||网站"}},
      {"bare host is https", login("r1", "mail.example.com"), {}},
      {"http with port 8080",
       login("r1", "http://mail.example.com:8080/login"),
       {"http_url|url|mail.example.com", "non_default_port|url|mail.example.com"}},
      {"ftp", login("r1", "ftp://files.example"), {"invalid_url|url|网站"}},
      {"user info", login("r1", "https://bob@mail.example"), {"invalid_url|url|网站"}},
      {"ipv4", login("r1", "https://10.0.0.1"), {"ip_address_login|url|10.0.0.1"}},
      {"punycode",
       login("r1", "https://xn--bcher-kva.example"),
       {"idn_domain|url|xn--bcher-kva.example"}},
      {"empty address", login("r1", ""), {"missing_url|url|网站"}},
      {"no user name",
       login("r1", "https://mail.example", std::string(kStrong), " "),
       {"missing_username|username|网站"}},
      {"no password", login("r1", "https://mail.example", ""), {"missing_password|password|网站"}},
      {"never match with two domains",
       with(login("r1"), {{"browser_match_mode", "never_match"},
                          {"browser_equivalent_domains", "a.com, b.com"}}),
       {"browser_match_conflict|browser_match_mode|网站"}},
      {"eleven domains",
       with(login("r1"),
            {{"browser_match_mode", "never_match"}, {"browser_equivalent_domains", eleven_text}}),
       {"browser_match_conflict|browser_match_mode|网站",
        "equivalent_domain_overbroad|browser_equivalent_domains|网站"}},
      {"wildcard domain",
       with(login("r1"), {{"browser_equivalent_domains", "*.example.com"}}),
       {"equivalent_domain_overbroad|browser_equivalent_domains|网站"}},
      {"localhost domain",
       with(login("r1"), {{"browser_equivalent_domains", "localhost"}}),
       {"equivalent_domain_overbroad|browser_equivalent_domains|网站"}},
      {"wifi open", record_of("r1", "wifi", {{"security_type", "OPEN"}}), {}},
      {"wifi wpa2",
       record_of("r1", "wifi", {{"security_type", "WPA2"}}),
       {"missing_password|password|网站"}},
      {"sqlite", record_of("r1", "db", {{"db_type", "SQLite"}, {"username", "app"}}), {}},
      {"mysql",
       record_of("r1", "db", {{"db_type", "MySQL"}, {"username", "app"}}),
       {"missing_password|password|网站"}},
      {"two-step absent",
       login("r1", "https://mail.google.com"),
       {"two_factor_not_enabled|two_factor_status|网站"}},
      {"two-step enabled",
       with(login("r1", "https://mail.google.com"), {{"two_factor_status", "enabled"}}),
       {}},
      {"two-step Disabled counts as on",
       with(login("r1", "https://mail.google.com"), {{"two_factor_status", "Disabled"}}),
       {}},
      {"two-step disabled",
       with(login("r1", "https://google.com"), {{"2fa_status", "disabled"}}),
       {"two_factor_not_enabled|two_factor_status|网站"}},
      {"sensitive without class",
       record_of("r1", "cert", {{"pin_code", "1234"}, {"owner", "ops"}}),
       {"ambiguous_sensitive_field|pin_code|网站"}},
      {"sensitive left empty and owner missing",
       record_of("r1", "cert", {{"pin_code", ""}}),
       {"missing_required_field|owner|网站"}},
  };
  VaultData data = health_document();
  // Makes sure the project list is not empty, so p-gone fails because its id is not found and not
  // for lack of projects.
  data.projects.push_back(Project{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared, so an extra finding or a changed order fails just as a missing
    // one does.
    EXPECT_EQ(shapes(analyze_one(data, c.record).issues), c.expected);
  }
}

TEST(RecordAnalysis, IssueCarriesTheRecordAndTexts) {
  Record record = login("r1", "");
  record.project_id = "";
  record.fields["email"] = "bob@example.com";
  // A user name of two spaces counts as blank, so the lookup moves on to the email.
  record.fields["username"] = "  ";
  VaultData data = health_document();
  auto out = analyze_one(data, record);
  // front() on an empty vector is undefined, so the test has to stop here if nothing was found.
  ASSERT_FALSE(out.issues.empty());
  const HealthIssue& missing = out.issues.front();
  // The id joins record, field key, issue type and issue version with colons, so it stays the same
  // from scan to scan while those four do.
  EXPECT_EQ(missing.id, "r1:url:missing_url:1");
  EXPECT_EQ(missing.username, "bob@example.com") << "first non-blank account key";
  EXPECT_EQ(missing.reasons, std::vector<std::string>{"网站登录记录缺少网址"});
  EXPECT_EQ(missing.suggestion, "补充 HTTPS 登录地址");
  EXPECT_EQ(missing.severity, "medium");
  EXPECT_EQ(missing.template_id, "web");

  // The empty pin_code causes no finding of its own, which leaves the absent owner as the only
  // one. Its text names the field by the label 负责人, not by the key owner.
  Record owner = record_of("r2", "cert", {{"pin_code", ""}});
  auto required = analyze_one(data, owner);
  ASSERT_EQ(required.issues.size(), 1u);
  EXPECT_EQ(required.issues[0].reasons, std::vector<std::string>{"必填字段“负责人”为空"});
}

struct ExpiryCase {
  std::string value;
  std::string severity;  // empty: no finding
  std::string reason;
};

// Up to 7 days left is high, 8 to 30 medium, 31 to 90 low, and from 91 on there is no finding. The
// last valid day still counts as 0 days left, not as expired. A month without a day means its
// first: 05/2025 is 2025-05-01, which is 27 + 30 + 1 = 58 days away. Surrounding spaces are
// ignored. A day-first date with dots, or a day that does not exist such as 30 February, is
// reported as a format error of medium severity.
TEST(RecordAnalysis, ExpiryPatternsAndBands) {
  // The scan day is 2025-03-04.
  const ExpiryCase cases[] = {
      {"2024/01/05", "high", "资料已经过期"},       {"04.05.2025", "medium", "到期日期格式无效"},
      {"2025-03", "high", "资料已经过期"},  // read as 2025-03-01
      {"05/2025", "low", "将在 58 天内到期"},       {"2025-03-04", "high", "将在 0 天内到期"},
      {" 2025-03-11 ", "high", "将在 7 天内到期"},  {"2025-03-12", "medium", "将在 8 天内到期"},
      {"2025/04/03", "medium", "将在 30 天内到期"}, {"2025-04-04", "low", "将在 31 天内到期"},
      {"2025-06-02", "low", "将在 90 天内到期"},    {"2025-06-03", "", ""},
      {"2025-02-30", "medium", "到期日期格式无效"},
  };
  const VaultData data = health_document();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The owner is filled in so that the required-field finding stays away and expiry is the only
    // one a row can give.
    auto out =
        analyze_one(data, record_of("r1", "cert", {{"expiry_date", c.value}, {"owner", "ops"}}));
    if (c.severity.empty()) {
      EXPECT_TRUE(out.issues.empty());
      continue;
    }
    ASSERT_EQ(shapes(out.issues), Shapes{"expiry|expiry_date|网站"});
    EXPECT_EQ(out.issues[0].severity, c.severity);
    EXPECT_EQ(out.issues[0].reasons, std::vector<std::string>{c.reason});
  }
}

TEST(RecordAnalysis, CandidatesCarryTheSiteOnlyForWebsiteLogins) {
  VaultData data = health_document();
  auto web = analyze_one(data, login("r1", "https://Mail.Example.com/x"));
  ASSERT_EQ(web.candidates.size(), 1u);
  // The site is the host alone, in lowercase and without the path, so spellings of one address
  // compare equal.
  EXPECT_EQ(web.candidates[0].site, "mail.example.com");
  EXPECT_EQ(web.candidates[0].username, "bob.smith");
  // A password of spaces only is still a candidate; it is not trimmed away as a blank user name
  // is.
  auto wifi =
      analyze_one(data, record_of("r1", "wifi", {{"security_type", "WPA2"}, {"password", "   "}}));
  ASSERT_EQ(wifi.candidates.size(), 1u) << "three spaces are analysed";
  EXPECT_EQ(wifi.candidates[0].site, "");
}

TEST(RecordAnalysis, ANetworkNameIsNotAnalysedAsAPassword) {
  VaultData data = health_document();
  auto wifi = analyze_one(
      data,
      record_of("r1", "wifi",
                {{"title", "家里"}, {"security_type", "WPA2"}, {"password", "Vq8#Lm2!zR5p"}}));
  ASSERT_EQ(wifi.candidates.size(), 1u) << "only the password is checked, not the name";
  EXPECT_EQ(wifi.candidates[0].field_key, "password");
  // The title must not turn up among the findings either, so the name is kept out of the password
  // checks as well as out of the candidates.
  for (const auto& issue : wifi.issues) EXPECT_NE(issue.field_key, "title") << issue.issue_type;
}

}  // namespace
}  // namespace quillmar::testing
