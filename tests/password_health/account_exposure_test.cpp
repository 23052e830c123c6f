// Findings from the stored account results: one per breach, weighed against
// the record's own site and password history.
#include "health_support.h"

namespace quillmar::testing {
namespace {

// Every breach is dated 2024-06-01, the day the password stamps are compared with. The title
// differs from the name, so a reason text shows which of the two was used.
AccountBreachMatch breach(std::string name, std::string domain, std::vector<std::string> classes,
                          bool verified = true) {
  AccountBreachMatch m;
  m.breach_name = std::move(name);
  m.breach_title = m.breach_name + " Title";
  m.breach_domain = std::move(domain);
  m.breach_date = "2024-06-01";
  m.data_classes = std::move(classes);
  m.is_verified = verified;
  return m;
}

struct AccountCase {
  std::string name;
  AccountBreachMatch match;
  std::string stamp;  // secret_updated_at of the password; empty: none
  std::string type;
  std::string severity;
  std::vector<std::string> reasons;
  std::vector<std::string> signals;
  bool changed_after;
};

// An unverified, fabricated or spam list breach stays informational, even when it lists passwords
// or names the record's own site. Otherwise a stealer log on the own site is critical, the own
// site is high, passwords leaked elsewhere are high, and a breach with addresses only is medium. A
// password changed after the breach lowers the own site case from high to medium.
TEST(AccountExposure, TypeSeverityReasonsAndSignals) {
  auto spam = breach("Spam", "other.example", {"Email addresses"});
  spam.is_spam_list = true;
  auto stealer = breach("Logs", "mail.example", {"Email addresses"});
  stealer.is_stealer_log = true;
  stealer.is_malware = true;
  // Without a title, the reason has to fall back to the breach name, so it reads “Quiet”.
  auto untitled = breach("Quiet", "other.example", {"Email addresses"});
  untitled.breach_title.clear();
  auto fabricated = breach("Fake", "mail.example", {"Passwords"});
  fabricated.is_fabricated = true;
  // The date has the right shape but names no real day. Compared as plain text it would come
  // before the June stamp and wrongly lower the severity to medium.
  auto no_such_day = breach("Own", "mail.example", {});
  no_such_day.breach_date = "2024-02-30";
  const std::string own_site = "泄露事件域名与当前记录网站一致";
  const AccountCase cases[] = {
      {"spam list",
       spam,
       "",
       "account_in_breach",
       "informational",
       {"账号出现在已知泄露事件“Spam Title”中"},
       {"account_in_breach", "spam_list"},
       false},
      {"unverified",
       breach("Unv", "other.example", {}, false),
       "",
       "account_in_breach",
       "informational",
       {"账号出现在已知泄露事件“Unv Title”中"},
       {"account_in_breach", "unverified_breach"},
       false},
      {"fabricated on own site",
       fabricated,
       "",
       "account_in_breach",
       "informational",
       {"账号出现在已知泄露事件“Fake Title”中", "该事件公开数据类型包含密码", own_site},
       {"account_in_breach", "account_in_password_breach", "account_and_domain_correlated",
        "fabricated_breach"},
       false},
      {"stealer log on own site",
       stealer,
       "",
       "stealer_log_domain_match",
       "critical",
       {"账号出现在已知泄露事件“Logs Title”中", own_site},
       {"account_in_breach", "account_and_domain_correlated", "stealer_log_domain_match",
        "malware_source"},
       false},
      {"own site",
       breach("Own", "mail.example", {"Email addresses"}),
       "",
       "account_and_domain_correlated",
       "high",
       {"账号出现在已知泄露事件“Own Title”中", own_site},
       {"account_in_breach", "account_and_domain_correlated"},
       false},
      {"own site, changed on the breach day",
       breach("Own", "mail.example", {}),
       "2024-06-01T23:00:00Z",
       "account_and_domain_correlated",
       "high",
       {"账号出现在已知泄露事件“Own Title”中", own_site},
       {"account_in_breach", "account_and_domain_correlated"},
       false},
      {"own site, changed the day after",
       breach("Own", "mail.example", {}),
       "2024-06-02T00:30:00+08:00",
       "account_and_domain_correlated",
       "medium",
       {"账号出现在已知泄露事件“Own Title”中", own_site, "当前密码记录显示在该泄露日期后已经更新"},
       {"account_in_breach", "account_and_domain_correlated", "password_changed_after_breach"},
       true},
      {"a breach date that is no calendar day is not compared",
       no_such_day,
       "2024-06-02T00:30:00Z",
       "account_and_domain_correlated",
       "high",
       {"账号出现在已知泄露事件“Own Title”中", own_site},
       {"account_in_breach", "account_and_domain_correlated"},
       false},
      {"passwords elsewhere",
       breach("Other", "other.example", {"Email addresses", "Passwords"}),
       "",
       "account_in_password_breach",
       "high",
       {"账号出现在已知泄露事件“Other Title”中", "该事件公开数据类型包含密码"},
       {"account_in_breach", "account_in_password_breach"},
       false},
      {"addresses only",
       untitled,
       "",
       "account_in_breach",
       "medium",
       {"账号出现在已知泄露事件“Quiet”中"},
       {"account_in_breach"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data = health_document();
    // The site is login.mail.example while the breach names mail.example, so a match also has to
    // work for a subdomain of the breached domain.
    Record record =
        login("r1", "https://login.mail.example", std::string(kStrong), "bob@example.com");
    // Whole days are compared, as written in the stamp. 2024-06-01T23:00:00Z is the breach day
    // itself and does not count as changed. 2024-06-02T00:30:00+08:00 does count, although in UTC
    // it is still 16:30 on June 1.
    if (!c.stamp.empty()) record.field_security_metadata["password"].secret_updated_at = c.stamp;
    AccountBreachCheckCache entry;
    entry.record_id = "r1";
    entry.field_key = "username";
    entry.status = "breached";
    entry.checked_at = "2025-02-01T00:00:00Z";
    entry.provider_version = "hibp-account-range-v1";
    // One breach in the entry must give exactly one issue, which the size check after the analysis
    // relies on.
    entry.breaches = {c.match};
    data.password_health.account_breach_results = {entry};
    auto out = analyze_one(data, record);
    ASSERT_EQ(out.issues.size(), 1u);
    const HealthIssue& issue = out.issues[0];
    EXPECT_EQ(issue.issue_type, c.type);
    EXPECT_EQ(issue.severity, c.severity);
    EXPECT_EQ(issue.field_key, "username");
    EXPECT_EQ(issue.site_or_category, "网站");
    // Compared as whole lists, so the order of the reasons matters as well as their text; the same
    // holds for the signals below.
    EXPECT_EQ(issue.reasons, c.reasons);
    // Stops here when there is no exposure, because the checks below dereference it.
    ASSERT_TRUE(issue.exposure);
    EXPECT_EQ(issue.exposure->signals, c.signals);
    EXPECT_EQ(issue.exposure->password_changed_after_breach, c.changed_after);
    EXPECT_EQ(issue.exposure->finding_type, c.type);
    EXPECT_EQ(issue.exposure->provider, "hibp_account_range");
    EXPECT_EQ(issue.exposure->provider_version, "hibp-account-range-v1");
    // The count must be absent, not zero: the stored account result supplies no number of
    // occurrences.
    EXPECT_FALSE(issue.exposure->occurrence_count);
    // Only the stealer log flag changes the advice, which then starts with checking the device
    // itself. Severity plays no part: high and informational cases share the other text.
    EXPECT_EQ(issue.suggestion, c.match.is_stealer_log
                                    ? "检查本机安全、账号登录活动并立即更换密码"
                                    : "检查账号登录活动、开启两步验证，并确认当前密码是否已更换");
  }
}

// The first stored entry for a record and field decides alone. If its status is not "breached",
// its breaches are ignored and no later entry is consulted.
TEST(AccountExposure, OnlyTheFirstBreachedEntryCounts) {
  VaultData data = health_document();
  Record record = login("r1");
  AccountBreachCheckCache entry;
  entry.record_id = "r1";
  entry.field_key = "username";
  entry.status = "not_found";
  entry.breaches = {breach("A", "", {}), breach("B", "", {})};
  // The copy keeps both breaches, so the two entries differ in status alone and the results below
  // depend on nothing but their order.
  AccountBreachCheckCache later = entry;
  later.status = "breached";
  data.password_health.account_breach_results = {entry, later};
  EXPECT_TRUE(analyze_one(data, record).issues.empty());
  data.password_health.account_breach_results = {later, entry};
  // Two issues, one per breach of the first entry; the "not_found" entry behind it adds nothing
  // although it lists the same breaches.
  EXPECT_EQ(analyze_one(data, record).issues.size(), 2u);
  // A "breached" status by itself yields no issue, since issues come from the listed breaches.
  later.breaches.clear();
  data.password_health.account_breach_results = {later};
  EXPECT_TRUE(analyze_one(data, record).issues.empty());
}

}  // namespace
}  // namespace quillmar::testing
