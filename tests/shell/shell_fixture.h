// An application over the recording fake shell, with its directories in a
// fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/fake_desktop_shell.h"
#include "shell/application.h"
#include "shell/testing/temp_home.h"

namespace quillmar::testing {

// Sends one call through the application's dispatcher and waits for worker
// answers; exactly one answer is expected.
inline InvokeAnswer invoke_on(Application& app, std::string command, std::string payload = "{}",
                              bool bytes = false) {
  std::vector<InvokeAnswer> answers;
  auto mutex = std::make_shared<std::mutex>();
  app.on_invoke(
      InvokeCall{std::move(command), std::move(payload), bytes, [&answers, mutex](InvokeAnswer a) {
                   std::lock_guard lock(*mutex);
                   answers.push_back(std::move(a));
                 }});
  app.wait_for_workers();
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? InvokeAnswer{} : answers.front();
}

// Sends one call and waits for its answer alone, not for the workers: from
// inside a worker too, or beside a held worker.
inline InvokeAnswer invoke_and_wait_answer(Application& app, std::string command,
                                           std::string payload = "{}") {
  auto answer = std::make_shared<std::promise<InvokeAnswer>>();
  app.on_invoke(InvokeCall{std::move(command), std::move(payload), false,
                           [answer](InvokeAnswer a) { answer->set_value(std::move(a)); }});
  auto future = answer->get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 30 s";
    return InvokeAnswer{};
  }
  return future.get();
}

// One call whose answer is awaited later.
class PendingCall {
 public:
  PendingCall(Application& app, std::string command, std::string payload) {
    auto answer = std::make_shared<std::promise<InvokeAnswer>>();
    future_ = answer->get_future();
    app.on_invoke(InvokeCall{std::move(command), std::move(payload), false,
                             [answer](InvokeAnswer a) { answer->set_value(std::move(a)); }});
  }
  // The answer when it came within `limit`.
  std::optional<InvokeAnswer> within(std::chrono::milliseconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::future<InvokeAnswer> future_;
};

// The generator's settings as the page sends them.
inline constexpr const char* kGeneratorArgs =
    R"({"config":{"length":20,"uppercase":true,"lowercase":true,"digits":true,"symbols":false,)"
    R"("excludeAmbiguous":false,"useCustomSymbols":false,"customSymbols":"","minUppercase":1,)"
    R"("minLowercase":1,"minDigits":1,"minSymbols":0,"preventRepeated":false,)"
    R"("preventSequential":false}})";

// Whether a vault session is open.
inline bool vault_session_open(Application& app) {
  auto slot = app.vault.session.lock();
  return slot && (*slot)->has_value();
}

// The page's add_record arguments for a record titled `title` in the open
// vault's first category and template.
inline std::string record_args(Application& app, std::string_view title) {
  auto slot = app.vault.session.lock();
  const UnlockedVault& open = ***slot;
  return R"({"record":{"category_id":")" + open.data.categories.front().id +
         R"(","template_id":")" + open.data.templates.front().id + R"(","title":")" +
         std::string(title) + R"(","tags":[],"fields":{"title":")" + std::string(title) + R"("}}})";
}

// Generous: a prompt answer takes milliseconds; a queued one the hold.
inline constexpr auto kPrompt = std::chrono::seconds(2);

// Sends `command` and expects its answer within `limit`.
inline std::optional<InvokeAnswer> answer_within(Application& app, std::string command,
                                                 std::string payload,
                                                 std::chrono::milliseconds limit) {
  PendingCall call(app, command, std::move(payload));
  auto answer = call.within(limit);
  EXPECT_TRUE(answer.has_value()) << command << " waited behind the held answer";
  return answer;
}

// A wait a test's stand-in holds until the test lets it go.
class HeldGate {
 public:
  // In the held code: marks the hold and waits for the release, at most
  // `limit`.
  void hold(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return released_; });
  }
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

// While a command's answer is held: the generator, a record read, saving
// another record and the lock button answer within kPrompt, and the lock
// takes the session.
inline void expect_nothing_waits_for_the_held_answer(Application& app) {
  auto generated = answer_within(app, "generate_secure_password", kGeneratorArgs, kPrompt);
  EXPECT_TRUE(generated && generated->resolved);
  auto records = answer_within(app, "get_records", "{}", kPrompt);
  EXPECT_TRUE(records && records->resolved);
  auto saved = answer_within(app, "add_record", record_args(app, "Another"), kPrompt);
  EXPECT_TRUE(saved && saved->resolved) << (saved ? saved->json : "");
  auto locked = answer_within(app, "lock_vault_session", "{}", kPrompt);
  EXPECT_TRUE(locked && locked->resolved) << (locked ? locked->json : "");
  EXPECT_FALSE(vault_session_open(app)) << "the lock did not take the session";
}

// The lock button's lock while `waiting` holds a service's answer: the held
// command answers within a second, a failure when it works on the vault,
// and a second later no copy of a vault document is left in the process
// though the service still holds the answer.
inline void expect_the_lock_ends_the_wait(Application& app, PendingCall& waiting,
                                          std::string_view command, bool works_on_the_vault) {
  auto locked = answer_within(app, "lock_vault_session", "{}", kPrompt);
  ASSERT_TRUE(locked && locked->resolved) << (locked ? locked->json : "");
  ASSERT_FALSE(vault_session_open(app));
  auto ended = waiting.within(std::chrono::seconds(1));
  ASSERT_TRUE(ended.has_value()) << command << " still waits after the lock";
  if (works_on_the_vault) {
    EXPECT_FALSE(ended->resolved) << ended->json;
  }
#ifdef QUILLMAR_TEST_HOOKS
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(WipingVaultData::live_for_testing(), 0) << "a copy of the vault outlived the lock";
#endif
}

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("quillmar-shell-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    AppOptions options;
    options.paths = temp_app_paths(root_);
    options.now_seconds = [this] { return now_; };
    app_ = std::make_unique<Application>(shell_, std::move(options));
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  // Sends one call through the dispatcher and waits for worker answers.
  InvokeAnswer invoke(std::string command, std::string payload = "{}", bool bytes = false) {
    return invoke_on(*app_, std::move(command), std::move(payload), bytes);
  }

  static InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
  static InvokeAnswer rejected(std::string json_string) {
    return InvokeAnswer{false, std::move(json_string)};
  }

  std::filesystem::path root_;
  std::int64_t now_ = 1'700'000'000;
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

}  // namespace quillmar::testing

namespace quillmar {
inline bool operator==(const InvokeAnswer& a, const InvokeAnswer& b) {
  return a.resolved == b.resolved && a.json == b.json;
}
inline void PrintTo(const InvokeAnswer& a, std::ostream* os) {
  *os << (a.resolved ? "resolved " : "rejected ") << a.json;
}
}  // namespace quillmar
