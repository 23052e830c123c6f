// Telegram notifications: the one sender, the safe test message and the
// login alert. The command bodies work on the document they need; the
// session lock is the caller's and stays held through every HTTP call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "document/settings.h"
#include "document/vault_data.h"
#include "unlock/login_alert.h"

namespace quillmar {

inline constexpr std::string_view kTelegramTestSent = "Telegram 安全测试消息已发送";
inline constexpr std::string_view kTelegramAlertSent = "Telegram 登录提醒已发送";
inline constexpr std::string_view kTelegramAlertOff = "Telegram 登录提醒未开启";
inline constexpr std::string_view kTelegramTestSensitive = "Telegram 测试消息不能包含敏感字段";
inline constexpr std::string_view kTelegramCredentialsMissing =
    "请先填写 Telegram Bot Token 和 Chat ID";
inline constexpr std::string_view kTelegramSafeModeOff = "当前版本不允许关闭 Telegram safe mode";
inline constexpr std::string_view kTelegramClientFailed = "Telegram 客户端初始化失败";
inline constexpr std::string_view kTelegramSendFailed = "Telegram 消息发送失败";
inline constexpr std::string_view kTelegramSendRejected =
    "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID";

// The token goes into the request path unescaped, so only the Bot API's
// form passes: digits, ":", then letters, digits, "_" and "-".
bool is_telegram_bot_token(std::string_view token);

// Trimmed token of that form and a trimmed chat id that is not empty.
bool telegram_credentials_usable(const NotificationSettings& settings);

// Posts `text` with sendMessage, using only the token and chat id of
// `settings`. A token that fails the form check is refused with
// "请先填写 Telegram Bot Token 和 Chat ID" before anything is sent.
Status send_telegram_message(const NotificationSettings& settings, std::string_view text);

// The body of save_notification_settings: stores the given settings with
// safe mode on and answers the stored copy; saving is the caller's.
NotificationSettings apply_notification_settings(VaultData& data, NotificationSettings given);

// The body of test_telegram_safe_message after the session guard.
Result<std::string> send_telegram_test_message(const NotificationSettings& settings,
                                               std::string_view message);

// The body of send_login_telegram_notification after the session guard.
Result<std::string> send_login_alert(const VaultData& data, const LoginAlertSource& source);

// The same in two steps, so that the session lock is let go before the
// requests: what the alert needs of the open vault (read under the lock),
// then the address lookup and the message. The token's copy is wiped with it.
struct PreparedLoginAlert {
  NotificationSettings settings;
  // public_address holds the login history's address until the lookup.
  LoginAlertFields fields;

  PreparedLoginAlert() = default;
  PreparedLoginAlert(PreparedLoginAlert&&) = default;
  PreparedLoginAlert& operator=(PreparedLoginAlert&&) = delete;
  ~PreparedLoginAlert();
};
PreparedLoginAlert prepare_login_alert(const VaultData& data, const LoginAlertSource& source);
Result<std::string> send_prepared_login_alert(PreparedLoginAlert& alert);

}  // namespace quillmar
