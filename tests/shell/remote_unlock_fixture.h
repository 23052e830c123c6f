// An application whose remote-unlock and hosted-sync services are loopback
// stand-ins, for the tests of the commands that wait on them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "file_support.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/session_support.h"

namespace quillmar::testing {

class RemoteUnlockAppTest : public SessionTest {
 protected:
  using HostedSyncStandIn = test_support::HostedSyncStandIn;
  using RemoteUnlockStandIn = test_support::RemoteUnlockStandIn;

  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(remote_.started());
    ASSERT_TRUE(hosted_.started());
    set_remote_unlock_api_base_for_testing(remote_.base_url());
    set_hosted_sync_endpoint_for_testing(hosted_.endpoint());
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
  }
  void TearDown() override {
    remote_.release_held();
    if (app_) app_->wait_for_workers();
    app_.reset();
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // The authenticator secret of the vaults these tests create.
  static std::string secret() { return RemoteUnlockStandIn::base64_encode("twenty-secret-bytes!"); }

  // Creates a remote-assisted vault at `path` through the page's command and
  // leaves it open; its remote-unlock vault id, or empty on failure.
  std::string create_remote_vault(const std::filesystem::path& path, std::string_view master,
                                  std::string_view account) {
    const InvokeAnswer created = invoke_on(
        *app_, "create_remote_assisted_vault",
        R"({"password":")" + std::string(master) + R"(","vaultPath":")" + path.string() +
            R"(","serverUrl":"","accountId":")" + std::string(account) + R"(","totpSecret":")" +
            secret() + R"(","totpCode":")" + HostedSyncStandIn::current_code(secret()) + R"("})");
    EXPECT_TRUE(created.resolved) << created.json;
    if (!created.resolved) return {};
    return remote_vault_id();
  }
  std::string remote_vault_id() {
    auto slot = app_->vault.session.lock();
    return (***slot).data.remote_unlock.vault_id;
  }

  // The requests whose target ends with `suffix` the stand-in has seen.
  std::size_t requests_to(std::string_view suffix) {
    std::size_t count = 0;
    for (const auto& request : remote_.journal()) count += request.target.ends_with(suffix) ? 1 : 0;
    return count;
  }
  // Whether a request to `suffix` beyond the `before` seen already reached
  // the stand-in within `limit` (setting up a vault may have sent one).
  bool arrived(std::string_view suffix, std::size_t before,
               std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (requests_to(suffix) > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // While `waiting` holds the service's answer nothing waits for it (see
  // expect_nothing_waits_for_the_held_answer); let go, its late answer
  // leaves the file at `path` as the lock left it and the vault locked.
  // The late answer, nothing when it never came.
  std::optional<InvokeAnswer> expect_the_late_answer_changes_nothing(
      PendingCall& waiting, const std::filesystem::path& path, std::string_view command) {
    expect_nothing_waits_for_the_held_answer(*app_);
    const std::string at_lock = read_file(path);
    remote_.release_held();
    auto late = waiting.within(std::chrono::seconds(30));
    EXPECT_TRUE(late.has_value()) << command << " never answered";
    EXPECT_FALSE(session_open()) << "the late answer left an unlocked copy";
    EXPECT_EQ(read_file(path), at_lock) << "the late answer changed the locked vault";
    app_->wait_for_workers();
    return late;
  }

  bool session_open() { return vault_session_open(*app_); }
  std::string add_record_args(std::string_view title) { return record_args(*app_, title); }
  std::optional<InvokeAnswer> prompt(std::string command, std::string payload = "{}") {
    return answer_within(*app_, std::move(command), std::move(payload), kPrompt);
  }

  RemoteUnlockStandIn remote_;
  HostedSyncStandIn hosted_{effective_sync_token({})};
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

}  // namespace quillmar::testing
