// The part of the WHATWG URL parser that web addresses need: absolute URLs
// without a base, the special schemes' authority (user information, host,
// port), IPv4 and IPv6 hosts, and the path with its percent-encoding and
// dot segments. Other schemes are only parsed far enough to tell success
// from failure. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillmar {

enum class UrlHostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// Why parsing failed: the host's UTS #46 conversion (kIdna), or anything else.
enum class UrlParseFailure { kInvalid, kIdna };

struct ParsedUrl {
  std::string scheme;  // lower case
  bool special = false;
  std::string username;  // percent-encoded, as serialised
  std::string password;
  std::optional<UrlHostKind> host_kind;  // none when the URL has no host
  std::string host;                      // serialised; an IPv6 address in brackets
  std::optional<std::uint16_t> port;     // none when absent or the scheme's default
  // The serialised path of a special URL other than file; empty otherwise.
  std::string path;
};

Result<ParsedUrl, UrlParseFailure> parse_url(std::string_view input);

// UTS #46 ToASCII as the URL Standard calls it (non-transitional, CheckBidi
// and CheckJoiners on; hyphen, STD3 and DNS length rules off), without the
// Standard's later code point checks. None on a conversion error.
std::optional<std::string> uts46_to_ascii(std::string_view domain);
// UTS #46 ToUnicode with the same options; errors ignored, ICU's text kept.
std::string uts46_to_unicode(std::string_view domain);

}  // namespace quillmar
