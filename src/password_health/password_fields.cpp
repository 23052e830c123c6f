/*
 * Judges one password field on its own and hands it on for comparison with the others.
 * weak_password_reasons runs a fixed list of pattern, length and strength checks and returns their
 * texts. analyze_password_field turns these into a weak-password finding, adds findings for age
 * and for a stored breach result, and finally appends a PasswordCandidate. issue_from_candidate
 * later builds the findings of the passes that compare candidates.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/secret.h"
#include "common/unicode_text.h"
#include "password_health/analysis.h"
#include "password_health/analysis_steps.h"
#include "vault/field_classification.h"

namespace quillmar {
namespace {

constexpr std::string_view kKeyboardRuns[] = {"qwerty", "asdf", "zxcv", "1qaz", "qazwsx"};
constexpr std::int64_t kSecondsPerDay = 86400;

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  // A code point takes at least one byte, so this capacity is enough and the vector never
  // reallocates. Growing it would leave pieces of the secret in freed memory that the later
  // zeroing does not reach.
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    out.push_back(c);
  }
  return out;
}

// Compares code points, so four equal non-ASCII characters count as well. "aaab" reaches a run of
// 3 and passes; "aaaa" does not.
bool has_run_of_four(const std::vector<UChar32>& chars) {
  int run = 1;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    run = chars[i] == chars[i - 1] ? run + 1 : 1;
    if (run >= 4) return true;
  }
  return false;
}

// Looks for a block of two or more bytes followed at once by itself: in "xabab", i = 1 and k = 2
// match "ab" with "ab". Case matters, as the original value is searched. The window bounds the
// work, which grows steeply with the length because each block size is tried at each start.
bool has_repeated_block(std::string_view value) {
  const std::string_view v = value.substr(0, kRepeatedBlockWindow);
  const std::size_t len = v.size();
  for (std::size_t k = 2; k <= len / 2; ++k) {
    for (std::size_t i = 0; i + 2 * k <= len; ++i) {
      if (std::memcmp(v.data() + i, v.data() + i + k, k) == 0) return true;
    }
  }
  return false;
}

// Three neighbours that rise or fall by one are enough, such as "abc" or "321". The caller passes
// lowered text, so "aBc" counts too.
bool has_sequence(std::string_view lowered) {
  // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two bytes.
  for (std::size_t i = 0; i + 2 < lowered.size(); ++i) {
    const auto a = static_cast<unsigned char>(lowered[i]);
    const auto b = static_cast<unsigned char>(lowered[i + 1]);
    const auto c = static_cast<unsigned char>(lowered[i + 2]);
    if (static_cast<unsigned char>(a + 1) == b && static_cast<unsigned char>(b + 1) == c) {
      return true;
    }
    if (static_cast<unsigned char>(a - 1) == b && static_cast<unsigned char>(b - 1) == c) {
      return true;
    }
  }
  return false;
}

bool is_alphabetic(UChar32 c) {
  // U8_NEXT reports ill-formed bytes as a negative value, which lands in this branch and is no
  // letter.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// Multiplied by the length and compared with 50 in weak_password_reasons. One class therefore
// needs 11 characters (10 give about 47.0), two or three classes need 9, and four need 8. Any
// other class count gives 0 and is always too weak.
double bits_per_character(int classes) {
  switch (classes) {
    case 1:
      return 4.700439718141092;
    case 2:
      return 5.700439718141092;
    case 3:
      return 5.954196310386875;
    case 4:
      return 6.554588851677638;
    default:
      return 0.0;
  }
}

// "example.com" gives "example"; a host without a dot is returned whole, since substr accepts npos
// as its length.
std::string_view site_label(std::string_view host) { return host.substr(0, host.find('.')); }

// The first matching entry wins. The pointer leads into health.breach_results and holds only while
// that list is unchanged.
const BreachCheckCache* cached_breach(const PasswordHealthState& health, std::string_view record_id,
                                      std::string_view field_key) {
  for (const auto& entry : health.breach_results) {
    if (entry.record_id == record_id && entry.field_key == field_key) return &entry;
  }
  return nullptr;
}

// ends_with_number for some year 1900..2099, read off the last four digits
// instead of trying two hundred texts.
bool ends_with_year(std::string_view text) {
  // One closing "!" is skipped, so "summer2024!" counts like "summer2024". Only the last four
  // characters are read: "pw12345" gives 2345 and is no year.
  if (text.ends_with('!')) text.remove_suffix(1);
  if (text.size() < 4) return false;
  int year = 0;
  for (char c : text.substr(text.size() - 4)) {
    if (c < '0' || c > '9') return false;
    year = year * 10 + (c - '0');
  }
  return year >= 1900 && year <= 2099;
}

}  // namespace

bool ends_with_number(std::string_view text, std::int32_t number) {
  const std::string digits = std::to_string(number);
  return text.ends_with(digits) || text.ends_with(digits + "!");
}

std::vector<std::string> weak_password_reasons(std::string_view value, std::string_view account,
                                               std::string_view site_host,
                                               std::string_view record_title) {
  std::vector<UChar32> chars = code_points(value);
  const std::size_t n = chars.size();
  std::string lowered = unicode_lowercase(value);
  const int classes = character_class_count(value);
  std::vector<std::string> reasons;
  auto add = [&](std::string_view reason) { reasons.emplace_back(reason); };

  // n counts code points, not bytes, so a non-ASCII character does not make a password look
  // longer.
  if (n < 12) add("密码长度不足 12 个字符");
  if (is_common_password(value)) add("属于常见密码或常见短语");
  if (has_run_of_four(chars)) add("字符重复过多");
  if (has_repeated_block(value)) add("包含重复片段");
  if (has_sequence(lowered)) add("包含连续字母或数字");
  if (std::any_of(std::begin(kKeyboardRuns), std::end(kKeyboardRuns),
                  [&](std::string_view run) { return lowered.find(run) != std::string::npos; })) {
    add("包含常见键盘序列");
  }
  if (contains_identifier(lowered, account)) add("密码包含用户名或邮箱前缀");
  if (contains_identifier(lowered, site_label(site_host))) add("密码包含网站名称");
  if (contains_identifier(lowered, record_title)) add("密码包含记录标题");
  if (classes < 2) add("字符类型单一");
  // all_of is true for an empty range, so n > 0 keeps an empty value from being called all digits;
  // the letter check below has the same guard.
  if (n > 0 &&
      std::all_of(chars.begin(), chars.end(), [](UChar32 c) { return c >= '0' && c <= '9'; })) {
    add("密码全部为数字");
  }
  // From 20 characters on, a password of letters alone no longer gets this reason.
  if (n > 0 && n < 20 && std::all_of(chars.begin(), chars.end(), is_alphabetic)) {
    add("短密码全部为字母");
  }
  if (ends_with_year(lowered)) add("使用简单单词加年份或符号");
  if (static_cast<double>(n) * bits_per_character(classes) < 50.0) add("估算强度过低");

  // The order follows the bytes of the texts, not the order of the checks, so moving a check does
  // not change the answer. The number of distinct reasons also decides the severity in
  // analyze_password_field.
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  // The lowered text and the code points are copies of the secret.
  wipe(lowered);
  // Both copies are cleared after their last use; a check added later has to run before this
  // point.
  secure_zero(chars.data(), chars.size() * sizeof(UChar32));
  return reasons;
}

// Unlike record_issue, this needs no Record: everything comes from the copies in the candidate.
// site_or_category is the site host here, while analyze_password_field passes a category label.
HealthIssue issue_from_candidate(const PasswordCandidate& candidate, std::string_view issue_type,
                                 std::string_view severity, std::vector<std::string> reasons,
                                 std::string_view suggestion) {
  HealthIssue issue;
  issue.id = health_issue_id(candidate.record_id, candidate.field_key, issue_type);
  issue.issue_type = issue_type;
  issue.severity = severity;
  issue.record_id = candidate.record_id;
  issue.field_key = candidate.field_key;
  issue.record_title = candidate.record_title;
  issue.username = candidate.username;
  issue.site_or_category = candidate.site;
  issue.category_id = candidate.category_id;
  issue.project_id = candidate.project_id;
  issue.template_id = candidate.template_id;
  issue.reasons = std::move(reasons);
  issue.suggestion = suggestion;
  return issue;
}

void analyze_password_field(const Record& record, const TemplateField& field,
                            std::string_view value, std::string_view account_value,
                            std::string_view site_host, std::string_view category_label,
                            const PasswordHealthState& health, TimePoint scan_time,
                            std::vector<HealthIssue>& issues,
                            std::vector<PasswordCandidate>& candidates) {
  auto reasons = weak_password_reasons(value, account_value, site_host, record.title);
  if (!reasons.empty()) {
    // Fewer than 8 characters or a common password is critical whatever the number of reasons.
    // Otherwise three or more reasons make it high, and one or two medium. The severity is settled
    // before the reasons are moved away below.
    const bool critical = code_point_count(value) < 8 || is_common_password(value);
    const std::string_view severity = critical              ? "critical"
                                      : reasons.size() >= 3 ? "high"
                                                            : "medium";
    issues.push_back(record_issue(record, "weak_password", severity, field.key, category_label,
                                  std::move(reasons), "使用密码生成器创建唯一强密码"));
  }

  if (auto stamp = record.field_security_metadata.find(field.key);
      stamp != record.field_security_metadata.end()) {
    // Without a stamp for the field, or with one that cannot be parsed, the age is unknown and no
    // finding is made.
    if (auto changed = parse_rfc3339(stamp->second.secret_updated_at)) {
      const NanoCount elapsed = (scan_time - *changed).count();
      const auto days =
          static_cast<std::int64_t>(elapsed / (NanoCount{kSecondsPerDay} * 1'000'000'000));
      // Whole days, rounded toward zero: 180.9 days count as 180, which meets a limit of 180. A
      // stamp a day or more in the future gives a negative number and is skipped.
      if (days >= 0 && days >= static_cast<std::int64_t>(health.stale_password_days)) {
        issues.push_back(record_issue(record, "stale_password", "low", field.key, category_label,
                                      {fmt::format("密码已约 {} 天未更换", days)},
                                      "结合账号风险判断是否需要轮换"));
      }
    }
  }

  const BreachCheckCache* cached = cached_breach(health, record.id, field.key);
  // Only a stored result is read; nothing is looked up online here. No entry for the field means
  // no finding.
  const bool breached = cached != nullptr && cached->breached == true;
  if (breached) {
    HealthIssue issue =
        record_issue(record, "breached_password", "critical", field.key, category_label,
                     {fmt::format("此密码已确认出现在已知泄露密码库中，出现次数为{}"
                                  "次。建议立即更换，并检查是否在其他账号重复使用。",
                                  cached->breach_count.value_or(0))},
                     "立即在网站修改密码，并用生成器创建唯一密码");
    HealthExposure exposure;
    exposure.finding_type = "password_value_breached";
    exposure.target_type = "password";
    exposure.status = "breached";
    exposure.exact_match = true;
    // A missing count stays missing here and becomes null in the JSON, while the reason text above
    // shows it as 0.
    exposure.occurrence_count = cached->breach_count;
    exposure.provider = cached->provider.empty() ? "pwned_passwords" : cached->provider;
    exposure.provider_version = cached->provider_version;
    exposure.checked_at = cached->checked_at;
    exposure.signals = {"password_value_breached"};
    issue.exposure = std::move(exposure);
    issues.push_back(std::move(issue));
  }

  // Appended even when the field has no finding of its own, because a strong password can still be
  // reused elsewhere. The candidate holds its own copy of the secret in a SecretString.
  PasswordCandidate candidate;
  if (breached) candidate.confirmed_breach_count = cached->breach_count;
  candidate.record_id = record.id;
  candidate.field_key = field.key;
  candidate.password = SecretString(value);
  candidate.username = account_value;
  candidate.record_title = record.title;
  candidate.site = site_host;
  candidate.category_id = record.category_id;
  candidate.project_id = record.project_id;
  candidate.template_id = record.template_id;
  candidates.push_back(std::move(candidate));
}

}  // namespace quillmar
