#include "common/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace quillmar {
namespace {

// Eight bytes at a time: values are short, and most are ASCII to the end.
bool is_ascii(std::string_view text) {
  const char* bytes = text.data();
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The only characters whose full lower-case mapping holds ASCII: U+0130 (to
// "i" and a combining dot) and the Kelvin sign U+212A (to "k"). Every other
// non-ASCII character lowers to non-ASCII bytes. A test checks this against ICU.
bool holds_character_lowering_to_ascii(std::string_view text) {
  return text.find("\xC4\xB0") != std::string_view::npos ||
         text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// An ASCII needle in text whose ASCII letters are lowered one by one.
bool ascii_lowered_find(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  const char first = needle.front();
  const char first_upper =
      first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    const char c = haystack[i];
    if (c != first && c != first_upper) continue;
    std::size_t j = 1;
    while (j < needle.size() && ascii_lower(haystack[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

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
  if (is_ascii(lowered_needle)) {
    // An ASCII needle meets only the lowered text's ASCII, which is the
    // haystack's own ASCII lowered, unless a character lowers to ASCII.
    if (is_ascii(haystack) || !holds_character_lowering_to_ascii(haystack)) {
      return ascii_lowered_find(haystack, lowered_needle);
    }
  } else if (is_ascii(haystack)) {
    return false;  // ASCII lowers to ASCII
  }
  return unicode_lowercase(haystack).find(lowered_needle) != std::string::npos;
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
