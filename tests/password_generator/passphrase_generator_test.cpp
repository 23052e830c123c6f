/*
 * Checks the passphrase generator from its word list to its rating. Configurations start from one
 * valid base that each case edits, and go through validation, drawing and rating in a single call.
 * Where the exact result matters, a scripted source supplies the random numbers, so the tests fix
 * the order of draws as well as the text. The rest run on the default source and check what holds
 * for any draw.
 */
#include "password_generator/passphrase_generator.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "json_forms.h"
#include "scripted_random.h"

namespace quillmar {
namespace {

using testing::pick;
using testing::ScriptedRandom;
using Edit = std::function<void(PassphraseGeneratorConfig&)>;

// Three words joined by "-", no affix, "prefix", "en".
PassphraseGeneratorConfig config_with(const Edit& edit = nullptr) {
  // The edit runs last, so it can override any of these values. Three words is the lowest count
  // accepted.
  PassphraseGeneratorConfig c;
  c.word_count = 3;
  c.separator = "-";
  c.affix_position = "prefix";
  c.language = "en";
  if (edit) edit(c);
  return c;
}

TEST(PassphraseWords, TheBuiltInEnglishList) {
  auto words = passphrase_words("en");
  ASSERT_TRUE(words) << words.error();
  ASSERT_EQ(words->size(), 229u);
  // Joined with line feeds so that one hash covers the spelling and the order of the whole list. A
  // changed word needs a new hash here, and a changed count also alters the entropy figures and
  // the picks out of 229 below.
  std::string joined;
  for (std::size_t i = 0; i < words->size(); ++i) {
    if (i) joined += '\n';
    joined += (*words)[i];
  }
  EXPECT_EQ(sha256_hex(joined), "25c8e3bfe9a716385df712913640b0b003d34e2d8e5c5c7f6c08cd94020309a9");
  // The join puts 228 line feeds between 229 words; the added one stands for the feed after the
  // last word.
  EXPECT_EQ(joined.size() + 1, 1557u) << "one line feed after each word";
  EXPECT_EQ(words->front(), "anchor");
  EXPECT_EQ(words->back(), "zinnia");
  // As many distinct words as entries means no duplicates. The rating counts log2(229) bits per
  // word, which a repeated entry would overstate.
  EXPECT_EQ(std::set<std::string_view>(words->begin(), words->end()).size(), 229u);
}

TEST(PassphraseWords, OnlyExactlyEnglish) {
  // No case folding, trimming or region matching is done on the language.
  for (const char* language : {"EN", "zh", "", "en ", "en-US"}) {
    auto words = passphrase_words(language);
    ASSERT_FALSE(words) << language;
    EXPECT_EQ(words.error(), "当前版本仅提供本地英文词库") << language;
  }
}

TEST(PassphraseWords, LinesAreTrimmedAndOnlyLettersKept) {
  // A line with anything but ASCII letters is dropped whole, not cleaned: the hyphen, the digit
  // and the accented letters each cost their line. The case of "Alpha" is kept.
  auto words =
      passphrase_words_from_text("  Alpha \r\nbeta\n\n\tx-ray\ngamma1\n\xC3\xA9t\xC3\xA9\ndelta");
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, (std::vector<std::string_view>{"Alpha", "beta", "delta"}));
  // "one 1" is a single line with a space and a digit in it, so it leaves no word behind either.
  for (const char* text : {"", "\n \n", "one 1\n2\n"}) {
    auto none = passphrase_words_from_text(text);
    ASSERT_FALSE(none) << text;
    EXPECT_EQ(none.error(), "本地口令词库为空");
  }
}

TEST(PassphraseValidation, FirstFailingCheckIsReported) {
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: accepted
  };
  // Cases with two faults fix the order of the checks: word count, separator, case switches, affix
  // position, language. Eight Chinese characters are 24 bytes in UTF-8 yet pass, so the separator
  // limit counts characters. The position is checked even when no affix is asked for.
  const Case cases[] = {
      {"3 words", nullptr, ""},
      {"12 words", [](auto& c) { c.word_count = 12; }, ""},
      {"2 words", [](auto& c) { c.word_count = 2; }, "口令单词数量必须在 3 至 12 之间"},
      {"13 words", [](auto& c) { c.word_count = 13; }, "口令单词数量必须在 3 至 12 之间"},
      {"count before separator", [](auto& c) { c.word_count = 0, c.separator = "\t"; },
       "口令单词数量必须在 3 至 12 之间"},
      {"separator of 8", [](auto& c) { c.separator = "12345678"; }, ""},
      {"separator of 8 Chinese", [](auto& c) { c.separator = "分分分分分分分分"; }, ""},
      {"space separator", [](auto& c) { c.separator = " "; }, ""},
      {"empty separator", [](auto& c) { c.separator = ""; }, ""},
      {"separator of 9", [](auto& c) { c.separator = "123456789"; }, "分隔符超过合理长度上限"},
      {"tab separator", [](auto& c) { c.separator = "\t"; }, "分隔符不能包含控制字符"},
      {"both case switches before the rest",
       [](auto& c) {
         c.capitalize_words = c.lowercase_words = true, c.affix_position = "x", c.language = "zh";
       },
       "首字母大写和全部小写不能同时启用"},
      {"Prefix without any affix", [](auto& c) { c.affix_position = "Prefix"; },
       "数字或符号位置无效"},
      {"empty position", [](auto& c) { c.affix_position = ""; }, "数字或符号位置无效"},
      {"position before language", [](auto& c) { c.affix_position = "end", c.language = "zh"; },
       "数字或符号位置无效"},
      {"EN", [](auto& c) { c.language = "EN"; }, "当前版本仅提供本地英文词库"},
      {"zh", [](auto& c) { c.language = "zh"; }, "当前版本仅提供本地英文词库"},
  };
  for (const auto& c : cases) {
    auto generated = generate_passphrase(config_with(c.edit));
    // An empty error text marks a configuration that must generate; its random value isn't looked
    // at.
    if (c.error.empty()) {
      EXPECT_TRUE(generated) << c.name << ": " << generated.error();
    } else {
      ASSERT_FALSE(generated) << c.name;
      EXPECT_EQ(generated.error(), c.error) << c.name;
    }
  }
}

// Words "anchor", "apple", "zinnia"; digit 7 after a rejected 5; symbol "="
// (index 12) after a rejected 11.
const std::vector<std::uint32_t> three_words = {pick(229, 0), pick(229, 1), pick(229, 228)};
// 2^32 leaves a remainder of 6 when divided by 10, so the six lowest draws are rejected to keep
// the digits evenly likely. 5 is the last of those, and 17 mod 10 gives 7.
const std::vector<std::uint32_t> digit_seven = {5, 17};
// With 23 symbols the remainder of 2^32 is 12, so 11 is the last rejected draw and 12 the first
// accepted one.
const std::vector<std::uint32_t> symbol_equals = {11, 12};

// Lines up the draws in the order the generator asks for them: words, digit, symbol, then the
// placement.
std::vector<std::uint32_t> joined(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PassphraseShape, WordsCaseAffixAndPlacement) {
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::uint32_t> draws;
    std::string value;
  };
  // The affix is joined to the words with the same separator, and the digit stands before the
  // symbol with nothing between them. An empty separator simply runs the parts together.
  const Case cases[] = {
      {"words as listed", nullptr, three_words, "anchor-apple-zinnia"},
      {"capitalised", [](auto& c) { c.capitalize_words = true; }, three_words,
       "Anchor-Apple-Zinnia"},
      {"lowercase", [](auto& c) { c.lowercase_words = true, c.separator = " "; }, three_words,
       "anchor apple zinnia"},
      {"digit and symbol in front",
       [](auto& c) { c.capitalize_words = c.add_number = c.add_symbol = true; },
       joined({three_words, digit_seven, symbol_equals}), "7=-Anchor-Apple-Zinnia"},
      {"digit and symbol behind",
       [](auto& c) {
         c.capitalize_words = c.add_number = c.add_symbol = true, c.affix_position = "suffix";
       },
       joined({three_words, digit_seven, symbol_equals}), "Anchor-Apple-Zinnia-7="},
      {"random: odd draw goes behind",
       [](auto& c) { c.add_number = c.add_symbol = true, c.affix_position = "random"; },
       joined({three_words, digit_seven, symbol_equals, {1}}), "anchor-apple-zinnia-7="},
      {"random: even draw goes in front, 0 included",
       [](auto& c) { c.add_number = c.add_symbol = true, c.affix_position = "random"; },
       joined({three_words, digit_seven, symbol_equals, {0}}), "7=-anchor-apple-zinnia"},
      {"random without affix draws no position", [](auto& c) { c.affix_position = "random"; },
       three_words, "anchor-apple-zinnia"},
      {"digit only, no separator",
       [](auto& c) { c.add_number = true, c.separator = "", c.affix_position = "suffix"; },
       joined({three_words, digit_seven}), "anchorapplezinnia7"},
      {"symbol only, multi-byte separator", [](auto& c) { c.add_symbol = true, c.separator = "·"; },
       joined({three_words, symbol_equals}), "=·anchor·apple·zinnia"},
      {"words may repeat",
       nullptr,
       {pick(229, 5), pick(229, 5), pick(229, 5)},
       "arrow-arrow-arrow"},
  };
  for (const auto& c : cases) {
    ScriptedRandom random(c.draws);
    auto generated = generate_passphrase(config_with(c.edit), random.source());
    ASSERT_TRUE(generated) << c.name << ": " << generated.error();
    EXPECT_EQ(generated->value.view(), c.value) << c.name;
    // Comparing the text alone would miss a needless extra draw. This also proves that the
    // rejected numbers were consumed and that no position is drawn without an affix.
    EXPECT_EQ(random.used(), c.draws.size()) << c.name;
  }
}

TEST(PassphraseShape, EveryWordComesFromTheList) {
  const auto words = *passphrase_words("en");
  const std::set<std::string> list(words.begin(), words.end());
  // The list holds letters only, so "+" can't occur inside a word and splits the phrase cleanly.
  const auto config = config_with([](auto& c) { c.word_count = 12, c.separator = "+"; });
  for (int k = 0; k < 50; ++k) {
    // Copied into a string because the view points into a temporary that is gone after this
    // statement.
    const std::string value(generate_passphrase(config)->value.view());
    std::size_t count = 0, start = 0;
    for (;;) {
      const auto end = value.find('+', start);
      // For the last word end is npos, and the large count that results is cut by substr to the
      // rest of the text.
      EXPECT_EQ(list.count(value.substr(start, end - start)), 1u) << value;
      ++count;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    EXPECT_EQ(count, 12u) << value;
  }
}

TEST(PassphraseRating, EntropyAndStrength) {
  struct Case {
    std::uint64_t words;
    bool number, symbol;
    const char* position;
    double entropy;
    std::string strength;
  };
  // A word adds log2(229), about 7.84 bits, a digit 3.32, a symbol 4.52, and a random placement 1.
  // Four words with both affixes give 31.36 + 3.32 + 4.52 = 39.2, "weak"; the placement bit lifts
  // that to 40.2, "fair". A fixed position adds nothing.
  const Case cases[] = {
      {3, false, false, "prefix", 23.5, "weak"},
      {5, false, false, "prefix", 39.2, "weak"},
      {6, false, false, "prefix", 47.0, "fair"},
      {8, false, false, "prefix", 62.7, "strong"},
      {11, false, false, "prefix", 86.2, "very_strong"},
      {12, false, false, "prefix", 94.1, "very_strong"},
      {4, true, true, "prefix", 39.2, "weak"},
      {4, true, true, "random", 40.2, "fair"},
      {5, true, true, "random", 48.0, "fair"},
      {5, false, false, "random", 39.2, "weak"},  // no affix, no placement bit
      {3, true, false, "suffix", 26.8, "weak"},
      {3, false, true, "suffix", 28.0, "weak"},
  };
  for (const auto& c : cases) {
    auto generated = generate_passphrase(config_with([&](auto& cfg) {
      cfg.word_count = c.words, cfg.add_number = c.number, cfg.add_symbol = c.symbol;
      cfg.affix_position = c.position;
    }));
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_DOUBLE_EQ(generated->entropy_bits, c.entropy) << c.words << " " << c.position;
    EXPECT_EQ(generated->strength, c.strength) << c.words << " " << c.position;
  }
}

TEST(PassphraseConfigJson, ReadsBothFormsAndRefusesBadValues) {
  // What both texts below must read as. The object also carries an unknown key "x", which is
  // skipped.
  PassphraseGeneratorConfig expected = config_with([](auto& c) {
    c.word_count = 5, c.capitalize_words = c.add_number = c.add_symbol = true;
    c.affix_position = "random";
  });
  const std::string object =
      R"({"wordCount":5,"separator":"-","capitalizeWords":true,"lowercaseWords":false,)"
      R"("addNumber":true,"addSymbol":true,"affixPosition":"random","language":"en","x":null})";
  const std::string array = R"([5,"-",true,false,true,true,"random","en"])";
  struct Case {
    std::string text;
    std::string error;
  };
  // When several fields are missing, the first one in key order is named: capitalizeWords,
  // although five others are absent too. The array form has no names, so it reports its length
  // instead.
  const Case bad[] = {
      {R"({"wordCount":5,"separator":"-"})", "missing field `capitalizeWords`"},
      {R"([5,"-",true,false,true,true,"random"])",
       "invalid length 7, expected struct PassphraseGeneratorConfig with 8 elements"},
      {R"([-5,"-",true,false,true,true,"random","en"])",
       "invalid value: integer `-5`, expected u64"},
      {R"([5,null,true,false,true,true,"random","en"])", "invalid type: null, expected a string"},
      {R"([5,"-","yes",false,true,true,"random","en"])",
       R"(invalid type: string "yes", expected a boolean)"},
  };
  // Every text goes through each way of reading JSON, so the accepted forms and the messages can't
  // drift apart between them.
  for (auto form : testing::kForms) {
    for (const auto& text : {object, array}) {
      auto read = testing::read_as<PassphraseGeneratorConfig>(form, text);
      ASSERT_TRUE(read) << testing::form_name(form) << ": " << read.error();
      EXPECT_EQ(*read, expected) << testing::form_name(form);
    }
    for (const auto& c : bad) {
      auto read = testing::read_as<PassphraseGeneratorConfig>(form, c.text);
      ASSERT_FALSE(read) << testing::form_name(form) << ": " << c.text;
      EXPECT_EQ(testing::message_of(form, read.error()), c.error) << testing::form_name(form);
    }
  }
}

}  // namespace
}  // namespace quillmar
