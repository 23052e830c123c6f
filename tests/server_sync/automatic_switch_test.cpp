// Switching automatic hosted sync on and off for the open vault: tokens
// present, tokens out of reach while offline, the refusals, and what the
// switch leaves in the document and in this device's sync state.
#include "server_sync/automatic_switch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/text.h"
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_provisioning.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/sync_settings.h"
#include "stand_in_device_authorization.h"
#include "storage/session_support.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;

// The document stores this id with a space on each side, while the service, the token store and
// the device state here all use it bare.
constexpr std::string_view kSwitchAccount = "acct-switch";
constexpr std::string_view kSwitchVault = "vault-switch";
constexpr std::string_view kSwitchSyncToken = "switch-sync-token";
constexpr std::string_view kSwitchDevice = "d-switch";
constexpr std::string_view kBackupFolder = "/backups/of/this/vault";

// What the first exchange saw when the switch handed over to it.
struct ExchangeCall {
  // All three fields are copies taken during the hand-over, so what the session or the device
  // state becomes afterwards cannot alter what a test checks.
  std::string backup_dir;
  WipingVaultData data;
  std::optional<LocalDeviceSyncState> device_state;
};

// Each test opens a vault in state_, sets up tokens or a provisioning error, then calls
// set_automatic. That helper passes a recording callback where the real exchange would go, so
// calls_ shows whether the switch got as far as an exchange and what it had saved by then. remote_
// counts the provisioning requests and keeps the codes they carried.
class AutomaticSwitchTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(service_.started());
    // Both overrides are process-wide settings made for this fixture, so TearDown has to clear
    // them or they would carry over into later tests.
    set_hosted_sync_endpoint_for_testing(service_.endpoint());
    set_remote_unlock_api_base_for_testing("https://unlock.test.invalid/api");
    service_.add_vault(kSwitchAccount, kSwitchVault);
    auto fake = std::make_unique<testing::StandInDeviceAuthorization>(
        service_, std::string(kSwitchAccount), std::string(kSwitchVault),
        std::string(kSwitchDevice));
    // The raw pointer is taken before the move, because fake is null afterwards. state_ owns the
    // object and remote_ only observes it, so it stays valid as long as state_.remote_unlock is
    // not replaced.
    remote_ = fake.get();
    state_.remote_unlock = std::move(fake);
    open(document());
  }
  void TearDown() override {
    clear_remote_unlock_api_base_for_testing();
    clear_hosted_sync_endpoint_for_testing();
    SessionTest::TearDown();
  }

  // A document that is ready for the switch but has automatic sync off. The remote backup values
  // differ on purpose from what switching on produces: retention 0, trigger "interval" and 5
  // minutes become 30, "on_change" and 60.
  static VaultData document() {
    VaultData data = sample_data();
    data.server_sync.enabled = true;
    data.server_sync.totp_bound = true;
    data.server_sync.server_url = "https://sync.test.invalid";
    data.server_sync.sync_token = std::string(kSwitchSyncToken);
    data.server_sync.account_id = std::string(kSwitchAccount);
    // The padding makes the switch trim the id: the tokens and device state are looked up under
    // the bare kSwitchVault, so an untrimmed id would miss them.
    data.server_sync.vault_id = " " + std::string(kSwitchVault) + " ";
    data.server_sync.status = "configured";
    data.backup_settings.remote.keep_latest = 0;
    data.backup_settings.remote.trigger = "interval";
    data.backup_settings.remote.interval_minutes = 5;
    return data;
  }
  // The right side of an assignment is evaluated first, so the vault is built before the lock is
  // taken and the lock covers only the replacement.
  void open(VaultData data) { **state_.session.lock() = open_vault(dir_ / "vault.enc", data); }
  // The lock is released when this returns, so the reference is unguarded. Use it only while a
  // vault is open and no other thread touches the session; replacing the session's vault changes
  // what it refers to.
  UnlockedVault& session() { return ***state_.session.lock(); }

  void store_tokens() {
    auto issued = service_.issue_device_tokens(kSwitchAccount, kSwitchVault, kSwitchDevice);
    ASSERT_TRUE(store_device_sync_credentials(
        kSwitchVault, kSwitchDevice,
        ServerSyncCredentialEnvelope{issued.backup_upload_token, issued.device_sync_token}));
  }
  // There are two levels of absence: a failed load is reported as a test failure, while a
  // successful load of nothing gives nullopt, which the refusal tests expect. EXPECT is used
  // because ASSERT needs a function returning void.
  static std::optional<LocalDeviceSyncState> device_state() {
    auto state = load_device_sync_state(kSwitchVault);
    EXPECT_TRUE(state);
    return state ? *state : std::nullopt;
  }

  // Runs the switch with a callback that records its input and answers with a fixed "uploaded"
  // result. A test that sees "first exchange" in the answer therefore knows the callback's result
  // was passed through.
  Result<ServerSyncResult> set_automatic(bool enabled, std::string_view code) {
    return server_sync_set_automatic(
        state_, enabled, SecretString(code), kBackupFolder,
        [this](VaultState& state, std::string_view backup_dir) -> Result<ServerSyncResult> {
          ExchangeCall call;
          call.backup_dir = std::string(backup_dir);
          call.data = (***state.session.lock()).data;  // the switch released the lock
          // Read inside the callback, so the record shows what was already stored before the
          // exchange started, not what was stored by the end of the call.
          call.device_state = device_state();
          calls_.push_back(std::move(call));
          return server_sync_result("uploaded", "first exchange", "v-1", "aa", "aa");
        });
  }

  HostedSyncStandIn service_{std::string(kSwitchSyncToken)};
  VaultState state_;
  testing::StandInDeviceAuthorization* remote_ = nullptr;
  std::vector<ExchangeCall> calls_;
};

TEST_F(AutomaticSwitchTest, StoredTokensNeedNoCodeAndTheFirstExchangeAnswers) {
  store_tokens();
  // A retention other than 0 has to survive the switch: 7 stays 7 here, while the 0 from
  // document() becomes 30 in the offline test.
  session().data.backup_settings.remote.keep_latest = 7;
  const std::uint64_t generation = generation_on_disk(dir_ / "vault.enc");

  // An empty code is enough because both tokens are already stored; the request count of 0 below
  // confirms that provisioning was not tried.
  auto answer = set_automatic(true, "");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "uploaded");
  EXPECT_EQ(answer->message, "first exchange");
  EXPECT_EQ(remote_->requests, 0);
  EXPECT_TRUE(remote_->bootstrap_codes.empty());

  ASSERT_EQ(calls_.size(), 1u);
  const ExchangeCall& call = calls_.front();
  EXPECT_EQ(call.backup_dir, kBackupFolder);
  // The exchange starts from the saved switch and the stored tokens.
  EXPECT_TRUE(call.data.server_sync.automatic);
  // Still the status from document(): a successful switch leaves it alone, and it becomes "synced"
  // only once a real exchange has run.
  EXPECT_EQ(call.data.server_sync.status, "configured");
  // document() sets neither device token, so these values were brought in from the device's store
  // by the switch. The device id forms the second part of the token.
  EXPECT_TRUE(call.data.server_sync.device_sync_token.starts_with("v2.d-switch."));
  EXPECT_TRUE(call.data.server_sync.backup_upload_token.starts_with("v2.d-switch."));
  const BackupAutomationTarget& remote = call.data.backup_settings.remote;
  EXPECT_TRUE(remote.enabled);
  EXPECT_TRUE(remote.automatic);
  EXPECT_EQ(remote.trigger, "on_change");
  EXPECT_EQ(remote.interval_minutes, 60u);
  EXPECT_EQ(remote.keep_latest, 7u);
  EXPECT_FALSE(remote.pending);
  // The recording callback writes nothing, so the higher generation comes from the switch's own
  // save.
  EXPECT_GT(generation_on_disk(dir_ / "vault.enc"), generation);
  ASSERT_TRUE(call.device_state);
  EXPECT_FALSE(call.device_state->automatic_user_disabled);
  EXPECT_FALSE(call.device_state->automatic_enable_pending);
}

// The first exchange itself, against the stand-in.
TEST_F(AutomaticSwitchTest, TheFirstExchangeUploadsTheSavedSwitch) {
  store_tokens();
  // The real background exchange is passed instead of the recorder, so calls_ plays no part in
  // this test.
  auto answer = server_sync_set_automatic(state_, true, SecretString(), kBackupFolder,
                                          &server_sync_auto_background);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "uploaded");
  EXPECT_EQ(answer->message, "已建立当前保险箱的首个跨平台加密版本");
  auto current = service_.current(kSwitchAccount, kSwitchVault);
  ASSERT_TRUE(current);
  std::string on_disk;
  // A return of 0 means the read succeeded. The file is read after the exchange, so the comparison
  // also shows that the exchange left no different file on disk than the one it uploaded.
  ASSERT_EQ(read_file_at_most(dir_ / "vault.enc", kMaxVaultFileSize, on_disk), 0);
  EXPECT_EQ(current->bytes, on_disk) << "the service holds the file saved with the switch";
  EXPECT_EQ(answer->local_hash, sha256_hex(on_disk));
  EXPECT_EQ(session().data.server_sync.status, "synced");
  EXPECT_EQ(remote_->requests, 0);

  // Another run of the vault in flight: the switch's exchange only joins it.
  ASSERT_TRUE((*state_.auto_sync_in_flight.lock())->insert(session().data.vault_id).second);
  answer = server_sync_set_automatic(state_, true, SecretString(), kBackupFolder,
                                     &server_sync_auto_background);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "coalesced");
}

TEST_F(AutomaticSwitchTest, OfflineWithoutTokensIsRecordedAsPending) {
  // These errors count as being out of reach, so the switch is recorded and left pending. Other
  // provisioning errors, such as the one in the next test, are returned to the caller.
  const std::string transient[] = {"device_authorization_unavailable", "remote_unlock_unavailable",
                                   "device_sync_credential_network_unavailable",
                                   "server_sync_network_unavailable"};
  for (const std::string& error : transient) {
    SCOPED_TRACE(error);
    // Each round needs a fresh document, because the round before left automatic on and the status
    // at "automatic_enable_pending".
    open(document());
    remote_->error = error;
    const std::uint64_t generation = generation_on_disk(dir_ / "vault.enc");

    auto answer = set_automatic(true, "123456");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, "pending");
    EXPECT_EQ(answer->message, "Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启");
    // Nothing was exchanged, so the version and both hashes stay empty, yet synced_at is filled in
    // all the same.
    EXPECT_EQ(answer->remote_version, "");
    EXPECT_EQ(answer->local_hash, "");
    EXPECT_EQ(answer->remote_hash, "");
    EXPECT_FALSE(answer->synced_at.empty());
    EXPECT_TRUE(calls_.empty()) << "no exchange without tokens";
    // The codes pile up over the rounds, so only the last one belongs to this round.
    EXPECT_EQ(remote_->bootstrap_codes.back(), "123456");

    const VaultData& data = session().data;
    EXPECT_TRUE(data.server_sync.automatic);
    EXPECT_EQ(data.server_sync.status, "automatic_enable_pending");
    EXPECT_TRUE(data.server_sync.device_sync_token.empty());
    const BackupAutomationTarget& remote = data.backup_settings.remote;
    EXPECT_TRUE(remote.enabled);
    EXPECT_TRUE(remote.automatic);
    EXPECT_EQ(remote.trigger, "on_change");
    EXPECT_EQ(remote.interval_minutes, 60u);
    EXPECT_EQ(remote.keep_latest, 30u) << "a retention of 0 becomes 30";
    EXPECT_TRUE(remote.pending);
    EXPECT_GT(generation_on_disk(dir_ / "vault.enc"), generation);

    auto stored = device_state();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->automatic_user_disabled);
    EXPECT_TRUE(stored->automatic_enable_pending);
    EXPECT_TRUE(stored->automatic);
    EXPECT_EQ(stored->status, "automatic_enable_pending");
  }
}

TEST_F(AutomaticSwitchTest, AProvisioningRefusalChangesNothing) {
  // No network trouble: the service said no.
  remote_->error = "device_authorization_existing_devices_require_approval";
  // A full copy, so the comparison below covers the whole document and not just the fields the
  // switch normally sets.
  const VaultData before = session().data;
  const std::uint64_t generation = generation_on_disk(dir_ / "vault.enc");

  auto answer = set_automatic(true, "000000");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "device_authorization_existing_devices_require_approval");
  // One entry means the code was sent exactly once and not retried after the refusal.
  EXPECT_EQ(remote_->bootstrap_codes, std::vector<std::string>{"000000"});
  EXPECT_EQ(session().data, before);
  EXPECT_EQ(generation_on_disk(dir_ / "vault.enc"), generation);
  // No record at all, not merely one with its flags off: the refusal comes before any device state
  // is written.
  EXPECT_FALSE(device_state());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AutomaticSwitchTest, SwitchingOffStopsOnlyThisDevice) {
  struct Case {
    bool apple_sync;
    bool apple_pending;
    std::string apple_status;
  };
  // Switching off hands over to the folder sync if that is enabled: with apple_sync on it is
  // marked pending with status "pending", otherwise it is not pending and reads "disabled".
  const Case cases[] = {{true, true, "pending"}, {false, false, "disabled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apple_sync ? "iCloud on" : "iCloud off");
    VaultData data = document();
    data.server_sync.automatic = true;
    data.server_sync.status = "synced";
    data.backup_settings.remote.enabled = true;
    data.backup_settings.remote.automatic = true;
    // Starts as true so that the check for false below proves the switch cleared it.
    data.backup_settings.remote.pending = true;
    data.apple_sync.enabled = c.apple_sync;
    open(data);
    service_.seed_vault(kSwitchAccount, kSwitchVault, "server copy", 4);

    auto answer = set_automatic(false, "123456");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, "disabled");
    EXPECT_EQ(answer->message, "Quillmar 云端跨平台同步已关闭；云端密文和历史版本不会被删除");
    EXPECT_EQ(answer->remote_version, "");
    EXPECT_EQ(answer->local_hash, "");

    const VaultData& now = session().data;
    EXPECT_FALSE(now.server_sync.automatic);
    EXPECT_EQ(now.server_sync.status, "disabled");
    EXPECT_FALSE(now.backup_settings.remote.pending);
    EXPECT_TRUE(now.backup_settings.remote.enabled) << "the backup target is left as it was";
    EXPECT_TRUE(now.backup_settings.remote.automatic);
    EXPECT_EQ(now.apple_sync.pending, c.apple_pending);
    EXPECT_EQ(now.apple_sync.status, c.apple_status);

    auto stored = device_state();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->automatic_user_disabled);
    EXPECT_FALSE(stored->automatic_enable_pending);
    EXPECT_FALSE(stored->automatic);
    // The server keeps its copy.
    auto current = service_.current(kSwitchAccount, kSwitchVault);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->bytes, "server copy");
  }
  EXPECT_TRUE(calls_.empty());
  // A code was passed in both rounds, but switching off never used it to reach the provisioning
  // service.
  EXPECT_EQ(remote_->requests, 0);
}

TEST_F(AutomaticSwitchTest, RefusalsLeaveTheVaultAsItWas) {
  // What the device can offer in a case: both tokens, no tokens with provisioning out of reach, or
  // half of a pair.
  enum class Tokens { kStored, kOffline, kOnlyTheSyncToken };
  struct Case {
    std::string name;
    bool enabled;
    Tokens tokens;
    // Changes the opened vault in memory before the "before" copy is taken, so the change itself
    // does not count as a difference. A plain function pointer suffices because the lambdas
    // capture nothing.
    void (*prepare)(UnlockedVault&);
    std::string error;
  };
  // The offline iCloud case shows the order of checks: it gets the iCloud refusal and not a
  // pending switch, so the folder sync is checked before provisioning can decide the outcome. The
  // app lock refuses both directions. A half pair of tokens is an error even with a code at hand.
  const Case cases[] = {
      {"app lock, on", true, Tokens::kStored, [](UnlockedVault& s) { s.ui_locked = true; },
       "应用界面已锁定"},
      {"app lock, off", false, Tokens::kStored, [](UnlockedVault& s) { s.ui_locked = true; },
       "应用界面已锁定"},
      {"iCloud on", true, Tokens::kStored,
       [](UnlockedVault& s) { s.data.apple_sync.enabled = true; },
       "请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步"},
      {"iCloud on, offline", true, Tokens::kOffline,
       [](UnlockedVault& s) { s.data.apple_sync.enabled = true; },
       "请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步"},
      {"no authenticator", true, Tokens::kStored,
       [](UnlockedVault& s) { s.data.server_sync.totp_bound = false; },
       "请先绑定 Google Authenticator，再开启 Quillmar 云端跨平台同步"},
      {"one token stored", true, Tokens::kOnlyTheSyncToken, [](UnlockedVault&) {},
       "device_sync_credential_required"},
  };
  // Every round first deletes the stored tokens and device state. Otherwise tokens from an earlier
  // case would still be there in the offline one, and the final check for no device state would
  // depend on earlier rounds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)secure_store_delete(device_sync_credentials_key(kSwitchVault));
    (void)secure_store_delete(device_sync_state_key(kSwitchVault));
    VaultData data = document();
    UnlockedVault vault = open_vault(dir_ / "vault.enc", data);
    c.prepare(vault);
    const VaultData before = vault.data;
    **state_.session.lock() = std::move(vault);
    // Clears the error an offline case left behind, so it does not reach the cases after it.
    remote_->error.reset();
    if (c.tokens == Tokens::kStored) store_tokens();
    if (c.tokens == Tokens::kOffline) remote_->error = "device_authorization_unavailable";
    if (c.tokens == Tokens::kOnlyTheSyncToken) {
      // Written straight to the store, since store_device_sync_credentials takes an envelope with
      // both tokens and this case needs one to be missing.
      store_.put(device_sync_credentials_key(kSwitchVault),
                 R"({"device_sync_token":"v2.d-switch.0123"})");
    }
    const std::uint64_t generation = generation_on_disk(dir_ / "vault.enc");

    auto answer = set_automatic(c.enabled, "123456");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_FALSE(session().data.server_sync.automatic);
    EXPECT_EQ(session().data.server_sync.status, before.server_sync.status);
    EXPECT_EQ(session().data.backup_settings, before.backup_settings);
    EXPECT_EQ(generation_on_disk(dir_ / "vault.enc"), generation);
    EXPECT_FALSE(device_state());
  }
  EXPECT_TRUE(calls_.empty());

  **state_.session.lock() = std::nullopt;
  // The session holds no vault now, so both directions must stop at that check, whatever the code
  // or the stored tokens.
  for (const bool enabled : {true, false}) {
    auto answer = set_automatic(enabled, "");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "保险箱未解锁");
  }
}

// Without an authenticator bound, switching on is refused, as the "no authenticator" case shows.
// Enabling remote unlock lifts that refusal, and the stored tokens then lead straight to one
// exchange.
TEST_F(AutomaticSwitchTest, RemoteUnlockStandsInForTheAuthenticator) {
  store_tokens();
  session().data.server_sync.totp_bound = false;
  session().data.remote_unlock.enabled = true;
  auto answer = set_automatic(true, "");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(calls_.size(), 1u);
}

}  // namespace
}  // namespace quillmar
