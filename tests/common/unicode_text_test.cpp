#include "common/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar {
namespace {

using namespace std::string_literals;

std::string utf8_of(UChar32 c) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

bool holds_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) return true;
  }
  return false;
}

// The search skips the full mapping for an ASCII keyword unless the text holds
// a character that lowers to ASCII; it knows two. A Unicode update that adds
// one must fail here, not hide records from a search.
TEST(UnicodeText, OnlyTwoNonAsciiCharactersLowerToAscii) {
  std::vector<UChar32> found;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    if (holds_ascii(unicode_lowercase(utf8_of(c)))) found.push_back(c);
  }
  EXPECT_EQ(found, (std::vector<UChar32>{0x0130, 0x212A}));
}

// The fast paths beside the full mapping, which is the rule: lower-case the
// text, then look for the keyword.
TEST(UnicodeText, LoweredContainsAgreesWithTheFullMapping) {
  struct Case {
    std::string haystack;
    std::string needle;
    bool found;
  };
  const std::vector<Case> cases = {
      {"https://Site999.example.com", "site999", true},
      {"SITE99", "site999", false},
      {"记录 Site999", "site999", true},
      {"记录 Sit", "site999", false},
      // Characters that lower to ASCII, beside other non-ASCII text.
      {"记录 \u212A\u212Aey", "kkey", true},
      {"\u212A", "k", true},
      {"\u0130stanbul", "i\u0307stanbul", true},
      {"\u0130stanbul", "istanbul", false},
      {"x\u0130y", "i", true},
      // Non-ASCII keywords, in ASCII and in non-ASCII text.
      {"plain ascii", "工作", false},
      {"今天工作", "工作", true},
      {"ÀB", "àb", true},
      {"ΣΑΣ", "σας", true},
      // Ill-formed bytes are kept and never meet an ASCII keyword.
      {"\xC3"s + "A", "a", true},
      {"\xFF"s + "abc", "\xFF"s + "a", true},
      {"ab"s + '\0' + "c", "b"s + '\0' + "c", true},
      {"", "a", false},
      {"a", "", true},
      {"abc", "abcd", false},
      // A keyword whose first letter repeats before the match.
      {"sssite", "ssite", true},
      {"aAaAb", "aab", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowered_contains(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
    EXPECT_EQ(unicode_lowercase(c.haystack).find(c.needle) != std::string::npos, c.found)
        << "the table itself: " << c.haystack << " / " << c.needle;
  }
}

}  // namespace
}  // namespace quillmar
