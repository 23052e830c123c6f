/*
 * Derives display and comparison values from records and URLs, and brings time stamps to one form.
 * Nothing here keeps state, so calls may come in any order. The record getters differ only in the
 * key list they hand to one lookup, and the domain key is cut from the display host. Masking walks
 * UTF-8 by lead and continuation bytes, so a character is not split.
 */
#include "import_export/lookups.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/text.h"
#include "common/unicode_text.h"
#include "import_export/apply.h"

namespace quillmar {
namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022
constexpr std::size_t kDisplayHostLimit = 120;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the scalar value starting at `i`.
std::size_t char_length(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  while (j < text.size() && is_continuation(text[j])) ++j;
  return j - i;
}

// The order of `keys` is the precedence. The result is a view, so the record must outlive it
// unchanged.
std::string_view first_present(const Record& record, std::initializer_list<std::string_view> keys) {
  if (record.fields.empty()) return {};
  for (std::string_view key : keys) {
    auto found = record.fields.find(std::string(key));
    if (found != record.fields.end()) return found->second;
  }
  return {};
}

// Reads exactly `count` ASCII digits, with no sign or space. The bounds test comes first, so a
// short text gives false, not a read past its end.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::string mask_secret(std::string_view text) {
  const std::size_t n = code_point_count(text);
  if (n == 0) return {};
  if (n <= 2) return fmt::format("{0}{0}", kBullet);
  // Steps back from the last byte to the lead byte of the last character, so a multi-byte ending
  // is kept whole.
  std::size_t last = text.size() - 1;
  while (last > 0 && is_continuation(text[last])) --last;
  std::string out(text.substr(0, char_length(text, 0)));
  // `n` is at least 3 here, so n - 2 cannot wrap. "secret" gives "s••••t"; from 12 characters on
  // the bullets stay at ten and no longer tell the length.
  for (std::size_t i = 0; i < std::min<std::size_t>(n - 2, 10); ++i) out += kBullet;
  out += text.substr(last);
  return out;
}

std::string_view record_url_value(const Record& record) {
  return first_present(record, {"url", "host", "panel_url"});
}

std::string_view record_username_value(const Record& record) {
  return first_present(record, {"username", "account_email"});
}

std::string_view record_password_value(const Record& record) {
  return first_present(record, {"password", "login_password", "api_secret"});
}

std::string url_display_host(std::string_view url) {
  std::string_view host = trim_white_space(url);
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  host = host.substr(0, std::min(host.find_first_of("#/?"), host.size()));
  return std::string(first_characters(host, kDisplayHostLimit));
}

std::string domain_key(std::string_view url) {
  const std::string host = url_display_host(url);
  std::string_view rest = host;
  std::size_t start = 0;
  // "mail.example.com" has its last dots at 12 and 4, so the key starts at 5: "example.com". A
  // host with no dot, or only a leading one, is kept whole; last > 0 also keeps last - 1 from
  // wrapping.
  if (auto last = rest.rfind('.'); last != std::string_view::npos && last > 0) {
    auto second = rest.rfind('.', last - 1);
    start = second == std::string_view::npos ? 0 : second + 1;
  }
  return ascii_lowercase(rest.substr(start));
}

// YYYY-MM-DD, "T" (or "t", or a space), hh:mm:ss, an optional fraction, then
// "Z" (or "z") or ±hh:mm.
std::optional<std::string> normalize_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test must precede the fixed positions: 19 bytes reach to the end of the seconds.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month, which uses it as an array index. Second 60 is let
  // through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  // A fraction needs at least one digit and is dropped, not rounded: "10:00:00.9Z" becomes
  // "10:00:00Z".
  if (at < text.size() && text[at] == '.') {
    const std::size_t from = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == from) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  std::string offset;
  if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
    offset = "Z";
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    if (at + 6 != text.size() || !digits(text, at + 1, 2, oh) || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The clock time is not shifted to UTC: "+05:30" is written back as it is, while "+00:00" and
    // "-00:00" become "Z".
    offset = oh == 0 && om == 0 ? std::string("Z") : fmt::format("{}{:02}:{:02}", text[at], oh, om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, month, day, hour, minute,
                     second, offset);
}

bool is_plainly_not_secret(std::string_view key) {
  static constexpr std::string_view kPlain[] = {
      "title", "username",  "account_email", "url",
      "host",  "panel_url", "notes",         "sensitive_content"};
  // Names match by exact bytes, so "URL" is not found here and its value counts as possibly
  // secret.
  return key.starts_with(kImportFieldPrefix) ||
         std::find(std::begin(kPlain), std::end(kPlain), key) != std::end(kPlain);
}

}  // namespace quillmar
