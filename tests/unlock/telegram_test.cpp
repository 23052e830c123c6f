#include "unlock/telegram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.h"
#include "notification_support.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;
using test_support::kShortTimeout;
using test_support::NotificationStandIns;
using test_support::ScopedTimeZone;

// Matches the accepted token form. The request targets expected below spell it out as a literal,
// so a change here must be made there as well.
constexpr const char* kToken = "123456789:AAH-abc_XYZ09";

// Both switches default to on, so a case spells out only what it turns off. The strings are stored
// untouched, which lets surrounding blanks reach the code under test.
NotificationSettings settings(std::string token, std::string chat_id, bool enabled = true,
                              bool safe_mode = true) {
  NotificationSettings s;
  s.telegram_enabled = enabled;
  s.telegram_bot_token = std::move(token);
  s.telegram_chat_id = std::move(chat_id);
  s.telegram_message_safe_mode = safe_mode;
  return s;
}

// Folds success and failure into one string so that a table can hold either as its expected
// outcome. A success without a value becomes "ok".
template <class T>
std::string outcome_text(const Result<T>& result) {
  if (!result) return result.error();
  // Must be a compile-time branch: a Result<void> has no string to return, and the discarded
  // branch is not instantiated.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return result.value();
  }
}

// The token becomes part of the URL path, so characters such as '/', '?', '#' and '%' have to
// fail. The accepted rows show that one digit, a colon and one character are enough, and that '-'
// and '_' may stand alone after the colon. The full-width digits and the accented letter check
// that only ASCII counts.
TEST(TelegramToken, OnlyTheBotApiFormPasses) {
  struct Case {
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {"123456789:AAH-abc_XYZ09", true},
      {"1:a", true},
      {"42:-_-", true},
      {"", false},
      {"123456789", false},
      {":abc", false},
      {"123:", false},
      {"abc:def", false},
      {"12a:def", false},
      {"123:abc:def", false},
      {"123:abc/../../getMe", false},
      {"123:abc/sendMessage?chat_id=1&text=x#", false},
      {"123:abc%2Fx", false},
      {"123:abc def", false},
      {"123:abc\n", false},
      {"123:abc.def", false},
      {"１２３:abc", false},
      {"123:abcé", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_telegram_bot_token(c.token), c.valid) << c.token;
  }
}

class TelegramSender : public NotificationStandIns {};

TEST_F(TelegramSender, PostsSendMessageWithTheExactBody) {
  telegram_.answer({.status = 200, .body = "{\"ok\":true,\"result\":{}}"});
  // Blanks and the tab around the token and chat id must be gone from the target and body checked
  // below.
  const auto s = settings("  123456789:AAH-abc_XYZ09\t", " -1001234567890 ");
  ASSERT_TRUE(send_telegram_message(s, " 你好 \"Quillmar\"\n第二行 "));

  const auto requests = telegram_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/bot123456789:AAH-abc_XYZ09/sendMessage");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  // The chat id is a JSON string even when numeric; the text is not trimmed.
  EXPECT_EQ(requests[0].body, R"({"chat_id":"-1001234567890","disable_web_page_preview":true,)"
                              R"("text":" 你好 \"Quillmar\"\n第二行 "})");
  // An ordinary message needs no public address, so the lookup endpoint is left alone.
  EXPECT_TRUE(context_.requests().empty());
}

// The status code alone decides, and the body is not consulted: 200 with "ok":false still counts
// as sent. The rows 299 and 300 mark the edge of the accepted range.
TEST_F(TelegramSender, StatusDecidesTheOutcome) {
  struct Case {
    int status;
    const char* body;
    std::string_view outcome;
  };
  const Case cases[] = {
      {200, "{\"ok\":false}", "ok"},
      {200, "not json at all", "ok"},
      {201, "", "ok"},
      {204, "", "ok"},
      {299, "", "ok"},
      {300, "", kTelegramSendRejected},
      {400, "{\"ok\":false,\"description\":\"Bad Request: chat not found\"}",
       kTelegramSendRejected},
      {401, "{\"ok\":false}", kTelegramSendRejected},
      {404, "", kTelegramSendRejected},
      {429, "", kTelegramSendRejected},
      {500, "", kTelegramSendRejected},
      {503, "", kTelegramSendRejected},
  };
  for (const auto& c : cases) {
    telegram_.answer({.status = c.status, .body = c.body});
    EXPECT_EQ(outcome_text(send_telegram_message(settings(kToken, "42"), "hi")), c.outcome)
        << c.status;
  }
}

// Covers two ways of getting no answer, a server that stays silent and one that is gone. Both give
// the send failure text, which differs from the rejection given for a bad status.
TEST_F(TelegramSender, NoAnswerIsASendFailure) {
  telegram_.answer({.hold = true});
  // Shortens the wait so that the held answer runs into the timeout quickly.
  point_endpoints(kShortTimeout);
  EXPECT_EQ(outcome_text(send_telegram_message(settings(kToken, "42"), "hi")), kTelegramSendFailed);

  std::string closed;
  {
    HttpStandIn gone;
    closed = gone.base_url();
  }
  set_endpoint_override_for_testing(NotificationEndpoint::kTelegramBotApi,
                                    {closed, test_support::kPatientTimeout});
  EXPECT_EQ(outcome_text(send_telegram_message(settings(kToken, "42"), "hi")), kTelegramSendFailed);
}

TEST_F(TelegramSender, TokenThatCouldChangeThePathIsRefused) {
  for (const char* token : {"123:abc/../getUpdates?offset=1", "123:abc#", "", "   ", "abc"}) {
    EXPECT_EQ(outcome_text(send_telegram_message(settings(token, "42"), "hi")),
              kTelegramCredentialsMissing)
        << token;
  }
  EXPECT_TRUE(telegram_.requests().empty());
}

// The order of the checks shows in the rows with two faults: a sensitive word is reported before
// blank credentials, and blank credentials are reported even when the message is empty. The
// upper-case PASSWORD shows that the match ignores case.
TEST_F(TelegramSender, TestMessage) {
  struct Case {
    const char* name;
    NotificationSettings given;
    std::string message;
    std::string_view outcome;
    bool sent;
  };
  const Case cases[] = {
      {"sensitive word before credentials", settings("", ""), "my PASSWORD here",
       kTelegramTestSensitive, false},
      {"Chinese sensitive word", settings(kToken, "42"), "这是私钥", kTelegramTestSensitive, false},
      {"empty message, blank credentials", settings(" ", "42"), "", kTelegramCredentialsMissing,
       false},
      {"blank chat id", settings(kToken, " \t"), "hi", kTelegramCredentialsMissing, false},
      {"token not of the Bot API form", settings("bot/../x", "42"), "hi",
       kTelegramCredentialsMissing, false},
      // Switches and safe mode of the form are not looked at.
      {"sent", settings(kToken, "42", false, false), "  safe text ", kTelegramTestSent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests from earlier rows remain recorded, so each row compares with the count taken just
    // before its send.
    const std::size_t before = telegram_.requests().size();
    EXPECT_EQ(outcome_text(send_telegram_test_message(c.given, c.message)), c.outcome);
    const auto requests = telegram_.requests();
    // An assertion that stops the test, because back() below needs at least one request.
    ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(requests.back().body,
                R"({"chat_id":"42","disable_web_page_preview":true,"text":"  safe text "})");
    }
  }
  telegram_.answer({.status = 401});
  EXPECT_EQ(outcome_text(send_telegram_test_message(settings(kToken, "42"), "hi")),
            kTelegramSendRejected);
}

// Asks for safe mode off and expects it on, both in the returned settings and in the vault data.
TEST(NotificationSettingsSave, SafeModeIsAlwaysStoredOn) {
  VaultData data;
  const auto stored =
      apply_notification_settings(data, settings("  123:abc ", " 42 ", true, false));
  EXPECT_TRUE(stored.telegram_message_safe_mode);
  EXPECT_TRUE(stored.telegram_enabled);
  // Stored as typed; trimming happens only when used.
  EXPECT_EQ(stored.telegram_bot_token, "  123:abc ");
  EXPECT_EQ(stored.telegram_chat_id, " 42 ");
  EXPECT_EQ(data.notification_settings, stored);

  // Saving does not demand credentials: enabled with a blank token and chat id is accepted and
  // replaces the earlier values.
  const auto blank = apply_notification_settings(data, settings("", "", true, true));
  EXPECT_EQ(blank, settings("", "", true, true));
}

class LoginAlert : public NotificationStandIns {
 protected:
  void SetUp() override {
    NotificationStandIns::SetUp();
    data_.notification_settings = settings(kToken, "42");
    // Upper case, written-out zeros and surrounding blanks are deliberate: the alert must show
    // this address as 2001:db8::1.
    context_.answer({.status = 200, .body = R"({"public_ip":" 2001:DB8:0:0:0:0:0:1 "})"});
  }

  // With the first field empty, the vault label comes from the file name, Family. The tab in the
  // device name is dropped, giving studiomac.
  Result<std::string> send() {
    return send_login_alert(data_, {"", "/home/u/vaults/Family.enc", "studio\tmac"});
  }

  // 2024-05-01T05:45:12Z, shown at +08:00.
  TestClock clock_{*parse_rfc3339("2024-05-01T05:45:12Z")};
  // Declared after clock_ because it refers to it; members are destroyed in reverse order, so the
  // override ends before the clock does.
  ScopedClock use_clock_{clock_};
  // POSIX zone strings count west of UTC as positive, so "UTC-8" is eight hours ahead: 05:45:12Z
  // reads 13:45:12.
  ScopedTimeZone zone_{"UTC-8"};
  VaultData data_;
};

TEST_F(LoginAlert, SendsTheSevenLines) {
  EXPECT_EQ(outcome_text(send()), kTelegramAlertSent);

  const auto lookups = context_.requests();
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].method, "GET");
  EXPECT_EQ(lookups[0].target, "/client-context");
  EXPECT_TRUE(lookups[0].body.empty());

  const auto sent = telegram_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/bot123456789:AAH-abc_XYZ09/sendMessage");
  EXPECT_EQ(sent[0].body,
            R"({"chat_id":"42","disable_web_page_preview":true,"text":")"
            R"(Quillmar 登录提醒\n保险箱：Family\n平台：macOS\n设备：studiomac\n)"
            R"(公网 IP：2001:db8::1\n解锁方式：本地主密码\n时间：2024-05-01 13:45:12 +08:00"})");
}

TEST_F(LoginAlert, OffMeansNoRequestAtAll) {
  data_.notification_settings.telegram_enabled = false;
  // Safe mode off would be a refusal of its own; the alert switch is looked at first and wins.
  data_.notification_settings.telegram_message_safe_mode = false;
  EXPECT_EQ(outcome_text(send()), kTelegramAlertOff);
  EXPECT_TRUE(context_.requests().empty());
  EXPECT_TRUE(telegram_.requests().empty());
}

// Each refused alert has already made its lookup, so the count rises by one per row while nothing
// reaches the Bot API. The row with two faults shows that safe mode is checked before the
// credentials.
TEST_F(LoginAlert, RefusalsComeAfterTheLookup) {
  struct Case {
    const char* name;
    NotificationSettings stored;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"safe mode off", settings(kToken, "42", true, false), kTelegramSafeModeOff},
      {"safe mode off and blank token", settings("", "42", true, false), kTelegramSafeModeOff},
      {"blank token", settings("  ", "42"), kTelegramCredentialsMissing},
      {"blank chat id", settings(kToken, ""), kTelegramCredentialsMissing},
      {"token of the wrong form", settings("123:abc?x=1", "42"), kTelegramCredentialsMissing},
  };
  std::size_t lookups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data_.notification_settings = c.stored;
    EXPECT_EQ(outcome_text(send()), c.outcome);
    EXPECT_EQ(context_.requests().size(), ++lookups);
  }
  EXPECT_TRUE(telegram_.requests().empty());
}

TEST_F(LoginAlert, BotApiFailuresAreTheAnswer) {
  telegram_.answer({.status = 401});
  EXPECT_EQ(outcome_text(send()), kTelegramSendRejected);
  telegram_.answer({.status = 500});
  EXPECT_EQ(outcome_text(send()), kTelegramSendRejected);
  telegram_.answer({.hold = true});
  point_endpoints(kShortTimeout);
  EXPECT_EQ(outcome_text(send()), kTelegramSendFailed);
}

// With remote unlock enabled, the account id replaces the file name as the vault label.
TEST_F(LoginAlert, RemoteUnlockNamesTheMethodAndLabel) {
  data_.remote_unlock.enabled = true;
  data_.remote_unlock.account_id = "acct-7";
  ASSERT_TRUE(send());
  const auto body = telegram_.requests().at(0).body;
  // In a raw string \n is a backslash and an n, as in the JSON text; including it pins the end of
  // the value.
  EXPECT_NE(body.find(R"(保险箱：acct-7\n)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(解锁方式：高级安全模式\n)"), std::string::npos) << body;
}

}  // namespace
}  // namespace quillmar
