/*
 * Checks the remote-unlock services apart from the unlock command: validating a release request,
 * fetching the key share, forgetting a revoked device and renewing its sync tokens. Several tests
 * call `services_` directly with settings as a vault would store them, while the app-lock test
 * opens a remote-assisted vault and places an instance in `state_.remote_unlock`. The sync tests
 * replace the scripted answers with a handler of their own for the signed challenge and
 * credentials paths. Throughout, a refusal of the device is kept apart from a service or store
 * that merely failed.
 */
#include "remote_unlock/remote_unlock_services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/secure_store.h"
#include "remote_unlock/remote_unlock_commands.h"
#include "remote_vault_support.h"
#include "unlock/app_lock.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kAppLockPassword = "Lamp-42x";

class RemoteUnlockServicesTest : public RemoteServiceTest {
 protected:
  // A complete and valid set of settings. The tests change one field at a time, so that a failure
  // points to that field.
  RemoteUnlockSettings stored_settings() {
    RemoteUnlockSettings settings;
    settings.enabled = true;
    settings.server_url = service_.base_url() + "/api";
    settings.account_id = std::string(kRemoteAccount);
    settings.vault_id = std::string(kRemoteVault);
    return settings;
  }

  // The remote-assisted vault opened through the real unlock.
  void open_remote_vault() {
    // The assertion at the end returns from this helper only; the calling test carries on and
    // would fail later for want of an open vault.
    write_remote_v2();
    save_credential();
    RemoteUnlockInput in;
    in.password = SecretString(kMasterPassword);
    in.vault_path = path_.string();
    in.account_id = std::string(kRemoteAccount);
    in.vault_id = std::string(kRemoteVault);
    in.totp_code = SecretString(kRightCode);
    std::string answer;
    auto unlocked = unlock_remote_assisted_vault(state_, std::move(in), answer, kTestKdf);
    ASSERT_TRUE(unlocked) << unlocked.error();
  }

  RemoteUnlockServices services_;
};

TEST_F(RemoteUnlockServicesTest, TheReleaseInputFollowsTheAddressRules) {
  struct Case {
    const char* name;
    std::string url;
    std::string_view code;
    bool valid;
  };
  // Plain http passes for the loopback address and fails for another host, while https passes for
  // both paths shown. Spaces or a line break around the code are ignored, but six digits must
  // remain.
  const Case cases[] = {
      {"https", "https://unlock.example/api", "123456", true},
      {"code trimmed", "https://unlock.example", " 123456\n", true},
      {"loopback http", "http://127.0.0.1:9/api", "123456", true},
      {"plain http elsewhere", "http://unlock.example/api", "123456", false},
      {"another scheme", "ftp://unlock.example/api", "123456", false},
      {"blank address", " ", "123456", false},
      {"five digits", "https://unlock.example/api", "12345", false},
  };
  for (const Case& c : cases) {
    RemoteUnlockSettings settings = stored_settings();
    settings.server_url = c.url;
    EXPECT_EQ(services_.validate_release_input(settings, c.code), c.valid) << c.name;
  }
  RemoteUnlockSettings blank_id = stored_settings();
  // An id made of white space alone counts as blank.
  blank_id.vault_id = "\t";
  EXPECT_FALSE(services_.validate_release_input(blank_id, "123456"));
}

// Without a saved device key the share is asked for directly; with one, a challenge is fetched and
// signed first.
TEST_F(RemoteUnlockServicesTest, ReleaseGoesToTheStoredAddressSignedWhenTheDeviceHasAKey) {
  // Without a credential: the release alone, unsigned.
  auto unsigned_share = services_.release_key_share(stored_settings(), kRightCode);
  ASSERT_TRUE(unsigned_share) << unsigned_share.error();
  // The share comes back as the base64 text the service sent; decoding it is left to the caller.
  EXPECT_EQ(*unsigned_share, base64_encode(kRemoteShare));
  ASSERT_EQ(service_.requests().size(), 1u);
  // The device fields are sent as explicit nulls rather than left out, so the body has the same
  // keys with and without a device.
  EXPECT_EQ(
      service_.requests()[0].body,
      R"({"account_id":"acct-remote","vault_id":"rv-0001","totp_code":"246810",)"
      R"("device_id":null,"challenge_id":null,"device_signature":null,"recovery_device":null})");

  // With one (found under the trimmed id), the ids still go as stored.
  save_credential();
  RemoteUnlockSettings settings = stored_settings();
  // The trailing space is dropped to find the credential but kept in the request. The unlock
  // command differs here, as it trims the ids before it sends them.
  settings.vault_id = std::string(kRemoteVault) + " ";
  ASSERT_TRUE(services_.release_key_share(settings, kRightCode));
  const auto requests = service_.requests();
  // One request from the unsigned release and two from the signed one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/api/v1/vaults/unlock/challenge");
  EXPECT_NE(requests[2].body.find(R"("vault_id":"rv-0001 ")"), std::string::npos);
  EXPECT_NE(requests[2].body.find(R"("challenge_id":"challenge-1")"), std::string::npos);

  auto refused = services_.release_key_share(stored_settings(), "135790");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote_restore_auth_failed");
}

TEST_F(RemoteUnlockServicesTest, AppLockOnARemoteAssistedVaultNeedsTheCode) {
  open_remote_vault();
  state_.remote_unlock = std::make_unique<RemoteUnlockServices>();
  struct Case {
    const char* name;
    std::optional<Answer> release;
    std::string_view code;
    // The right code comes last in the table, so the refused cases run while the lock is still
    // off.
    const char* error;  // empty: switched on
  };
  const Case cases[] = {
      {"wrong code", std::nullopt, "135790", "Google 验证失败或远程授权服务不可用"},
      {"code of five digits", std::nullopt, "12345",
       "高级安全保险箱需要 Google Authenticator 6 位验证码"},
      {"share not decodable",
       Answer{200, R"({"server_key_share":"AAAA","server_share_version":3})"}, kRightCode,
       "无法验证当前保险箱"},
      {"right code", std::nullopt, kRightCode, ""},
  };
  for (const Case& c : cases) {
    // An empty release puts the default answer back, so the short share of one case does not reach
    // the next.
    script(std::nullopt, c.release);
    auto configured = configure_app_lock(state_, true, SecretString(kMasterPassword),
                                         SecretString(kAppLockPassword), c.code);
    if (*c.error == '\0') {
      ASSERT_TRUE(configured) << c.name << ": " << configured.error();
      EXPECT_TRUE(configured->enabled);
    } else {
      ASSERT_FALSE(configured) << c.name;
      EXPECT_EQ(configured.error(), c.error) << c.name;
    }
  }
  // Every release went to the address the vault stores: the service's.
  for (const auto& request : service_.requests()) {
    // `rfind` with position 0 looks at the start of the target only, which makes this a prefix
    // test.
    EXPECT_EQ(request.target.rfind("/api/v1/vaults/unlock/", 0), 0u) << request.target;
  }
  // Switching it off asks for the code again.
  script();
  // No app-lock password is given here, and the wrong code alone must keep the lock on. The call
  // after it differs only in the code and succeeds.
  auto off =
      configure_app_lock(state_, false, SecretString(kMasterPassword), SecretString(""), "135790");
  ASSERT_FALSE(off);
  EXPECT_TRUE(configure_app_lock(state_, false, SecretString(kMasterPassword), SecretString(""),
                                 kRightCode));
}

TEST_F(RemoteUnlockServicesTest, ForgettingARevokedDeviceLeavesNothingOfIt) {
  save_credential();
  // A request for authorization still under way also belongs to the device, so it has to disappear
  // together with the credential and the sync tokens.
  const std::string pending = secure_store_key("device-authorization-pending:", kRemoteVault);
  store_.put(pending, R"({"request_id":"r"})");
  store_.put(device_sync_credentials_key(kRemoteVault), R"({"device_sync_token":"v2.x.y"})");
  // The padded id must reach the same items as the plain one; otherwise the call could succeed and
  // leave them in place.
  ASSERT_TRUE(services_.forget_revoked_device(std::string(kRemoteVault) + " "));
  auto loaded = services_.load_local_device_credential(kRemoteVault);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(store_.text(pending));
  EXPECT_FALSE(store_.text(device_sync_credentials_key(kRemoteVault)));
}

class DeviceSyncRefresh : public RemoteUnlockServicesTest {
 protected:
  static constexpr std::string_view kSignedBase =
      "/api/v1/device-authorization/vaults/acct-remote/rv-0001/";

  // Installs a handler that outlives this call, so it captures its values by copy. The challenge
  // answers with the given status and body, the credentials path issues tokens containing the
  // device id, and anything else gets a 404.
  void answer_credentials(int challenge_status, const std::string& device_id,
                          std::string challenge_body = "") {
    service_.respond_with([challenge_status, device_id, challenge_body](
                              const test_support::HttpStandIn::Recorded& request, std::size_t) {
      if (request.target == std::string(kSignedBase) + "challenge") {
        if (challenge_status != 200) return Answer{challenge_status, challenge_body};
        return Answer{
            200, nlohmann::json{{"challenge_id", kChallengeId}, {"challenge", kChallenge}}.dump()};
      }
      if (request.target == std::string(kSignedBase) + "credentials") {
        return Answer{200, nlohmann::json{{"backup_upload_token", "v2." + device_id + ".b"},
                                          {"device_sync_token", "v2." + device_id + ".d"}}
                               .dump()};
      }
      return Answer{404, ""};
    });
  }

  // A document with server sync on and the authenticator bound, the state in which the tests ask
  // for new tokens.
  static VaultData synced_document() {
    VaultData data = remote_document();
    data.server_sync.enabled = true;
    data.server_sync.totp_bound = true;
    return data;
  }
};

TEST_F(DeviceSyncRefresh, KeepsTheTokensTheServiceIssuesToThisDevice) {
  const LocalDeviceCredential credential = save_credential();
  answer_credentials(200, credential.device_id);
  VaultData data = synced_document();
  ASSERT_TRUE(services_.refresh_device_sync_credentials(data));
  // The new tokens go to two places: the document passed in, checked here, and this device's own
  // store, read back below.
  EXPECT_EQ(data.server_sync.device_sync_token, "v2." + credential.device_id + ".d");
  EXPECT_EQ(data.server_sync.backup_upload_token, "v2." + credential.device_id + ".b");
  auto stored = load_device_sync_credentials(kRemoteVault);
  // The first test is that the store could be read, the second that it holds an item; both are
  // needed before the tokens are looked at.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->device_sync_token, "v2." + credential.device_id + ".d");
}

TEST_F(DeviceSyncRefresh, AnUnknownOrMissingDeviceIsRevoked) {
  VaultData data = synced_document();
  auto without = services_.refresh_device_sync_credentials(data);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "device_authorization_revoked");
  // With no credential there is nothing to sign with, so the answer is given without asking the
  // service.
  EXPECT_TRUE(service_.requests().empty());

  const LocalDeviceCredential credential = save_credential();
  answer_credentials(404, credential.device_id, kDeviceNotFound);
  // The refresh reports the revocation but leaves the credential in place. The loop below depends
  // on this: it does not save one again, and without one its cases would answer "revoked" before
  // sending a request.
  auto unknown = services_.refresh_device_sync_credentials(data);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "device_authorization_revoked");

  // A bare status or a proxy's page says nothing of this device: the
  // service could not be reached.
  for (const int status : {401, 403, 404}) {
    for (const char* body : {"", "<html><body>Bad Gateway</body></html>"}) {
      answer_credentials(status, credential.device_id, body);
      auto failed = services_.refresh_device_sync_credentials(data);
      ASSERT_FALSE(failed) << status << " " << body;
      EXPECT_EQ(failed.error(), "device_authorization_unavailable") << status << " " << body;
    }
  }

  // A store that cannot be read is no revocation.
  store_.fail_reads = true;
  // Reads work again before the assertions run, so a fatal failure there does not leave the store
  // switched to failing.
  auto unreadable = services_.refresh_device_sync_credentials(data);
  store_.fail_reads = false;
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error(), "device_authorization_revoked");
}

}  // namespace
}  // namespace quillmar::testing
