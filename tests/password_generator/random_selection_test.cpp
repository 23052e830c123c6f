/*
 * Checks the random selection rules in two ways. Scripted draws fix exactly which 32-bit numbers
 * are drawn again and which index the others give, while the Bias tests sample the real source and
 * compare its spread with a plain modulo choice. The later tests cover what is built on these
 * indexes: cleaning a character set, appending random characters from it and accepting custom
 * symbols. A ScriptedRandom must outlive the source it hands out, so it is kept in a local
 * variable beside each use.
 */
#include "password_generator/random_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "password_generator/password_generator.h"
#include "scripted_random.h"

namespace quillmar {
namespace {

using testing::pick;
using testing::ScriptedRandom;

// The first refused range size: 2^32 - 1 is still accepted, 2^32 itself is not.
constexpr std::uint64_t two_pow_32 = std::uint64_t{1} << 32;

TEST(SecureRandomIndex, RefusesEmptyAndTooLargeRanges) {
  EXPECT_EQ(secure_random_index(0).error(), "随机选择范围不能为空");
  EXPECT_EQ(secure_random_index(two_pow_32).error(), "随机选择范围过大");
  EXPECT_EQ(secure_random_index(two_pow_32 + 5).error(), "随机选择范围过大");
  // No draw is scripted here, so the only thing that can be checked about the index is its upper
  // bound.
  auto largest = secure_random_index(two_pow_32 - 1);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_LT(*largest, two_pow_32 - 1);
}

// The rejected draws are those below t = 2^32 mod n, which leaves a multiple of n numbers, so each
// index is hit equally often. For n = 10, 2^32 = 4294967296 gives t = 6: draws 0 and 5 are
// repeated, and 6 mod 10 gives index 6.
TEST(SecureRandomIndex, RejectsTheBiasedLowDrawsAndReducesTheRest) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint32_t> draws;
    std::size_t index;
  };
  const Case cases[] = {
      {1, {0}, 0},  // nothing is rejected for n = 1
      {1, {0xFFFFFFFF}, 0},
      {10, {0, 5, 6}, 6},  // t = 6: 0..5 drawn again
      {10, {5, 0xFFFFFFFF}, 5},
      {23, {11, 12}, 12},  // t = 12
      {23, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 35}, 12},
      {23, {0xFFFFFFFF}, 0xFFFFFFFFull % 23},
      {two_pow_32 - 1, {0, 1}, 1},  // t = 1: only 0 is drawn again
      {two_pow_32 - 1, {0xFFFFFFFE}, 0xFFFFFFFE},
      {two_pow_32 - 1, {0xFFFFFFFF}, 0},
      {3ull << 30, {(1u << 30) - 1, 1u << 30}, 1u << 30},  // t = 2^30
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n = " << c.n);
    ScriptedRandom random(c.draws);
    auto index = secure_random_index(c.n, random.source());
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(*index, c.index);
    // Catches errors in both directions: accepting a draw that is too low leaves part of the
    // script unused, and refusing a good one runs past its end.
    EXPECT_EQ(random.used(), c.draws.size());
  }
}

TEST(SecureRandomIndex, ReadsEachDrawLittleEndian) {
  int calls = 0;
  const RandomSource bytes = [&](std::span<unsigned char> out) {
    ++calls;
    // The first byte is the lowest: 0x04 + (0x03 << 8) + (0x02 << 16) + (0x01 << 24) = 0x01020304.
    // That is at least t = 1 and below n, so it is returned unchanged after a single call.
    out[0] = 0x04, out[1] = 0x03, out[2] = 0x02, out[3] = 0x01;
  };
  EXPECT_EQ(*secure_random_index(two_pow_32 - 1, bytes), 0x01020304u);
  EXPECT_EQ(calls, 1);
}

// Pearson's statistic of counts against a uniform expectation.
double chi_square(const std::vector<std::size_t>& counts) {
  std::size_t total = 0;
  for (auto c : counts) total += c;
  // Needs at least one bucket and one counted sample, since this value is the divisor at the end.
  const double expected = static_cast<double>(total) / static_cast<double>(counts.size());
  double sum = 0;
  for (auto c : counts)
    sum += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected);
  return sum / expected;
}

// With n = 3 * 2^30, taking a 32-bit draw mod n would put the first third of
// the range twice as often as either other third.
TEST(Bias, IndexesAreUniformWhereModuloWouldNotBe) {
  constexpr std::size_t n = std::size_t{3} << 30;
  constexpr int samples = 30000;
  // Chi-square with 2 degrees of freedom exceeds 50 with probability e^-25.
  constexpr double threshold = 50;

  std::vector<std::size_t> unbiased(3), modulo(3);
  for (int k = 0; k < samples; ++k) {
    // Shifting by 30 turns an index below 3 * 2^30 into its third: 0, 1 or 2.
    ++unbiased[*secure_random_index(n) >> 30];
    // The control group. Draws from 3 * 2^30 up wrap onto the first third, so the counts come near
    // 15000, 7500 and 7500 against an expected 10000, a statistic of about 3750.
    ++modulo[(random_u32(os_random_source()) % n) >> 30];
  }
  EXPECT_LT(chi_square(unbiased), threshold);
  EXPECT_GT(chi_square(modulo), threshold) << "the sample must be able to see modulo bias";
}

// All 94 printable characters; 256 mod 94 = 68, so a byte-mod-94 choice
// favours 68 of them by half.
TEST(Bias, PasswordCharactersAreUniformOverTheWholePool) {
  PasswordGeneratorConfig config;
  config.length = 256;
  config.uppercase = config.lowercase = config.digits = config.symbols = true;
  config.use_custom_symbols = true;
  // These 32 symbols with 52 letters and 10 digits make up the 94 characters from 0x21 to 0x7E.
  config.custom_symbols = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  constexpr int passwords = 400;
  // Chi-square with 93 degrees of freedom exceeds 220 with probability below 1e-10.
  constexpr double threshold = 220;

  std::vector<std::size_t> counts(94), modulo(94);
  for (int k = 0; k < passwords; ++k) {
    auto generated = generate_password(config);
    ASSERT_TRUE(generated) << generated.error();
    ASSERT_EQ(generated->value.size(), 256u);
    // '!' (0x21) goes to bucket 0 and '~' (0x7E) to bucket 93, the last one.
    for (char c : generated->value.view()) ++counts[static_cast<unsigned char>(c) - 0x21];
  }
  // As many bytes as there are password characters, 102400, so both statistics rest on equal
  // samples. Residues 0 to 67 arise from three byte values and 68 to 93 from two, giving about
  // 1200 and 800 hits where 1089 are expected.
  std::vector<unsigned char> bytes(passwords * 256);
  os_random_source()(bytes);
  for (unsigned char b : bytes) ++modulo[b % 94];

  EXPECT_LT(chi_square(counts), threshold);
  EXPECT_GT(chi_square(modulo), threshold) << "the sample must be able to see modulo bias";
}

TEST(FilterCharset, KeepsPrintableAsciiSortedOnce) {
  struct Case {
    std::string chars;
    bool exclude_ambiguous;
    std::string set;
  };
  const Case cases[] = {
      {"0123456789", true, "23456789"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true, "ABCDEFGHJKLMNPQRSTUVWXYZ"},
      {"abcdefghijklmnopqrstuvwxyz", true, "abcdefghijkmnpqrstuvwxyz"},
      {"!@#$%^&*()-_=+[]{};:,.?", true, "!#$%&()*+,-.:;=?@[]^_{}"},
      {"Il1O0o|`'\"", true, ""},
      {"Il1O0o|`'\"", false, "\"'01IO`lo|"},
      {"zyx", false, "xyz"},
      {"a a", false, "a"},
      {"?!", false, "!?"},
      {"密码符号", false, ""},
      {"\t~ !\x7f\n\x80", false, "!~"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_charset(c.chars, c.exclude_ambiguous), c.set)
        << c.chars << " exclude=" << c.exclude_ambiguous;
  }
}

std::string text_of(const SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PushRandomChars, AppendsDrawsFromTheSet) {
  SecretBytes out{'a', 'b'};
  // pick(3, 2) is 3002, and 3002 mod 3 = 2 selects 'z'; the next two give 'x' and 'y'. They land
  // behind the existing "ab", which must stay.
  ScriptedRandom random({pick(3, 2), pick(3, 0), pick(3, 1)});
  ASSERT_TRUE(push_random_chars(out, "xyz", 3, random.source()));
  EXPECT_EQ(text_of(out), "abzxy");
  EXPECT_EQ(random.used(), 3u);
}

TEST(PushRandomChars, EmptySetFailsOnlyWhenCharactersAreWanted) {
  SecretBytes out{'a'};
  EXPECT_TRUE(push_random_chars(out, "", 0));
  // The failure must leave the output as it was, which the check of "a" below confirms.
  const auto failed = push_random_chars(out, "", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "启用的字符类型没有可用字符");
  EXPECT_EQ(text_of(out), "a");
  EXPECT_TRUE(push_random_chars(out, "xyz", 0));
  EXPECT_EQ(text_of(out), "a");
}

TEST(ValidateCustomSymbols, CountsCharactersThenLooksForControls) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"12345678", ""},
      {"123456789", "标签超过合理长度上限"},
      {"分隔符分隔符分隔", ""},  // 8 characters in 24 bytes
      {"分隔符分隔符分隔符", "标签超过合理长度上限"},
      {" -~ éø", ""},
      {"a\tb", "标签不能包含控制字符"},
      {std::string("a\0b", 3), "标签不能包含控制字符"},
      {"a\x7f", "标签不能包含控制字符"},
      {"a\xC2\x85", "标签不能包含控制字符"},   // U+0085
      {"a\xC2\x9F", "标签不能包含控制字符"},   // U+009F
      {"a\xC2\xA0", ""},                       // U+00A0 is no control character
      {"12345678\t", "标签超过合理长度上限"},  // length is checked first
  };
  for (const auto& c : cases) {
    // The limit of 8 counts characters, not bytes, and the last argument is the label that the
    // error messages start with.
    const auto status = validate_custom_symbols(c.text, 8, "标签");
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.text << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quillmar
