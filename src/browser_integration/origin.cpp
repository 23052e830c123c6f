#include "browser_integration/origin.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "public_suffix/public_suffix.h"

namespace quillmar {
namespace {

constexpr std::size_t kMaxInput = 4096;

Err<std::string> refuse(std::string_view code) { return fail(std::string(code)); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTS #46 with the URL Standard's domain-to-ASCII options (beStrict false):
// non-transitional, CheckBidi and CheckJoiners on, hyphen, STD3 and DNS
// length rules off.
constexpr std::uint32_t kIdnaOptions = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                       UIDNA_CHECK_CONTEXTJ;
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct Idna {
  Idna() {
    UErrorCode status = U_ZERO_ERROR;
    handle = uidna_openUTS46(kIdnaOptions, &status);
    if (U_FAILURE(status)) handle = nullptr;
  }
  ~Idna() {
    if (handle != nullptr) uidna_close(handle);
  }
  Idna(const Idna&) = delete;
  Idna& operator=(const Idna&) = delete;
  UIDNA* handle = nullptr;
};

const UIDNA* idna() {
  static const Idna instance;
  return instance.handle;
}

std::optional<std::string> convert_host(std::string_view host, bool to_ascii, bool strict) {
  if (idna() == nullptr || host.size() > kMaxInput) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length = static_cast<std::int32_t>(host.size());
  const auto capacity = static_cast<std::int32_t>(out.size());
  const std::int32_t written = to_ascii
                                   ? uidna_nameToASCII_UTF8(idna(), host.data(), length, out.data(),
                                                            capacity, &info, &status)
                                   : uidna_nameToUnicodeUTF8(idna(), host.data(), length,
                                                             out.data(), capacity, &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  if (strict && (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view kForbidden = "#/:<>?@[\\]^|%";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of a URL-Standard IPv4 address: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid address
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The URL Standard's "ends in a number" test.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Dotted decimal of a URL-Standard IPv4 host, or nothing when invalid.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// The URL Standard's IPv6 serialisation: lower-case hex pieces, the first
// longest run of two or more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(inner);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out;
}

struct ParsedHost {
  std::string serialized;
  bool ip = false;
};

std::optional<ParsedHost> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return ParsedHost{"[" + *v6 + "]", true};
  }
  const std::string decoded = utf8_lossy_string(percent_decode(input));
  auto ascii = convert_host(decoded, true, true);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{*v4, true};
  }
  return ParsedHost{*ascii, false};
}

bool in_path_encode_set(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  constexpr std::string_view kSet = "\"#<>?`{}";
  return kSet.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL as the URL Standard serialises it.
std::string serialize_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (raw.empty()) return "/";
  std::string normalized(raw);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  std::string_view rest(normalized);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const auto parts = split(rest, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (is_double_dot(part)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(part)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (char c : part) {
        const auto b = static_cast<unsigned char>(c);
        if (in_path_encode_set(b)) {
          encoded += fmt::format("%{:02X}", b);
        } else {
          encoded += c;
        }
      }
      segments.push_back(std::move(encoded));
    }
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

struct ParsedUrl {
  std::string scheme;
  ParsedHost host;
  std::optional<std::uint32_t> port;  // explicit, before dropping the default
  std::string path;
};

// The http and https subset of the URL Standard's parser, no base URL.
Result<ParsedUrl> parse_url(std::string_view text) {
  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return refuse("url_invalid");
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return refuse("url_invalid");
  ParsedUrl url;
  for (char c : text.substr(0, colon)) url.scheme += lower(c);
  if (url.scheme != "http" && url.scheme != "https") return refuse("url_scheme_not_allowed");

  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t split_at = credentials.find(':');
    const std::string_view user = credentials.substr(0, split_at);
    const std::string_view password =
        split_at == std::string_view::npos ? std::string_view{} : credentials.substr(split_at + 1);
    if (!user.empty() || !password.empty()) return refuse("url_scheme_not_allowed");
    authority.remove_prefix(at + 1);
  }

  // A ':' outside the brackets ends the host.
  std::size_t host_end = 0;
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  const std::string_view host_text = authority.substr(0, host_end);
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return refuse("url_invalid");
    if (!port.empty()) {
      std::uint64_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 65535) return refuse("url_invalid");
      }
      url.port = static_cast<std::uint32_t>(value);
    }
  }
  if (host_text.empty()) return refuse("url_invalid");
  auto host = parse_host(host_text);
  if (!host) return refuse("url_invalid");
  url.host = std::move(*host);
  url.path = serialize_path(after.substr(0, after.find_first_of("?#")));
  return url;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void drop_trailing_dots(std::string& text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
}

}  // namespace

Result<NormalizedUrl> normalize_origin(std::string_view text) {
  if (text.size() > kMaxInput || has_control_character(text)) return refuse("url_invalid");
  auto parsed = parse_url(trim_white_space(text));
  if (!parsed) return Err{std::move(parsed).error()};

  NormalizedUrl out;
  out.scheme = parsed->scheme;
  std::string reduced = parsed->host.serialized;
  while (!reduced.empty() && (reduced.front() == '[' || reduced.front() == ']')) {
    reduced.erase(0, 1);
  }
  while (!reduced.empty() && (reduced.back() == '[' || reduced.back() == ']')) reduced.pop_back();
  drop_trailing_dots(reduced);
  for (char& c : reduced) c = lower(c);
  if (reduced.empty()) return refuse("url_host_missing");

  auto ascii = convert_host(reduced, true, true);
  if (!ascii) return refuse("url_idn_invalid");
  out.host = std::move(*ascii);
  drop_trailing_dots(out.host);
  for (char& c : out.host) c = lower(c);
  if (out.host.empty()) return refuse("url_host_missing");
  out.host_unicode = convert_host(out.host, false, false).value_or(out.host);

  out.is_ip = parsed->host.ip || is_ip_literal(out.host);
  out.is_localhost =
      out.host == "localhost" || (out.host.size() > 9 && out.host.ends_with(".localhost"));
  const std::uint32_t default_port = out.scheme == "https" ? 443 : 80;
  if (parsed->port && *parsed->port != default_port) {
    out.port = static_cast<std::uint16_t>(*parsed->port);
    out.non_default_port = true;
  }
  const std::string origin_host =
      out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  out.origin = out.port ? fmt::format("{}://{}:{}", out.scheme, origin_host, *out.port)
                        : fmt::format("{}://{}", out.scheme, origin_host);
  out.url = out.origin + parsed->path;
  if (!out.is_ip && !out.is_localhost) {
    if (auto domain = registrable_domain(out.host); domain && is_valid_utf8(domain->name)) {
      out.base_domain = std::string(domain->name);
    }
  }
  out.is_idn = out.host_unicode != out.host;
  for (std::string_view label : split(out.host, '.')) {
    if (label.size() >= 4 && label.starts_with("xn--")) out.has_punycode = true;
  }
  return out;
}

}  // namespace quillmar
