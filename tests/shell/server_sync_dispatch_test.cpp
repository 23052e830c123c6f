// Hosted sync through the dispatcher: the account vault list and the
// configuration commands against a loopback stand-in of the service, and the
// device-token stand-in that testing builds install from a file.
#include <fstream>
#include <string>
#include <utility>

#include "file_support.h"
#include "http_stand_in.h"
#include "platform/secure_store.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/sync_configuration.h"
#include "server_sync/sync_settings.h"
#include "shell/test_device_sync.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

using test_support::HttpStandIn;

// Drives the hosted sync and server-vault commands by name with JSON arguments, and checks both
// the JSON the page gets back and the requests a loopback HTTP service received. The two dispatch
// fixtures start that service and point the global hosted-sync endpoint at it before a command
// runs, then clear the override in TearDown. The first works without a vault bound to the service,
// while the second moves a bound vault into the application's session and reads the settings back
// from there. The last fixture writes a JSON file, names it in an environment variable and checks
// which contents yield device-token access.
class ServerSyncDispatch : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(service_.started());
    // The override is process-wide, so it is set only after the service is known to be up and must
    // be cleared again in TearDown, or later tests would still be sent to this port.
    set_hosted_sync_endpoint_for_testing(service_.base_url());
  }
  void TearDown() override {
    clear_hosted_sync_endpoint_for_testing();
    ShellFixture::TearDown();
  }

  HttpStandIn service_;
};

// The answer is rebuilt, not passed through: keys come out in a fixed order, the undocumented
// "note" is dropped, and zeta stays ahead of alpha because the list is not sorted.
TEST_F(ServerSyncDispatch, ListsAnAccountsVaultsInTheServicesOrder) {
  // Keys in the service's own order and one it does not document.
  service_.answer({.body = R"({"vaults":[)"
                           R"({"updated_at":"2025-02-01T00:00:00Z","version_tag":"t9",)"
                           R"("size_bytes":2048,"sha256_hash":"ff","vault_id":"zeta",)"
                           R"("account_id":"acct 1","note":"x"},)"
                           R"({"account_id":"acct 1","vault_id":"alpha","sha256_hash":"00",)"
                           R"("size_bytes":0,"version_tag":"t1","updated_at":""}]})"});
  EXPECT_EQ(invoke("list_remote_server_vaults", R"({"accountId":" acct 1 ","totpCode":"123456"})"),
            ok(R"([{"account_id":"acct 1","vault_id":"zeta","sha256_hash":"ff",)"
               R"("size_bytes":2048,"version_tag":"t9","updated_at":"2025-02-01T00:00:00Z"},)"
               R"({"account_id":"acct 1","vault_id":"alpha","sha256_hash":"00","size_bytes":0,)"
               R"("version_tag":"t1","updated_at":""}])"));
  ASSERT_EQ(service_.requests().size(), 1u);
  // The spaces around " acct 1 " are trimmed before the path is built, and the inner one is
  // percent-encoded, giving "acct%201".
  EXPECT_EQ(service_.requests()[0].target, "/api/v1/sync/accounts/acct%201/vaults");
}

TEST_F(ServerSyncDispatch, RefusalsReachThePageAsRestoreCodes) {
  // A wrong code, as the service says it; its failure is no wrong code.
  const std::pair<int, const char*> cases[] = {{401, R"("remote_restore_auth_failed")"},
                                               {500, R"("remote_restore_service_unavailable")"}};
  // Both answers carry the same body, so the HTTP status alone decides the code: 401 is an
  // authentication failure, 500 an unavailable service.
  for (const auto& [status, code] : cases) {
    service_.answer({.status = status, .body = R"({"error":"verification_failed"})"});
    EXPECT_EQ(invoke("list_remote_server_vaults", R"({"accountId":"acct","totpCode":"123456"})"),
              rejected(code))
        << status;
  }
  // Five digits cannot be an authenticator code, so this is refused locally with the general code.
  EXPECT_EQ(invoke("list_remote_server_vaults", R"({"accountId":"acct","totpCode":"12345"})"),
            rejected(R"("remote_restore_failed")"));
  // Still the two requests of the loop above: the short code never reached the service.
  EXPECT_EQ(service_.requests().size(), 2u);
  // Missing arguments are refused as every command refuses them.
  const InvokeAnswer missing = invoke("list_remote_server_vaults", R"({"accountId":"acct"})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("totpCode"), std::string::npos) << missing.json;
}

// The server-vault commands read their arguments and answer their own texts.
TEST_F(ServerSyncDispatch, ServerVaultsAreOpenedAndRestoredThroughTheDispatcher) {
  // The 404 does not reach the page as such; the unlock answers with its
  // wrong-password-or-damaged-vault text instead.
  service_.answer({.status = 404, .body = R"({"error":"not_found"})"});
  EXPECT_EQ(invoke("unlock_remote_server_vault",
                   R"({"password":"pw","serverUrl":"","syncToken":"","accountId":" team-a ",)"
                   R"("vaultId":"42","syncTotpCode":"123456","remoteUnlockEnabled":false,)"
                   R"("remoteTotpCode":""})"),
            rejected(R"("密码错误或保险箱损坏")"));
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].target, "/api/v1/sync/vaults/team-a/42");

  // A restore never writes over an existing file. The contents do not matter here, only that the
  // path is taken.
  const std::filesystem::path taken = root_ / "taken.enc";
  write_file(taken, "{}");
  EXPECT_EQ(invoke("restore_remote_server_vault",
                   R"({"password":"pw","vaultPath":")" + taken.string() +
                       R"(","accountId":"team-a","vaultId":"42","syncTotpCode":"123456",)"
                       R"("remoteTotpCode":"123456"})"),
            rejected(R"("remote_restore_target_exists")"));
  // The count is unchanged from the unlock above, which shows that the target is checked before
  // anything is asked of the service.
  EXPECT_EQ(service_.requests().size(), 1u);

  // remoteUnlockEnabled is left out here, and the refusal has to name it: a missing boolean is not
  // read as false.
  const InvokeAnswer missing =
      invoke("unlock_remote_server_vault",
             R"({"password":"pw","serverUrl":"","syncToken":"","accountId":"team-a",)"
             R"("vaultId":"42","syncTotpCode":"123456","remoteTotpCode":""})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("remoteUnlockEnabled"), std::string::npos) << missing.json;
}

// The open vault is bound to the service and holds tokens of its own.
class ServerSyncConfigDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_hosted_sync_endpoint_for_testing(service_.base_url());
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    // The settings are filled in while the fixture still owns the vault; once slot_ is moved into
    // the session below, tests read them through open_settings().
    ServerSyncSettings& sync = data().server_sync;
    sync.enabled = true;
    sync.totp_bound = true;
    sync.server_url = service_.base_url();
    sync.sync_token = "doc-sync-token";
    sync.backup_upload_token = "v2.d-1.doc-backup";
    sync.device_sync_token = "v2.d-1.doc-device";
    sync.account_id = "acct-1";
    sync.vault_id = "vault-1";
    sync.status = "synced";
    // The vault takes over the application's save steps, so the application has to exist before
    // this line, and the vault must be moved into the session after it.
    slot_->save_steps = app_->vault.save_steps;
    **app_->vault.session.lock() = std::move(slot_);
  }
  void TearDown() override {
    // The application goes first, while the shell it was built on and the endpoint override are
    // still in place.
    app_.reset();
    clear_hosted_sync_endpoint_for_testing();
    VaultCommandTest::TearDown();
  }

  InvokeAnswer invoke(std::string command, std::string payload = "{}") {
    return invoke_on(*app_, std::move(command), std::move(payload));
  }
  static InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
  static InvokeAnswer rejected(std::string json_string) {
    return InvokeAnswer{false, std::move(json_string)};
  }
  // Needs an open vault, since the session's optional is dereferenced unchecked; a test that
  // empties the session must read the settings before doing so.
  const ServerSyncSettings& open_settings() {
    return (**app_->vault.session.lock())->data.server_sync;
  }

  // No token of the document, the service or the build in the answer.
  static void expect_tokenless(const InvokeAnswer& answer) {
    // The "v2." prefix covers the document's backup and device tokens as well as those the service
    // hands out. The build's token must not be empty, because an empty string is found in any text
    // and the check would then fail.
    for (const std::string& token :
         {std::string("doc-sync-token"), std::string("v2."), effective_sync_token({})}) {
      EXPECT_EQ(answer.json.find(token), std::string::npos) << answer.json;
    }
  }

  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
  HttpStandIn service_;
};

TEST_F(ServerSyncConfigDispatch, TheThreeCommandsAnswerTheTokenlessView) {
  const InvokeAnswer status = invoke("server_sync_status");
  EXPECT_TRUE(status.resolved) << status.json;
  EXPECT_NE(status.json.find(R"("status":"synced")"), std::string::npos) << status.json;
  expect_tokenless(status);

  // Bound already: no secret, no request, the new ids saved.
  const InvokeAnswer configured =
      invoke("server_sync_configure", R"({"config":{"account_id":"acct-2","vault_id":"vault-2",)"
                                      R"("sync_token":"ignored","totp_code":"123456"}})");
  EXPECT_TRUE(configured.resolved) << configured.json;
  EXPECT_NE(configured.json.find(R"("account_id":"acct-2","vault_id":"vault-2")"),
            std::string::npos)
      << configured.json;
  EXPECT_NE(configured.json.find(R"("status":"configured")"), std::string::npos);
  expect_tokenless(configured);
  // Without a totp_secret an already bound vault is only given its new ids, so the code in the
  // arguments is not sent anywhere.
  EXPECT_TRUE(service_.requests().empty());
  // The sync_token in the page's config is disregarded; the one stored in the document stays.
  EXPECT_EQ(open_settings().sync_token, "doc-sync-token");

  const InvokeAnswer disconnected = invoke("server_sync_disconnect");
  // The whole view is compared, so a field added to it must be added here too. It has no
  // sync_token key, and the two device tokens are present but blank.
  EXPECT_EQ(disconnected,
            ok(R"({"enabled":false,"automatic":false,"server_url":"","backup_upload_token":"",)"
               R"("device_sync_token":"","account_id":"","vault_id":"","totp_bound":false,)"
               R"("remote_version":"","remote_hash":"","last_sync_at":"","last_sync_hash":"",)"
               R"("status":"not_configured"})"));
}

// A totp_secret in the config makes the command bind again although the fixture's vault is already
// bound. The binding succeeds and enrolment does not, yet the command still resolves, with a
// pending status.
TEST_F(ServerSyncConfigDispatch, BindingWithoutEnrolmentLeavesItPending) {
  service_.answer({.body = R"({"backup_upload_token":"v2.bound-backup",)"
                           R"("device_sync_token":"v2.bound-device"})"});
  // Remote unlock is not built here: enrolment is unreachable, a transient
  // failure.
  const InvokeAnswer answer =
      invoke("server_sync_configure", R"({"config":{"account_id":"acct-1","vault_id":"vault-1",)"
                                      R"("totp_secret":"c2VjcmV0","totp_code":" 123456 "}})");
  EXPECT_TRUE(answer.resolved) << answer.json;
  EXPECT_NE(answer.json.find(R"("status":"automatic_enable_pending")"), std::string::npos)
      << answer.json;
  expect_tokenless(answer);
  ASSERT_EQ(service_.requests().size(), 1u);
  // The code is sent without the spaces the page passed around it.
  EXPECT_EQ(service_.requests()[0].body,
            R"({"totp_code":"123456","totp_secret_base64":"c2VjcmV0"})");
  // Neither the fixture's old device token nor the "v2.bound-device" just received is left in the
  // document while enrolment is pending.
  EXPECT_TRUE(open_settings().device_sync_token.empty());
}

TEST_F(ServerSyncConfigDispatch, RefusesAnUnreadableConfigBeforeTheVault) {
  const ServerSyncSettings before = open_settings();
  struct Case {
    const char* payload;
    const char* names;
  };
  // A missing field is named itself, as account_id is, while a field of the wrong type, the number
  // 7 for vault_id, is reported against config as a whole.
  for (const Case c : {Case{"{}", "config"}, Case{R"({"config":{"vault_id":"v"}})", "account_id"},
                       Case{R"({"config":{"account_id":"a","vault_id":7}})", "config"}}) {
    const InvokeAnswer answer = invoke("server_sync_configure", c.payload);
    EXPECT_FALSE(answer.resolved) << c.payload;
    EXPECT_NE(answer.json.find(c.names), std::string::npos) << answer.json;
  }
  EXPECT_EQ(open_settings(), before);
  (**app_->vault.session.lock()).reset();
  // With the session emptied, a readable config gets as far as the vault check, so all three
  // commands give the same not-unlocked refusal.
  for (const char* command :
       {"server_sync_status", "server_sync_disconnect", "server_sync_configure"}) {
    EXPECT_EQ(invoke(command, R"({"config":{"account_id":"a","vault_id":"v"}})"),
              rejected(R"("保险箱未解锁")"))
        << command;
  }
}

class DeviceSyncFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() /
            ("quillmar-device-sync-" + std::to_string(::getpid()) + ".json");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // caller goes on. Each call replaces the earlier contents.
  void write(std::string_view text) { std::ofstream(path_) << text; }

  std::filesystem::path path_;
  platform::FakeSecureStore store_;
  // Declared after store_, so it is built on a live store and destroyed before it.
  platform::ScopedSecureStore use_store_{store_};
};

TEST_F(DeviceSyncFile, NamesTheDeviceAndItsTokens) {
  write(R"({"device_id":"d-7","backup_upload_token":"v2.d-7.b","device_sync_token":"v2.d-7.s"})");
  ScopedEnv env(kTestDeviceSyncFileVariable, path_.string());
  auto access = test_device_sync_from_environment();
  ASSERT_TRUE(access);

  // The outer check is for a failed load, the inner one for a load that found no credential.
  auto credential = access->load_local_device_credential("any vault");
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->device_id, "d-7");
  auto pair = access->request_device_authorized_sync_credentials({}, "{}");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->device_sync_token, "v2.d-7.s");

  ServerSyncSettings settings;
  // Bootstrapping also stores the tokens under the trimmed vault id, which is why the lookup below
  // asks for "vault-7" without spaces.
  settings.vault_id = " vault-7 ";
  auto bootstrapped = access->bootstrap_device_authorization(settings, "123456");
  ASSERT_TRUE(bootstrapped);
  EXPECT_EQ(bootstrapped->backup_upload_token, "v2.d-7.b");
  auto stored = load_device_sync_credentials("vault-7");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->device_sync_token, "v2.d-7.s");
}

TEST_F(DeviceSyncFile, OnlyAReadableFileInstallsTheStandIn) {
  {
    // Scoped so that the variable's removal ends before the next ScopedEnv sets it to the file's
    // path.
    ScopedEnv unset(kTestDeviceSyncFileVariable, std::nullopt);
    EXPECT_FALSE(test_device_sync_from_environment());
  }
  ScopedEnv env(kTestDeviceSyncFileVariable, path_.string());
  EXPECT_FALSE(test_device_sync_from_environment());  // no file yet
  // In turn: an object lacking device_sync_token, valid JSON that is not an object, and JSON that
  // breaks off.
  for (const std::string_view text :
       {R"({"device_id":"d-7","backup_upload_token":"b"})", R"(["d","b","s"])", "{"}) {
    write(text);
    EXPECT_FALSE(test_device_sync_from_environment()) << text;
  }
}

TEST_F(DeviceSyncFile, TheApplicationInstallsIt) {
  write(R"({"device_id":"d-7","backup_upload_token":"v2.d-7.b","device_sync_token":"v2.d-7.s"})");
  // Set before the application is constructed, since the test installs nothing itself and expects
  // the access to be in place right after construction.
  ScopedEnv env(kTestDeviceSyncFileVariable, path_.string());
  FakeDesktopShell shell;
  AppOptions options;
  options.paths = temp_app_paths(path_.parent_path() / "unused");
  Application app(shell, std::move(options));
  auto credential = app.vault.remote_unlock->load_local_device_credential("v");
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->device_id, "d-7");
}

}  // namespace
}  // namespace quillmar::testing
