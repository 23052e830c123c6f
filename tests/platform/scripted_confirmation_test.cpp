#include "platform/scripted_confirmation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::platform {
namespace {

Result<std::optional<FakeLocalAuthenticator::Prompt>> scripted(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return scripted_owner_confirmation(static_cast<int>(args.size()), argv.data());
}

// A build with test hooks; tests/without_hooks shows a build without them.
TEST(ScriptedOwnerConfirmation, ReadsAllowAndRefuseWithACode) {
  struct Case {
    std::vector<std::string> args;
    bool success;
    std::optional<std::int64_t> code;
  };
  const Case cases[] = {
      {{"corvantel-vault", "--test-owner-confirmation=allow"}, true, std::nullopt},
      {{"corvantel-vault", "--automation", "--test-owner-confirmation=refuse:-1"}, false, -1},
      {{"corvantel-vault", "--test-owner-confirmation=refuse:-2"}, false, -2},
      {{"corvantel-vault", "--test-owner-confirmation=refuse:-8"}, false, -8},
      // The last one counts.
      {{"corvantel-vault", "--test-owner-confirmation=refuse:-6",
        "--test-owner-confirmation=allow"},
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto prompt = scripted(c.args);
    ASSERT_TRUE(prompt) << c.args.back();
    ASSERT_TRUE(*prompt) << c.args.back();
    EXPECT_TRUE((*prompt)->call);
    EXPECT_EQ((*prompt)->success, c.success) << c.args.back();
    EXPECT_EQ((*prompt)->error_code, c.code) << c.args.back();
  }
}

TEST(ScriptedOwnerConfirmation, AbsentMeansTheRealPrompt) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"corvantel-vault"},
           {"corvantel-vault", "--automation"},
           // The program name is never an option, nor a near miss of the name.
           {"--test-owner-confirmation=allow"},
           {"corvantel-vault", "--test-owner-confirmation", "allow"},
           {"corvantel-vault", "test-owner-confirmation=allow"}}) {
    auto prompt = scripted(args);
    ASSERT_TRUE(prompt) << args.back();
    EXPECT_FALSE(*prompt) << args.back();
  }
}

TEST(ScriptedOwnerConfirmation, AMalformedScriptIsAnError) {
  for (const char* value : {"", "yes", "Allow", "refuse", "refuse:", "refuse:x", "refuse:-1x",
                            "refuse: -1", "refuse:99999999999999999999"}) {
    auto prompt = scripted({"corvantel-vault", std::string("--test-owner-confirmation=") + value});
    EXPECT_FALSE(prompt) << value;
  }
}

}  // namespace
}  // namespace quillmar::platform
