#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/side_task.h"
#include "pinned_cores.h"

namespace quillmar {
namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

TEST(Text, TrimDropsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {" \t \n ", ""},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},
      {"\xC2\x85"
       "nel",
       "nel"},
      {"\xE3\x80\x80\xE2\x80\x80\xE2\x80\x8A"
       "wide\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80",
       "wide"},
      {"\xE2\x80\xA8"
       "lines\xE2\x80\xA9",
       "lines"},
      {"inner\xC2\xA0space", "inner\xC2\xA0space"},
      // Not White_Space: zero width space, BOM, Mongolian vowel separator,
      // information separators.
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},
      {"\xEF\xBB\xBFz", "\xEF\xBB\xBFz"},
      {"\xE1\xA0\x8Ez", "\xE1\xA0\x8Ez"},
      {"\x1Cz\x1F", "\x1Cz\x1F"},
      // Stray bytes are not characters and stop the trim.
      {"\xA0 z \xC2", "\xA0 z \xC2"},
      {"\x85z", "\x85z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
    EXPECT_EQ(is_blank(c.input), c.expected.empty()) << c.input;
  }

  const std::string text = "  keep  ";
  EXPECT_EQ(trim_white_space(text).data(), text.data() + 2);
}

TEST(Text, AsciiLowercaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("MiXeD 123 @[`{"), "mixed 123 @[`{");
  EXPECT_EQ(ascii_lowercase("\xC3\x80"
                            "BC\xC3\x9F"),
            "\xC3\x80"
            "bc\xC3\x9F");
  EXPECT_EQ(ascii_lowercase("A\0B"s), "a\0b"s);
}

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"ascii", "ascii"},
      {"nul\0inside"s, "nul\0inside"s},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Truncated sequences: one replacement for the whole prefix.
      {"\xF0\x9F\x98", replacements(1)},
      {"\xF0\x9F\x98"
       "a",
       replacements(1) + "a"},
      {"\xE2\x82", replacements(1)},
      {"\xC3", replacements(1)},
      // Overlong forms and bytes that never start a sequence.
      {"\xC0\xAF", replacements(2)},
      {"\xC1\xBF", replacements(2)},
      {"\xE0\x80\x80", replacements(3)},
      {"\xE0\x9F\xBF", replacements(3)},
      {"\xF0\x8F\xBF\xBF", replacements(4)},
      {"\xF5\x80", replacements(2)},
      {"\xFF\xFE", replacements(2)},
      // Surrogates and values past U+10FFFF.
      {"\xED\xA0\x80", replacements(3)},
      {"\xED\xBF\xBF", replacements(3)},
      {"\xF4\x90\x80\x80", replacements(4)},
      // Lone continuation bytes, and a good start cut short by a new one.
      {"\x80\xBF", replacements(2)},
      {"\xE2\x28\xA1", kReplacement + "(" + kReplacement},
      {"\xE2\x82\xE2\x82\xAC", kReplacement + "\xE2\x82\xAC"},
      // Unicode chapter 3, table 3-8.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + replacements(3) + "b" + kReplacement + "c" + replacements(2) + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy_string(c.input), c.expected) << c.input;
    // Decoding changes nothing exactly when the input was already valid.
    EXPECT_EQ(is_valid_utf8(c.input), c.expected == c.input) << c.input;
  }
}

TEST(Text, ALargeTextCheckedInPiecesGetsTheSameAnswer) {
  // About 2 MiB of ASCII and three- and four-byte sequences, then every
  // fault of the table above planted at and around each place a piece may
  // start and at both ends, with the text cut for as many cores as may be.
  std::string text;
  while (text.size() < (std::size_t{2} << 20)) text += "abc \xE6\x96\x87\xF0\x9F\x94\x91 xyz,";
  const std::string faults[] = {"\x80",         "\xBF\xBF\xBF\xBF", "\xC0\xAF",     "\xE2\x82",
                                "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x94", "\xFF"};
  for (const unsigned cores : testing::core_counts_to_try()) {
    testing::with_cores(cores, [&] {
      // Every phase of the 16-byte unit at the places pieces start.
      for (std::size_t shift = 0; shift < 16; ++shift) {
        ASSERT_TRUE(is_valid_utf8_in_pieces(std::string(shift, 'p') + text)) << shift;
      }
      const std::size_t pieces = work_threads();
      std::vector<std::size_t> places = {0, text.size()};
      for (std::size_t k = 1; k < pieces; ++k) {
        for (std::size_t d = 0; d < 9; ++d) places.push_back(text.size() / pieces * k + d - 4);
      }
      for (const std::string& fault : faults) {
        for (std::size_t at : places) {
          for (const bool replace : {false, true}) {
            std::string spoiled = text;
            if (replace && at + fault.size() <= spoiled.size()) {
              spoiled.replace(at, fault.size(), fault);
            } else {
              spoiled.insert(at, fault);
            }
            ASSERT_EQ(is_valid_utf8_in_pieces(spoiled), is_valid_utf8(spoiled))
                << "fault of " << fault.size() << " bytes at " << at;
          }
        }
      }
    });
  }
  EXPECT_EQ(is_valid_utf8_in_pieces("short \xE6\x96"), false);
}

}  // namespace
}  // namespace quillmar
