/*
 * Checks one vault record and appends what it finds to the caller's list of issues. analyze_record
 * resolves the template, category and project first, then settles the login address and account,
 * and after that runs the checks that build on them. The host found while walking the addresses
 * feeds the password analysis, the two-step check and the account exposure findings, so that walk
 * has to come before them. Expiry dates are reduced to whole UTC days and compared with the day of
 * the scan. A record without its template ends after a single finding, since the field checks have
 * nothing to walk.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "browser_integration/origin.h"
#include "common/text.h"
#include "common/unicode_text.h"
#include "password_health/analysis.h"
#include "password_health/analysis_steps.h"
#include "vault/field_classification.h"

namespace quillmar {
namespace {

constexpr std::string_view kUnknownCategory = "未知类目";
// Order is preference: the first key that the template declares and the record fills becomes the
// login address, ahead of other URL fields.
constexpr std::string_view kLoginAddressKeys[] = {"url", "login_url", "website", "site_url"};
// Large public services known to offer two-step verification.
constexpr std::string_view kTwoStepDomains[] = {"google.com", "github.com", "microsoft.com",
                                                "apple.com", "amazon.com"};
// Searched as substrings of lowercased text, so entries must be lowercase themselves; "expire"
// also matches "expires" and "expired".
constexpr std::string_view kExpiryWords[] = {"expiry", "expire", "到期", "有效期"};
constexpr std::string_view kDatePatterns[] = {"%Y-%m-%d", "%Y/%m/%d", "%Y-%m", "%m/%Y"};
// The LL suffixes keep the product in 64 bits; 86,400,000,000,000 would not fit in 32.
constexpr std::int64_t kNanosPerDay = 86400LL * 1'000'000'000LL;

// An absent key and an empty value look the same to the caller. The view points into the record
// and is good only while that field stays unchanged.
std::string_view value_of(const Record& record, std::string_view key) {
  auto found = record.fields.find(std::string(key));
  return found == record.fields.end() ? std::string_view{} : std::string_view(found->second);
}

std::string_view first_nonblank(const Record& record,
                                std::initializer_list<std::string_view> keys) {
  // The span borrows the caller's braced list, which lives until the full expression holding the
  // call ends; it must not be kept longer.
  return first_nonblank_field_value(record,
                                    std::span<const std::string_view>(keys.begin(), keys.size()));
}

// The first field wins if a key occurs twice. The pointer refers into `element.fields`, and null
// means that the template has no such key.
const TemplateField* field_with_key(const Template& element, std::string_view key) {
  for (const auto& field : element.fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// API secrets count as passwords here, so a filled one satisfies the general branch of
// missing_password.
bool is_password_kind(const TemplateField& field) {
  const auto kind = secret_field_kind(field);
  return kind == SecretFieldKind::password || kind == SecretFieldKind::api_secret;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's method).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the previous year, which puts a leap day at the very end
  // of the shifted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first: January of year 0
  // becomes y = -1, and -400 / 400 gives era -1 instead of 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 April, m - 3 is 1 and (153 + 2) / 5 is 31, which are the days of
  // March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era
  // 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(std::int64_t y, unsigned m, unsigned d) {
  // The month has to be checked before the table lookup below, which uses m - 1 as its index.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// A strftime-style reading of `text` by `pattern` (%Y: up to four digits,
// %m and %d: one or two); all of the text must be read and a full date found.
std::optional<std::int64_t> read_date(std::string_view text, std::string_view pattern) {
  // Optionals separate a field not yet read from one that was read as 0, since year 0 is accepted.
  std::optional<std::int64_t> year;
  std::optional<unsigned> month, day;
  std::size_t at = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '%' && p + 1 < pattern.size()) {
      const char spec = pattern[++p];
      const std::size_t max_digits = spec == 'Y' ? 4 : 2;
      std::size_t digits = 0;
      std::int64_t value = 0;
      // Takes as many digits as allowed, but one is enough: "2026-3-5" reads like "2026-03-05".
      // The digit limit also keeps `value` below 10000, so it can't overflow.
      while (at < text.size() && digits < max_digits && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      // A field read twice must agree with itself.
      auto set = [&](auto& slot, auto read) {
        if (slot && *slot != read) return false;
        slot = read;
        return true;
      };
      const bool agreed = spec == 'Y'   ? set(year, value)
                          : spec == 'm' ? set(month, static_cast<unsigned>(value))
                                        : set(day, static_cast<unsigned>(value));
      if (!agreed) return std::nullopt;
    } else {
      // Pattern characters other than fields must match exactly; blanks inside the text are not
      // skipped.
      if (at >= text.size() || text[at] != pattern[p]) return std::nullopt;
      ++at;
    }
  }
  if (at != text.size() || !year || !month || !day) return std::nullopt;
  if (!valid_date(*year, *month, *day)) return std::nullopt;
  return days_from_civil(*year, *month, *day);
}

// expiry_check subtracts this from the day count of read_expiry_date, so both have to count from
// 1970-01-01.
std::int64_t utc_day(TimePoint instant) {
  const NanoCount nanos = instant.time_since_epoch().count();
  NanoCount day = nanos / kNanosPerDay;
  // Rounds down for instants before the epoch: one nanosecond before it has quotient 0 and a
  // negative remainder, and belongs to day -1.
  if (nanos % kNanosPerDay < 0) --day;
  return static_cast<std::int64_t>(day);
}

// Splits at every line feed, comma and semicolon; trimmed, empty parts dropped.
std::vector<std::string_view> equivalent_domains(std::string_view text) {
  // The parts are views into `text`, so they must not outlive the record's value.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator; substr then gives an empty part, which
  // is dropped, and the search returns npos and ends the loop.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\n,;", start);
    const std::string_view part = trim_white_space(
        text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Accepts the domain itself and its subdomains. The dot test keeps "notgithub.com" (13 characters)
// out of "github.com" (10): index 13 - 10 - 1 = 2 holds 't'. Requiring a longer host first keeps
// that index from wrapping below zero.
bool host_within(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Adds at most one finding. The limits are tested from nearest to farthest, so each test relies on
// the earlier ones having returned.
void expiry_check(const Record& record, const TemplateField& field, std::string_view value,
                  std::string_view category, TimePoint scan_time,
                  std::vector<HealthIssue>& issues) {
  if (field.field_type != "date" || is_blank(value)) return;
  // Key and label are searched together, so a date field such as a birthday, with no expiry word
  // in either, is left alone. The space stops a match from spanning the two.
  const std::string probe = unicode_lowercase(field.key + " " + field.label);
  if (std::none_of(std::begin(kExpiryWords), std::end(kExpiryWords),
                   [&](std::string_view w) { return probe.find(w) != std::string::npos; })) {
    return;
  }
  auto add = [&](std::string_view severity, std::string reason, std::string_view suggestion) {
    issues.push_back(
        record_issue(record, "expiry", severity, field.key, category, {reason}, suggestion));
  };
  const auto date = read_expiry_date(value);
  if (!date) return add("medium", "到期日期格式无效", "修正日期格式");
  // Whole UTC days, whatever the time of the scan: a date of 10 March scanned late on 9 March
  // gives 1. The day itself gives 0, which is not yet expired and is reported as high.
  const std::int64_t days = *date - utc_day(scan_time);
  if (days < 0) return add("high", "资料已经过期", "立即更新或续期");
  const std::string reason = fmt::format("将在 {} 天内到期", days);
  if (days <= 7) return add("high", reason, "尽快更新或续期");
  if (days <= 30) return add("medium", reason, "安排更新或续期");
  // Dates more than 90 days ahead add nothing.
  if (days <= 90) return add("low", reason, "考虑创建提醒");
}

// Whether a record of `kind` is checked for a missing password, and whether
// it has one.
bool missing_password(const Template& element, const Record& record, std::string_view kind,
                      bool website_login) {
  // Decided in two steps: whether this kind needs a password at all, then which fields may supply
  // it.
  bool checked = false;
  if (kind == "wifi") {
    const std::string security =
        ascii_lowercase(trim_white_space(first_nonblank(record, {"security_type"})));
    // A network whose security type is unset or open is not expected to have a password; "WPA2" is
    // lowercased to "wpa2" and is checked.
    checked = !security.empty() && security != "none" && security != "open" && security != "无";
  } else if (kind == "server" || kind == "website") {
    checked = true;
  } else if (kind == "database") {
    // An unset type differs from "sqlite" as well, so such a database is checked.
    checked = ascii_lowercase(first_nonblank(record, {"db_type"})) != "sqlite";
  } else if (kind == "exchange_account") {
    // Without an account email the record is not treated as a login, so a missing login password
    // is not reported.
    checked = !first_nonblank(record, {"account_email"}).empty();
  } else {
    checked = website_login;
  }
  if (!checked) return false;
  if (kind == "wifi") return first_nonblank(record, {"password"}).empty();
  // A private key is accepted in place of a password, as is a connection string for a database
  // below.
  if (kind == "server") return first_nonblank(record, {"password", "ssh_private_key"}).empty();
  if (kind == "database") return first_nonblank(record, {"password", "connection_string"}).empty();
  if (kind == "exchange_account") return first_nonblank(record, {"login_password"}).empty();
  // Reached for "website" and for other website logins: one filled password or API secret field,
  // under whatever key, is enough.
  return std::none_of(element.fields.begin(), element.fields.end(), [&](const TemplateField& f) {
    return is_password_kind(f) && !is_blank(value_of(record, f.key));
  });
}

// Chooses the field that the finding points at and reads only the template. The usual keys come
// first in table order, then the first password field in template order; an empty result means
// that the template has neither.
std::string missing_password_key(const Template& element, std::string_view kind) {
  static constexpr std::string_view kExchange[] = {"login_password"};
  static constexpr std::string_view kOther[] = {"password", "login_password", "passphrase"};
  const std::span<const std::string_view> keys = kind == "exchange_account"
                                                     ? std::span<const std::string_view>(kExchange)
                                                     : std::span<const std::string_view>(kOther);
  for (std::string_view key : keys) {
    if (field_with_key(element, key) != nullptr) return std::string(key);
  }
  for (const auto& field : element.fields) {
    if (is_password_kind(field)) return field.key;
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> read_expiry_date(std::string_view value) {
  const std::string_view text = trim_white_space(value);
  for (std::string_view pattern : kDatePatterns) {
    if (auto date = read_date(text, pattern)) return date;
    // Gives a month without a day its first day: "2026-05" has no day for "%Y-%m", but
    // "2026-05-01" is then read by "%Y-%m-%d". An impossible date isn't rescued: "2026-02-30-01"
    // against "%Y-%m-%d-%d" reads days 30 and 1, which disagree.
    if (auto date = read_date(std::string(text) + "-01", std::string(pattern) + "-%d")) return date;
  }
  return std::nullopt;
}

// Returns copies in template order, so the result doesn't depend on the record staying alive.
// Values keep their surrounding blanks; analyze_record trims them before parsing.
std::vector<std::pair<std::string, std::string>> nonblank_url_fields(
    const std::vector<TemplateField>& fields, const Record& record) {
  std::vector<std::pair<std::string, std::string>> out;
  if (record.fields.empty()) return out;
  for (const auto& field : fields) {
    if (!is_url_field(field)) continue;
    auto found = record.fields.find(field.key);
    if (found == record.fields.end() || is_blank(found->second)) continue;
    out.emplace_back(field.key, found->second);
  }
  return out;
}

// Only appends to `issues` directly, in the order of the checks below, so one list can collect the
// findings of many records.
void analyze_record(const VaultData& snapshot, const Record& record, TimePoint scan_time,
                    std::vector<HealthIssue>& issues, std::vector<PasswordCandidate>& candidates) {
  const auto& templates = snapshot.templates;
  const auto found_template =
      std::find_if(templates.begin(), templates.end(),
                   [&](const Template& t) { return t.id == record.template_id; });
  const auto found_category =
      std::find_if(snapshot.categories.begin(), snapshot.categories.end(),
                   [&](const Category& c) { return c.id == record.category_id; });
  const std::string category = found_category == snapshot.categories.end()
                                   ? std::string(kUnknownCategory)
                                   : found_category->name;
  // The fourth argument is the host for findings about a parsed address and the category name for
  // the others.
  auto add = [&](std::string_view type, std::string_view severity, std::string_view field_key,
                 std::string_view site_or_category, std::string_view reason,
                 std::string_view suggestion) {
    issues.push_back(
        record_issue(record, type, severity, field_key, site_or_category, {reason}, suggestion));
  };

  if (found_template == templates.end()) {
    return add("missing_template", "high", "", category, "记录引用的模板不存在",
               "修复模板引用后再检查记录");
  }
  const Template& element = *found_template;
  if (found_category == snapshot.categories.end()) {
    add("missing_category", "high", "", category, "记录引用的类目不存在", "修复类目引用");
  }
  // An empty project id means no project and is allowed; only an id that matches nothing is
  // reported.
  if (!record.project_id.empty() &&
      std::none_of(snapshot.projects.begin(), snapshot.projects.end(),
                   [&](const Project& p) { return p.id == record.project_id; })) {
    add("missing_project", "medium", "", category, "记录引用的项目不存在", "重新选择项目");
  }

  std::string_view kind = trim_white_space(element.type);
  // Makes "custom_server" follow the rules of "server"; 7 is the length of the prefix. `kind`
  // stays a view into the template's type.
  if (kind.starts_with("custom_")) kind.remove_prefix(7);
  // Resolved once: the value serves the username check and the password analysis, the key tells
  // later findings which field to name.
  const AccountField account = primary_account_field(element.fields, record);

  std::string login_key;
  bool address_found = false;
  for (std::string_view key : kLoginAddressKeys) {
    if (field_with_key(element, key) != nullptr && !is_blank(value_of(record, key))) {
      login_key = key;
      address_found = true;
      break;
    }
  }
  // With no preferred key filled, the first filled URL field is the login address. If there is
  // none, `login_key` still names the template's first URL field, or "url" when it has none, so
  // that missing_url has a field to point at.
  if (!address_found) {
    const TemplateField* first_url = nullptr;
    for (const auto& field : element.fields) {
      if (!is_url_field(field)) continue;
      if (first_url == nullptr) first_url = &field;
      if (!is_blank(value_of(record, field.key))) {
        login_key = field.key;
        address_found = true;
        break;
      }
    }
    if (!address_found) login_key = first_url != nullptr ? first_url->key : "url";
  }
  const bool website_login = is_website_login_template(element);

  // Stays empty unless this is a website login whose chosen address parses; the two-step check is
  // then skipped.
  std::string site_host;
  for (const auto& [key, value] : nonblank_url_fields(element.fields, record)) {
    const std::string_view trimmed = trim_white_space(value);
    // A bare host such as "example.com" is read as https, so leaving out the scheme doesn't raise
    // http_url.
    const auto parsed = trimmed.find("://") != std::string_view::npos
                            ? normalize_origin(trimmed)
                            : normalize_origin("https://" + std::string(trimmed));
    if (!parsed) {
      add("invalid_url", "medium", key, category, "网址无法安全解析", "修正网址格式");
      // One unreadable address must not stop the others from being checked, and `parsed` holds
      // nothing to read here.
      continue;
    }
    // Copied, because `parsed` ends with this pass of the loop.
    if (website_login && key == login_key) site_host = parsed->host;
    const std::string& host = parsed->host;
    // The tests from here on are independent, so one address can raise several findings, for
    // instance for plain HTTP and for its port.
    if (parsed->scheme == "http") {
      add("http_url", "medium", key, host, "登录地址使用未加密 HTTP", "确认网站是否支持 HTTPS");
    }
    if (parsed->is_ip)
      add("ip_address_login", "low", key, host, "登录地址直接使用 IP", "确认服务器身份和证书");
    if (parsed->non_default_port) {
      add("non_default_port", "informational", key, host, "登录地址使用非默认端口",
          "确认端口属于预期服务");
    }
    if (parsed->has_punycode || parsed->is_idn) {
      add("idn_domain", "low", key, host, "域名包含 IDN 或 Punycode",
          "人工确认域名拼写；IDN 本身不代表恶意");
    }
  }

  // Concerns an address that isn't filled in; one that is filled but can't be parsed was handled
  // in the loop.
  if (website_login && !address_found) {
    add("missing_url", "medium", login_key, category, "网站登录记录缺少网址",
        "补充 HTTPS 登录地址");
  }

  bool needs_account = false;
  if (kind == "server" || kind == "website" || kind == "database") {
    needs_account = true;
  } else if (kind == "exchange_account") {
    // An exchange account is expected to have a user name only once its email or login password is
    // filled; one holding just API keys raises nothing here.
    needs_account = !first_nonblank(record, {"account_email", "login_password"}).empty();
  } else {
    needs_account = website_login;
  }
  if (needs_account && account.value.empty()) {
    add("missing_username", "low", account.key, category, "登录记录缺少用户名", "补充用户名或账号");
  }

  const std::string_view mode = first_nonblank(record, {"browser_match_mode"});
  const auto domains = equivalent_domains(first_nonblank(record, {"browser_equivalent_domains"}));
  if (mode == "never_match" && !domains.empty()) {
    add("browser_match_conflict", "low", "browser_match_mode", category,
        "浏览器设置为永不匹配，但仍配置了等价域名", "确认是否应清空等价域名或恢复安全匹配模式");
  }
  // Ten domains are still accepted, eleven are not. However many entries offend, the record gets
  // one finding.
  if (domains.size() > 10 || std::any_of(domains.begin(), domains.end(), [](std::string_view d) {
        return d.find('*') != std::string_view::npos || d == "localhost";
      })) {
    add("equivalent_domain_overbroad", "high", "browser_equivalent_domains", category,
        "浏览器等价域名范围可能过宽", "仅保留经过确认且必须共享凭据的具体域名");
  }

  for (const auto& field : element.fields) {
    const std::string_view value = value_of(record, field.key);
    if (field.required && is_blank(value)) {
      add("missing_required_field", "medium", field.key, category,
          fmt::format("必填字段“{}”为空", field.label), "编辑记录并补全必填字段");
    }
    expiry_check(record, field, value, category, scan_time, issues);
    const auto secret = secret_field_kind(field);
    // Comes after the required and expiry checks, because an empty value matters to the first of
    // them. Only a value with no characters is skipped here, while those checks use is_blank.
    if (value.empty()) continue;
    if (secret == SecretFieldKind::password || secret == SecretFieldKind::api_secret) {
      analyze_password_field(record, field, value, account.value, site_host, category,
                             snapshot.password_health, scan_time, issues, candidates);
    } else if (secret == SecretFieldKind::other_sensitive) {
      add("ambiguous_sensitive_field", "informational", field.key, category,
          "敏感字段没有明确的安全分类", "在模板中选择更明确的字段类型");
    }
  }

  // One finding per record, even if the template has several password fields; it depends on the
  // record as a whole and so sits outside the field loop.
  if (missing_password(element, record, kind, website_login)) {
    const bool server = kind == "server";
    add("missing_password", "high", missing_password_key(element, kind), category,
        server ? "服务器记录缺少密码或私钥" : "登录记录缺少密码",
        server ? "补充密码、SSH 私钥或删除无效记录" : "补充密码或删除无效记录");
  }

  if (website_login && !site_host.empty() &&
      std::any_of(std::begin(kTwoStepDomains), std::end(kTwoStepDomains),
                  [&](std::string_view d) { return host_within(site_host, d); })) {
    const std::string_view status =
        first_nonblank(record, {"two_factor_status", "2fa_status", "mfa_status"});
    // No status counts as not enabled, and other texts than these two silence the finding. It
    // names "two_factor_status" even when the text came from one of the other keys.
    if (status.empty() || status == "disabled" || status == "not_configured") {
      add("two_factor_not_enabled", "medium", "two_factor_status", category,
          "该网站在本地可信能力表中支持两步验证，但记录未标记启用", "在网站开启两步验证后更新状态");
    }
  }

  // Runs for website logins and other records alike, so `site_host` may be empty here.
  account_exposure_findings(snapshot.password_health, record, element, account.key, site_host,
                            category, issues);
}

}  // namespace quillmar
