/*
 * Stores, loads, applies and clears one vault's device-sync token pair against the scripted secure
 * store that the session fixture provides. Tokens go in through the store helper, which picks the
 * device id from the vault id, and come back through a direct load or through apply, which writes
 * them into a VaultData together with the separately stored sync state. To reach the error paths,
 * tests plant raw item text or switch on the store's failure flags, then compare the error code
 * and what was left behind. Items last through a test, so later steps in one test build on earlier
 * ones.
 */
#include "server_sync/device_sync_credentials.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/hash.h"
#include "server_sync/device_sync_state.h"
#include "storage/session_support.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/merge_base.h"

namespace quillmar {
namespace {

using testing::ScriptedStore;

constexpr std::string_view kVault = "vault-under-test";
constexpr std::string_view kDevice = "d-1";

class CredentialsTest : public testing::SessionTest {
 protected:
  // This device holds a credential for kVault only.
  static std::optional<std::string_view> device_of(std::string_view vault_id) {
    if (vault_id == kVault) return kDevice;
    return std::nullopt;
  }
  // The vault name alone picks the credential situation: kVault is stored with device id "d-1",
  // any other id with none.
  static Status store(std::string_view vault_id, const ServerSyncCredentialEnvelope& pair) {
    return store_device_sync_credentials(vault_id, device_of(vault_id), pair);
  }

  // Both defaults carry the "v2.d-1." prefix that matches kDevice, so pair() is acceptable for
  // kVault. A case overrides one argument or both to break the match.
  static ServerSyncCredentialEnvelope pair(std::string backup = "v2.d-1.b",
                                           std::string device = "v2.d-1.s") {
    return ServerSyncCredentialEnvelope{.backup_upload_token = std::move(backup),
                                        .device_sync_token = std::move(device)};
  }
  // The vault id is padded with blanks while the items are stored under the bare kVault, so apply
  // finds them only if it trims the id first. The old tokens and the keep_latest of 0 are values
  // from which a change can be told.
  static VaultData document() {
    VaultData data = sample_data();
    data.server_sync.vault_id = std::string(" ") + std::string(kVault) + " ";
    data.server_sync.status = "configured";
    data.server_sync.backup_upload_token = "old-b";
    data.server_sync.device_sync_token = "old-s";
    data.backup_settings.remote.keep_latest = 0;
    return data;
  }
};

TEST_F(CredentialsTest, StoreKeepsOnlyTokensIssuedToThisDevice) {
  struct Case {
    const char* name;
    std::string_view vault;
    ServerSyncCredentialEnvelope pair;
    const char* error;  // null: stored
  };
  // Order matters: the first case leaves a good pair under kVault, and the refusals after it must
  // not disturb that pair. "v2.d-1b" begins with the right id but has no dot after it; a check
  // that ignored the dot would also accept the tokens of a device named "d-10".
  const Case cases[] = {
      {"this device", kVault, pair(), nullptr},
      {"another device", kVault, pair("v2.d-2.b", "v2.d-2.s"),
       "device_sync_credential_response_invalid"},
      {"one token right", kVault, pair("v2.d-1.b", "v2.d-2.s"),
       "device_sync_credential_response_invalid"},
      {"prefix without the dot", kVault, pair("v2.d-1b", "v2.d-1.s"),
       "device_sync_credential_response_invalid"},
      {"no device credential", "other-vault", pair(), "device_authorization_device_not_registered"},
  };
  for (const auto& c : cases) {
    const auto before = store_.text(device_sync_credentials_key(c.vault));
    auto s = store(c.vault, c.pair);
    // Success has to coincide with a null error. As an assertion it also stops the test before
    // error() is read from a result that holds none.
    ASSERT_EQ(!s, c.error != nullptr) << c.name;
    if (c.error) {
      EXPECT_EQ(s.error(), c.error) << c.name;
      EXPECT_EQ(store_.text(device_sync_credentials_key(c.vault)), before) << c.name;
    }
  }
  EXPECT_EQ(store_.text(device_sync_credentials_key(kVault)),
            R"({"backup_upload_token":"v2.d-1.b","device_sync_token":"v2.d-1.s"})");
  auto loaded = load_device_sync_credentials(kVault);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device_sync_token, "v2.d-1.s");

  // The pair passes the token checks, so what is reported here is the failed write alone.
  store_.fail_writes = true;
  auto refused = store(kVault, pair());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDeviceSyncCredentialStoreFailed);
}

TEST_F(CredentialsTest, WithoutADeviceIdNoDeviceIsRegistered) {
  // The same vault and pair are accepted with "d-1", so the missing id is the only cause of the
  // refusal.
  auto s = store_device_sync_credentials(kVault, std::nullopt, pair());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "device_authorization_device_not_registered");
}

TEST_F(CredentialsTest, LoadFailuresAnswerOneCode) {
  // Pins the key format. Items already stored are found by this key, so a different format would
  // leave them behind unread.
  EXPECT_EQ(device_sync_credentials_key(kVault), "device-sync-credentials:" + sha256_hex(kVault));
  // Well-formed JSON whose token is a number. It must count as an unreadable item, not as a pair
  // without tokens.
  store_.put(device_sync_credentials_key(kVault), R"({"device_sync_token":7})");
  auto unreadable = load_device_sync_credentials(kVault);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), kDeviceSyncCredentialStoreFailed);
  store_.fail_reads = true;
  EXPECT_FALSE(load_device_sync_credentials(kVault));
}

// What apply leaves in the document for a stored state.
struct ApplyCase {
  const char* name;
  std::string state;  // item text; empty: no item
  bool automatic;
  bool remote_enabled;
  bool remote_automatic;
  // The test sets pending to true before applying, so false here means that the stored state
  // cleared it.
  bool remote_pending;
  const char* status;
  const char* last_sync_hash;
};

TEST_F(CredentialsTest, ApplyCopiesStoredStateByItsRules) {
  const std::string v = R"("vault_id":"vault-under-test")";
  // With both automatic flags set, the user's choice wins: the status is "disabled" and remote
  // sync stays off, yet the hash "h" is still copied. A pending prompt also keeps automatic off.
  // In "automatic without progress" no hash is stored, and the stored "synced" does not replace
  // "configured". State naming another vault has the same effect as no state.
  const ApplyCase cases[] = {
      {"no state", "", false, false, false, true, "configured", ""},
      {"empty object", "{}", false, false, false, true, "configured", ""},
      {"progress only", "{" + v + R"(,"last_sync_hash":"h","status":"synced","pending":false})",
       false, false, false, false, "synced", "h"},
      {"user disabled wins over automatic",
       "{" + v + R"(,"automatic":true,"automatic_user_disabled":true,"last_sync_hash":"h",)" +
           R"("status":"synced"})",
       false, false, false, false, "disabled", "h"},
      {"enable prompt", "{" + v + R"(,"automatic":true,"automatic_enable_prompt":true})", false,
       false, false, false, "automatic_enable_prompt", ""},
      {"automatic without progress",
       "{" + v + R"(,"automatic":true,"pending":true,"status":"synced"})", true, true, true, true,
       "configured", ""},
      {"enable pending", "{" + v + R"(,"automatic_enable_pending":true})", true, true, true, true,
       "configured", ""},
      {"another vault's state",
       R"({"vault_id":"other","automatic_user_disabled":true,"last_sync_hash":"h"})", false, false,
       false, true, "configured", ""},
  };
  for (const auto& c : cases) {
    // Removed first, so that a case with empty state text finds no item whatever ran before it.
    ASSERT_TRUE(store_.store.remove(device_sync_state_key(kVault)));
    if (!c.state.empty()) store_.put(device_sync_state_key(kVault), c.state);
    VaultData data = document();
    data.backup_settings.remote.pending = true;
    data.backup_settings.remote.automatic = false;
    auto applied = apply_device_sync_credentials(data);
    ASSERT_TRUE(applied) << c.name;
    // The returned flag speaks of tokens, not of state: it is false even where progress was
    // copied, and true once a token pair is stored.
    EXPECT_FALSE(*applied) << c.name;
    const auto& remote = data.backup_settings.remote;
    EXPECT_EQ(data.server_sync.automatic, c.automatic) << c.name;
    EXPECT_EQ(remote.enabled, c.remote_enabled) << c.name;
    EXPECT_EQ(remote.automatic, c.remote_automatic) << c.name;
    EXPECT_EQ(remote.pending, c.remote_pending) << c.name;
    EXPECT_EQ(data.server_sync.status, c.status) << c.name;
    EXPECT_EQ(data.server_sync.last_sync_hash, c.last_sync_hash) << c.name;
    // Switching remote backup on also fills in its schedule; keep_latest, for example, goes from
    // the document's 0 to 30.
    if (c.remote_enabled) {
      EXPECT_EQ(remote.trigger, "on_change");
      EXPECT_EQ(remote.interval_minutes, 60u);
      EXPECT_EQ(remote.keep_latest, 30u);
    }
    // No stored tokens: the document's are dropped.
    EXPECT_EQ(data.server_sync.device_sync_token, "") << c.name;
    EXPECT_EQ(data.server_sync.backup_upload_token, "") << c.name;
  }
}

TEST_F(CredentialsTest, ApplyCopiesStoredTokens) {
  ASSERT_TRUE(store(kVault, pair()));
  VaultData data = document();
  auto applied = apply_device_sync_credentials(data);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_EQ(data.server_sync.backup_upload_token, "v2.d-1.b");
  EXPECT_EQ(data.server_sync.device_sync_token, "v2.d-1.s");
}

TEST_F(CredentialsTest, ApplyWithABlankVaultIdChangesNothing) {
  VaultData data = document();
  data.server_sync.vault_id = "  ";
  const VaultData before = data;
  // Any look into the store would now turn the result into an error, so success shows that a blank
  // id returns before anything is read.
  store_.fail_reads = true;
  auto applied = apply_device_sync_credentials(data);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(data, before);
}

TEST_F(CredentialsTest, ApplyStopsAtAnUnreadableItem) {
  // Not JSON, so the state item fails. The old device token still being there afterwards shows
  // that apply stops before it reaches the tokens.
  store_.put(device_sync_state_key(kVault), "x");
  VaultData data = document();
  auto applied = apply_device_sync_credentials(data);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kDeviceSyncStateStoreFailed);
  EXPECT_EQ(data.server_sync.device_sync_token, "old-s");

  // Progress already applied stays when the token item then fails.
  store_.put(device_sync_state_key(kVault),
             R"({"vault_id":"vault-under-test","last_sync_hash":"h","status":"synced"})");
  // The state item is readable now and the token item is not. The document said "configured" until
  // this call, so "synced" can only come from it.
  store_.put(device_sync_credentials_key(kVault), "[");
  applied = apply_device_sync_credentials(data);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kDeviceSyncCredentialStoreFailed);
  EXPECT_EQ(data.server_sync.status, "synced");
}

TEST_F(CredentialsTest, ClearForgetsEverythingAndAsksToOfferAutomaticSyncAgain) {
  ASSERT_TRUE(store(kVault, pair()));
  ASSERT_TRUE(sync_replica_id(kVault));
  ASSERT_TRUE(store_sync_merge_base(kVault, sample_data()));
  // The legacy item and the ".previous" file are planted by hand so that clearing has each kind of
  // leftover to remove.
  store_.put(sync_merge_base_legacy_key(kVault), "{}");
  auto base = sync_merge_base_path(kVault);
  ASSERT_TRUE(base);
  testing::write_file(base->string() + ".previous", "old");
  ASSERT_TRUE(store_device_sync_state(LocalDeviceSyncState{.vault_id = std::string(kVault),
                                                           .server_url = "u",
                                                           .account_id = "a",
                                                           .automatic = true,
                                                           .last_sync_hash = "h",
                                                           .status = "synced",
                                                           .pending = true,
                                                           .automatic_enable_pending = true}));

  ASSERT_TRUE(clear_device_sync_material(kVault));
  for (const std::string& key :
       {device_sync_credentials_key(kVault), sync_merge_base_legacy_key(kVault),
        sync_merge_base_key_name(kVault), sync_replica_key(kVault)}) {
    EXPECT_FALSE(store_.text(key)) << key;
  }
  EXPECT_FALSE(std::filesystem::exists(*base));
  EXPECT_FALSE(std::filesystem::exists(base->string() + ".previous"));
  auto state = load_device_sync_state(kVault);
  ASSERT_TRUE(state && *state);
  // The state item is rewritten, not deleted: vault, server and account stay, while automatic,
  // hash, pending and enable-pending fall back to their defaults. Comparing the whole struct
  // catches a field that was left over.
  EXPECT_EQ(**state, (LocalDeviceSyncState{.vault_id = std::string(kVault),
                                           .server_url = "u",
                                           .account_id = "a",
                                           .status = "automatic_enable_prompt",
                                           .automatic_enable_prompt = true}));
}

TEST_F(CredentialsTest, ClearKeepsTheUsersChoiceAndWorksWithNothingStored) {
  ASSERT_TRUE(clear_device_sync_material("fresh"));
  auto fresh = load_device_sync_state("fresh");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->status, "automatic_enable_prompt");

  // The prompt is offered only where the user has not switched automatic sync off; here the flag
  // survives clearing and the status becomes "disabled". The vault above had no state, and
  // clearing created one.
  ASSERT_TRUE(store_device_sync_state(
      LocalDeviceSyncState{.vault_id = "off", .automatic_user_disabled = true}));
  ASSERT_TRUE(clear_device_sync_material("off"));
  auto off = load_device_sync_state("off");
  ASSERT_TRUE(off && *off);
  EXPECT_EQ((*off)->status, "disabled");
  EXPECT_TRUE((*off)->automatic_user_disabled);
  EXPECT_FALSE((*off)->automatic_enable_prompt);
}

}  // namespace
}  // namespace quillmar
