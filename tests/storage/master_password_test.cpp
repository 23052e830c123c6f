/*
 * Runs a table of passwords through validate_master_password and compares the exact message
 * returned, or expects acceptance. Nearly every rejected entry is built to get past the earlier
 * rules and break the one it names, so the table pins both the limits and the order in which the
 * rules answer.
 */
#include "storage/master_password.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

constexpr std::string_view kTooShort =
    "主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。";
constexpr std::string_view kEdge = "主密码首尾不能包含空格。";
constexpr std::string_view kWeak = "主密码包含常见弱密码片段，请换成更随机的长口令。";
constexpr std::string_view kRepeats = "主密码重复字符太多，请使用更随机的内容。";
constexpr std::string_view kStrength =
    "主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。";

struct PolicyCase {
  const char* name;
  std::string password;
  std::string_view expected;  // empty: accepted
};

TEST(MasterPasswordPolicy, FirstBrokenRuleAnswers) {
  const std::string ideographic_space = "\u3000";
  // Lengths count bytes, but the repeat rule does not: six different Chinese characters make 18
  // bytes and still get kRepeats. The strength rows work in pairs around a limit: 17 bytes of
  // lower case and digits fail, one upper-case letter at the same length passes, and so do 20
  // bytes of just two classes.
  const PolicyCase cases[] = {
      {"eleven bytes, anything", "Kq7$vz3mx9p", kTooShort},
      {"twelve bytes reach rule 2", " q7$vz3mx9pw", kEdge},
      {"trailing tab", "Kq7vz3mx9pw2rt5n\t", kEdge},
      {"leading ideographic space", ideographic_space + "Kq7vz3mx9pw2rt5n", kEdge},
      {"fragment in any case", "Xy7!PaSsWoRd#Zq9$Lm", kWeak},
      {"brand fragment", "Zq9!mCorvantel#x7", kWeak},
      {"digit run", "Zq9!m7123456x#Lmn", kWeak},
      {"one repeated character", std::string(20, 'z'), kRepeats},
      {"six Chinese characters", "甲乙丙丁戊己", kRepeats},
      {"14 bytes, four classes", "Kq7$vz3mx9pw2r", kStrength},
      {"17 bytes, lower and digits", "kq7vz3mx9pw2rt5ny", kStrength},
      {"17 bytes, one upper-case letter", "Kq7vz3mx9pw2rt5ny", ""},
      {"20 lower-case letters, one word", "kqvzmxpwrtnybcdfghjl", kStrength},
      {"five words of four letters", "kqvz mxpw rtny bcdf ghjl", ""},
      {"four Chinese words by ideographic spaces",
       "甲乙" + ideographic_space + "丙丁" + ideographic_space + "戊己" + ideographic_space +
           "庚辛",
       ""},
      {"twelve Chinese characters in one word", "甲乙丙丁戊己庚辛壬癸子丑", kStrength},
      {"20 bytes, two classes", "kq7vz3mx9pw2rt5nybcd", ""},
  };
  for (const PolicyCase& c : cases) {
    const Status result = validate_master_password(c.password);
    if (c.expected.empty()) {
      // error() is read only on failure, since a successful Status holds none.
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmar
