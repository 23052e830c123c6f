/*
 * Sends Telegram messages by two routes that end in send_telegram_message: a test text given by
 * the caller, and a login alert composed from vault data. The alert is made in two steps:
 * prepare_login_alert copies what it needs out of the document, and send_prepared_login_alert then
 * does the network work on that copy alone. A failed request becomes a fixed text, so neither the
 * URL, which carries the token, nor the transport's error reaches the caller.
 */
#include "unlock/telegram.h"

#include <utility>

#include "common/json/codec.h"
#include "common/secret.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "unlock/notification_endpoints.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

// The sendMessage body; the key order is part of the request.
struct SendMessageBody {
  std::string chat_id;
  bool disable_web_page_preview = true;
  std::string text;
};

}  // namespace

namespace json {
template <>
struct Describe<SendMessageBody> {
  using T = SendMessageBody;
  static constexpr std::string_view name = "struct SendMessageBody";
  static constexpr auto fields = std::make_tuple(
      field("chat_id", &T::chat_id),
      field("disable_web_page_preview", &T::disable_web_page_preview), field("text", &T::text));
};
}  // namespace json

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Result<std::string> failure(std::string_view text) { return fail(std::string(text)); }

}  // namespace

bool is_telegram_bot_token(std::string_view token) {
  const auto colon = token.find(':');
  // Splits at the first colon and refuses an empty half: "12:" and ":ab" fail, "12:aB_-" passes. A
  // second colon lands in the right half and fails its loop.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == token.size()) return false;
  for (char c : token.substr(0, colon)) {
    if (!is_ascii_digit(c)) return false;
  }
  for (char c : token.substr(colon + 1)) {
    if (!is_ascii_digit(c) && !is_ascii_letter(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// send_telegram_message tests only the token, so the test message and the alert run this first to
// keep a blank chat id from being posted.
bool telegram_credentials_usable(const NotificationSettings& settings) {
  return is_telegram_bot_token(trim_white_space(settings.telegram_bot_token)) &&
         !is_blank(settings.telegram_chat_id);
}

Status send_telegram_message(const NotificationSettings& settings, std::string_view text) {
  const std::string_view token = trim_white_space(settings.telegram_bot_token);
  if (!is_telegram_bot_token(token)) return fail(std::string(kTelegramCredentialsMissing));

  const EndpointTarget target = notification_endpoint(NotificationEndpoint::kTelegramBotApi);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kPost;
  request.url = target.base_url + "/bot" + std::string(token) + "/sendMessage";
  request.timeout = target.timeout;
  request.keep_body = false;
  request.headers.emplace_back("Content-Type", "application/json");
  const SendMessageBody body{std::string(trim_white_space(settings.telegram_chat_id)), true,
                             std::string(text)};
  json::write_struct(request.body, body);

  auto response = platform::http_send(request);
  if (!response) {
    if (response.error() == platform::HttpFailure::kClientUnavailable) {
      return fail(std::string(kTelegramClientFailed));
    }
    return fail(std::string(kTelegramSendFailed));
  }
  // A status outside 200 to 299 counts as refused, so a 302 and a 401 give the same text.
  if (response->status < 200 || response->status > 299) {
    return fail(std::string(kTelegramSendRejected));
  }
  return {};
}

NotificationSettings apply_notification_settings(VaultData& data, NotificationSettings given) {
  // Overrides whatever the caller passed; send_prepared_login_alert refuses settings with this
  // off.
  given.telegram_message_safe_mode = true;
  data.notification_settings = std::move(given);
  return data.notification_settings;
}

Result<std::string> send_telegram_test_message(const NotificationSettings& settings,
                                               std::string_view message) {
  // Tested before the credentials, so a refused text is reported even when the token is missing
  // too.
  if (is_sensitive_field_key(message)) return failure(kTelegramTestSensitive);
  if (!telegram_credentials_usable(settings)) return failure(kTelegramCredentialsMissing);
  if (auto sent = send_telegram_message(settings, message); !sent) {
    return Err{std::move(sent).error()};
  }
  return std::string(kTelegramTestSent);
}

PreparedLoginAlert::~PreparedLoginAlert() { wipe(settings.telegram_bot_token); }

PreparedLoginAlert prepare_login_alert(const VaultData& data, const LoginAlertSource& source) {
  PreparedLoginAlert alert;
  alert.settings = data.notification_settings;
  alert.fields.vault_label = login_alert_vault_label(data, source);
  alert.fields.device_name = sanitize_notification_text(source.device_name, kAlertDeviceFallback);
  // Stays in the message when the lookup at send time fails.
  alert.fields.public_address = login_alert_address_fallback(data);
  alert.fields.unlock_method =
      std::string(data.remote_unlock.enabled ? kUnlockMethodRemote : kUnlockMethodLocal);
  return alert;
}

Result<std::string> send_prepared_login_alert(PreparedLoginAlert& alert) {
  const NotificationSettings& settings = alert.settings;
  // An alert that is switched off is a success with its own text, and costs no lookup or message.
  if (!settings.telegram_enabled) return std::string(kTelegramAlertOff);
  // Looked up before the checks below, so an alert that cannot go out
  // still spends the lookup.
  if (auto address = fetch_public_address()) alert.fields.public_address = std::move(*address);
  // Taken after the lookup, so the time shown is close to the sending, not to the preparation.
  alert.fields.local_time = format_alert_time(utc_now());
  const std::string text = login_alert_text(alert.fields);

  // Settings stored by apply_notification_settings pass this; it stops a document that holds safe
  // mode off.
  if (!settings.telegram_message_safe_mode) return failure(kTelegramSafeModeOff);
  if (!telegram_credentials_usable(settings)) return failure(kTelegramCredentialsMissing);
  if (auto sent = send_telegram_message(settings, text); !sent) {
    return Err{std::move(sent).error()};
  }
  return std::string(kTelegramAlertSent);
}

// Runs both steps in one call; the local alert's destructor wipes its token copy on return.
Result<std::string> send_login_alert(const VaultData& data, const LoginAlertSource& source) {
  PreparedLoginAlert alert = prepare_login_alert(data, source);
  return send_prepared_login_alert(alert);
}

}  // namespace quillmar
