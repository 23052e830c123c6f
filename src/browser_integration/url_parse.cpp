/*
 * Parses a URL into lower-case scheme, host, port, credentials and path along the lines of the URL
 * Standard, and converts domain names between their ASCII and Unicode forms. parse_url cleans the
 * text, reads the scheme and branches: file URLs go to their own host check, other special schemes
 * and those followed by two slashes go through url_parse_authority, and anything else returns with
 * its scheme alone. Hosts are sorted by url_parse_host into IPv6, opaque, IPv4 and domain. The
 * path is filled in only for special schemes other than file. Apart from one shared ICU handle the
 * code keeps no state.
 */
#include "browser_integration/url_parse.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/text.h"

namespace quillmar {
namespace {

Err<UrlParseFailure> url_invalid() { return Err{UrlParseFailure::kInvalid}; }

// ASCII only and independent of the locale: bytes of multi-byte UTF-8 characters pass unchanged.
char url_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool url_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(char c) { return c >= '0' && c <= '9'; }
int url_hex(char c) {
  if (url_digit(c)) return c - '0';
  const char l = url_lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The first byte of `text` in `set`, or npos. string_view::find_first_of
// calls memchr on the set once per byte; this loop is several times faster
// on long paths.
std::size_t url_find_any(std::string_view text, std::string_view set) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char c : set) {
      if (text[i] == c) return i;
    }
  }
  return std::string_view::npos;
}

bool url_is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A port equal to the one given here is left out of the parsed URL, so both spellings compare
// equal; file has none.
std::optional<std::uint32_t> url_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- Percent-encode sets -------------------------------------------------

bool url_in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// A table worked out at compile time, since a path tests it once for each byte. '%' is not in the
// set, so an escape such as "%20" passes as it is and does not become "%2520".
constexpr std::array<bool, 256> kUrlPathSet = [] {
  std::array<bool, 256> set{};
  for (unsigned c = 0; c < 256; ++c) set[c] = c < 0x20 || c > 0x7E;
  for (unsigned char c : std::string_view(" \"#<>?`{}")) set[c] = true;
  return set;
}();

bool url_in_path_set(unsigned char c) { return kUrlPathSet[c]; }

bool url_in_userinfo_set(unsigned char c) {
  if (url_in_path_set(c)) return true;
  switch (c) {
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Works on bytes, not characters: a two-byte UTF-8 letter becomes two escapes, such as "%C3%A9".
template <class InSet>
void url_percent_encode_into(std::string& out, std::string_view text, InSet in_set) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

// A '%' not followed by two hex digits is kept as text. The result is raw bytes, perhaps not valid
// UTF-8, and is decoded once only: "%2541" gives "%41".
std::string url_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && url_hex(text[i + 1]) >= 0 &&
        url_hex(text[i + 2]) >= 0) {
      out += static_cast<char>(url_hex(text[i + 1]) * 16 + url_hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- IDNA ----------------------------------------------------------------

constexpr std::uint32_t kUrlIdnaOptions = UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                          UIDNA_CHECK_CONTEXTJ;
// CheckHyphens and VerifyDnsLength are off.
constexpr std::uint32_t kUrlIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct UrlIdnaHandle {
  UrlIdnaHandle() {
    UErrorCode status = U_ZERO_ERROR;
    handle = uidna_openUTS46(kUrlIdnaOptions, &status);
    if (U_FAILURE(status)) handle = nullptr;
  }
  ~UrlIdnaHandle() {
    if (handle != nullptr) uidna_close(handle);
  }
  UrlIdnaHandle(const UrlIdnaHandle&) = delete;
  UrlIdnaHandle& operator=(const UrlIdnaHandle&) = delete;
  UIDNA* handle = nullptr;
};

const UIDNA* url_idna() {
  // A function-local static is initialised once even when threads race for it, and ICU lets
  // several threads use one handle. If opening fails the handle stays null, and url_run_idna then
  // gives none for every name that needs ICU.
  static const UrlIdnaHandle instance;
  return instance.handle;
}

struct UrlIdnaOutput {
  std::string text;
  std::uint32_t errors = 0;
};

std::optional<UrlIdnaOutput> url_run_idna(std::string_view domain, bool to_ascii) {
  const UIDNA* idna = url_idna();
  if (idna == nullptr || domain.size() > 0x3FFFFFFF) return std::nullopt;
  UrlIdnaOutput out;
  // A first guess at the size; when it is too small, ICU reports the length needed and the second
  // round uses exactly that.
  out.text.resize(domain.size() * 2 + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length = static_cast<std::int32_t>(domain.size());
    const auto capacity = static_cast<std::int32_t>(out.text.size());
    const std::int32_t written =
        to_ascii ? uidna_nameToASCII_UTF8(idna, domain.data(), length, out.text.data(), capacity,
                                          &info, &status)
                 : uidna_nameToUnicodeUTF8(idna, domain.data(), length, out.text.data(), capacity,
                                           &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.text.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.text.resize(static_cast<std::size_t>(written));
    // Problems with the name itself are reported here and not through status, so the caller has to
    // judge them.
    out.errors = info.errors;
    return out;
  }
  return std::nullopt;
}

// For ASCII text with no label starting "xn--" both conversions are plain
// lower-casing (the URL Standard names this shortcut); ICU is skipped then.
bool url_ascii_without_ace_label(std::string_view domain) {
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && static_cast<unsigned char>(domain[i]) >= 0x80) return false;
    if (i == domain.size() || domain[i] == '.') {
      const std::string_view label = domain.substr(label_start, i - label_start);
      if (label.size() >= 4 && url_lower(label[0]) == 'x' && url_lower(label[1]) == 'n' &&
          label[2] == '-' && label[3] == '-') {
        return false;
      }
      label_start = i + 1;
    }
  }
  return true;
}

std::string url_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = url_lower(c);
  return out;
}

// ---- IPv4 ------------------------------------------------------------------

// Above every valid part, so that overflowing digits stay a number (the
// "ends in a number" test needs that) and still fail the address.
constexpr std::uint64_t kUrlIpv4PartCap = std::uint64_t{1} << 40;

// Reads one part as hexadecimal after "0x", octal after a leading zero, else decimal: "0x7f" is
// 127 and "010" is 8. "0x" alone counts as 0; an empty part or a digit outside the radix gives
// none.
std::optional<std::uint64_t> url_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = url_hex(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kUrlIpv4PartCap) value = kUrlIpv4PartCap;
  }
  return value;
}

// Splits at '.', dropping one empty last part when there are others.
std::size_t url_ipv4_parts(std::string_view host, std::array<std::string_view, 5>& parts,
                           bool& too_many) {
  std::size_t count = 0;
  too_many = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == host.npos ? host.npos : dot - start);
    // The array has one place more than an address has parts, which lets "1.2.3.4." through with
    // its empty fifth part; a sixth part is reported instead of written.
    if (count == parts.size()) {
      too_many = true;
      return count;
    }
    parts[count++] = part;
    if (dot == host.npos) break;
    start = dot + 1;
  }
  if (count > 1 && parts[count - 1].empty()) --count;
  return count;
}

bool url_ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (const std::size_t dot = host.rfind('.'); dot != host.npos) {
    last = host.substr(dot + 1);
    if (last.empty()) {
      const std::string_view rest = host.substr(0, dot);
      last = rest.substr(rest.rfind('.') == rest.npos ? 0 : rest.rfind('.') + 1);
    }
  }
  // All-digit text counts even where it is no valid number: "09" is not octal, yet it still ends
  // in a number.
  if (!last.empty() && std::all_of(last.begin(), last.end(), url_digit)) return true;
  return url_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> url_parse_ipv4(std::string_view host) {
  std::array<std::string_view, 5> parts;
  bool too_many = false;
  const std::size_t count = url_ipv4_parts(host, parts, too_many);
  if (too_many || count > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    auto n = url_ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes the earlier parts leave: up to 2^32 - 1 when it stands
  // alone, up to 255 when it is the fourth. In "127.1" the 1 has to be below 2^24, and the sum 127
  // * 2^24 + 1 is the address 127.0.0.1.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// ---- IPv6 ------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> url_parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // piece is the next of the eight 16-bit groups to write; compress is the index just after a
  // "::", where the groups to be moved to the end begin.
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The group counted here stays zero, since "::" stands for at least one zero group.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && url_hex(at(p)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(url_hex(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read were the first decimal number of an IPv4 tail, so they are read again
      // in base ten. The tail fills two groups, hence piece may be 6 at most.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !url_digit(at(p))) return std::nullopt;
        while (!eof() && url_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!v4_piece) {
            v4_piece = number;
          } else if (*v4_piece == 0) {
            // A leading zero is refused, so each number has a single reading.
            return std::nullopt;
          } else {
            v4_piece = *v4_piece * 10 + number;
          }
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      // A single colon may not end the text: "1:" fails here, while the second colon of "1::" is
      // taken at the top of the loop.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups after "::" to the end, last first, while the zeros there move into the gap.
    // For "::1" compress is 1 and piece is 2, so one swap takes the 1 from index 1 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string url_serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Starting from length 1 leaves a single zero group written as "0", and start 8 matches no index
  // when there is no run. The strict comparison below keeps the earlier of two equal runs.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The group before has already written one colon, so the run adds one more; at the start it
      // needs both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i < 7) out += ':';
  }
  return out;
}

// ---- Hosts -----------------------------------------------------------------

bool url_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool url_forbidden_domain_byte(unsigned char c) {
  return url_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

struct ParsedUrlHost {
  UrlHostKind kind;
  std::string text;
};

// Brackets mean IPv6 for every scheme. An opaque host is only checked and escaped, keeping its
// case, whereas a domain is decoded, converted to ASCII, checked and then tested for IPv4, in that
// order, because each step can bring about what the next one looks for.
Result<ParsedUrlHost, UrlParseFailure> url_parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return url_invalid();
    auto v6 = url_parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return url_invalid();
    return ParsedUrlHost{UrlHostKind::kIpv6, "[" + url_serialize_ipv6(*v6) + "]"};
  }
  if (opaque) {
    for (char c : input) {
      if (url_forbidden_host_byte(static_cast<unsigned char>(c))) return url_invalid();
    }
    ParsedUrlHost host{input.empty() ? UrlHostKind::kEmpty : UrlHostKind::kOpaque, {}};
    url_percent_encode_into(host.text, input, url_in_c0_control_set);
    return host;
  }
  std::string domain = url_percent_decode(input);
  if (!is_valid_utf8(domain)) domain = utf8_lossy_string(domain);
  std::string ascii;
  if (url_ascii_without_ace_label(domain)) {
    ascii = url_ascii_lower(domain);
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return Err{UrlParseFailure::kIdna};
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return Err{UrlParseFailure::kIdna};
  // Checked after decoding and conversion, which can produce such bytes: "a%2Fb" has become "a/b"
  // by now. A remaining '%' is refused as well.
  for (char c : ascii) {
    if (url_forbidden_domain_byte(static_cast<unsigned char>(c))) return url_invalid();
  }
  if (url_ends_in_number(ascii)) {
    auto v4 = url_parse_ipv4(ascii);
    if (!v4) return url_invalid();
    return ParsedUrlHost{
        UrlHostKind::kIpv4,
        fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF, (*v4 >> 8) & 0xFF, *v4 & 0xFF)};
  }
  return ParsedUrlHost{UrlHostKind::kDomain, std::move(ascii)};
}

// ---- Paths -----------------------------------------------------------------

bool url_single_dot_segment(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && url_lower(s[2]) == 'e');
}

bool url_double_dot_segment(std::string_view s) {
  const auto dot_at = [&](std::size_t& i) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      return true;
    }
    if (i + 3 <= s.size() && s[i] == '%' && s[i + 1] == '2' && url_lower(s[i + 2]) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  std::size_t i = 0;
  // Any mix of plain and escaped dots counts, and nothing may follow: ".%2E" is a double dot,
  // "..." is not.
  return dot_at(i) && dot_at(i) && i == s.size();
}

// The path of a special URL from the text after its authority, up to a
// query or fragment: '\' separates like '/', dot segments are resolved.
std::string url_special_path(std::string_view rest) {
  rest = rest.substr(0, url_find_any(rest, "?#"));
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string out;
  const auto pop_segment = [&] {
    // At the root there is no slash left and nothing is removed, so ".." cannot climb above it.
    const std::size_t slash = out.rfind('/');
    if (slash != std::string::npos) out.resize(slash);
  };
  while (true) {
    const std::size_t end = url_find_any(rest, "/\\");
    const std::string_view segment = rest.substr(0, end);
    const bool last = end == std::string_view::npos;
    if (url_double_dot_segment(segment)) {
      pop_segment();
      // A dot segment at the end still leaves a closing slash: "/a/b/.." becomes "/a/".
      if (last) out += '/';
    } else if (url_single_dot_segment(segment)) {
      if (last) out += '/';
    } else {
      // Each segment brings its own slash, so an empty path comes out as "/" and doubled slashes
      // are kept.
      out += '/';
      url_percent_encode_into(out, segment, url_in_path_set);
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// ---- Authority -------------------------------------------------------------

// The authority from its first byte to the next '/', '?', '#' (or '\' in a
// special URL): user information, host and port. Returns the bytes used.
Result<std::size_t, UrlParseFailure> url_parse_authority(std::string_view rest, ParsedUrl& url) {
  const std::size_t end = url_find_any(rest, url.special ? "/\\?#" : "/?#");
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return url_invalid();
    // Earlier '@' characters belong to the user information as "%40".
    const std::size_t colon = userinfo.find(':');
    const auto encode = [](std::string& out, std::string_view part) {
      std::size_t from = 0;
      while (true) {
        const std::size_t sign = part.find('@', from);
        url_percent_encode_into(out, part.substr(from, sign - from), url_in_userinfo_set);
        if (sign == std::string_view::npos) break;
        out += "%40";
        from = sign + 1;
      }
    };
    encode(url.username, userinfo.substr(0, colon));
    if (colon != std::string_view::npos) encode(url.password, userinfo.substr(colon + 1));
  }
  std::size_t host_end = 0;
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    // Colons inside brackets belong to an IPv6 address and do not start the port.
    if (c == ':' && !in_brackets) break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  const std::string_view host_text = authority.substr(0, host_end);
  const bool has_port = host_end < authority.size();
  // Only a scheme that is not special may have an empty host here, and then without a port.
  if (host_text.empty() && (has_port || url.special)) return url_invalid();
  auto host = url_parse_host(host_text, !url.special);
  if (!host) return Err{host.error()};
  url.host_kind = host->kind;
  url.host = std::move(host->text);
  if (has_port) {
    const std::string_view digits = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!url_digit(c)) return url_invalid();
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so value cannot overflow however long the text is; leading zeros
      // do no harm.
      if (value > 65535) return url_invalid();
    }
    // An empty port after the colon and the scheme's default one are both left unset. A scheme
    // without a default compares unequal to any number, so its port is kept.
    if (!digits.empty() && url_default_port(url.scheme) != value) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  return end == std::string_view::npos ? rest.size() : end;
}

// "file:" URLs fail only through their host.
Result<ParsedUrl, UrlParseFailure> url_parse_file_rest(std::string_view rest, ParsedUrl url) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  url.host_kind = UrlHostKind::kEmpty;
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return url;
  rest.remove_prefix(2);
  const std::string_view host_text = rest.substr(0, url_find_any(rest, "/\\?#"));
  // With "C:" or "C|" in the host's place the text is a drive of a local path, so the host stays
  // empty.
  const bool drive_letter = host_text.size() == 2 && url_alpha(host_text[0]) &&
                            (host_text[1] == ':' || host_text[1] == '|');
  if (drive_letter || host_text.empty()) return url;
  auto host = url_parse_host(host_text, false);
  if (!host) return Err{host.error()};
  // localhost means this machine, as an empty host does, so both forms give the same result.
  if (host->text != "localhost") {
    url.host_kind = host->kind;
    url.host = std::move(host->text);
  }
  return url;
}

}  // namespace

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  if (url_ascii_without_ace_label(domain)) return url_ascii_lower(domain);
  auto out = url_run_idna(domain, true);
  // Errors about lengths, hyphens and empty labels are masked out; any other one rejects the name.
  if (!out || (out->errors & ~kUrlIgnoredIdnaErrors) != 0) return std::nullopt;
  return std::move(out->text);
}

std::string uts46_to_unicode(std::string_view domain) {
  if (url_ascii_without_ace_label(domain)) return url_ascii_lower(domain);
  auto out = url_run_idna(domain, false);
  // When ICU cannot convert, the text comes back as it was. Errors that ICU reports about the name
  // are not looked at, so a caller gets some text in either case.
  if (!out) return std::string(domain);
  return std::move(out->text);
}

Result<ParsedUrl, UrlParseFailure> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, then every tab and
  // line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // cleaned, and valid further down, own the bytes that input may come to view, so they have to
  // live until the function returns.
  std::string cleaned;
  if (url_find_any(input, "\t\n\r") != std::string_view::npos) {
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    input = cleaned;
  }
  std::string valid;
  if (!is_valid_utf8(input)) {
    valid = utf8_lossy_string(input);
    input = valid;
  }

  if (input.empty() || !url_alpha(input[0])) return url_invalid();
  std::size_t colon = 1;
  while (colon < input.size() &&
         (url_alpha(input[colon]) || url_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return url_invalid();
  ParsedUrl url;
  url.scheme = url_ascii_lower(input.substr(0, colon));
  url.special = url_is_special_scheme(url.scheme);
  std::string_view rest = input.substr(colon + 1);

  // Tested before the special branch, since file belongs to that set too.
  if (url.scheme == "file") return url_parse_file_rest(rest, std::move(url));
  // Any number of slashes or backslashes, even none, may stand before a special URL's host.
  if (url.special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    // A path without an authority, or an opaque path: neither can fail.
    return url;
  }
  auto used = url_parse_authority(rest, url);
  if (!used) return Err{used.error()};
  if (url.special) url.path = url_special_path(rest.substr(*used));
  return url;
}

}  // namespace quillmar
