#include "platform/local_authentication.h"

#include <gtest/gtest.h>

#include <future>

namespace quillmar::platform {
namespace {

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
                                  outcome.set_value({success, code});
                                });
  const auto [success, code] = outcome.get_future().get();
  EXPECT_FALSE(success);
  EXPECT_EQ(code, kBiometryNotAvailable);
}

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

}  // namespace
}  // namespace quillmar::platform
