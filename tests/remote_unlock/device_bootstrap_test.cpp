// The first trusted device's bootstrap against the remote-unlock stand-in:
// the request, the signed fallback after a 409 and the command on the open
// vault.
#include "remote_unlock/device_bootstrap.h"

#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "remote_unlock/device_credentials.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "unlock/vault_commands_support.h"
#include "vault/login_history.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;

constexpr std::string_view kBootAccount = "boot-account";
constexpr std::string_view kBootVault = "boot-vault";

class DeviceBootstrap : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test talks to an address that was
    // never served.
    ASSERT_TRUE(service_.started());
    set_remote_unlock_api_base_for_testing(service_.base_url());
    service_.add_vault(kBootAccount, kBootVault);
  }
  void TearDown() override {
    // The API base is set through a free function and so outlives the fixture object. It has to be
    // cleared before the next test starts a service of its own.
    clear_remote_unlock_api_base_for_testing();
    VaultCommandTest::TearDown();
  }

  // Requests reach service_ through the API base set in SetUp, so the URL only fills its field.
  // The two ids must match the vault added there.
  static ServerSyncSettings settings() {
    ServerSyncSettings out;
    out.server_url = "https://not-used.example/api";
    out.account_id = std::string(kBootAccount);
    out.vault_id = std::string(kBootVault);
    return out;
  }

  std::string code() { return service_.current_totp_code(kBootAccount, kBootVault); }

  // A failed load is recorded as a test failure and then also returned as nullopt, so a caller
  // that expects no credential still cannot pass on a read error.
  std::optional<LocalDeviceCredential> credential() {
    auto loaded = load_local_device_credential(kBootVault);
    EXPECT_TRUE(loaded);
    return loaded ? std::move(*loaded) : std::nullopt;
  }

  // A load error counts as no tokens, the same as an empty result.
  bool tokens_stored() {
    auto stored = load_device_sync_credentials(kBootVault);
    return stored && stored->has_value();
  }

  // Another device the vault already trusts.
  void trust_another_device() {
    // Only the public half is registered and the private half is dropped, so nothing in the test
    // can sign as this device.
    const auto keys = RemoteUnlockStandIn::generate_device_keys();
    service_.register_device(kBootAccount, kBootVault,
                             {.device_id = "other-device",
                              .device_name = "Other",
                              .device_public_key = keys.public_key});
  }

  // gtest builds a new fixture for each test, so the journal, the registered devices and the
  // queued faults start fresh.
  RemoteUnlockStandIn service_;
};

TEST_F(DeviceBootstrap, RegistersThisDeviceWithTheSortedBodyAndTheTrimmedCode) {
  // A stored credential under an older name goes out, and is saved, under
  // the current one.
  LocalDeviceCredential stored = generate_local_device_credential();
  stored.device_name = "An old name";
  ASSERT_TRUE(save_local_device_credential(kBootVault, stored));

  // Kept in a variable because the expected body needs the very code that was sent. A second call
  // could fall into the next time step and give another one.
  const std::string totp = code();
  auto pair = bootstrap_device_authorization(settings(), " \t" + totp + "\n ");
  ASSERT_TRUE(pair) << pair.error();
  const auto journal = service_.journal();
  // One entry means that a successful first request is not followed by the signed one.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/device-authorization/devices/bootstrap");
  const LocalDeviceInfo info = local_device_info();
  // Compared as text, not as parsed JSON, so that the alphabetical order of the members and the
  // absence of white space are checked too. The code appears without the blanks put around it
  // above.
  EXPECT_EQ(journal[0].body, R"({"account_id":"boot-account","app_version":")" + info.app_version +
                                 R"(","device_id":")" + stored.device_id + R"(","device_model":")" +
                                 info.device_model + R"(","device_name":")" + info.device_name +
                                 R"(","device_public_key":")" + stored.device_public_key +
                                 R"(","platform":")" + info.platform + R"(","totp_code":")" + totp +
                                 R"(","vault_id":"boot-vault"})");
  EXPECT_EQ(client_test::extra_header_names(journal[0].headers),
            std::vector<std::string>{"Content-Type: application/json"});

  auto saved = credential();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->device_id, stored.device_id);
  EXPECT_EQ(saved->device_name, info.device_name);
  auto kept = load_device_sync_credentials(kBootVault);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->device_sync_token, pair->device_sync_token);
  // The token names its device in the second part: for a device id "abc" it starts with "v2.abc.".
  // The reused id from the stored credential must turn up here.
  EXPECT_TRUE(pair->device_sync_token.starts_with("v2." + stored.device_id + "."));
}

TEST_F(DeviceBootstrap, AConflictTriesTheSignedRequestOnce) {
  trust_another_device();
  // Unknown here: approval is needed and nothing is kept.
  auto unknown = bootstrap_device_authorization(settings(), code());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "device_authorization_existing_devices_require_approval");
  EXPECT_FALSE(credential());
  EXPECT_FALSE(tokens_stored());

  // Already trusted: the signed request gets the tokens; the credential file
  // is left as it was.
  LocalDeviceCredential trusted = generate_local_device_credential();
  // Unlike the name of this machine. The plain path saves the current name over the stored one, so
  // finding this text afterwards proves that the signed path wrote no credential.
  trusted.device_name = "Trusted name";
  ASSERT_TRUE(save_local_device_credential(kBootVault, trusted));
  service_.register_device(kBootAccount, kBootVault,
                           {.device_id = trusted.device_id,
                            .device_name = trusted.device_name,
                            .device_public_key = trusted.device_public_key});
  auto pair = bootstrap_device_authorization(settings(), code());
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(tokens_stored());
  EXPECT_EQ(credential()->device_name, "Trusted name");
}

TEST_F(DeviceBootstrap, RefusalsAndAnswersThatCannotBeKept) {
  // credential_saved tells how far the bootstrap got: the credential is saved after the answer has
  // been parsed but before its tokens are accepted.
  struct Case {
    RemoteUnlockStandIn::Fault fault;
    const char* error;
    bool credential_saved;
  };
  // A refusing status gives one error whatever its code or body, a dropped connection gives
  // another, and a 200 that cannot be used gives a third.
  const Case cases[] = {
      {RemoteUnlockStandIn::status_fault(401, R"({"error":"verification_failed"})"),
       "device_authorization_bootstrap_rejected", false},
      {RemoteUnlockStandIn::status_fault(403, ""), "device_authorization_bootstrap_rejected",
       false},
      {RemoteUnlockStandIn::status_fault(503, ""), "device_authorization_bootstrap_rejected",
       false},
      {RemoteUnlockStandIn::drop_fault(), "device_authorization_unavailable", false},
      {RemoteUnlockStandIn::status_fault(200, "[1,"), "device_sync_credential_response_invalid",
       false},
      // Tokens of another device: the credential stays saved without them.
      {RemoteUnlockStandIn::status_fault(
           200, R"({"backup_upload_token":"v2.someone.a","device_sync_token":"v2.someone.b"})"),
       "device_sync_credential_response_invalid", true},
  };
  for (const Case& c : cases) {
    // Removing also succeeds when there is nothing to remove, so the first round passes. It keeps
    // a credential saved by one case from being taken for the result of the next.
    ASSERT_TRUE(remove_local_device_credential(kBootVault));
    service_.add_fault(RemoteUnlockStandIn::Route::kBootstrap, c.fault);
    auto done = bootstrap_device_authorization(settings(), code());
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(credential().has_value(), c.credential_saved) << c.error;
    EXPECT_FALSE(tokens_stored()) << c.error;
  }
}

TEST_F(DeviceBootstrap, TheCommandUsesTheOpenVaultsIdsAndChangesNothingInIt) {
  // No vault is open yet, which is told apart from the locked interface further down, where the
  // vault is open but ui_locked is set.
  EXPECT_EQ(bootstrap_current_device_authorization(state_, SecretString(code())).error(),
            "保险箱未解锁");
  VaultData data = sample_data();
  data.remote_unlock.enabled = true;
  data.remote_unlock.account_id = std::string(kBootAccount);
  data.remote_unlock.vault_id = std::string(kBootVault);
  // Hosted sync pointing elsewhere is not what the bootstrap uses.
  data.server_sync.account_id = "hosted-account";
  // If the command took these ids, no tokens would be stored under kBootVault and the check below
  // would fail.
  data.server_sync.vault_id = "hosted-vault";
  UnlockedVault vault = open_vault(path_, data);
  {
    // The block releases the session lock before the command runs, as the command has to look at
    // the same session.
    auto slot = state_.session.lock();
    **slot = std::move(vault);
    (**slot)->ui_locked = true;
  }
  EXPECT_EQ(bootstrap_current_device_authorization(state_, SecretString(code())).error(),
            "应用界面已锁定");
  {
    auto slot = state_.session.lock();
    (**slot)->ui_locked = false;
  }
  auto done = bootstrap_current_device_authorization(state_, SecretString(code()));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(tokens_stored());
  // The local data still holds what the vault was opened with. The tokens therefore went to their
  // own store and not into the vault's settings.
  EXPECT_EQ(session()->data.server_sync, data.server_sync);
  EXPECT_EQ(session()->data.remote_unlock, data.remote_unlock);
}

}  // namespace
}  // namespace quillmar::testing
