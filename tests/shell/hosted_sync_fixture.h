// An application with a local vault open and pointed at a loopback stand-in
// of the hosted sync service, for the dispatch tests of the hosted commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session_support.h"

namespace quillmar::testing {

// The account, vault and authenticator secret on the service, and the
// vault's master password.
struct HostedVault {
  std::string_view master;
  std::string_view account;
  std::string_view vault;
  std::string_view secret;
};

class HostedSyncAppTest : public SessionTest {
 protected:
  using HostedSyncStandIn = test_support::HostedSyncStandIn;

  // Starts the service with the vault bound to its authenticator, creates and
  // unlocks a local vault at path_ and points it at the service.
  void set_up_hosted(const HostedVault& hosted) {
    hosted_ = hosted;
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    service_.add_vault(hosted.account, hosted.vault);
    service_.bind_totp_secret(hosted.account, hosted.vault, hosted.secret);
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    path_ = dir_ / "vault.enc";
    ASSERT_TRUE(create_vault(SecretString(hosted.master), path_.string(), "", kTestKdf));
    unlock();
    // No authenticator bound on this device: an unlock asks remote unlock nothing.
    auto slot = app_->vault.session.lock();
    ServerSyncSettings& sync = (***slot).data.server_sync;
    sync.enabled = true;
    sync.server_url = service_.endpoint();
    sync.account_id = std::string(hosted.account);
    sync.vault_id = std::string(hosted.vault);
    sync.status = "configured";
  }
  // Saves the open vault as the test set it up.
  void save_open_vault() {
    auto slot = app_->vault.session.lock();
    ASSERT_TRUE(save_session(***slot));
  }
  void TearDown() override {
    service_.release_holds();
    app_.reset();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  void unlock() {
    auto unlocked = invoke_on(*app_, "unlock_vault",
                              R"({"password":")" + std::string(hosted_.master) +
                                  R"(","vaultPath":")" + path_.string() + R"("})");
    ASSERT_TRUE(unlocked.resolved) << unlocked.json;
  }
  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  std::string code() const { return HostedSyncStandIn::current_code(hosted_.secret); }

  HostedVault hosted_;
  HostedSyncStandIn service_{effective_sync_token("")};
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  std::filesystem::path path_;
};

}  // namespace quillmar::testing
