// The device list and revocation through the dispatcher: the list runs on a
// worker, so the command thread keeps answering while the service holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "platform/local_authentication.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/session_support.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;
using test_support::RemoteUnlockStandIn;

constexpr std::string_view kListMaster = "Tq4vz8mx2pw7rt3ny";
constexpr std::string_view kListAccount = "list-account";

class DeviceListDispatch : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(remote_.started());
    ASSERT_TRUE(hosted_.started());
    set_remote_unlock_api_base_for_testing(remote_.base_url());
    set_hosted_sync_endpoint_for_testing(hosted_.endpoint());
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    const std::string secret = RemoteUnlockStandIn::base64_encode("twenty-secret-bytes!");
    const InvokeAnswer created =
        invoke("create_remote_assisted_vault",
               R"({"password":")" + std::string(kListMaster) + R"(","vaultPath":")" +
                   (dir_ / "vault.enc").string() + R"(","serverUrl":"","accountId":")" +
                   std::string(kListAccount) + R"(","totpSecret":")" + secret +
                   R"(","totpCode":")" + HostedSyncStandIn::current_code(secret) + R"("})");
    ASSERT_TRUE(created.resolved) << created.json;
    auto slot = app_->vault.session.lock();
    vault_id_ = (***slot).data.remote_unlock.vault_id;
  }
  void TearDown() override {
    remote_.release_held();
    app_.reset();
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  std::string code() const { return remote_.current_totp_code(kListAccount, vault_id_); }
  static InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
  static InvokeAnswer rejected(std::string json) { return InvokeAnswer{false, std::move(json)}; }

  RemoteUnlockStandIn remote_;
  HostedSyncStandIn hosted_{effective_sync_token({})};
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  std::string vault_id_;
};

TEST_F(DeviceListDispatch, TheCommandThreadAnswersWhileTheServiceHoldsTheList) {
  remote_.add_fault(RemoteUnlockStandIn::Route::kDevices, RemoteUnlockStandIn::hold_fault());
  std::mutex mutex;
  std::vector<InvokeAnswer> answers;
  app_->on_invoke(InvokeCall{"list_authorized_devices", "{}", false, [&](InvokeAnswer a) {
                               std::lock_guard lock(mutex);
                               answers.push_back(std::move(a));
                             }});
  // Wait until the list request has reached the service and is held there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto list_arrived = [&] {
    for (const auto& request : remote_.journal()) {
      if (request.target.ends_with("/devices")) return true;
    }
    return false;
  };
  while (!list_arrived() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(list_arrived());

  // A command of the command thread answers at once (invoke() would wait
  // for the workers, the held list among them).
  const InvokeAnswer other = invoke_and_wait_answer(*app_, "get_vault_data");
  EXPECT_TRUE(other.resolved) << other.json;
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty()) << "the list answered before the service did";
  }
  remote_.release_held();
  app_->wait_for_workers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].resolved) << answers[0].json;
  EXPECT_NE(answers[0].json.find(R"("is_current":true)"), std::string::npos) << answers[0].json;
}

TEST_F(DeviceListDispatch, RevocationCommandsDecodeTheirTextsAndAskTheOwnerFirst) {
  platform::FakeLocalAuthenticator owner;
  platform::ScopedLocalAuthenticator use_owner(owner);
  owner.set_prompt({.call = true, .success = false, .error_code = -2});
  const std::string args =
      R"({"masterPassword":")" + std::string(kListMaster) + R"(","totpCode":")" + code() + R"("})";
  EXPECT_EQ(invoke("revoke_current_device", args), rejected(R"("touch_id_canceled")"));
  const InvokeAnswer no_target = invoke("revoke_authorized_device", args);
  EXPECT_FALSE(no_target.resolved);
  EXPECT_NE(no_target.json.find("targetDeviceId"), std::string::npos) << no_target.json;
  EXPECT_EQ(owner.prompts(), 1u) << "a refused argument asks nothing";

  owner.set_prompt({.call = true, .success = true});
  EXPECT_EQ(invoke("revoke_current_device", args), ok("null"));
  EXPECT_EQ(invoke("get_vault_data"), rejected(R"("保险库未解锁")"));
  EXPECT_EQ(invoke("list_authorized_devices"), rejected(R"("保险库未解锁")"));
}

}  // namespace
}  // namespace quillmar::testing
