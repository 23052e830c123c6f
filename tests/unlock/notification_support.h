// Loopback stand-ins for the Bot API and the client-context endpoint, with
// the notification endpoints pointed at them for the test's lifetime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "http_stand_in.h"
#include "unlock/notification_endpoints.h"

namespace quillmar::test_support {

// Long enough never to fire on a slow machine; the time-out tests shorten it
// and let the stand-in hold its answer, so no test races the clock.
inline constexpr std::chrono::milliseconds kPatientTimeout{20000};
inline constexpr std::chrono::milliseconds kShortTimeout{200};

class NotificationStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(telegram_.started());
    ASSERT_TRUE(context_.started());
    point_endpoints(kPatientTimeout);
  }
  void TearDown() override { clear_endpoint_overrides_for_testing(); }

  void point_endpoints(std::chrono::milliseconds timeout) {
    set_endpoint_override_for_testing(NotificationEndpoint::kTelegramBotApi,
                                      {telegram_.base_url(), timeout});
    set_endpoint_override_for_testing(NotificationEndpoint::kClientContext,
                                      {context_.base_url(), timeout});
  }

  HttpStandIn telegram_;
  HttpStandIn context_;
};

// Sets the process time zone (POSIX TZ) until destroyed.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace quillmar::test_support
