// Where the Telegram sender and the public-address lookup send their
// requests: settings of the build. Builds with test hooks may point them at
// loopback stand-ins; other builds cannot.
#pragma once

#include <chrono>
#include <string>

namespace quillmar {

enum class NotificationEndpoint { kTelegramBotApi, kClientContext };

struct EndpointTarget {
  // Scheme and host, without a trailing "/".
  std::string base_url;
  // The whole request's time-out.
  std::chrono::milliseconds timeout;
};

EndpointTarget notification_endpoint(NotificationEndpoint which);

#ifdef QUILLMAR_TEST_HOOKS
// Environment variable read by builds with test hooks for the Bot API base (scheme and
// host) when no in-process override is set.
inline constexpr const char* kTelegramBaseUrlVariable = "QUILLMAR_TELEGRAM_API_BASE_URL";

// Replaces the endpoint until cleared; tests point it at their stand-in and
// shorten the time-out so that a silent stand-in fails fast.
void set_endpoint_override_for_testing(NotificationEndpoint which, EndpointTarget target);
void clear_endpoint_overrides_for_testing();
#endif

}  // namespace quillmar
