/*
 * Runs the three notification commands on a vault held in VaultState, with loopback servers in
 * place of the Bot API and the public IP lookup. The fixture starts the servers, points the
 * endpoints at them and then opens the vault, because the overrides need the base URLs of running
 * servers. Results are read from the returned value, the session in memory, the vault file and the
 * requests the servers recorded.
 */
#include "unlock/notification_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_stand_in.h"
#include "notification_support.h"
#include "storage/session_support.h"
#include "unlock/telegram.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;
using test_support::HttpStandIn;
using test_support::kPatientTimeout;
using test_support::ScopedTimeZone;

constexpr const char* kToken = "123456789:AAH-abc_XYZ09";

class NotificationCommands : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(telegram_.started());
    ASSERT_TRUE(context_.started());
    set_endpoint_override_for_testing(NotificationEndpoint::kTelegramBotApi,
                                      {telegram_.base_url(), kPatientTimeout});
    set_endpoint_override_for_testing(NotificationEndpoint::kClientContext,
                                      {context_.base_url(), kPatientTimeout});
    context_.answer({.status = 200, .body = R"({"public_ip":"203.0.113.7"})"});
    path_ = dir_ / "vaults" / "Family.enc";
    **state_.session.lock() = open_vault(path_);
  }
  void TearDown() override {
    // The overrides outlive a test unless cleared, and they name servers that are destroyed with
    // the fixture.
    clear_endpoint_overrides_for_testing();
    SessionTest::TearDown();
  }

  // The guard ends with the return, so callers use the reference without the lock. A session must
  // be open, since the empty optional is not checked.
  UnlockedVault& session() { return ***state_.session.lock(); }
  // An empty text means success, which lets commands with different result types share one table.
  static std::string error_of(const auto& result) { return result ? "" : result.error(); }

  static NotificationSettings form(bool enabled, std::string token, bool safe_mode) {
    NotificationSettings s;
    s.telegram_enabled = enabled;
    s.telegram_bot_token = std::move(token);
    s.telegram_chat_id = "42";
    s.telegram_message_safe_mode = safe_mode;
    return s;
  }

  HttpStandIn telegram_;
  HttpStandIn context_;
  ScopedTimeZone zone_{"UTC0"};
  fs::path path_;
  VaultState state_;
};

TEST_F(NotificationCommands, GuardedBySessionAndAppLock) {
  const std::vector<std::pair<const char*, std::function<std::string(VaultState&)>>> commands = {
      {"save_notification_settings",
       [](VaultState& s) {
         return error_of(save_notification_settings(s, form(true, kToken, true)));
       }},
      {"test_telegram_safe_message",
       [](VaultState& s) {
         return error_of(test_telegram_safe_message(s, form(true, kToken, true), "hi"));
       }},
      {"send_login_telegram_notification",
       [](VaultState& s) { return error_of(send_login_telegram_notification(s, "studio")); }},
  };
  // A copy of the whole data, so a change to a single setting by a refused command would show at
  // the end.
  const VaultData before = session().data;
  for (const auto& [name, run] : commands) {
    session().ui_locked = true;
    EXPECT_EQ(run(state_), "应用界面已锁定") << name;
    // Taken back before the next command, which would otherwise start from a locked interface.
    session().ui_locked = false;

    VaultState empty;
    EXPECT_EQ(run(empty), "保险箱未解锁") << name;

    VaultState poisoned;
    // The exception unwinds through the live guard and poisons the lock. A vault is stored first,
    // so the refusal comes from the failed holder and not from an empty session.
    try {
      auto guard = poisoned.session.lock();
      **guard = open_vault(dir_ / "other.enc");
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(run(poisoned), "保险箱未解锁") << name;
  }
  EXPECT_EQ(session().data, before);
  EXPECT_TRUE(telegram_.requests().empty());
  EXPECT_TRUE(context_.requests().empty());
}

TEST_F(NotificationCommands, SaveStoresSafeModeOnAndWritesTheVault) {
  // The form turns safe mode off, yet it is stored on, while the spaces around the token are kept.
  auto stored = save_notification_settings(state_, form(true, " 123:abc ", false));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->telegram_message_safe_mode);
  EXPECT_EQ(stored->telegram_bot_token, " 123:abc ");
  EXPECT_EQ(data_on_disk(path_, session().vault_key).notification_settings, *stored);
}

TEST_F(NotificationCommands, SaveFailureKeepsTheSettingsInMemory) {
  // This status makes the save refuse, after the settings have already gone into the session.
  session().data.server_sync.status = "upgrade_required_read_only";
  auto stored = save_notification_settings(state_, form(true, kToken, false));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "sync_schema_upgrade_required_read_only");
  // The new settings stay in memory after the refusal, with safe mode turned on although the form
  // had it off.
  EXPECT_EQ(session().data.notification_settings, form(true, kToken, true));
}

TEST_F(NotificationCommands, TestMessageUsesTheFormNotTheStoredSettings) {
  // Stored settings and form differ in token and in the enabled flag. The request path below
  // carries the form's token, and the message goes out although the form is disabled.
  session().data.notification_settings = form(true, "999:stored", true);
  auto sent = test_telegram_safe_message(state_, form(false, kToken, false), "hello");
  EXPECT_EQ(sent ? *sent : sent.error(), kTelegramTestSent);
  ASSERT_EQ(telegram_.requests().size(), 1u);
  EXPECT_EQ(telegram_.requests()[0].target, "/bot123456789:AAH-abc_XYZ09/sendMessage");
}

TEST_F(NotificationCommands, LoginAlertNamesTheOpenVault) {
  session().data.notification_settings = form(true, kToken, true);
  auto sent = send_login_telegram_notification(state_, " studio ");
  EXPECT_EQ(sent ? *sent : sent.error(), kTelegramAlertSent);
  ASSERT_EQ(telegram_.requests().size(), 1u);
  const std::string body = telegram_.requests()[0].body;
  // No display name in the header and no account id: the file stem.
  EXPECT_NE(body.find(R"(\n保险箱：Family\n)"), std::string::npos) << body;
  // In a raw string \n is a backslash and a letter, as line breaks appear inside the JSON body.
  // The spaces around " studio " are gone.
  EXPECT_NE(body.find(R"(\n设备：studio\n公网 IP：203.0.113.7\n)"), std::string::npos) << body;

  // A display name takes precedence over the file stem, which was "Family" above.
  session().vault_file.display_name = "家庭";
  ASSERT_TRUE(send_login_telegram_notification(state_, "studio"));
  EXPECT_NE(telegram_.requests().back().body.find(R"(\n保险箱：家庭\n)"), std::string::npos);
}

}  // namespace
}  // namespace quillmar
