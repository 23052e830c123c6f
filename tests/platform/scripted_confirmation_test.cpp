/*
 * Feeds made-up command lines to scripted_owner_confirmation and checks the prompt list it answers
 * with. There are three outcomes to keep apart: an error for a malformed script, a success with an
 * empty list when the option is absent, and a success with one prompt per step. One test hands the
 * list on to a FakeLocalAuthenticator and collects its replies, so parsing and playback are
 * checked together.
 */
#include "platform/scripted_confirmation.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::platform {
namespace {

// Takes the strings by value because argv needs writable char pointers; they point into this copy,
// which lives until the call returns.
Result<std::vector<FakeLocalAuthenticator::Prompt>> scripted(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // Like a real argv, the array ends in a null pointer that the count leaves out: two arguments
  // give argc 2 and three entries.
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
    ASSERT_EQ(prompt->size(), 1u) << c.args.back();
    EXPECT_TRUE(prompt->front().call);
    EXPECT_EQ(prompt->front().success, c.success) << c.args.back();
    EXPECT_EQ(prompt->front().error_code, c.code) << c.args.back();
  }
}

// A mistyped password, then the right one: the prompts answer in turn, the last repeating.
TEST(ScriptedOwnerConfirmation, StepsAnswerInTurn) {
  auto steps = scripted({"corvantel-vault", "--test-owner-confirmation=refuse:-1,refuse:-2,allow"});
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 3u);
  FakeLocalAuthenticator authenticator;
  authenticator.set_prompts(*steps);
  std::vector<std::pair<bool, std::optional<std::int64_t>>> replies;
  std::mutex mutex;
  // Four questions for three steps, so the last one shows the repeat.
  for (int i = 0; i < 4; ++i) {
    std::promise<void> done;
    authenticator.evaluate_policy(kPolicyDeviceOwner, "why",
                                  [&](bool ok, std::optional<std::int64_t> code) {
                                    std::lock_guard lock(mutex);
                                    replies.emplace_back(ok, code);
                                    done.set_value();
                                  });
    // Waiting here keeps `done` alive until the callback has run and puts the replies in the order
    // of the questions, even if the callback runs on another thread.
    done.get_future().wait();
  }
  const std::vector<std::pair<bool, std::optional<std::int64_t>>> expected = {
      {false, -1}, {false, -2}, {true, std::nullopt}, {true, std::nullopt}};
  EXPECT_EQ(replies, expected);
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
    EXPECT_TRUE(prompt->empty()) << args.back();
  }
}

// One bad step spoils the whole list, as in "allow,yes", and an empty step is no step. The number
// must fill the rest of its step without spaces, and twenty nines are too many for a 64-bit code.
TEST(ScriptedOwnerConfirmation, AMalformedScriptIsAnError) {
  for (const char* value :
       {"", "yes", "Allow", "refuse", "refuse:", "refuse:x", "refuse:-1x", "refuse: -1",
        "refuse:99999999999999999999", "allow,", ",allow", "refuse:-1,,allow", "allow,yes"}) {
    auto prompt = scripted({"corvantel-vault", std::string("--test-owner-confirmation=") + value});
    EXPECT_FALSE(prompt) << value;
  }
}

}  // namespace
}  // namespace quillmar::platform
