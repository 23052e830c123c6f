/*
 * Checks where the Bot API address comes from, in order of precedence: an override set in the
 * process, then a non-empty environment variable, then the built-in address. The second test sends
 * a real request to a loopback server named only by the variable. Both clear the overrides first,
 * because one left behind would hide the environment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "file_support.h"
#include "http_stand_in.h"
#include "unlock/notification_endpoints.h"
#include "unlock/telegram.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;
using testing::ScopedEnv;

// The application under an end-to-end test finds its Bot API stand-in
// through the environment; an in-process override still comes first.
TEST(NotificationEndpointEnvironment, BotApiBaseComesFromTheEnvironment) {
  clear_endpoint_overrides_for_testing();
  const std::string built_in =
      notification_endpoint(NotificationEndpoint::kTelegramBotApi).base_url;
  {
    // A variable that is set but empty counts as not set. The block takes it away again before the
    // real value is tried.
    ScopedEnv empty(kTelegramBaseUrlVariable, "");
    EXPECT_EQ(notification_endpoint(NotificationEndpoint::kTelegramBotApi).base_url, built_in);
  }
  ScopedEnv env(kTelegramBaseUrlVariable, "http://127.0.0.1:9");
  EXPECT_EQ(notification_endpoint(NotificationEndpoint::kTelegramBotApi).base_url,
            "http://127.0.0.1:9");
  // Only the Bot API: the client-context lookup keeps its built-in address.
  EXPECT_NE(notification_endpoint(NotificationEndpoint::kClientContext).base_url,
            "http://127.0.0.1:9");
  // The variable is still set here, so the result shows which of the two wins.
  set_endpoint_override_for_testing(NotificationEndpoint::kTelegramBotApi,
                                    {"http://127.0.0.1:10", std::chrono::seconds{1}});
  EXPECT_EQ(notification_endpoint(NotificationEndpoint::kTelegramBotApi).base_url,
            "http://127.0.0.1:10");
  clear_endpoint_overrides_for_testing();
}

TEST(NotificationEndpointEnvironment, TestMessageReachesTheStandInNamedThere) {
  clear_endpoint_overrides_for_testing();
  HttpStandIn bot_api;
  ASSERT_TRUE(bot_api.started());
  bot_api.answer({200, R"({"ok":true})"});
  // Set only after the server has started, because its base URL is needed.
  ScopedEnv env(kTelegramBaseUrlVariable, bot_api.base_url());
  NotificationSettings settings;
  settings.telegram_bot_token = "123456789:AAH-abc_XYZ09";
  settings.telegram_chat_id = "42";
  auto sent = send_telegram_test_message(settings, "Quillmar 提醒");
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(bot_api.requests().size(), 1u);
  EXPECT_EQ(bot_api.requests()[0].target, "/bot123456789:AAH-abc_XYZ09/sendMessage");
}

}  // namespace
}  // namespace quillmar
