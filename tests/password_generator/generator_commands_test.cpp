/*
 * Runs the two generator commands from parsed JSON arguments to their answer text or error text.
 * Successful answers are compared as raw JSON for the password and parsed back for the passphrase,
 * where escaping matters. Refusals are compared word for word, both for arguments that can't be
 * read and for settings that are read but not allowed.
 */
#include "password_generator/generator_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace quillmar {
namespace {

// The parse result is used unchecked, so the text must be valid JSON.
json::Value args_of(const char* text) { return *json::parse(text); }

// Digits without the ambiguous ones leave 2 to 9, a pool of eight. RefusalTexts edits this text by
// searching for its parts, so its spelling matters there too.
const char* const digits_config =
    R"({"config":{"length":8,"uppercase":false,"lowercase":false,"digits":true,"symbols":false,)"
    R"("excludeAmbiguous":true,"useCustomSymbols":false,"customSymbols":"","minUppercase":0,)"
    R"("minLowercase":0,"minDigits":0,"minSymbols":0,"preventRepeated":false,"preventSequential":false}})";

TEST(GeneratorCommands, AnswerTheGeneratedPasswordAsJson) {
  auto answer = generate_secure_password_command(args_of(digits_config));
  ASSERT_TRUE(answer) << answer.error();
  // The password is random, so the fixed text around it is located first and the value is cut out
  // from between.
  const auto value_end = answer->find("\",\"entropyBits\":");
  ASSERT_NE(value_end, std::string::npos) << *answer;
  EXPECT_TRUE(answer->starts_with("{\"value\":\"")) << *answer;
  // Eight choices are 3 bits per character, and 8 characters make 24.0, below the 40 bits where
  // "fair" begins.
  EXPECT_EQ(answer->substr(value_end), R"(","entropyBits":24.0,"strength":"weak"})");
  // The opening {"value":" is 10 characters long.
  const auto value = answer->substr(10, value_end - 10);
  EXPECT_EQ(value.size(), 8u);
  EXPECT_EQ(value.find_first_not_of("23456789"), std::string::npos) << value;

  // The separator is a double quote, which would end the JSON string early if it were written
  // unescaped.
  auto phrase = generate_secure_passphrase_command(args_of(
      R"({"config":{"wordCount":3,"separator":"\"","capitalizeWords":false,"lowercaseWords":false,)"
      R"("addNumber":false,"addSymbol":false,"affixPosition":"random","language":"en"}})"));
  ASSERT_TRUE(phrase) << phrase.error();
  auto tree = json::parse(*phrase);
  ASSERT_TRUE(tree) << *phrase;
  EXPECT_EQ((*tree)["strength"], "weak");
  // 3 × log2(229) is about 23.52. The "random" position adds nothing because there is no digit or
  // symbol to place.
  EXPECT_EQ((*tree)["entropyBits"], 23.5);
  const auto text = (*tree)["value"].get<std::string>();
  // Three words have two separators between them, and the words themselves hold only letters.
  EXPECT_EQ(std::count(text.begin(), text.end(), '"'), 2)
      << "the separator is escaped and read back";
}

TEST(GeneratorCommands, RefusalTexts) {
  struct Case {
    bool passphrase;
    std::string args;
    std::string error;
  };
  const std::string password_args =
      "invalid args `config` for command `generate_secure_password`: ";
  const std::string phrase_args =
      "invalid args `config` for command `generate_secure_passphrase`: ";
  std::string short_length = digits_config;
  // The 10 replaced characters are exactly "length":8 with its quotes, so the JSON stays valid.
  short_length.replace(short_length.find("\"length\":8"), 10, "\"length\":4");
  std::string no_rule = digits_config;
  no_rule.replace(no_rule.find(",\"preventSequential\":false"), 26, "");
  // Arguments that can't be read get a prefix naming the key and the command, while a config that
  // is read but not allowed gives the bare validation text. The key "config" is matched with its
  // case, and null arguments count as a missing key.
  const Case cases[] = {
      {false, short_length, "密码长度必须在 8 至 256 之间"},
      {false, "{}", password_args + "command generate_secure_password missing required key config"},
      {false, "null",
       password_args + "command generate_secure_password missing required key config"},
      {false, R"({"config":null})",
       password_args + "invalid type: null, expected struct PasswordGeneratorConfig"},
      {false, no_rule, password_args + "missing field `preventSequential`"},
      {true, R"({"config":[2,"-",false,false,false,false,"prefix","en"]})",
       "口令单词数量必须在 3 至 12 之间"},
      {true, R"({"config":[3,"-",false,false,false,false,"prefix","zh"]})",
       "当前版本仅提供本地英文词库"},
      {true, R"({"Config":{}})",
       phrase_args + "command generate_secure_passphrase missing required key config"},
      {true, R"({"config":{"wordCount":3}})", phrase_args + "missing field `separator`"},
  };
  for (const auto& c : cases) {
    const auto args = args_of(c.args.c_str());
    auto answer = c.passphrase ? generate_secure_passphrase_command(args)
                               : generate_secure_password_command(args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.args;
  }
}

}  // namespace
}  // namespace quillmar
