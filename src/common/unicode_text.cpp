#include "common/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace quillmar {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  // Most keys and values are ASCII; ICU is only needed past that.
  if (is_ascii(text)) return ascii_lowercase(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return ascii_lowercase(text);
  return out;
}

bool lowered_contains(std::string_view haystack, std::string_view lowered_needle) {
  if (lowered_needle.empty()) return true;
  // Non-ASCII letters may lower to ASCII ones (the Kelvin sign to "k"), so
  // only an all-ASCII haystack may skip the full mapping.
  if (!is_ascii(haystack)) {
    return unicode_lowercase(haystack).find(lowered_needle) != std::string::npos;
  }
  const auto found =
      std::search(haystack.begin(), haystack.end(), lowered_needle.begin(), lowered_needle.end(),
                  [](char a, char b) { return ascii_lower(a) == b; });
  return found != haystack.end();
}

std::size_t code_point_count(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < length; ++count) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    (void)c;
  }
  return count;
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
  const auto is_continuation = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return text.substr(0, i);
}

std::optional<std::string> idna_to_ascii(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI |
                                    UIDNA_CHECK_CONTEXTJ | UIDNA_USE_STD3_RULES,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace quillmar
