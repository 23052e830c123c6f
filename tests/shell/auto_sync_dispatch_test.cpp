// The automatic hosted exchange through the dispatcher: a worker command
// whose answer is the sync result record or the error text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/sync_settings.h"
#include "shell_fixture.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session_support.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;

constexpr std::string_view kAutoDispatchMaster = "Tq4vz8mx2pw7rt3ny";
constexpr std::string_view kAutoDispatchAccount = "acct-a";
constexpr std::string_view kAutoDispatchVault = "vault-a";

class AutoSyncDispatch : public SessionTest {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, so a test may rely
  // on an unlocked vault and valid tokens.
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    service_.add_vault(kAutoDispatchAccount, kAutoDispatchVault);
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    path_ = dir_ / "vault.enc";
    ASSERT_TRUE(create_vault(SecretString(kAutoDispatchMaster), path_.string(), "", kTestKdf));
    // The password and the path go into the JSON text unescaped, so neither may hold a quote or a
    // backslash.
    const InvokeAnswer unlocked =
        invoke("unlock_vault", R"({"password":")" + std::string(kAutoDispatchMaster) +
                                   R"(","vaultPath":")" + path_.string() + R"("})");
    ASSERT_TRUE(unlocked.resolved) << unlocked.json;
    const auto tokens =
        service_.issue_device_tokens(kAutoDispatchAccount, kAutoDispatchVault, "d-1");
    // There is no vault to reach through the slot before the unlock above. The guard holds the
    // session until SetUp returns, so invoke commands before this line.
    auto slot = app_->vault.session.lock();
    ServerSyncSettings& sync = (***slot).data.server_sync;
    sync.enabled = true;
    sync.automatic = true;
    sync.server_url = service_.endpoint();
    sync.account_id = std::string(kAutoDispatchAccount);
    sync.vault_id = std::string(kAutoDispatchVault);
    sync.status = "configured";
    sync.device_sync_token = tokens.device_sync_token;
    sync.backup_upload_token = tokens.backup_upload_token;
  }
  void TearDown() override {
    // The application goes first, while its endpoint override is still in place. After a SetUp
    // that stopped early the pointer is null and the reset does nothing.
    app_.reset();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  std::string backup_args() const {
    return R"({"backupDir":")" + (dir_ / "backups").string() + R"("})";
  }

  // The built-in sync token, as a vault without its own uses it.
  HostedSyncStandIn service_{effective_sync_token("")};
  // Declared before app_, which is built on a reference to it: members are destroyed in reverse
  // order, so the shell outlives the application.
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  fs::path path_;
};

TEST_F(AutoSyncDispatch, AnswersTheResultRecord) {
  const InvokeAnswer first = invoke("server_sync_auto", backup_args());
  ASSERT_TRUE(first.resolved) << first.json;
  const auto current = service_.current(kAutoDispatchAccount, kAutoDispatchVault);
  ASSERT_TRUE(current);
  // Only the start is compared: the text stops at the opening quote of synced_at, whose value the
  // test can't know beforehand.
  EXPECT_TRUE(first.json.starts_with(
      R"({"status":"uploaded","message":"已建立当前保险箱的首个跨平台加密版本","remote_version":")" +
      current->version_tag + R"(","local_hash":")" + current->sha256_hash + R"(","remote_hash":")" +
      current->sha256_hash + R"(","remote_updated_at":"","synced_at":")"))
      << first.json;

  // Nothing changed since the upload above, so the same call must now report "unchanged".
  const InvokeAnswer second = invoke("server_sync_auto", backup_args());
  ASSERT_TRUE(second.resolved) << second.json;
  EXPECT_TRUE(second.json.starts_with(R"({"status":"unchanged",)")) << second.json;
}

TEST_F(AutoSyncDispatch, RefusalsAnswerTheirText) {
  const InvokeAnswer missing = invoke("server_sync_auto");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("backupDir"), std::string::npos) << missing.json;

  ASSERT_TRUE(invoke("lock_vault").resolved);
  const InvokeAnswer locked = invoke("server_sync_auto", backup_args());
  EXPECT_FALSE(locked.resolved);
  EXPECT_EQ(locked.json, "\"保险箱未解锁\"");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AutoSyncDispatch, TheSwitchTakesItsThreeArguments) {
  const std::string dir = (dir_ / "backups").string();
  const InvokeAnswer missing =
      invoke("server_sync_set_automatic", R"({"enabled":false,"totpCode":""})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("backupDir"), std::string::npos) << missing.json;

  // Switching off works with an empty code, and the journal check at the end shows that it asks
  // the service nothing.
  const InvokeAnswer off =
      invoke("server_sync_set_automatic",
             R"({"enabled":false,"totpCode":"","backupDir":")" + dir + R"("})");
  ASSERT_TRUE(off.resolved) << off.json;
  EXPECT_TRUE(off.json.starts_with(
      R"({"status":"disabled","message":"Quillmar 云端跨平台同步已关闭；云端密文和历史版本不会被删除",)"))
      << off.json;

  ASSERT_TRUE(invoke("lock_vault").resolved);
  const InvokeAnswer locked =
      invoke("server_sync_set_automatic",
             R"({"enabled":true,"totpCode":"123456","backupDir":")" + dir + R"("})");
  EXPECT_FALSE(locked.resolved);
  EXPECT_EQ(locked.json, "\"保险箱未解锁\"");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace quillmar::testing
