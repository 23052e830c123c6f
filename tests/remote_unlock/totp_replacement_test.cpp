// Replacing the authenticator of an open remote-assisted vault against the
// stand-ins, the vault itself made by the creation command.
#include "remote_unlock/totp_replacement.h"

#include <gtest/gtest.h>

#include <string>

#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "remote_unlock/remote_vault_setup.h"
#include "remote_unlock_stand_in/remote_unlock_stand_in.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/sync_settings.h"
#include "storage/base64.h"
#include "unlock/vault_commands_support.h"

namespace quillmar::testing {
namespace {

using test_support::HostedSyncStandIn;
using test_support::RemoteUnlockStandIn;

// The expected request body in the journal test spells this name out again, so the two have to
// change together.
constexpr std::string_view kReplaceAccount = "replace-account";
const std::string kOldSecret = RemoteUnlockStandIn::base64_encode("old-authenticator-20");
const std::string kNewSecret = RemoteUnlockStandIn::base64_encode("new-authenticator-20");

class TotpReplacement : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    ASSERT_TRUE(remote_.started());
    set_remote_unlock_api_base_for_testing(remote_.base_url());
    set_hosted_sync_endpoint_for_testing(hosted_.endpoint());
    RemoteVaultCreateInput input;
    input.password = SecretString(kMasterPassword);
    input.vault_path = path_.string();
    input.account_id = std::string(kReplaceAccount);
    input.totp_secret = SecretString(kOldSecret);
    input.totp_code = SecretString(HostedSyncStandIn::current_code(kOldSecret));
    std::string answer;
    ASSERT_TRUE(create_remote_assisted_vault(state_, std::move(input), answer, kTestKdf));
    vault_id_ = session()->data.remote_unlock.vault_id;
    // Creation sent requests of its own. Without this the journal checks would count them as part
    // of the replacement.
    remote_.clear_journal();
  }
  void TearDown() override {
    // The overrides are set through free functions and not held by the fixture, so they must be
    // undone here or they would outlast the test.
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    VaultCommandTest::TearDown();
  }

  // Folds both outcomes into one string: the JSON answer on success, the error code on failure. A
  // test tells them apart by the leading brace. The defaults describe a valid new authenticator,
  // leaving a test to spell out just the part it breaks.
  std::string replace(std::string current, std::string secret = kNewSecret,
                      std::string code = HostedSyncStandIn::current_code(kNewSecret)) {
    TotpReplaceInput input;
    input.server_url = "https://elsewhere.example/api";
    input.current_totp_code = SecretString(current);
    input.new_totp_secret = SecretString(secret);
    input.new_totp_code = SecretString(code);
    std::string answer;
    auto done = replace_remote_unlock_totp(state_, std::move(input), answer);
    return done ? answer : done.error();
  }

  static std::string old_code() { return HostedSyncStandIn::current_code(kOldSecret); }

  std::string service_secret() {
    auto vault = remote_.vault(kReplaceAccount, vault_id_);
    return vault ? RemoteUnlockStandIn::base64_encode(vault->totp_secret) : "";
  }

  RemoteUnlockStandIn remote_;
  HostedSyncStandIn hosted_{effective_sync_token({})};
  std::string vault_id_;
};

// The cases share one session and build on each other, so their order matters: each step undoes or
// overrides the block before it, leaving one reason for the refusal.
TEST_F(TotpReplacement, RefusedBeforeAnyRequest) {
  // A new secret of 10 bytes; a current code of five digits.
  EXPECT_EQ(replace(old_code(), RemoteUnlockStandIn::base64_encode("ten bytes!")),
            "remote_unlock_totp_replace_failed");
  EXPECT_EQ(replace("12345"), "remote_unlock_totp_replace_failed");
  {
    // The inner scope ends the hold on the session slot before replace() works with the same
    // state.
    auto slot = state_.session.lock();
    (**slot)->ui_locked = true;
  }
  EXPECT_EQ(replace(old_code()), "remote_unlock_totp_replace_failed");
  {
    auto slot = state_.session.lock();
    (**slot)->ui_locked = false;
    (**slot)->data.remote_unlock.enabled = false;
  }
  EXPECT_EQ(replace(old_code()), "remote_unlock_totp_replace_failed");
  {
    auto slot = state_.session.lock();
    (**slot).reset();
  }
  EXPECT_EQ(replace(old_code()), "remote_unlock_totp_replace_failed");
  // None of the five refusals may reach the service, where a wrong code would count against the
  // attempt limit.
  EXPECT_TRUE(remote_.journal().empty());
}

TEST_F(TotpReplacement, ARefusedCodeChangesNothing) {
  const RemoteUnlockSettings before = session()->data.remote_unlock;
  // Six digits of the right form, so the refusal comes from the service and not from the input
  // checks above.
  EXPECT_EQ(replace(HostedSyncStandIn::wrong_code(kOldSecret)),
            "remote_unlock_totp_replace_failed");
  EXPECT_EQ(session()->data.remote_unlock, before);
  EXPECT_EQ(service_secret(), kOldSecret);
}

TEST_F(TotpReplacement, ReplacesAndSavesEvenWhenTheHostedRebindFails) {
  // Makes the hosted service refuse the new binding once, after the remote-unlock service has
  // accepted the new secret.
  hosted_.add_fault(HostedSyncStandIn::Route::kBindTotp,
                    HostedSyncStandIn::status_fault(403, R"({"error":"verification_failed"})"));
  // The surrounding spaces must be trimmed: the body expected below holds the bare code and
  // secret.
  const std::string answer = replace(" " + old_code() + " ", " " + kNewSecret + " ");
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  EXPECT_EQ(service_secret(), kNewSecret);
  const auto journal = remote_.journal();
  ASSERT_EQ(journal.size(), 1u);
  // Compared as text, so the key order (alphabetical) and the absence of spaces are part of the
  // expectation.
  EXPECT_EQ(journal[0].body, R"({"account_id":"replace-account","current_totp_code":")" +
                                 old_code() + R"(","new_totp_code":")" +
                                 HostedSyncStandIn::current_code(kNewSecret) +
                                 R"(","new_totp_secret":")" + kNewSecret + R"(","vault_id":")" +
                                 vault_id_ + R"("})");
  // Decrypted afresh from the file, so this proves the save and not just the change in memory.
  const VaultData saved = data_on_disk(path_, session()->vault_key);
  EXPECT_EQ(saved.remote_unlock.status, "totp_replaced");
  EXPECT_EQ(saved.remote_unlock.last_verified_at, "");
  // The file keeps no sync status of this device's (the portable copy says
  // "configured"); the session waits for the binding.
  EXPECT_TRUE(saved.server_sync.enabled);
  EXPECT_EQ(saved.server_sync.vault_id, vault_id_);
  EXPECT_EQ(session()->data.server_sync.status, "totp_bind_required");
}

TEST_F(TotpReplacement, ASaveFailureAfterTheServiceTookTheSecretSaysSo) {
  // The vault's folder is gone and a file stands in its way.
  const fs::path blocked = dir_ / "blocked";
  // A regular file cannot be a parent folder, so writing blocked/vault.enc must fail.
  write_file(blocked, "not a folder");
  {
    auto slot = state_.session.lock();
    (**slot)->vault_path = (blocked / "vault.enc").string();
  }
  // A code of its own, because the old authenticator no longer works although the command failed.
  EXPECT_EQ(replace(old_code()), "remote_unlock_totp_replaced_not_saved");
  EXPECT_EQ(service_secret(), kNewSecret);
  // The change waits in the session for the next save.
  EXPECT_EQ(session()->data.remote_unlock.status, "totp_replaced");
  // No fault was queued here, so the hosted binding went through even though the save did not.
  EXPECT_TRUE(session()->data.server_sync.totp_bound);
}

}  // namespace
}  // namespace quillmar::testing
