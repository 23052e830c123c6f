/*
 * Turns the breach results already held for one account field into health issues, one for each
 * breach listed. account_exposure_findings finds the entry for the record and field, then grades
 * each breach by its flags, its domain, its data classes and whether a secret was changed later.
 * changed_after answers that last question by comparing dates that plain_date has packed into
 * integers. Findings are appended to the caller's vector, and nothing already in it is touched.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "password_health/analysis.h"
#include "password_health/analysis_steps.h"
#include "vault/field_classification.h"

namespace quillmar {
namespace {

// Calendar date "YYYY-MM-DD" as a comparable number, or nothing.
std::optional<std::int64_t> plain_date(std::string_view text) {
  // "2024-03-15" becomes 20240315, which sorts like the date, but the difference of two such
  // numbers is not a count of days.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  const std::chrono::year_month_day date{
      std::chrono::year{static_cast<int>(value / 10000)},
      std::chrono::month{static_cast<unsigned>(value / 100 % 100)},
      std::chrono::day{static_cast<unsigned>(value % 100)}};
  // Digits alone are not enough: "2023-02-29" has the right shape and is refused here.
  if (!date.ok()) return std::nullopt;
  return value;
}

// Whether a secret field of the record was changed on a calendar day after
// the breach date, that day taken in the offset the stamp is written with.
bool changed_after(const Record& record, const Template& element, std::string_view breach_date) {
  // False also means unknown: without a readable breach date or a change stamp, the finding keeps
  // its higher severity.
  const auto breach_day = plain_date(breach_date);
  if (!breach_day || element.fields.empty() || record.field_security_metadata.empty()) return false;
  for (const auto& field : element.fields) {
    const auto kind = secret_field_kind(field);
    // Only password and API secret fields count, and one of them changed late enough is
    // sufficient.
    if (kind != SecretFieldKind::password && kind != SecretFieldKind::api_secret) continue;
    auto stamp = record.field_security_metadata.find(field.key);
    if (stamp == record.field_security_metadata.end()) continue;
    const std::string& updated = stamp->second.secret_updated_at;
    if (!parse_rfc3339(updated)) continue;
    const auto stamp_day = plain_date(std::string_view(updated).substr(0, 10));
    // The change must fall on a later day, because the breach date carries no time. For a breach
    // on 2024-03-15, a stamp of the 15th does not count and one of the 16th does.
    if (stamp_day && *stamp_day > *breach_day) return true;
  }
  return false;
}

// Case is ignored but the whole name must match: "Passwords" counts, "Password hints" does not.
bool lists_passwords(const std::vector<std::string>& classes) {
  return std::any_of(classes.begin(), classes.end(),
                     [](const std::string& c) { return ascii_lowercase(c) == "passwords"; });
}

}  // namespace

void account_exposure_findings(const PasswordHealthState& health, const Record& record,
                               const Template& element, std::string_view account_key,
                               std::string_view site_host, std::string_view category_label,
                               std::vector<HealthIssue>& issues) {
  if (account_key.empty() || health.account_breach_results.empty()) return;
  const auto& results = health.account_breach_results;
  const auto entry = std::find_if(results.begin(), results.end(), [&](const auto& e) {
    return e.record_id == record.id && e.field_key == account_key;
  });
  // Any other status, like a missing entry, adds no issue.
  if (entry == results.end() || entry->status != "breached") return;

  for (const auto& breach : entry->breaches) {
    const bool passwords = lists_passwords(breach.data_classes);
    // The added dot keeps the match on a label boundary: for "shop.test", "login.shop.test"
    // matches and "myshop.test" does not. A breach on a subdomain does not match a record for its
    // parent. Letter case counts, so both sides must be written alike.
    const bool domain_match =
        !site_host.empty() && !breach.breach_domain.empty() &&
        (site_host == breach.breach_domain || (site_host.size() > breach.breach_domain.size() &&
                                               site_host.ends_with("." + breach.breach_domain)));
    const bool after = changed_after(record, element, breach.breach_date);

    std::string_view type;
    std::string_view severity;
    // The first fitting branch wins, so the order matters. A spam list, unverified or fabricated
    // breach stays informational even if it is also a stealer log on the same domain. A stealer
    // log match stays critical whatever the change date. In the next two branches a later change
    // lowers "high" to "medium".
    if (breach.is_spam_list || !breach.is_verified || breach.is_fabricated) {
      type = "account_in_breach", severity = "informational";
    } else if (breach.is_stealer_log && domain_match) {
      type = "stealer_log_domain_match", severity = "critical";
    } else if (domain_match) {
      type = "account_and_domain_correlated", severity = after ? "medium" : "high";
    } else if (passwords) {
      type = "account_in_password_breach", severity = after ? "medium" : "high";
    } else {
      type = "account_in_breach", severity = "medium";
    }

    std::vector<std::string> reasons;
    reasons.push_back(fmt::format("账号出现在已知泄露事件“{}”中", breach.breach_title.empty()
                                                                      ? breach.breach_name
                                                                      : breach.breach_title));
    if (passwords) reasons.emplace_back("该事件公开数据类型包含密码");
    if (domain_match) reasons.emplace_back("泄露事件域名与当前记录网站一致");
    if (after) reasons.emplace_back("当前密码记录显示在该泄露日期后已经更新");
    // The advice follows the stealer log flag alone, so it can appear with a lower severity when
    // the domain does not match.
    const std::string_view suggestion =
        breach.is_stealer_log ? "检查本机安全、账号登录活动并立即更换密码"
                              : "检查账号登录活动、开启两步验证，并确认当前密码是否已更换";

    HealthIssue issue = record_issue(record, type, severity, account_key, category_label,
                                     std::move(reasons), suggestion);
    HealthExposure exposure;
    exposure.finding_type = type;
    exposure.target_type = "account";
    exposure.status = "breached";
    exposure.exact_match = true;
    exposure.provider = "hibp_account_range";
    exposure.provider_version = entry->provider_version;
    exposure.checked_at = entry->checked_at;
    exposure.breach_name = breach.breach_name;
    exposure.breach_title = breach.breach_title;
    exposure.breach_domain = breach.breach_domain;
    exposure.breach_date = breach.breach_date;
    exposure.data_classes = breach.data_classes;
    exposure.password_changed_after_breach = after;
    // Signals record each fact on its own, while the type keeps only the winning branch. An
    // unverified breach that lists passwords is typed "account_in_breach" but still carries
    // "account_in_password_breach" here.
    exposure.signals.emplace_back("account_in_breach");
    if (passwords) exposure.signals.emplace_back("account_in_password_breach");
    if (domain_match) exposure.signals.emplace_back("account_and_domain_correlated");
    if (breach.is_stealer_log) exposure.signals.emplace_back("stealer_log_domain_match");
    if (breach.is_malware) exposure.signals.emplace_back("malware_source");
    if (breach.is_spam_list) exposure.signals.emplace_back("spam_list");
    if (!breach.is_verified) exposure.signals.emplace_back("unverified_breach");
    if (breach.is_fabricated) exposure.signals.emplace_back("fabricated_breach");
    if (after) exposure.signals.emplace_back("password_changed_after_breach");
    issue.exposure = std::move(exposure);
    issues.push_back(std::move(issue));
  }
}

}  // namespace quillmar
