#include "server_sync/device_sync_provisioning.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "http_stand_in.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/sync_settings.h"
#include "storage/session_support.h"

namespace quillmar {
namespace {

using test_support::HttpStandIn;

constexpr std::string_view kProvisionedVault = "vault-1";
constexpr std::string_view kThisDevice = "d-1";
// Names under ".invalid" are reserved and never resolve, so a request that got past the scripted
// object would reach no host.
constexpr std::string_view kUnlockBase = "https://unlock.test.invalid/api";

// token_pair("d-2") gives "v2.d-2.backup" and "v2.d-2.sync". Storing compares the middle part with
// the device id, so a pair made for another id is refused for this device.
ServerSyncCredentialEnvelope token_pair(std::string_view device = kThisDevice) {
  return ServerSyncCredentialEnvelope{
      .backup_upload_token = "v2." + std::string(device) + ".backup",
      .device_sync_token = "v2." + std::string(device) + ".sync",
  };
}

// Remote unlock as this device sees it. The credential is read from the
// secure store as the real one's key is, so a failing store fails it.
class ScriptedDeviceAuthorization final : public NotBuiltRemoteUnlock {
 public:
  // Owned copies of what a device request carried, with the credential reduced to its id. The body
  // arrives as a view, so keeping the view itself could leave the record pointing at text that is
  // gone.
  struct Request {
    std::string server_url;
    std::string account_id;
    std::string vault_id;
    std::string device_id;
    std::string body;
  };

  std::optional<std::string> device_id{std::string(kThisDevice)};  // none: no credential
  // While this is set, a request is still recorded but answers with the error instead of
  // request_pair. bootstrap_error does the same for the bootstrap.
  std::optional<std::string> request_error;
  ServerSyncCredentialEnvelope request_pair = token_pair();
  std::optional<std::string> bootstrap_error;
  // Runs while the device's request is "on the wire".
  std::function<void()> during_request;

  std::vector<Request> requests;
  std::vector<std::string> bootstrap_codes;

  Result<std::optional<LocalDeviceCredential>> load_local_device_credential(
      std::string_view vault_id) override {
    // The read is made only for its failure; the value found is ignored. A failing store therefore
    // gives an error here, while an empty device_id gives success with no credential. Renewal
    // treats the two differently, so the fake has to keep them apart.
    auto key = secure_store_read("fake-device-key:" + std::string(trim_white_space(vault_id)));
    if (!key) return Err{std::move(key).error()};
    if (!device_id) return std::optional<LocalDeviceCredential>();
    LocalDeviceCredential credential;
    credential.device_id = *device_id;
    return std::optional<LocalDeviceCredential>(std::move(credential));
  }

  Result<ServerSyncCredentialEnvelope> request_device_authorized_sync_credentials(
      const DeviceAuthorizationContext& context, std::string_view body) override {
    // Recorded before the hook runs and before an error is returned, so a request counts even when
    // it fails or the vault changes during it.
    requests.push_back({context.server_url, context.account_id, context.vault_id,
                        context.credential.device_id, std::string(body)});
    if (during_request) during_request();
    if (request_error) return fail(*request_error);
    return request_pair;
  }

  Result<ServerSyncCredentialEnvelope> bootstrap_device_authorization(
      const ServerSyncSettings& settings, std::string_view code) override {
    bootstrap_codes.emplace_back(code);
    if (bootstrap_error) return fail(*bootstrap_error);
    // The pair belongs to device "boot" and not to "d-1", so the stored text tells which path
    // supplied the tokens. Unlike the device request, which only returns its pair, this call also
    // stores it, under the matching id so that the prefix check passes.
    ServerSyncCredentialEnvelope pair = token_pair("boot");
    if (auto s = store_device_sync_credentials(trim_white_space(settings.vault_id), "boot", pair);
        !s) {
      return Err{std::move(s).error()};
    }
    return pair;
  }
};

class ProvisioningTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_hosted_sync_endpoint_for_testing("https://sync.test.invalid/api");
    set_remote_unlock_api_base_for_testing(std::string(kUnlockBase));
    auto fake = std::make_unique<ScriptedDeviceAuthorization>();
    // The raw pointer is taken before ownership moves into state_. It stays usable as long as
    // state_.remote_unlock holds the fake, and lets a test script it and read its records.
    remote_ = fake.get();
    state_.remote_unlock = std::move(fake);
    open(document());
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // Complete sync settings, with blanks around the vault id. Requests and stored items are
  // expected under the bare "vault-1", so the id has to be trimmed on the way.
  static VaultData document() {
    VaultData data = sample_data();
    data.server_sync.enabled = true;
    data.server_sync.server_url = "https://sync.test.invalid";
    data.server_sync.account_id = "acct-1";
    data.server_sync.vault_id = " " + std::string(kProvisionedVault) + " ";
    data.server_sync.status = "configured";
    return data;
  }
  // Replaces the whole session and not just its data, so flags set earlier, such as ui_locked, are
  // gone afterwards.
  void open(VaultData data) {
    UnlockedVault vault;
    vault.data = std::move(data);
    **state_.session.lock() = std::move(vault);
  }
  // Needs an open vault: the last dereference reads the optional that some tests set to nullopt.
  UnlockedVault& session() { return ***state_.session.lock(); }
  std::optional<std::string> stored_item() {
    return store_.text(device_sync_credentials_key(kProvisionedVault));
  }

  VaultState state_;
  ScriptedDeviceAuthorization* remote_ = nullptr;
};

TEST_F(ProvisioningTest, AStoredPairNeedsNoRequest) {
  // The item holds a device token and no backup token, and that already counts as provisioned.
  store_.put(device_sync_credentials_key(kProvisionedVault), R"({"device_sync_token":"v2.d-1.s"})");
  // A blank, a short and a well-formed code all succeed, because the stored item settles the
  // matter before the code is looked at.
  for (const std::string_view code : {"", "12345", "123456"}) {
    ASSERT_TRUE(provision_current_device_sync_credentials(state_, code)) << code;
  }
  EXPECT_TRUE(remote_->requests.empty());
  EXPECT_TRUE(remote_->bootstrap_codes.empty());
}

TEST_F(ProvisioningTest, TheDevicesOwnRequestComesFirst) {
  ASSERT_TRUE(provision_current_device_sync_credentials(state_, "123456"));
  ASSERT_EQ(remote_->requests.size(), 1u);
  const auto& request = remote_->requests.front();
  // The request goes to the remote-unlock base, not to the server_url of the document's sync
  // settings.
  EXPECT_EQ(request.server_url, kUnlockBase);
  EXPECT_EQ(request.account_id, "acct-1");
  EXPECT_EQ(request.vault_id, kProvisionedVault);
  EXPECT_EQ(request.device_id, kThisDevice);
  EXPECT_EQ(request.body, "{}");
  // A usable code was passed, yet it is not needed: the bootstrap is only a fallback for when the
  // device cannot get tokens by itself.
  EXPECT_TRUE(remote_->bootstrap_codes.empty());
  EXPECT_EQ(stored_item(),
            R"({"backup_upload_token":"v2.d-1.backup","device_sync_token":"v2.d-1.sync"})");
}

TEST_F(ProvisioningTest, AFailedDeviceRequestFallsBackToTheBootstrap) {
  remote_->request_error = "device_authorization_unavailable";
  remote_->bootstrap_error = "device_authorization_existing_devices_require_approval";
  auto s = provision_current_device_sync_credentials(state_, "123456");
  ASSERT_FALSE(s);
  // When both attempts fail, the caller sees the bootstrap's error and not that of the device
  // request before it.
  EXPECT_EQ(s.error(), "device_authorization_existing_devices_require_approval");
  EXPECT_EQ(remote_->requests.size(), 1u);
  EXPECT_EQ(remote_->bootstrap_codes, std::vector<std::string>{"123456"});

  // request_error is still set, so the device request fails again and the bootstrap supplies the
  // pair. The "boot" tokens in the stored item confirm it.
  remote_->bootstrap_error.reset();
  ASSERT_TRUE(provision_current_device_sync_credentials(state_, "654321"));
  EXPECT_EQ(stored_item(),
            R"({"backup_upload_token":"v2.boot.backup","device_sync_token":"v2.boot.sync"})");
}

TEST_F(ProvisioningTest, WithoutACredentialOnlyTheBootstrapIsAsked) {
  // The credential lookup still succeeds but finds nothing, so there is no device to make a
  // request for and the code goes straight to the bootstrap.
  remote_->device_id.reset();
  ASSERT_TRUE(provision_current_device_sync_credentials(state_, "123456"));
  EXPECT_TRUE(remote_->requests.empty());
  EXPECT_EQ(remote_->bootstrap_codes.size(), 1u);
}

TEST_F(ProvisioningTest, AnotherDevicesTokensAreNeverStored) {
  // The second pair has a right backup token and a foreign sync token. One wrong token is enough
  // to refuse the pair as a whole.
  const ServerSyncCredentialEnvelope refused[] = {
      token_pair("d-2"),
      {.backup_upload_token = "v2.d-1.backup", .device_sync_token = "v2.d-2.sync"},
  };
  for (const auto& pair : refused) {
    remote_->request_pair = pair;
    auto s = provision_current_device_sync_credentials(state_, "123456");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "device_sync_credential_response_invalid");
  }
  EXPECT_FALSE(stored_item());
  // The answer came; its refusal is the result, not a reason to bootstrap.
  EXPECT_TRUE(remote_->bootstrap_codes.empty());
}

TEST_F(ProvisioningTest, RefusesWithoutAVisibleVaultOrItsSettings) {
  // The vault is open but hidden by the app lock, which has its own error. The open() below
  // replaces the session and with it the lock, so the next refusal can only come from the disabled
  // sync settings.
  session().ui_locked = true;
  auto s = provision_current_device_sync_credentials(state_, "123456");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kAppUiLocked);

  VaultData unconfigured = document();
  unconfigured.server_sync.enabled = false;
  open(unconfigured);
  s = provision_current_device_sync_credentials(state_, "123456");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kServerSyncNotConfigured);

  **state_.session.lock() = std::nullopt;
  // The session is empty now, which is reported differently from a vault that is open but hidden.
  s = provision_current_device_sync_credentials(state_, "123456");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kVaultNotUnlocked);
  EXPECT_TRUE(remote_->requests.empty());
  EXPECT_TRUE(remote_->bootstrap_codes.empty());
}

TEST_F(ProvisioningTest, LocalReadFailuresAreReturnedAsTheyCome) {
  store_.fail_reads = true;
  auto s = provision_current_device_sync_credentials(state_, "123456");
  ASSERT_FALSE(s);
  // This is the code for the stored token item, not the "keychain_read_failed:-1" that loading the
  // device credential would give, so the item is read first. Unlike a failed device request, a
  // failed local read does not lead on to the bootstrap.
  EXPECT_EQ(s.error(), kDeviceSyncCredentialStoreFailed);
  EXPECT_TRUE(remote_->bootstrap_codes.empty());
}

TEST_F(ProvisioningTest, RenewalStoresAndAppliesNewTokens) {
  session().ui_locked = true;  // the app lock does not stop a renewal
  auto applied = reprovision_device_sync_credentials(state_);
  ASSERT_TRUE(applied) << applied.error();
  // True means that the open document was updated. Renewal writes the tokens to two places, the
  // secure store and the session's document, and both are checked.
  EXPECT_TRUE(*applied);
  ASSERT_EQ(remote_->requests.size(), 1u);
  EXPECT_EQ(remote_->requests.front().vault_id, kProvisionedVault);
  EXPECT_TRUE(stored_item());
  EXPECT_EQ(session().data.server_sync.device_sync_token, "v2.d-1.sync");
  EXPECT_EQ(session().data.server_sync.backup_upload_token, "v2.d-1.backup");
}

// Such a vault's sync ids are its remote-unlock ids: the document's own are
// blank, and that is not another vault.
TEST_F(ProvisioningTest, RenewalOfARemoteAssistedVaultWithoutSyncSettings) {
  VaultData data = document();
  // Resetting the section blanks its vault id, so the "vault-1" in the request can only come from
  // the remote_unlock fields.
  data.server_sync = ServerSyncSettings{};
  data.remote_unlock.enabled = true;
  data.remote_unlock.account_id = "acct-1";
  data.remote_unlock.vault_id = std::string(kProvisionedVault);
  open(data);
  auto applied = reprovision_device_sync_credentials(state_);
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_EQ(remote_->requests.size(), 1u);
  EXPECT_EQ(remote_->requests.front().vault_id, kProvisionedVault);
  EXPECT_TRUE(stored_item());
}

TEST_F(ProvisioningTest, RenewalWithoutACredentialIsRevokedWithoutARequest) {
  remote_->device_id.reset();
  auto applied = reprovision_device_sync_credentials(state_);
  ASSERT_FALSE(applied);
  // The lookup worked and found no credential, which is answer enough; the service is not asked. A
  // lookup that fails is a different matter, as the next test shows.
  EXPECT_EQ(applied.error(), kDeviceAuthorizationRevoked);
  EXPECT_TRUE(remote_->requests.empty());
}

TEST_F(ProvisioningTest, AFailingStoreIsNeverARevocation) {
  store_.fail_reads = true;
  auto applied = reprovision_device_sync_credentials(state_);
  ASSERT_FALSE(applied);
  // The store's error passes through unchanged. Reported as a revocation, a store that merely
  // could not be read would look like a device that had lost its access.
  EXPECT_EQ(applied.error(), "keychain_read_failed:-1");
  EXPECT_TRUE(remote_->requests.empty());
  EXPECT_TRUE(session().data.server_sync.enabled);
}

TEST_F(ProvisioningTest, OnlyTheServiceForgettingTheDeviceRevokesIt) {
  // Only the exact "device_authorization_device_not_registered" is turned into a revocation. The
  // other five errors come back word for word, among them the one that ends in a colon and the
  // keychain error with its number.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // The service refused a request, not the device: nothing is revoked.
      {"device_authorization_verification_failed", "device_authorization_verification_failed"},
      {"device_authorization_device_not_registered", kDeviceAuthorizationRevoked},
      {"device_authorization_unavailable", "device_authorization_unavailable"},
      {"device_authorization_rejected", "device_authorization_rejected"},
      {"device_authorization_verification_failed:", "device_authorization_verification_failed:"},
      {"keychain_read_failed:-25300", "keychain_read_failed:-25300"},
  };
  for (const auto& [error, expected] : cases) {
    remote_->request_error = std::string(error);
    auto applied = reprovision_device_sync_credentials(state_);
    ASSERT_FALSE(applied) << error;
    EXPECT_EQ(applied.error(), expected) << error;
  }
  EXPECT_FALSE(stored_item());
}

TEST_F(ProvisioningTest, RenewalNoticesAnotherVaultOpenedMeanwhile) {
  // Runs after the request is recorded and before its answer returns, so renewal starts with
  // vault-1 and finds vault-2 open when it comes to apply the tokens.
  remote_->during_request = [this] {
    VaultData other = document();
    other.server_sync.vault_id = "vault-2";
    open(other);
  };
  auto applied = reprovision_device_sync_credentials(state_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kDeviceSyncVaultChanged);
  // The new tokens stay stored for the next session of the vault.
  EXPECT_TRUE(stored_item());
  // The tokens were issued for vault-1, so the document of vault-2 must not receive them.
  EXPECT_EQ(session().data.server_sync.device_sync_token, "");

  // This round starts from vault-2, which the first one left open, and closes it during the
  // request. A closed vault has a different error from a swapped one.
  remote_->during_request = [this] { **state_.session.lock() = std::nullopt; };
  applied = reprovision_device_sync_credentials(state_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kVaultNotUnlocked);
}

// The code-authorised token requests against a stand-in of the service.
class TokenRequestTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    // The added slash must not survive: the last test expects the effective server_url to equal
    // base_url() without it.
    set_hosted_sync_endpoint_for_testing(service_.base_url() + "/");
  }
  void TearDown() override {
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  static VaultData document() {
    VaultData data = sample_data();
    data.server_sync.enabled = true;
    data.server_sync.server_url = "https://elsewhere.example";
    data.server_sync.account_id = " acct 1 ";
    data.server_sync.vault_id = "vault/1";
    data.server_sync.sync_token = " sync-token ";
    data.server_sync.status = "configured";
    return data;
  }

  HttpStandIn service_;
};

// One answer of the service and what each of the two fetches makes of it.
struct TokenCase {
  const char* name;
  int status;
  std::string body;
  const char* device_error;  // null: the token is taken
  const char* backup_error;
};

TEST_F(TokenRequestTest, EveryAnswerHasItsOutcome) {
  const char* kBackupFailed = "远程备份授权升级失败";
  const char* kBackupInvalid = "backup_credential_response_invalid";
  const char* kDeviceInvalid = "device_sync_credential_response_invalid";
  // With 200 and 201 the body decides, and a repeated key spoils it even when both values are
  // equal. With the other statuses the status decides. The device fetch tells these apart: 500,
  // 503 and 599 give the server error, for example, while 302, 404 and 418 share the general
  // failure. The backup fetch has a single message for all of them.
  const TokenCase cases[] = {
      {"both tokens", 200, R"({"device_sync_token":"new-s","backup_upload_token":"new-b"})",
       nullptr, nullptr},
      {"201 and unknown keys", 201,
       R"({"x":[1,{}],"device_sync_token":"new-s","backup_upload_token":"new-b"})", nullptr,
       nullptr},
      {"blank tokens", 200, R"({"device_sync_token":" \t","backup_upload_token":""})",
       kDeviceInvalid, kBackupInvalid},
      {"no tokens", 200, "{}", kDeviceInvalid, kBackupInvalid},
      {"repeated key", 200,
       R"({"device_sync_token":"a","device_sync_token":"a","backup_upload_token":"b",)"
       R"("backup_upload_token":"b"})",
       kDeviceInvalid, kBackupInvalid},
      {"a token not text", 200, R"({"device_sync_token":1,"backup_upload_token":null})",
       kDeviceInvalid, kBackupInvalid},
      {"array form", 200, R"(["new-b","new-s"])", kDeviceInvalid, kBackupInvalid},
      {"not JSON", 200, "tokens", kDeviceInvalid, kBackupInvalid},
      {"trailing text", 200, R"({"device_sync_token":"s","backup_upload_token":"b"} x)",
       kDeviceInvalid, kBackupInvalid},
      {"400", 400, "", "device_sync_credential_invalid_request", kBackupFailed},
      {"401", 401, "", "device_sync_credential_unauthorized", kBackupFailed},
      {"403", 403, R"({"error":"verification_failed"})", "device_sync_credential_unauthorized",
       kBackupFailed},
      {"404", 404, "", "device_sync_credential_request_failed", kBackupFailed},
      {"409", 409, "", "device_sync_credential_conflict", kBackupFailed},
      {"429", 429, "", "device_sync_credential_rate_limited", kBackupFailed},
      {"500", 500, "", "device_sync_credential_server_error", kBackupFailed},
      {"503", 503, "", "device_sync_credential_server_error", kBackupFailed},
      {"599", 599, "", "device_sync_credential_server_error", kBackupFailed},
      {"302", 302, "", "device_sync_credential_request_failed", kBackupFailed},
      {"418", 418, "", "device_sync_credential_request_failed", kBackupFailed},
  };
  for (const TokenCase& c : cases) {
    service_.answer({.status = c.status, .body = c.body});
    for (const bool device : {true, false}) {
      // A fresh document for each fetch, so that neither one finds the token or the settings the
      // other wrote.
      VaultData data = document();
      const VaultData before = data;
      auto fetched = device ? ensure_device_sync_credential(data, " 123456 ")
                            : ensure_backup_upload_credential(data, " 123456 ");
      const char* error = device ? c.device_error : c.backup_error;
      const std::string what = std::string(c.name) + (device ? " (device)" : " (backup)");
      if (error) {
        ASSERT_FALSE(fetched) << what;
        EXPECT_EQ(fetched.error(), error) << what;
        // A failed fetch must leave the document exactly as it was; not even the resolved settings
        // may be written to it.
        EXPECT_EQ(data, before) << what;
        continue;
      }
      ASSERT_TRUE(fetched) << what << ": " << fetched.error();
      EXPECT_TRUE(*fetched) << what;
      // The effective settings with the one token asked for replace the document's.
      auto expected = resolve_server_sync_settings(before);
      // Resolved from the copy, since data has already changed. Only one token is replaced, so the
      // other one in the same answer has to be ignored: a device fetch that receives both "new-s"
      // and "new-b" keeps only "new-s".
      ASSERT_TRUE(expected);
      (device ? expected->device_sync_token : expected->backup_upload_token) =
          device ? "new-s" : "new-b";
      EXPECT_EQ(data.server_sync, *expected) << what;
    }
  }
}

TEST_F(TokenRequestTest, TheRequestCarriesTheCodeAndTheSyncTokenOnly) {
  service_.answer({.body = R"({"device_sync_token":"new-s"})"});
  VaultData data = document();
  // The blank and the line break around the code must be gone by the time it is sent, as the
  // header is expected to hold just "123456".
  ASSERT_TRUE(ensure_device_sync_credential(data, " 123456\n"));
  service_.answer({.body = R"({"backup_upload_token":"new-b"})"});
  ASSERT_TRUE(ensure_backup_upload_credential(data, "654321"));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::pair<const char*, const char*> expected[] = {
      {"/api/v1/sync/vaults/acct%201/vault%2F1/device-sync-credential", "123456"},
      {"/api/v1/sync/vaults/acct%201/vault%2F1/backup-credential", "654321"},
  };
  // Requests are compared in the order they were made, the device fetch first and the backup fetch
  // second.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, expected[i].first);
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.headers.find("x-sync-token")->second, "sync-token");
    EXPECT_EQ(request.headers.find("x-totp-code")->second, expected[i].second);
    // The second request is made when the document already holds "new-s", and still no device
    // token header may go with it.
    for (const char* absent : {"x-device-sync-token", "x-backup-token", "x-quillmar-app-version",
                               "x-quillmar-sync-capabilities"}) {
      EXPECT_EQ(request.headers.count(absent), 0u) << absent;
    }
  }
  // Each request keeps the token the other one fetched.
  EXPECT_EQ(data.server_sync.device_sync_token, "new-s");
  EXPECT_EQ(data.server_sync.backup_upload_token, "new-b");
}

TEST_F(TokenRequestTest, NothingIsSentWhenItNeedNotOrCannotBe) {
  struct Case {
    const char* name;
    // A plain function pointer. The lambdas in the table convert to it because they capture
    // nothing; one with a capture would not compile here.
    void (*prepare)(VaultData&);
    std::string_view code;
    const char* device_error;  // null: false, nothing fetched
    const char* backup_error;
  };
  // Leaves the document ready to send, so the outcome of these cases depends on the code alone.
  const auto keep = [](VaultData&) {};
  // A token already present gives success with false even though a code was passed. A token of
  // blanks does not count as present, so that case goes on to the code and fails because the code
  // is blank. A short code has a message of its own, and disabled sync is refused even with a good
  // code.
  const Case cases[] = {
      {"token already there",
       [](VaultData& d) {
         d.server_sync.device_sync_token = "have-s";
         d.server_sync.backup_upload_token = "have-b";
       },
       "123456", nullptr, nullptr},
      {"blank code", keep, " \t", "device_sync_credential_required", "backup_credential_required"},
      {"blank token counts as none, blank code",
       [](VaultData& d) {
         d.server_sync.device_sync_token = d.server_sync.backup_upload_token = " ";
       },
       "", "device_sync_credential_required", "backup_credential_required"},
      {"five digits", keep, "12345", "请输入 Google Authenticator 6 位验证码",
       "请输入 Google Authenticator 6 位验证码"},
      {"not configured", [](VaultData& d) { d.server_sync.enabled = false; }, "123456",
       "请先配置自有服务器同步", "请先配置自有服务器同步"},
      // A header that cannot be sent fails as the transport does.
      {"control character in the sync token",
       [](VaultData& d) { d.server_sync.sync_token = "sync\ntoken"; }, "123456",
       "device_sync_credential_network_unavailable", "远程备份授权升级失败"},
  };
  for (const Case& c : cases) {
    for (const bool device : {true, false}) {
      VaultData data = document();
      c.prepare(data);
      const VaultData before = data;
      auto fetched = device ? ensure_device_sync_credential(data, c.code)
                            : ensure_backup_upload_credential(data, c.code);
      const char* error = device ? c.device_error : c.backup_error;
      if (error) {
        ASSERT_FALSE(fetched) << c.name;
        EXPECT_EQ(fetched.error(), error) << c.name;
      } else {
        ASSERT_TRUE(fetched) << c.name;
        EXPECT_FALSE(*fetched) << c.name;
      }
      // Holds for the successful cases too: when nothing is fetched, the resolved settings are not
      // written into the document either.
      EXPECT_EQ(data, before) << c.name;
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TokenRequestTest, NoAnswerIsTheNetworkFailure) {
  std::string closed_base;
  {
    HttpStandIn gone;
    closed_base = gone.base_url();
  }
  set_hosted_sync_endpoint_for_testing(closed_base);
  VaultData data = document();
  auto device = ensure_device_sync_credential(data, "123456");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "device_sync_credential_network_unavailable");
  auto backup = ensure_backup_upload_credential(data, "123456");
  ASSERT_FALSE(backup);
  // The backup fetch reports a missing answer with the same text it uses for a refused status,
  // while the device fetch has a separate network code.
  EXPECT_EQ(backup.error(), "远程备份授权升级失败");
}

TEST_F(TokenRequestTest, ARemoteAssistedVaultTakesTheEffectiveSettings) {
  VaultData data = sample_data();
  // Only the remote-unlock fields are filled in here. The fetch resolves the sync settings from
  // them and, once the token has arrived, writes the whole section back: enabled, the endpoint,
  // the ids "ra" and "rv", and a status of its own.
  data.remote_unlock.enabled = true;
  data.remote_unlock.account_id = "ra";
  data.remote_unlock.vault_id = "rv";
  service_.answer({.body = R"({"device_sync_token":"new-s"})"});
  ASSERT_TRUE(ensure_device_sync_credential(data, "123456"));
  const ServerSyncSettings& sync = data.server_sync;
  EXPECT_TRUE(sync.enabled);
  EXPECT_EQ(sync.server_url, service_.base_url());
  EXPECT_EQ(sync.account_id, "ra");
  EXPECT_EQ(sync.vault_id, "rv");
  EXPECT_EQ(sync.status, "remote_unlock_totp");
  EXPECT_EQ(sync.device_sync_token, "new-s");
  EXPECT_EQ(service_.requests().at(0).target, "/api/v1/sync/vaults/ra/rv/device-sync-credential");
}

}  // namespace
}  // namespace quillmar
