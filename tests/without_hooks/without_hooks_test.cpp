// What a build without test hooks does with the ways tests reach into the
// application: automation, plain-HTTP endpoints and endpoint overrides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_support.h"
#include "http_stand_in.h"
#include "password_health/breach_endpoints.h"
#include "platform/automation.h"
#include "platform/http_client.h"
#include "platform/scripted_confirmation.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "unlock/notification_endpoints.h"
#include "updater/version_check.h"

#ifdef QUILLMAR_TEST_HOOKS
#error "this program shows a build without test hooks"
#endif

namespace quillmar {

// Weak: null unless some object of the program defines them.
[[gnu::weak]] void set_endpoint_override_for_testing(NotificationEndpoint which,
                                                     EndpointTarget target);
// These sit in quillmar itself, not in the unnamed namespace below, so that they name functions
// another object could define. The parameter types are part of the linked symbol: if a setter's
// signature changes elsewhere, change it here too, or the pointer stays null even when the setter
// is linked in.
[[gnu::weak]] void set_hosted_sync_endpoint_for_testing(std::string url);
[[gnu::weak]] void set_remote_unlock_api_base_for_testing(std::string url);
[[gnu::weak]] void set_breach_endpoint_override_for_testing(BreachEndpoint which,
                                                            std::string base_url);
[[gnu::weak]] void set_version_endpoints_for_testing(std::vector<std::string> endpoints);

namespace {

using test_support::HttpStandIn;
using testing::ScopedEnv;

TEST(WithoutTestHooks, AutomationIsRefused) {
  std::string program = "corvantel-vault";
  std::string flag = "--automation";
  // An argv array needs writable char pointers, which data() on a non-const string gives and a
  // string literal does not. The closing nullptr is not counted in the argc of 2.
  char* argv[] = {program.data(), flag.data(), nullptr};
  EXPECT_FALSE(platform::automation_requested(2, argv));
}

TEST(WithoutTestHooks, TheOwnerConfirmationScriptIsIgnored) {
  std::string program = "corvantel-vault";
  for (std::string option :
       {"--test-owner-confirmation=allow", "--test-owner-confirmation=refuse:-1",
        "--test-owner-confirmation=nonsense"}) {
    char* argv[] = {program.data(), option.data(), nullptr};
    // The result has two layers: the outer one tells whether the call succeeded, the inner one
    // whether a script came out of it. All three options, even the malformed one, must give
    // success with an empty script. The outer check is an ASSERT because the next line
    // dereferences the result.
    auto scripted = platform::scripted_owner_confirmation(2, argv);
    ASSERT_TRUE(scripted) << option;
    EXPECT_TRUE(scripted->empty()) << option;
  }
}

TEST(WithoutTestHooks, PlainHttpNeverLeavesTheProcess) {
  HttpStandIn stand_in;
  // Without a running listener, the empty request list checked at the end would prove nothing.
  ASSERT_TRUE(stand_in.started());
  platform::HttpRequest request;
  request.url = stand_in.base_url() + "/client-context";
  auto answer = platform::http_send(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), platform::HttpFailure::kUrlRefused);
  // The error code alone shows only what the caller was told; the empty list shows that no request
  // reached the listener.
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST(WithoutTestHooks, EndpointsStayTheBuildSettings) {
  // The quoted name is the environment variable, while the same word unquoted below is a macro
  // holding the build's value. The guards are named so that they live until the test ends; an
  // unnamed temporary would be destroyed before the checks.
  ScopedEnv env("QUILLMAR_TELEGRAM_API_BASE_URL", "http://127.0.0.1:9");
  ScopedEnv sync("QUILLMAR_HOSTED_SYNC_ENDPOINT", "http://127.0.0.1:9/api");
  EXPECT_EQ(notification_endpoint(NotificationEndpoint::kTelegramBotApi).base_url,
            QUILLMAR_TELEGRAM_API_BASE_URL);
  EXPECT_EQ(notification_endpoint(NotificationEndpoint::kClientContext).base_url,
            QUILLMAR_CLIENT_CONTEXT_BASE_URL);
  EXPECT_EQ(hosted_sync_endpoint(), QUILLMAR_HOSTED_SYNC_ENDPOINT);
  // No code is there to override them in-process either.
  EXPECT_EQ(&set_endpoint_override_for_testing, nullptr);
  EXPECT_EQ(&set_hosted_sync_endpoint_for_testing, nullptr);
}

// The key-share release and every signed device request go there.
TEST(WithoutTestHooks, RemoteUnlockServiceStaysTheBuildSetting) {
  // Here the variable and the build macro have different names, unlike in the neighbouring tests.
  ScopedEnv env("QUILLMAR_REMOTE_UNLOCK_ENDPOINT", "http://127.0.0.1:9/api");
  EXPECT_EQ(remote_unlock_api_base(), QUILLMAR_REMOTE_UNLOCK_API_BASE_URL);
  EXPECT_EQ(&set_remote_unlock_api_base_for_testing, nullptr);
}

TEST(WithoutTestHooks, BreachServicesStayTheBuildSettings) {
  ScopedEnv range("QUILLMAR_PASSWORD_RANGE_BASE_URL", "http://127.0.0.1:9/range");
  ScopedEnv api("QUILLMAR_BREACH_API_BASE_URL", "http://127.0.0.1:9/api/v3");
  ScopedEnv exposure("QUILLMAR_EXPOSURE_SERVICE_BASE_URL", "http://127.0.0.1:9/api/v1/exposure");
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kPasswordRange), QUILLMAR_PASSWORD_RANGE_BASE_URL);
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kBreachApi), QUILLMAR_BREACH_API_BASE_URL);
  EXPECT_EQ(breach_endpoint(BreachEndpoint::kExposureService), QUILLMAR_EXPOSURE_SERVICE_BASE_URL);
  EXPECT_EQ(&set_breach_endpoint_override_for_testing, nullptr);
}

TEST(WithoutTestHooks, VersionEndpointsStayTheBuildSettings) {
  ScopedEnv primary("QUILLMAR_VERSION_ENDPOINT_PRIMARY", "http://127.0.0.1:9/api/version");
  ScopedEnv secondary("QUILLMAR_VERSION_ENDPOINT_SECONDARY", "http://127.0.0.1:9/api/version");
  // Vector equality covers count and order, so the primary must come first. The outer parentheses
  // keep the preprocessor from splitting the braced list at its comma into extra macro arguments.
  EXPECT_EQ(version_endpoints(), (std::vector<std::string>{QUILLMAR_VERSION_ENDPOINT_PRIMARY,
                                                           QUILLMAR_VERSION_ENDPOINT_SECONDARY}));
  EXPECT_EQ(&set_version_endpoints_for_testing, nullptr);
}

}  // namespace
}  // namespace quillmar
