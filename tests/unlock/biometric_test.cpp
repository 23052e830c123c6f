/*
 * Checks how local authentication results become the short codes that the rest of the program
 * sees. An evaluation first rejects a blank reason, then asks whether the policy can be used, and
 * only then shows a prompt; a refusal at one stage keeps the later ones from running. The fixture
 * installs a scripted authenticator whose check, prompt and counters the tests set and read. One
 * table of error codes serves both the availability answers and the failure codes, and the last
 * test runs without the fake.
 */
#include "unlock/biometric.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/local_authentication.h"

namespace quillmar {
namespace {

using platform::FakeLocalAuthenticator;
using platform::PolicyCheck;
using platform::ScopedLocalAuthenticator;
using Prompt = FakeLocalAuthenticator::Prompt;

// Turns success into "ok" so that one string comparison covers both outcomes and prints the code
// on a mismatch.
std::string outcome_text(const Status& status) { return status ? "ok" : status.error(); }

// Code, availability answer, failure code: the two tables side by side.
struct CodeCase {
  std::optional<std::int64_t> code;
  std::string_view availability;
  std::string_view failure;
};
// The two mappings differ for one code: -2 is "unavailable" as an availability but
// "touch_id_canceled" as a failure. Unlisted values such as 1 or -1000, and a missing code, fall
// back to "unavailable" and "touch_id_failed".
const CodeCase kCodeCases[] = {
    {-1, "unavailable", "touch_id_authentication_failed"},
    {-2, "unavailable", "touch_id_canceled"},
    {-3, "unavailable", "touch_id_canceled"},
    {-4, "unavailable", "touch_id_canceled"},
    {-5, "unavailable", "touch_id_failed"},
    {-6, "device_not_present", "touch_id_unavailable"},
    {-7, "not_configured", "touch_id_not_configured"},
    {-8, "locked_out", "touch_id_locked_out"},
    {-9, "unavailable", "touch_id_canceled"},
    {-10, "unavailable", "touch_id_failed"},
    {-11, "unavailable", "touch_id_failed"},
    {-12, "device_not_present", "touch_id_unavailable"},
    {-13, "device_not_present", "touch_id_unavailable"},
    {-14, "unavailable", "touch_id_failed"},
    {0, "unavailable", "touch_id_failed"},
    {1, "unavailable", "touch_id_failed"},
    {-1000, "unavailable", "touch_id_failed"},
    {std::nullopt, "unavailable", "touch_id_failed"},
};

class Biometric : public ::testing::Test {
 protected:
  // Must be declared before use_, which refers to it. Members are destroyed in reverse order, so
  // the scope ends while the fake still exists.
  FakeLocalAuthenticator fake_;
  ScopedLocalAuthenticator use_{fake_};
};

TEST_F(Biometric, PolicyCheckAnswersAndRefusals) {
  for (const auto& c : kCodeCases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "no error object");
    fake_.set_policy_check({false, c.code});
    EXPECT_EQ(biometric_availability(), c.availability);
    EXPECT_EQ(biometric_availability_answer(c.code), c.availability);
    // A refused check ends the evaluation before any prompt.
    EXPECT_EQ(outcome_text(verify_biometric()), c.failure);
  }
  EXPECT_EQ(fake_.prompts(), 0u);
}

TEST_F(Biometric, PromptOutcomes) {
  struct Case {
    const char* name;
    Prompt prompt;
    std::string_view outcome;
  };
  // The prompt fields are whether the reply is called, whether it reports success, and the error
  // code. Success decides first, so a code beside it is ignored; a reply that is never called must
  // still end in a failure, not a hang.
  const Case cases[] = {
      {"success", {true, true, std::nullopt}, "ok"},
      {"success wins over an error object", {true, true, -2}, "ok"},
      {"not recognised", {true, false, -1}, "touch_id_authentication_failed"},
      {"user cancel", {true, false, -2}, "touch_id_canceled"},
      {"password fallback", {true, false, -3}, "touch_id_canceled"},
      {"system cancel", {true, false, -4}, "touch_id_canceled"},
      {"locked out at the prompt", {true, false, -8}, "touch_id_locked_out"},
      {"unknown code", {true, false, -99}, "touch_id_failed"},
      {"failure without an error object", {true, false, std::nullopt}, "touch_id_failed"},
      {"reply released uncalled", {false, false, std::nullopt}, "touch_id_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_prompt(c.prompt);
    EXPECT_EQ(outcome_text(evaluate_local_authentication("reason", 2)), c.outcome);
    EXPECT_EQ(fake_.last_policy(), 2);
  }
  // Feeds the table straight to the reply mapping, without a prompt. The entry with no code is
  // skipped, as the prompt cases above cover it.
  for (const auto& c : kCodeCases) {
    if (c.code) {
      EXPECT_EQ(outcome_text(local_authentication_reply(false, c.code)), c.failure);
    }
  }
}

TEST_F(Biometric, AvailableAndVerified) {
  fake_.set_prompt({true, true, std::nullopt});
  EXPECT_EQ(biometric_availability(), "available");
  ASSERT_TRUE(verify_biometric());
  // verify_biometric picks policy 1 and its own reason, while evaluate_local_authentication passes
  // on the policy it is given.
  EXPECT_EQ(fake_.last_policy(), 1);
  EXPECT_EQ(fake_.last_reason(), "确认是你本人正在使用 Quillmar");
}

TEST_F(Biometric, BlankReasonShowsNothing) {
  fake_.set_prompt({true, true, std::nullopt});
  for (const char* reason : {"", "   ", "\t\n", "\u3000"}) {
    EXPECT_EQ(outcome_text(evaluate_local_authentication(reason, 1)), "touch_id_reason_invalid");
  }
  // Zero checks, and not just zero prompts, shows that the reason is tested before the
  // authenticator is asked anything. The ideographic space U+3000 counts as blank too.
  EXPECT_EQ(fake_.checks(), 0u);
  EXPECT_EQ(fake_.prompts(), 0u);
  // Spaces around a real reason reach the prompt as given.
  ASSERT_TRUE(evaluate_local_authentication(" 授权设备 ", 2));
  EXPECT_EQ(fake_.last_reason(), " 授权设备 ");
}

TEST_F(Biometric, ConcurrentEvaluationsKeepTheirOwnOutcomes) {
  Status first;
  Status second;
  std::thread a([&] { first = evaluate_local_authentication("first", 1); });
  // Waiting until the first evaluation is held fixes its index at 0 before the second thread
  // starts. Without this the two could swap places and the expected outcomes with them.
  fake_.wait_for_held(1);
  std::thread b([&] { second = evaluate_local_authentication("second", 1); });
  fake_.wait_for_held(2);
  // Finishes the later prompt first, with the opposite result. If the evaluations shared one
  // result slot, an outcome would reach the wrong caller.
  fake_.finish(1, {true, true, std::nullopt});
  b.join();
  fake_.finish(0, {true, false, -2});
  a.join();
  EXPECT_EQ(outcome_text(first), "touch_id_canceled");
  EXPECT_EQ(outcome_text(second), "ok");
}

TEST_F(Biometric, EarlierSuccessDoesNotCarryOver) {
  fake_.set_prompt({true, true, std::nullopt});
  ASSERT_TRUE(verify_biometric());
  fake_.set_prompt({true, false, -1});
  EXPECT_EQ(outcome_text(verify_biometric()), "touch_id_authentication_failed");
}

// Uses plain TEST, so no fake is installed and the platform's own authenticator answers.
TEST(BiometricOnLinux, AnswersAsAComputerWithoutSensor) {
  EXPECT_EQ(biometric_availability(), "device_not_present");
  EXPECT_EQ(outcome_text(verify_biometric()), "touch_id_unavailable");
  EXPECT_EQ(outcome_text(evaluate_local_authentication("授权此设备", 2)), "touch_id_unavailable");
}

}  // namespace
}  // namespace quillmar
