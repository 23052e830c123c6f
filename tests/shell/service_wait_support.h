// What the tests of commands waiting on a service share: a call answered
// later, the generator's arguments and a bound for a prompt answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/application.h"
#include "storage/session.h"

namespace quillmar::testing {

// Generous: a prompt answer takes milliseconds; a queued one the hold.
inline constexpr auto kPrompt = std::chrono::seconds(2);

// The generator's settings as the page sends them.
inline constexpr const char* kGeneratorArgs =
    R"({"config":{"length":20,"uppercase":true,"lowercase":true,"digits":true,"symbols":false,)"
    R"("excludeAmbiguous":false,"useCustomSymbols":false,"customSymbols":"","minUppercase":1,)"
    R"("minLowercase":1,"minDigits":1,"minSymbols":0,"preventRepeated":false,)"
    R"("preventSequential":false}})";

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

// Whether a vault is open (locked by the app lock or not).
inline bool session_open(Application& app) {
  auto slot = app.vault.session.lock();
  return slot && (*slot)->has_value();
}

// add_record's arguments for a record titled `title` in the open vault's
// first category and template.
inline std::string add_record_args(Application& app, std::string_view title) {
  auto slot = app.vault.session.lock();
  const UnlockedVault& open = ***slot;
  return R"({"record":{"category_id":")" + open.data.categories.front().id +
         R"(","template_id":")" + open.data.templates.front().id + R"(","title":")" +
         std::string(title) + R"(","tags":[],"fields":{"title":")" + std::string(title) + R"("}}})";
}

// Sends `command` and expects its answer within kPrompt.
inline std::optional<InvokeAnswer> prompt_answer(Application& app, const std::string& command,
                                                 std::string payload = "{}") {
  PendingCall call(app, command, std::move(payload));
  auto answer = call.within(kPrompt);
  EXPECT_TRUE(answer.has_value()) << command << " waited behind the held answer";
  return answer;
}

}  // namespace quillmar::testing
