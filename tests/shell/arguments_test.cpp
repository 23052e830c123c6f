/*
 * Checks how CommandArgs turns a command's JSON payload into typed values, and how read_arguments
 * runs several of those reads in one call. Each reader returns either the value or a refusal text
 * that names the key and the command, so many checks compare the full text. A bad payload shows up
 * only when a key is read, since construction reports nothing.
 */
#include "shell/arguments.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// The star opens the result and leaves an optional. Absent and null are therefore successes that
// hold nothing, while a value of the wrong type is an error and must not pass as none.
TEST(CommandArgs, OptionalTextTakesAbsentAndNullAsNone) {
  CommandArgs absent("create_vault", R"({"password":"p"})", false);
  EXPECT_EQ(*absent.optional_text("vaultName"), std::nullopt);
  CommandArgs null("create_vault", R"({"vaultName":null})", false);
  EXPECT_EQ(*null.optional_text("vaultName"), std::nullopt);
  CommandArgs given("create_vault", R"({"vaultName":"家"})", false);
  EXPECT_EQ(*given.optional_text("vaultName"), std::optional<std::string>("家"));
  CommandArgs wrong("create_vault", R"({"vaultName":1})", false);
  EXPECT_EQ(wrong.optional_text("vaultName").error(),
            "invalid args `vaultName` for command `create_vault`: invalid type: integer `1`, "
            "expected a string");
}

TEST(CommandArgs, KindsAndTheirRefusals) {
  CommandArgs args("c_command", R"({"n":-3,"u":70000,"list":["a","b"],"bad":["a",1],"s":"x"})",
                   false);
  // The same -3 is accepted here and refused by u32 below. 70000 does not fit in 16 bits, so it
  // shows that u32 takes the wider range.
  EXPECT_EQ(*args.integer("n"), -3);
  EXPECT_EQ(*args.u32("u"), 70000u);
  EXPECT_EQ(*args.text_list("list"), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type refuses the whole list; the valid "a" before it is not returned.
  EXPECT_FALSE(args.text_list("bad"));
  EXPECT_EQ(args.u32("n").error(),
            "invalid args `n` for command `c_command`: invalid value: integer `-3`, expected u32");
  auto secret = args.secret_text("s");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), "x");
  // Unlike optional_text, an absent optional secret reads as empty text, so a caller cannot tell
  // absent from empty.
  EXPECT_EQ(args.optional_secret_text("absent")->view(), "");
  EXPECT_EQ(args.text("missing").error(),
            "invalid args `missing` for command `c_command`: command c_command missing required "
            "key missing");
}

// Slots are read in order, each with its kind's reader; the first refusal
// wins and leaves the later slots as they were.
TEST(CommandArgs, ReadArgumentsFillsSlotsUntilTheFirstRefusal) {
  CommandArgs args("c_command", R"({"path":"/v","code":"123456","on":true,"bad":1})", false);
  std::string path;
  SecretString code;
  bool on = false;
  ASSERT_TRUE(
      read_arguments(args, {text_arg("path", path), secret_arg("code", code), flag_arg("on", on)}));
  EXPECT_EQ(path, "/v");
  EXPECT_EQ(code.view(), "123456");
  EXPECT_TRUE(on);

  // The payload does hold a valid "path", so "kept" can survive only if reading stopped at "bad".
  std::string later = "kept";
  auto refused = read_arguments(args, {flag_arg("bad", on), text_arg("path", later)});
  ASSERT_FALSE(refused);
  // Comparing with the reader's own error shows that read_arguments passes the refusal on
  // unchanged.
  EXPECT_EQ(refused.error(), args.boolean("bad").error());
  EXPECT_EQ(later, "kept");
  auto missing = read_arguments(args, {text_arg("path", path), secret_arg("absent", code)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), args.secret_text("absent").error());
}

TEST(CommandArgs, PayloadThatIsNotAnObject) {
  CommandArgs args("c_command", "[1]", false);
  EXPECT_EQ(args.text("k").error(),
            "invalid args `k` for command `c_command`: invalid type: sequence, expected a map");
  // This payload does not even parse, whereas "[1]" is valid JSON of the wrong kind. Only the
  // refusal is checked here, not its wording.
  CommandArgs broken("c_command", "{", false);
  EXPECT_FALSE(broken.text("k"));
}

}  // namespace
}  // namespace quillmar
