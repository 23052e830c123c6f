// A remote-assisted vault on disk, this device's credential for it, and a
// loopback service that releases its key share for one code: the ground of
// the unlock, check and services tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_stand_in.h"
#include "platform/secure_store.h"
#include "remote_unlock/device_credentials.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "storage/base64.h"
#include "storage/crypto.h"
#include "storage/durable_write.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {

// The test's store, except that the device keys cannot be read.
class DeviceKeyUnreadableStore final : public platform::SecureStore {
 public:
  explicit DeviceKeyUnreadableStore(platform::SecureStore& inner) : inner_(inner) {}
  Result<std::optional<SecretBytes>, int> read(std::string_view key) override {
    if (key.rfind(kDeviceKeyItemPrefix, 0) == 0) return Err{-25293};
    return inner_.read(key);
  }
  Result<void, int> write(std::string_view key, std::span<const unsigned char> value) override {
    return inner_.write(key, value);
  }
  Result<void, int> remove(std::string_view key) override { return inner_.remove(key); }

 private:
  platform::SecureStore& inner_;
};

inline const std::vector<unsigned char> kRemoteShare(32, 0x6b);
inline constexpr std::string_view kRemoteAccount = "acct-remote";
inline constexpr std::string_view kRemoteVault = "rv-0001";
inline constexpr std::string_view kRightCode = "246810";
inline constexpr std::string_view kChallengeId = "challenge-1";
// Standard base64 of 32 bytes the device signs.
inline constexpr std::string_view kChallenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The service's own words for a device it does not know or no longer trusts.
inline constexpr const char* kDeviceNotFound = R"({"error":"device_not_found"})";
inline constexpr const char* kDeviceRevoked = R"({"error":"device_revoked"})";
// Its word for a wrong authenticator code.
inline constexpr const char* kCodeRefused = R"({"error":"verification_failed"})";

// The service as the tests script it: a challenge for any device, the share
// for kRightCode, 401 for any other code. `challenge` / `release` replace
// the answers when set.
class RemoteServiceTest : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_remote_unlock_api_base_for_testing(service_.base_url() + "/api");
    // The hosted service the unlock asks for a backup token: nobody there.
    set_hosted_sync_endpoint_for_testing(hosted_.base_url() + "/api");
    hosted_.answer({503, ""});
    script();
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    VaultCommandTest::TearDown();
  }

  using Answer = test_support::HttpStandIn::Answer;

  // The service's answers from now on; none: the regular ones.
  void script(std::optional<Answer> challenge = std::nullopt,
              std::optional<Answer> release = std::nullopt) {
    service_.respond_with(
        [challenge, release](const test_support::HttpStandIn::Recorded& request, std::size_t) {
          return respond(request, challenge, release);
        });
  }

  static Answer respond(const test_support::HttpStandIn::Recorded& request,
                        const std::optional<Answer>& challenge_,
                        const std::optional<Answer>& release_) {
    if (request.target == "/api/v1/vaults/unlock/challenge") {
      if (challenge_) return *challenge_;
      return {200,
              nlohmann::json{{"challenge_id", kChallengeId}, {"challenge", kChallenge}}.dump()};
    }
    if (request.target == "/api/v1/vaults/unlock/release") {
      if (release_) return *release_;
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_discarded() || body.value("totp_code", "") != kRightCode) {
        return {401, kCodeRefused};
      }
      return {200, nlohmann::json{{"server_key_share", base64_encode(kRemoteShare)},
                                  {"server_share_version", 3},
                                  {"client_ip", "203.0.113.9"},
                                  {"client_region", "Somewhere"},
                                  {"recent_attempts",
                                   {{{"device_id", nullptr},
                                     {"ip", "203.0.113.9"},
                                     {"success", 0},
                                     {"failure_reason_code", "totp_invalid"},
                                     {"request_id", "attempt-1"},
                                     {"created_at", "2025-03-04T05:00:00Z"}}}}}
                       .dump()};
    }
    return {404, ""};
  }

  // Requests to the service so far, by path.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests()) out.push_back(request.target);
    return out;
  }

  // The document under test, sealed as a version-2 remote-assisted file.
  void write_remote_v2(std::string_view password = kMasterPassword) {
    std::string text;
    remote_document().write_json(text);
    auto sealed =
        create_remote_assisted_vault_file(text, password, kRemoteShare, kRemoteVault, 1, kTestKdf);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_vault_file_atomically(path_, sealed->file));
  }

  // The same document in a version-1 remote-assisted file.
  void write_remote_v1(std::string_view password = kMasterPassword) {
    VaultFile header = sample_v1_file();
    header.kdf_params = kTestKdf;
    const Salt salt = random_salt();
    header.salt = base64_encode(salt);
    std::array<unsigned char, 32> share{};
    std::copy(kRemoteShare.begin(), kRemoteShare.end(), share.begin());
    auto key = derive_remote_assisted_final_key(password, salt, kTestKdf, share, kRemoteVault);
    ASSERT_TRUE(key);
    std::string text;
    remote_document().write_json(text);
    auto sealed = reseal_vault_file(text, header, *key);
    ASSERT_TRUE(sealed);
    write_file(path_, *sealed->write_json_pretty());
  }

  static VaultData remote_document() {
    VaultData data = sample_data(std::string(kRemoteVault));
    data.remote_unlock.enabled = true;
    data.remote_unlock.account_id = std::string(kRemoteAccount);
    data.remote_unlock.vault_id = std::string(kRemoteVault);
    return data;
  }

  // This device's credential for the vault, saved.
  LocalDeviceCredential save_credential() {
    LocalDeviceCredential credential = generate_local_device_credential();
    EXPECT_TRUE(save_local_device_credential(kRemoteVault, credential));
    return credential;
  }

  bool has_credential() {
    auto loaded = load_local_device_credential(kRemoteVault);
    return loaded && loaded->has_value();
  }

  test_support::HttpStandIn service_;
  test_support::HttpStandIn hosted_;
};

}  // namespace quillmar::testing
