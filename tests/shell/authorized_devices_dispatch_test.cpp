// The device list and revocation through the dispatcher: the list runs on a
// worker, so the command thread keeps answering while the service holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_authentication.h"
#include "remote_unlock_fixture.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;
using test_support::RemoteUnlockStandIn;

constexpr std::string_view kListMaster = "Tq4vz8mx2pw7rt3ny";
constexpr std::string_view kListAccount = "list-account";

class DeviceListDispatch : public RemoteUnlockAppTest {
 protected:
  void SetUp() override {
    RemoteUnlockAppTest::SetUp();
    vault_id_ = create_remote_vault(dir_ / "vault.enc", kListMaster, kListAccount);
    // A fatal failure in SetUp keeps the test body from running, so no test computes a code for an
    // empty vault id.
    ASSERT_FALSE(vault_id_.empty());
  }

  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  // Computed afresh on each call, since a time-based code is good only for a short while.
  std::string code() const { return remote_.current_totp_code(kListAccount, vault_id_); }
  static InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
  static InvokeAnswer rejected(std::string json) { return InvokeAnswer{false, std::move(json)}; }

  std::string vault_id_;
};

TEST_F(DeviceListDispatch, TheCommandThreadAnswersWhileTheServiceHoldsTheList) {
  // The hold must be in place before the command is sent, or the list could be answered before the
  // test looks.
  remote_.add_fault(RemoteUnlockStandIn::Route::kDevices, RemoteUnlockStandIn::hold_fault());
  // Guards answers, which the callback may fill from a worker while the test thread reads it.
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
  // The loop also ends at the 20 s deadline, so this tells an arrived request from a timeout.
  // Without it, the checks below could pass with no list being held.
  ASSERT_TRUE(list_arrived());

  // A command of the command thread answers at once (invoke() would wait
  // for the workers, the held list among them).
  const InvokeAnswer other = invoke_and_wait_answer(*app_, "get_vault_data");
  EXPECT_TRUE(other.resolved) << other.json;
  {
    // The inner block drops the lock before the wait below; a callback needing the mutex would
    // otherwise block its worker while this thread waits for it.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty()) << "the list answered before the service did";
  }
  // Release comes before the wait, because a worker held by the service cannot finish. Once the
  // workers are done, answers is read without the lock.
  remote_.release_held();
  app_->wait_for_workers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].resolved) << answers[0].json;
  EXPECT_NE(answers[0].json.find(R"("is_current":true)"), std::string::npos) << answers[0].json;
}

TEST_F(DeviceListDispatch, RevocationCommandsDecodeTheirTextsAndAskTheOwnerFirst) {
  platform::FakeLocalAuthenticator owner;
  platform::ScopedLocalAuthenticator use_owner(owner);
  // The owner's prompt is set to fail with -2, which the command must report as touch_id_canceled.
  owner.set_prompt({.call = true, .success = false, .error_code = -2});
  // The texts are pasted into the JSON unescaped, which works because the password has only
  // letters and digits. The same arguments serve all three revocation calls.
  const std::string args =
      R"({"masterPassword":")" + std::string(kListMaster) + R"(","totpCode":")" + code() + R"("})";
  EXPECT_EQ(invoke("revoke_current_device", args), rejected(R"("touch_id_canceled")"));
  // These arguments lack targetDeviceId, so the refusal must name that key. The prompt count below
  // stays at 1, from the canceled call alone, which shows that arguments are decoded before the
  // owner is asked.
  const InvokeAnswer no_target = invoke("revoke_authorized_device", args);
  EXPECT_FALSE(no_target.resolved);
  EXPECT_NE(no_target.json.find("targetDeviceId"), std::string::npos) << no_target.json;
  EXPECT_EQ(owner.prompts(), 1u) << "a refused argument asks nothing";

  owner.set_prompt({.call = true, .success = true});
  EXPECT_EQ(invoke("revoke_current_device", args), ok("null"));
  // Revoking the current device also ends the unlocked session: both reading the vault and listing
  // devices are now refused with the same text, that the vault is not unlocked.
  EXPECT_EQ(invoke("get_vault_data"), rejected(R"("保险箱未解锁")"));
  EXPECT_EQ(invoke("list_authorized_devices"), rejected(R"("保险箱未解锁")"));
}

}  // namespace
}  // namespace quillmar::testing
