// The remote-assisted unlock and the checks that repeat it against the
// service's stand-in, which checks real authenticator codes and device
// signatures over single-use challenges.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "remote_unlock/device_credentials.h"
#include "remote_unlock/remote_unlock_commands.h"
#include "remote_unlock/remote_unlock_services.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "storage/durable_write.h"
#include "unlock/app_lock.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;

constexpr std::string_view kFlowAccount = "flow-account";
constexpr std::string_view kFlowVault = "flow-vault";

class RemoteUnlockFlow : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(service_.started());
    set_remote_unlock_api_base_for_testing(service_.base_url());
    // No hosted service: the backup token the unlock asks for is not had.
    set_hosted_sync_endpoint_for_testing("http://127.0.0.1:9/api");
    // The vault has to exist at the service first, since the file is sealed with the share the
    // service holds for it.
    const RemoteUnlockStandIn::Vault vault = service_.add_vault(kFlowAccount, kFlowVault);
    VaultData data = sample_data(std::string(kFlowVault));
    std::string text;
    data.write_json(text);
    // A view of the share's bytes without a copy, so `vault` must stay alive until the file has
    // been sealed.
    const std::span<const unsigned char> share(
        reinterpret_cast<const unsigned char*>(vault.key_share.data()), vault.key_share.size());
    auto sealed =
        create_remote_assisted_vault_file(text, kMasterPassword, share, kFlowVault, 1, kTestKdf);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_vault_file_atomically(path_, sealed->file));
    // The credential is needed on both sides: the private key saved here signs the challenge, and
    // the public key registered with the service checks it. Leaving out either step makes the
    // unlock fail.
    credential_ = generate_local_device_credential();
    ASSERT_TRUE(save_local_device_credential(kFlowVault, credential_));
    service_.register_device(kFlowAccount, kFlowVault,
                             {.device_id = credential_.device_id,
                              .device_name = credential_.device_name,
                              .device_public_key = credential_.device_public_key});
  }
  // GoogleTest also calls this after a fatal failure in SetUp(), so the address overrides do not
  // carry over into the next test.
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    VaultCommandTest::TearDown();
  }

  // Asked for anew at each try, because a code kept from earlier may no longer be current.
  std::string code() { return service_.current_totp_code(kFlowAccount, kFlowVault); }

  // The answer, or the failure's text.
  std::string unlock_remote(std::string_view password, std::string_view totp_code) {
    RemoteUnlockInput in;
    in.password = SecretString(password);
    in.vault_path = path_.string();
    in.account_id = std::string(kFlowAccount);
    in.vault_id = std::string(kFlowVault);
    in.totp_code = SecretString(totp_code);
    std::string answer;
    auto done = unlock_remote_assisted_vault(state_, std::move(in), answer, kTestKdf);
    return done ? answer : done.error();
  }

  std::uint32_t failed_attempts() {
    auto throttle = state_.unlock_throttle.lock();
    return (**throttle).failed_attempts;
  }

  RemoteUnlockStandIn service_;
  LocalDeviceCredential credential_;
};

TEST_F(RemoteUnlockFlow, TheCodeAndTheDevicesSignatureOpenTheVault) {
  const std::string answer = unlock_remote(kMasterPassword, code());
  ASSERT_NE(answer.find(R"("status":"verified")"), std::string::npos) << answer;
  ASSERT_NE(session(), nullptr);
  // The service logged the attempt as this device's, and it came back in
  // the login history under this device's name.
  const auto logged = service_.attempts(kFlowAccount, kFlowVault);
  // Must stop the test when empty, as `front()` is read next and again in the loop.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front().device_id, credential_.device_id);
  bool found = false;
  for (const LoginHistoryEntry& entry : session()->data.login_history) {
    // The history entry and the service's log are matched by the request id, so other entries in
    // the vault's history do not disturb the check.
    if (entry.id != logged.front().request_id) continue;
    found = true;
    EXPECT_EQ(entry.device_name, credential_.device_name);
    EXPECT_EQ(entry.auth_mode, "master_remote_totp");
  }
  EXPECT_TRUE(found);
}

TEST_F(RemoteUnlockFlow, AWrongCodeCountsOnlyAtTheService) {
  const std::string wrong = service_.wrong_totp_code(kFlowAccount, kFlowVault);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(unlock_remote(kMasterPassword, wrong), "remote_restore_auth_failed");
  }
  EXPECT_EQ(failed_attempts(), 0u);
  // The service has counted the three wrong codes while the local count stays at 0, so each side
  // keeps to its own failures.
  EXPECT_EQ(service_.code_failures(kFlowAccount, kFlowVault), 3);
  EXPECT_EQ(session(), nullptr);
}

TEST_F(RemoteUnlockFlow, FiveWrongPasswordsStartTheDelayAndNothingGoesOut) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(unlock_remote("not the master password", code()), "密码错误或保险箱损坏");
  }
  // The five tries have filled the journal; once it is emptied, any entry must come from the calls
  // below.
  service_.clear_journal();
  EXPECT_EQ(unlock_remote(kMasterPassword, code()), "请等待 30 秒后再试");
  EXPECT_TRUE(service_.journal().empty());
  // Filled by position: password, path, remote flag, account, vault id, code. Password and code
  // are both correct, so what refuses the removal is the delay started by the failed unlocks.
  ProfileRemovalInput removal{
      SecretString(kMasterPassword), path_.string(),          true,
      std::string(kFlowAccount),     std::string(kFlowVault), SecretString(code())};
  EXPECT_FALSE(verify_vault_profile_removal(state_, std::move(removal)));
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(RemoteUnlockFlow, ARevokedDeviceIsForgotten) {
  service_.revoke_device(kFlowAccount, kFlowVault, credential_.device_id);
  EXPECT_EQ(unlock_remote(kMasterPassword, code()), "remote_restore_device_not_authorized");
  auto loaded = load_local_device_credential(kFlowVault);
  // Two layers: the read itself succeeded, and it found no credential. A store that could not be
  // read would fail here instead of passing as a forgotten device.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  // Without its credential the next try asks the service nothing.
  service_.clear_journal();
  EXPECT_EQ(unlock_remote(kMasterPassword, code()), "remote_restore_device_not_authorized");
  EXPECT_TRUE(service_.journal().empty());
}

TEST_F(RemoteUnlockFlow, TheAppLockOfTheOpenVaultAsksForTheCode) {
  ASSERT_NE(unlock_remote(kMasterPassword, code()).find("verified"), std::string::npos);
  // Installed before the app lock is configured, since changing the lock of a remote-assisted
  // vault has to fetch the share again to check the master password.
  state_.remote_unlock = std::make_unique<RemoteUnlockServices>();
  // The master password is right and the code alone is wrong, so the refusal must come from the
  // service's answer.
  auto refused =
      configure_app_lock(state_, true, SecretString(kMasterPassword), SecretString("Lamp-42x"),
                         service_.wrong_totp_code(kFlowAccount, kFlowVault));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Google 验证失败或远程授权服务不可用");
  auto enabled = configure_app_lock(state_, true, SecretString(kMasterPassword),
                                    SecretString("Lamp-42x"), code());
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->enabled);
  // The refused code above did not count as a failed unlock here either.
  EXPECT_EQ(failed_attempts(), 0u);
}

}  // namespace
}  // namespace quillmar::testing
