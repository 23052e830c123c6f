/*
 * Checks the password generator in stages: validation of the settings, the rules a finished
 * password keeps, the exact use of random draws, the rating, and the JSON in and out. Most
 * configurations are edits of one valid base. Rules are tested on batches from the default random
 * source, while scripted draws pin down the order of minimums, filling and shuffling and the
 * repetition of a rejected attempt. The scripted draws depend on the pool's order and size, so a
 * change to either shifts the expected texts.
 */
#include "password_generator/password_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "json_forms.h"
#include "scripted_random.h"

namespace quillmar {
namespace {

using testing::pick;
using testing::ScriptedRandom;
using Edit = std::function<void(PasswordGeneratorConfig&)>;

// All four classes with the default symbols, length 16, no minimums or rules.
PasswordGeneratorConfig config_with(const Edit& edit = nullptr) {
  // The edit runs last and can undo any of this. Fields not set here keep the defaults of the
  // type.
  PasswordGeneratorConfig c;
  c.length = 16;
  c.uppercase = c.lowercase = c.digits = c.symbols = true;
  if (edit) edit(c);
  return c;
}

// Sets all four switches, whatever they were before. Minimums aren't touched, so a minimum left on
// a class switched off here makes the configuration invalid.
void only(PasswordGeneratorConfig& c, bool upper, bool lower, bool digits, bool symbols) {
  c.uppercase = upper, c.lowercase = lower, c.digits = digits, c.symbols = symbols;
}

// The 32 punctuation characters of ASCII. Together with 62 letters and digits they fill the
// printable range from 0x21 to 0x7E, 94 characters.
const std::string all_punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

TEST(PasswordValidation, FirstFailingCheckIsReported) {
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // Cases with several faults fix the order: length, enabled classes, custom symbols, minimums
  // class by class, their sum, and last the characters left to use. Custom symbols are checked for
  // length and control characters even when they aren't in use.
  const Case cases[] = {
      {"length 7", [](auto& c) { c.length = 7; }, "密码长度必须在 8 至 256 之间"},
      {"length 257", [](auto& c) { c.length = 257; }, "密码长度必须在 8 至 256 之间"},
      {"length 0", [](auto& c) { c.length = 0; }, "密码长度必须在 8 至 256 之间"},
      {"length before classes", [](auto& c) { c.length = 4, only(c, false, false, false, false); },
       "密码长度必须在 8 至 256 之间"},
      {"no class", [](auto& c) { only(c, false, false, false, false); }, "请至少启用一种字符类型"},
      {"65 custom symbols while unused", [](auto& c) { c.custom_symbols = std::string(65, '!'); },
       "自定义符号超过合理长度上限"},
      {"control in unused custom symbols", [](auto& c) { c.custom_symbols = "!\t?"; },
       "自定义符号不能包含控制字符"},
      {"empty custom symbols in use", [](auto& c) { c.use_custom_symbols = true; },
       "启用自定义符号时，符号内容不能为空"},
      {"minimum of a disabled class",
       [](auto& c) { c.uppercase = false, c.min_uppercase = 3, c.length = 8, c.min_lowercase = 8; },
       "大写字母未启用，最少数量必须为 0"},
      {"minimum of disabled symbols", [](auto& c) { c.symbols = false, c.min_symbols = 1; },
       "特殊符号未启用，最少数量必须为 0"},
      {"minimum above 256", [](auto& c) { c.min_digits = 300; }, "数字最少数量超过合理上限"},
      {"both checks of one class before the next",
       [](auto& c) { c.min_uppercase = 300, c.lowercase = false, c.min_lowercase = 1; },
       "大写字母最少数量超过合理上限"},
      {"minimums above length",
       [](auto& c) { c.length = 8, c.min_uppercase = 5, c.min_lowercase = 4; },
       "密码长度不能小于各类字符最少数量之和"},
      {"custom symbols of spaces",
       [](auto& c) { c.use_custom_symbols = true, c.custom_symbols = "   "; },
       "排除混淆字符后，可用字符为空"},
      {"custom symbols all ambiguous",
       [](auto& c) {
         // All four characters count as ambiguous, so the symbol class ends up empty. That is
         // refused although letters and digits are still enabled.
         c.use_custom_symbols = true, c.custom_symbols = "|`'\"", c.exclude_ambiguous = true;
       },
       "排除混淆字符后，可用字符为空"},
      {"64 Chinese characters pass the length check",
       [](auto& c) {
         // 64 characters of three bytes each are 192 bytes, so the limit of 64 counts characters.
         // They are all non-ASCII and get dropped, which is why a later check refuses them.
         c.use_custom_symbols = true;
         c.custom_symbols.clear();
         for (int k = 0; k < 64; ++k) c.custom_symbols += "符";
       },
       "排除混淆字符后，可用字符为空"},
  };
  for (const auto& c : cases) {
    auto generated = generate_password(config_with(c.edit));
    ASSERT_FALSE(generated) << c.name;
    EXPECT_EQ(generated.error(), c.error) << c.name;
  }
}

// Generates a batch and checks every password against the rules of its config.
TEST(PasswordRules, EveryPasswordKeepsItsRules) {
  struct Case {
    const char* name;
    Edit edit;
    std::string allowed;
  };
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", lower = "abcdefghijklmnopqrstuvwxyz",
                    digits = "0123456789", symbols = "!@#$%^&*()-_=+[]{};:,.?";
  // Without I, O, l and o. Two letters fewer in each case, and digits without 0 and 1, bring the
  // pool from 85 down to 79.
  const std::string clear_upper = "ABCDEFGHJKLMNPQRSTUVWXYZ",
                    clear_lower = "abcdefghijkmnpqrstuvwxyz";
  const Case cases[] = {
      {"the dialog's defaults",
       [](auto& c) {
         c.length = 24, c.exclude_ambiguous = true, c.min_uppercase = c.min_lowercase = 1;
         c.min_digits = c.min_symbols = 1, c.prevent_repeated = c.prevent_sequential = true;
       },
       clear_upper + clear_lower + "23456789" + symbols},
      {"minimums fill the whole length",
       [](auto& c) {
         // Four minimums of 2 use up all 8 places, so nothing is left to fill from the common
         // pool.
         c.length = 8, c.min_uppercase = c.min_lowercase = c.min_digits = c.min_symbols = 2;
       },
       upper + lower + digits + symbols},
      {"length 256 with runs prevented",
       [](auto& c) { c.length = 256, c.prevent_sequential = true; },
       upper + lower + digits + symbols},
      {"custom symbols lose spaces, non-ASCII and ambiguous characters",
       [](auto& c) {
         only(c, false, false, true, true);
         c.use_custom_symbols = c.exclude_ambiguous = true;
         // The space, the Chinese character and the ambiguous bar are dropped, leaving "?!~" next
         // to the digits 2 to 9.
         c.custom_symbols = "? !符|~";
         c.min_symbols = 4;
       },
       "23456789?!~"},
      {"digits only, no neighbours equal",
       [](auto& c) { only(c, false, false, true, false), c.length = 8, c.prevent_repeated = true; },
       digits},
  };
  for (const auto& c : cases) {
    const auto config = config_with(c.edit);
    // The sets used for counting minimums, in the same order as minimums below. "~" isn't among
    // the default symbols, so the custom characters are added for the case that uses them.
    const std::string sets[] = {upper, lower, digits, symbols + "?!~"};
    const std::uint64_t minimums[] = {config.min_uppercase, config.min_lowercase, config.min_digits,
                                      config.min_symbols};
    // These passwords are random, so a broken rule may show up in only some of them; a batch makes
    // that likely to be seen.
    for (int k = 0; k < 100; ++k) {
      auto generated = generate_password(config);
      ASSERT_TRUE(generated) << c.name << ": " << generated.error();
      const std::string value(generated->value.view());
      ASSERT_EQ(value.size(), config.length) << c.name;
      // Catches characters of a disabled class as well as ambiguous ones, since the allowed text
      // is the exact pool of the case.
      for (char ch : value)
        ASSERT_NE(c.allowed.find(ch), std::string::npos) << c.name << ": " << value;
      for (int s = 0; s < 4; ++s) {
        // Only a lower bound is checked: the fill may add more of a class than its minimum. A
        // class that is switched off has a minimum of 0 and passes trivially.
        const auto in_class = std::count_if(value.begin(), value.end(), [&](char ch) {
          return sets[s].find(ch) != std::string::npos;
        });
        EXPECT_GE(static_cast<std::uint64_t>(in_class), minimums[s]) << c.name << ": " << value;
      }
      for (std::size_t i = 1; i < value.size(); ++i) {
        if (config.prevent_repeated) {
          ASSERT_NE(value[i], value[i - 1]) << c.name << ": " << value;
        }
        if (config.prevent_sequential && i >= 2) {
          const int a = value[i - 2], b = value[i - 1], d = value[i];
          // A run is three neighbours whose codes all rise by one or all fall by one, like "abc"
          // or "cba". "aba" changes direction and is allowed.
          ASSERT_FALSE((b - a == 1 && d - b == 1) || (a - b == 1 && b - d == 1))
              << c.name << ": " << value;
        }
      }
    }
  }
}

// The identity shuffle: j = i - 1 for i from the length down to 2.
std::vector<std::uint32_t> keep_order(std::size_t length) {
  // A length of 8 takes 7 draws. Each one swaps a character with itself, so the password stays in
  // the order it was drawn.
  std::vector<std::uint32_t> draws;
  for (std::size_t i = length; i >= 2; --i) draws.push_back(pick(i, i - 1));
  return draws;
}

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& draws) {
  to.insert(to.end(), draws.begin(), draws.end());
}

TEST(PasswordDraws, MinimumsThenFillThenShuffleFromTheEnd) {
  // Three places go to the minimums, which leaves five to fill from the common pool of 10 digits
  // and 26 capitals. Disabled classes take no draws.
  auto config = config_with([](auto& c) {
    only(c, true, false, true, false);
    c.length = 8, c.min_uppercase = 2, c.min_digits = 1;
  });
  // Uppercase "A" and "Z", digit "9", then five from the pool "0-9A-Z".
  const std::vector<std::uint32_t> chosen = {pick(26, 0), pick(26, 25), pick(10, 9), pick(36, 0),
                                             pick(36, 1), pick(36, 2),  pick(36, 3), pick(36, 4)};
  {
    // With the shuffle held still, the text shows the drawing order: two capitals, one digit, then
    // the fill. The fill picks 0 to 4 give "01234" because digits come before capitals in the
    // pool.
    auto draws = chosen;
    append(draws, keep_order(8));
    ScriptedRandom random(draws);
    auto generated = generate_password(config, random.source());
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->value.view(), "AZ901234");
    EXPECT_EQ(random.used(), draws.size());
  }
  {
    auto draws = chosen;
    // Swapping each place from the last down to the second with the first turns "AZ901234" into
    // "4Z90123A", then "3Z90124A", and finally "Z901234A". A shuffle running from the front would
    // end in another order.
    for (std::size_t i = 8; i >= 2; --i) draws.push_back(pick(i, 0));
    ScriptedRandom random(draws);
    auto generated = generate_password(config, random.source());
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(generated->value.view(), "Z901234A");
  }
}

// Every printable character is in the pool, at index (character - 0x21).
std::vector<std::uint32_t> attempt_giving(std::string_view text) {
  // Needs the full pool of 94 and no minimums, so that each character is one fill draw: 'Q' is
  // 0x51, index 48. With the shuffle, 8 characters cost 15 draws.
  std::vector<std::uint32_t> draws;
  for (char c : text) draws.push_back(pick(94, static_cast<unsigned char>(c) - 0x21));
  append(draws, keep_order(text.size()));
  return draws;
}

TEST(PasswordDraws, RejectedAttemptsAreDrawnAgain) {
  struct Case {
    std::string first;
    bool prevent_repeated, prevent_sequential, rejected;
  };
  // Runs are judged by character code, so "()*", "9:;" and "?@A" count although they are symbols
  // or cross classes, and "aBc" doesn't. Equal neighbours are no run, and "Ee" is no repeat
  // because case matters.
  const Case cases[] = {
      {"abcQwErT", false, true, true},  {"abcQwErT", false, false, false},
      {"cbaQwErT", false, true, true},  {"Qw789rTy", false, true, true},
      {"QwXYZrTy", false, true, true},  {"Qw()*rTy", false, true, true},
      {"Qw9:;rTy", false, true, true},  {"Qw?@ArTy", false, true, true},
      {"QwErTzyx", false, true, true},  {"aBcQwErT", false, true, false},
      {"a1bQwErT", false, true, false}, {"acbQwErT", false, true, false},
      {"abdQwErT", false, true, false}, {"aaaQwErT", false, true, false},
      {"QwEErTyU", true, false, true},  {"QwEErTyU", false, true, false},
      {"QwEeRtYu", true, false, false}, {"Qw~~rTyU", true, true, true},
  };
  // Has neither a repeat nor a run, so it passes under every combination of rules in the table.
  const std::string second = "Qw3rTy5u";
  for (const auto& c : cases) {
    auto config = config_with([&](auto& cfg) {
      // Custom symbols with all the punctuation bring the pool to 94, which the indexes in
      // attempt_giving rely on.
      cfg.length = 8, cfg.use_custom_symbols = true, cfg.custom_symbols = all_punctuation;
      cfg.prevent_repeated = c.prevent_repeated, cfg.prevent_sequential = c.prevent_sequential;
    });
    auto draws = attempt_giving(c.first);
    // The second attempt is supplied only where the first must fail.
    if (c.rejected) append(draws, attempt_giving(second));
    ScriptedRandom random(draws);
    auto generated = generate_password(config, random.source());
    ASSERT_TRUE(generated) << c.first << ": " << generated.error();
    EXPECT_EQ(generated->value.view(), c.rejected ? second : c.first);
    // A rejected attempt uses up all of its 15 draws, shuffle included, and the next one starts
    // from nothing: 30 in total. Checking before the shuffle, or mending the old attempt, would
    // give another count.
    EXPECT_EQ(random.used(), draws.size()) << c.first;
  }
}

TEST(PasswordDraws, GivesUpAfter512RejectedAttempts) {
  int draws = 0;
  // Every draw is 2^32 - 1, which mod 10 is 5. All eight digits are therefore the same, and each
  // attempt breaks the rule against repeats.
  const RandomSource constant = [&](std::span<unsigned char> out) {
    ++draws;
    std::fill(out.begin(), out.end(), 0xFF);
  };
  auto config = config_with(
      [](auto& c) { only(c, false, false, true, false), c.length = 8, c.prevent_repeated = true; });
  auto generated = generate_password(config, constant);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error(), "当前限制组合过严，无法生成密码，请增加长度或关闭连续限制");
  // One attempt takes 8 draws for the characters and 7 for the shuffle, so 512 attempts take 7680.
  EXPECT_EQ(draws, 512 * (8 + 7));

  // One character repeated can never pass, whatever the source.
  config = config_with([](auto& c) {
    only(c, false, false, false, true), c.use_custom_symbols = true, c.custom_symbols = "#";
  });
  // The same settings work until repeats are prevented, so the refusal below comes from that rule
  // and not from the tiny pool.
  EXPECT_EQ(generate_password(config)->value.view(), "################");
  config.prevent_repeated = true;
  EXPECT_EQ(generate_password(config).error(),
            "当前限制组合过严，无法生成密码，请增加长度或关闭连续限制");
}

TEST(PasswordRating, EntropyAndStrengthFromThePool) {
  struct Case {
    const char* name;
    Edit edit;
    double entropy;
    std::string strength;
  };
  // Entropy is the length times log2 of the pool. All four classes have 26 + 26 + 10 + 23 = 85
  // characters, so a length of 16 gives 102.6 bits.
  const Case cases[] = {
      {"8 digits without ambiguous ones",
       [](auto& c) {
         only(c, false, false, true, false), c.length = 8, c.exclude_ambiguous = true;
       },
       24.0, "weak"},
      {"8 lowercase", [](auto& c) { only(c, false, true, false, false), c.length = 8; }, 37.6,
       "weak"},
      {"all classes, 85 characters", nullptr, 102.6, "very_strong"},
      {"all classes without ambiguous, 79 characters", [](auto& c) { c.exclude_ambiguous = true; },
       100.9, "very_strong"},
      {"pool of 32: exactly 40 bits",
       [](auto& c) {
         // 26 capitals and 6 symbols make 32, 5 bits each. Eight characters land exactly on 40,
         // which already counts as "fair".
         only(c, true, false, false, true), c.length = 8;
         c.use_custom_symbols = true, c.custom_symbols = "!@#$%^";
       },
       40.0, "fair"},
      {"pool of 14 over 21: 79.95 bits",
       [](auto& c) {
         // 21 × log2(14) is about 79.95. It is reported as 80.0 but stays "strong", since the
         // limit is compared before rounding.
         only(c, false, false, true, true), c.length = 21;
         c.use_custom_symbols = true, c.custom_symbols = "!@#$";
       },
       80.0, "strong"},
      {"custom letters count once: pool of 27",
       [](auto& c) {
         // a, b and c are already in the lowercase class, so just "!" is added and the pool is 27,
         // not 30.
         only(c, false, true, false, true), c.length = 10;
         c.use_custom_symbols = true, c.custom_symbols = "abc!";
       },
       47.5, "fair"},
      {"minimums leave the rating alone",
       [](auto& c) {
         // Minimums and rules narrow the possible passwords, but the rating looks only at length
         // and pool, so the result equals that of the plain lowercase case above.
         only(c, false, true, false, false), c.length = 8, c.min_lowercase = 8;
         c.prevent_repeated = true;
       },
       37.6, "weak"},
      {"pool of one",
       [](auto& c) {
         // A single possible character means log2(1) = 0 bits at any length.
         only(c, false, false, false, true), c.use_custom_symbols = true, c.custom_symbols = "#";
       },
       0.0, "weak"},
      {"256 of 85", [](auto& c) { c.length = 256; }, 1640.8, "very_strong"},
  };
  for (const auto& c : cases) {
    auto generated = generate_password(config_with(c.edit));
    ASSERT_TRUE(generated) << c.name << ": " << generated.error();
    EXPECT_DOUBLE_EQ(generated->entropy_bits, c.entropy) << c.name;
    EXPECT_EQ(generated->strength, c.strength) << c.name;
  }
}

TEST(PasswordRating, RoundsHalfAwayFromZeroAndRatesUnrounded) {
  struct Case {
    double bits, reported;
    std::string strength;
  };
  // 0.25 is exact in binary and must become 0.3; rounding halves to even would give 0.2. 39.99 and
  // 40.0 are both reported as 40.0 yet differ in strength, as do 79.95 and 80.0.
  const Case cases[] = {
      {39.99, 40.0, "weak"},  {40.0, 40.0, "fair"},    {59.96, 60.0, "fair"},
      {60.0, 60.0, "strong"}, {79.95, 80.0, "strong"}, {80.0, 80.0, "very_strong"},
      {0.25, 0.3, "weak"},    {12.34, 12.3, "weak"},   {0.0, 0.0, "weak"},
  };
  for (const auto& c : cases) {
    const auto rated = rate_generated(SecretString("x"), c.bits);
    EXPECT_DOUBLE_EQ(rated.entropy_bits, c.reported) << c.bits;
    EXPECT_EQ(rated.strength, c.strength) << c.bits;
    EXPECT_EQ(rated.value.view(), "x");
  }
}

TEST(PasswordAnswer, WritesTheThreeKeysInOrder) {
  // The quote and the backslash in the value must come out escaped, and a whole number of bits
  // keeps its ".0".
  GeneratedPassword answer{SecretString("a\"b\\c"), 24.0, "weak"};
  std::string out;
  answer.write_json(out);
  EXPECT_EQ(out, R"({"value":"a\"b\\c","entropyBits":24.0,"strength":"weak"})");
  answer.entropy_bits = 102.6;
  out.clear();
  answer.write_json(out);
  EXPECT_EQ(out, R"({"value":"a\"b\\c","entropyBits":102.6,"strength":"weak"})");
}

// Holds all 14 keys in their order. The tests below edit it by searching for exact parts, so its
// spacing and values must match those searches.
const char* const full_config_json =
    R"({"length":20,"uppercase":true,"lowercase":false,"digits":true,"symbols":true,)"
    R"("excludeAmbiguous":true,"useCustomSymbols":true,"customSymbols":"#$","minUppercase":1,)"
    R"("minLowercase":0,"minDigits":2,"minSymbols":3,"preventRepeated":true,"preventSequential":false})";

TEST(PasswordConfigJson, ReadsObjectsAndArraysInKeyOrder) {
  // Leaves out the fields that should read as false or 0, such as lowercase, and so relies on the
  // type's defaults for them.
  PasswordGeneratorConfig expected;
  expected.length = 20, expected.uppercase = true, expected.digits = true, expected.symbols = true;
  expected.exclude_ambiguous = true, expected.use_custom_symbols = true,
  expected.custom_symbols = "#$";
  expected.min_uppercase = 1, expected.min_digits = 2, expected.min_symbols = 3;
  expected.prevent_repeated = true;
  // The same values by position: the array has no names, so the order of the keys decides which
  // field each one fills.
  const std::string array = R"([20,true,false,true,true,true,true,"#$",1,0,2,3,true,false])";
  // The text is joined in after its opening brace, which the +1 skips. The unknown key holds a
  // nested array and object, which must be skipped as a whole.
  const std::string with_unknown = R"({"extra":[1,{"a":2}],)" + std::string(full_config_json + 1);
  for (auto form : testing::kForms) {
    for (const std::string& text : {std::string(full_config_json), array, with_unknown}) {
      auto read = testing::read_as<PasswordGeneratorConfig>(form, text);
      ASSERT_TRUE(read) << testing::form_name(form) << ": " << read.error();
      EXPECT_EQ(*read, expected) << testing::form_name(form) << ": " << text;
    }
  }
  EXPECT_EQ(PasswordGeneratorConfig::match_json_key("length"), 0u);
  EXPECT_EQ(PasswordGeneratorConfig::match_json_key("customSymbols"), 7u);
  EXPECT_EQ(PasswordGeneratorConfig::match_json_key("preventSequential"), 13u);
  // 14 is one past the last key and means that no key matched. The underscore spelling isn't
  // accepted.
  EXPECT_EQ(PasswordGeneratorConfig::match_json_key("prevent_sequential"), 14u);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes only the first place found. If the text isn't there, the check fails and replace then
  // throws, so a case can't silently run unedited.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(PasswordConfigJson, RefusesMissingAndMistypedValues) {
  const std::string full = full_config_json;
  struct Case {
    std::string text;
    std::string error;  // exact message, the start of it when it ends in "...", or any when empty
  };
  // With two keys missing, the earlier one in key order is named. 20.0 is refused although it is a
  // whole number, and 1 isn't taken for true.
  const Case cases[] = {
      {replaced(replaced(full, R"("customSymbols":"#$",)", ""), R"(,"preventSequential":false)",
                ""),
       "missing field `customSymbols`"},
      {replaced(full, R"(,"preventSequential":false)", ""), "missing field `preventSequential`"},
      {"{}", "missing field `length`"},
      {R"([20,true,false,true,true,true,true,"#$",1,0,2,3,true])",
       "invalid length 13, expected struct PasswordGeneratorConfig with 14 elements"},
      {R"([20,true,false,true,true,true,true,"#$",1,0,2,3,true,false,1])", ""},
      {replaced(full, R"("length":20)", R"("length":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {replaced(full, R"("length":20)", R"("length":20.0)"), "invalid type: floating point `20..."},
      {replaced(full, R"("customSymbols":"#$")", R"("customSymbols":null)"),
       "invalid type: null, expected a string"},
      {replaced(full, R"("uppercase":true)", R"("uppercase":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"null", "invalid type: null, expected struct PasswordGeneratorConfig"},
  };
  for (auto form : testing::kForms) {
    for (const auto& c : cases) {
      auto read = testing::read_as<PasswordGeneratorConfig>(form, c.text);
      // Stops here when the text is accepted, because the error read below exists only after a
      // refusal.
      ASSERT_FALSE(read) << testing::form_name(form) << ": " << c.text;
      const auto message = testing::message_of(form, read.error());
      // For the array with one element too many, only the refusal itself is fixed, not its
      // wording.
      if (c.error.empty()) continue;
      if (c.error.ends_with("...")) {
        // Drops the three dots and compares the start only, so the way a form writes the number
        // after "20" doesn't matter.
        EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3)))
            << testing::form_name(form) << ": " << message;
      } else {
        EXPECT_EQ(message, c.error) << testing::form_name(form);
      }
    }
  }
  // Repeated keys are seen by the positioned readers; a tree already holds one.
  auto repeated = json::read_whole_text<PasswordGeneratorConfig>(R"({"length":8,"length":9})");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().starts_with("duplicate field `length`")) << repeated.error();
}

}  // namespace
}  // namespace quillmar
