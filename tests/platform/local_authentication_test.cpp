/*
 * Exercises owner authentication by password: which policies can be evaluated, what outcome a
 * dialog answer and a password check lead to, which thread the check runs on, and how overrides of
 * the current authenticator nest. Replies come through callbacks, so the tests wait on a promise.
 * OwnerPrompt joins a ScriptedDialog to a recording check, and its evaluate turns the callback
 * into a return value. The tests on the system authenticator share one object, so the one that
 * installs a dialog there removes it again.
 */
#include "platform/local_authentication.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillmar::platform {
namespace {

// Relies on no dialog being installed on the system authenticator. With one installed, the owner
// policy becomes available, as the last test in this file shows.
TEST(SystemLocalAuthenticator, LinuxHasNoFingerprintSensor) {
  auto& authenticator = system_local_authenticator();
  for (std::int64_t policy : {kPolicyBiometrics, kPolicyDeviceOwner}) {
    const PolicyCheck check = authenticator.check_policy(policy);
    EXPECT_FALSE(check.can_evaluate) << policy;
    EXPECT_EQ(check.error_code, kBiometryNotAvailable) << policy;
  }
  std::promise<std::pair<bool, std::optional<std::int64_t>>> outcome;
  authenticator.evaluate_policy(kPolicyBiometrics, "reason",
                                [&](bool success, std::optional<std::int64_t> code) {
                                  // Captured by reference: the get below blocks until the reply is
                                  // set, so the promise is still in scope when this runs. A reply
                                  // dropped uncalled would leave the test waiting.
                                  outcome.set_value({success, code});
                                });
  const auto [success, code] = outcome.get_future().get();
  EXPECT_FALSE(success);
  EXPECT_EQ(code, kBiometryNotAvailable);
}

// Compares addresses, so it is the identity of the object that counts. Leaving the inner scope has
// to bring back outer; a plain reset to the system authenticator would fail here.
TEST(SystemLocalAuthenticator, ScopedOverrideNestsAndRestores) {
  FakeLocalAuthenticator outer;
  FakeLocalAuthenticator inner;
  EXPECT_EQ(&current_local_authenticator(), &system_local_authenticator());
  {
    ScopedLocalAuthenticator use_outer(outer);
    EXPECT_EQ(&current_local_authenticator(), &outer);
    {
      ScopedLocalAuthenticator use_inner(inner);
      EXPECT_EQ(&current_local_authenticator(), &inner);
    }
    EXPECT_EQ(&current_local_authenticator(), &outer);
  }
  EXPECT_EQ(&current_local_authenticator(), &system_local_authenticator());
}

using Outcome = std::pair<bool, std::optional<std::int64_t>>;

// What the dialog does with a prompt: type a password, cancel (nothing), or
// let the prompt go unanswered.
struct ScriptedDialog {
  // No value means cancel. An empty string is something else: it is submitted as a password of
  // length zero.
  std::optional<std::string> typed;
  // Wins over typed: the dialog returns before looking at it, and the reply is destroyed without
  // being called.
  bool drop = false;
};

// An owner authenticator with a scripted dialog and check, recording what
// reached them.
class OwnerPrompt {
 public:
  // The check gives the same answer to whatever password arrives: no value accepts it, a number is
  // the error code to report. The lambda keeps a pointer to this object; the mutex member rules
  // out copying or moving it.
  explicit OwnerPrompt(std::optional<std::int64_t> check_answer)
      : authenticator_([this, check_answer](const SecretString& password) {
          std::lock_guard lock(mutex_);
          checked_.emplace_back(password.view());
          check_thread_ = std::this_thread::get_id();
          return check_answer;
        }) {}

  // Until this is called the authenticator has no dialog. The script is captured by value, so a
  // temporary will do.
  void show(ScriptedDialog script) {
    authenticator_.set_dialog([this, script](const std::string& reason, OwnerPasswordDone done) {
      {
        // Released before done is called. The check takes the same mutex, so holding it across
        // done could deadlock.
        std::lock_guard lock(mutex_);
        reasons_.push_back(reason);
      }
      if (script.drop) return;
      if (!script.typed) return done(std::nullopt);
      done(SecretString(*script.typed));
    });
  }

  // The reply, or nothing when it was dropped uncalled.
  std::optional<Outcome> evaluate(std::int64_t policy) {
    // Shared between the reply and the deleter below; whichever runs first fixes the result.
    auto promise = std::make_shared<std::promise<std::optional<Outcome>>>();
    auto future = promise->get_future();
    // Fulfilled with nothing when the last copy of the reply goes uncalled.
    auto unanswered = std::shared_ptr<void>(nullptr, [promise](void*) {
      // The deleter also runs after a normal reply, once the last copy is gone. The promise is
      // already fulfilled then and set_value throws, and that exception must not escape from a
      // deleter.
      try {
        promise->set_value(std::nullopt);
      } catch (const std::future_error&) {
      }
    });
    // The guard is moved into the callback. A copy left in this function would keep it alive
    // through the wait below, and a dropped reply would hang instead of returning nothing.
    authenticator_.evaluate_policy(policy, "确认是你本人",
                                   [promise, unanswered = std::move(unanswered)](
                                       bool success, std::optional<std::int64_t> code) {
                                     promise->set_value(Outcome{success, code});
                                   });
    return future.get();
  }

  OwnerPasswordAuthenticator& authenticator() { return authenticator_; }
  std::vector<std::string> checked() {
    std::lock_guard lock(mutex_);
    return checked_;
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  std::thread::id check_thread() {
    std::lock_guard lock(mutex_);
    return check_thread_;
  }

 private:
  // Guards the three records below, which the check writes from a thread other than the test's.
  // The accessors therefore hand out copies.
  std::mutex mutex_;
  std::vector<std::string> checked_;
  std::vector<std::string> reasons_;
  std::thread::id check_thread_;
  // Declared last so that it is destroyed first, while the records its callbacks write to still
  // exist.
  OwnerPasswordAuthenticator authenticator_;
};

// No show call here, so there is no dialog. The evaluation still replies, with the same code
// check_policy reports, and no password reaches the check.
TEST(OwnerPasswordAuthenticator, WithoutADisplayNothingCanBeEvaluated) {
  OwnerPrompt prompt(std::nullopt);
  for (std::int64_t policy : {kPolicyBiometrics, kPolicyDeviceOwner}) {
    const PolicyCheck check = prompt.authenticator().check_policy(policy);
    EXPECT_FALSE(check.can_evaluate) << policy;
    EXPECT_EQ(check.error_code, kBiometryNotAvailable) << policy;
    EXPECT_EQ(prompt.evaluate(policy), Outcome(false, kBiometryNotAvailable)) << policy;
  }
  EXPECT_TRUE(prompt.checked().empty());
}

// The dialog serves the owner policy only. The empty reasons show that a biometric request is
// turned down before the dialog is opened.
TEST(OwnerPasswordAuthenticator, BiometricsStayUnavailableWithADisplay) {
  OwnerPrompt prompt(std::nullopt);
  prompt.show({"login password"});
  EXPECT_TRUE(prompt.authenticator().check_policy(kPolicyDeviceOwner).can_evaluate);
  const PolicyCheck check = prompt.authenticator().check_policy(kPolicyBiometrics);
  EXPECT_FALSE(check.can_evaluate);
  EXPECT_EQ(check.error_code, kBiometryNotAvailable);
  EXPECT_EQ(prompt.evaluate(kPolicyBiometrics), Outcome(false, kBiometryNotAvailable));
  EXPECT_TRUE(prompt.reasons().empty());
  EXPECT_TRUE(prompt.checked().empty());
}

// Traces each dialog answer to its outcome. A typed password goes to the check, whose -8, for
// example, comes back as {false, -8}. Cancelling gives -2 without a check. The empty entry gives
// -1 although the scripted check would have accepted it, so that refusal comes from the
// authenticator itself.
TEST(OwnerPasswordAuthenticator, TheDialogAndTheCheckDecide) {
  struct Case {
    const char* name;
    ScriptedDialog dialog;
    std::optional<std::int64_t> check_answer;
    Outcome outcome;
    bool checked;
  };
  const Case cases[] = {
      {"confirmed", {"login password"}, std::nullopt, {true, std::nullopt}, true},
      {"wrong password", {"login password"}, -1, {false, -1}, true},
      {"too many tries", {"login password"}, -8, {false, -8}, true},
      {"system cannot check", {"login password"}, -6, {false, -6}, true},
      {"cancelled or closed", {std::nullopt}, std::nullopt, {false, -2}, false},
      // The dialog never sends one; if it did, nothing would be checked.
      {"empty entry", {""}, std::nullopt, {false, -1}, false},
  };
  for (const Case& c : cases) {
    // A new prompt for each case, so the records compared below hold one evaluation.
    OwnerPrompt prompt(c.check_answer);
    prompt.show(c.dialog);
    EXPECT_EQ(prompt.evaluate(kPolicyDeviceOwner), c.outcome) << c.name;
    EXPECT_EQ(prompt.reasons(), std::vector<std::string>{"确认是你本人"}) << c.name;
    EXPECT_EQ(prompt.checked(),
              c.checked ? std::vector<std::string>{"login password"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(OwnerPasswordAuthenticator, TheCheckRunsOffTheDialogsThread) {
  OwnerPrompt prompt(std::nullopt);
  prompt.show({"login password"});
  ASSERT_EQ(prompt.evaluate(kPolicyDeviceOwner), Outcome(true, std::nullopt));
  // A default id would mean the check never ran, and the comparison after this one would then pass
  // for the wrong reason.
  EXPECT_NE(prompt.check_thread(), std::thread::id());
  EXPECT_NE(prompt.check_thread(), std::this_thread::get_id());
}

TEST(OwnerPasswordAuthenticator, ADialogThatGoesAwayLeavesNoOutcome) {
  OwnerPrompt prompt(std::nullopt);
  prompt.show({"login password", true});
  // Nothing at all, as opposed to an Outcome with false and a code: the reply was destroyed
  // uncalled.
  EXPECT_EQ(prompt.evaluate(kPolicyDeviceOwner), std::nullopt);
  EXPECT_TRUE(prompt.checked().empty());
}

TEST(SystemLocalAuthenticator, TheShellsDialogMakesTheOwnerPolicyAvailable) {
  auto& authenticator = system_local_authenticator();
  set_owner_password_dialog([](const std::string&, OwnerPasswordDone done) { done(std::nullopt); });
  EXPECT_TRUE(authenticator.check_policy(kPolicyDeviceOwner).can_evaluate);
  EXPECT_FALSE(authenticator.check_policy(kPolicyBiometrics).can_evaluate);
  std::promise<Outcome> outcome;
  authenticator.evaluate_policy(kPolicyDeviceOwner, "reason",
                                [&](bool success, std::optional<std::int64_t> code) {
                                  outcome.set_value({success, code});
                                });
  EXPECT_EQ(outcome.get_future().get(), Outcome(false, -2));
  // Takes the dialog away again for other users of the system authenticator. The checks above are
  // EXPECTs, which do not leave the test, so this line is reached even when one of them fails.
  set_owner_password_dialog(nullptr);
  const PolicyCheck check = authenticator.check_policy(kPolicyDeviceOwner);
  EXPECT_FALSE(check.can_evaluate);
  EXPECT_EQ(check.error_code, kBiometryNotAvailable);
}

}  // namespace
}  // namespace quillmar::platform
