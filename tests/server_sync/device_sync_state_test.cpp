/*
 * Checks the sync progress that is kept for one vault as a JSON item in the secure store, next to
 * the vault document. The JSON tests fix the written text and the shapes the reader takes. The
 * store tests run load, persist and preference saves against a scripted store that counts its
 * calls and can refuse them. The checkpoint tests join that item with the merge base file, which
 * has to be stored first, so that progress is not recorded without its base.
 */
#include "server_sync/device_sync_state.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "storage/session_support.h"
#include "sync_merge/merge_base.h"

namespace quillmar {
namespace {

using testing::ScriptedStore;

// Compared byte for byte with what full_state() writes, so key order and the absence of spaces
// matter. The reader tests parse the same text, which ties both directions to one form.
constexpr std::string_view kFullState =
    R"({"vault_id":"v1","server_url":"https://s/api","account_id":"a","automatic":true,)"
    R"("remote_version":"rv","remote_hash":"rh","last_sync_hash":"lh","last_sync_at":"t",)"
    R"("status":"synced","pending":true,"automatic_user_disabled":false,)"
    R"("automatic_enable_pending":true,"automatic_enable_prompt":false})";

// The last four flags come out as true, false, true, false, because the two left out here default
// to false. A reader or writer that swaps neighbouring flags therefore shows up.
LocalDeviceSyncState full_state() {
  return LocalDeviceSyncState{.vault_id = "v1",
                              .server_url = "https://s/api",
                              .account_id = "a",
                              .automatic = true,
                              .remote_version = "rv",
                              .remote_hash = "rh",
                              .last_sync_hash = "lh",
                              .last_sync_at = "t",
                              .status = "synced",
                              .pending = true,
                              .automatic_enable_pending = true};
}

TEST(LocalDeviceSyncStateJson, WritesAllThirteenKeysInOrder) {
  EXPECT_EQ(full_state().write_json().view(), kFullState);
  // A default state still writes each key, with empty strings and false, so nothing is left out
  // for being unset.
  EXPECT_EQ(LocalDeviceSyncState{}.write_json().view(),
            R"({"vault_id":"","server_url":"","account_id":"","automatic":false,)"
            R"("remote_version":"","remote_hash":"","last_sync_hash":"","last_sync_at":"",)"
            R"("status":"","pending":false,"automatic_user_disabled":false,)"
            R"("automatic_enable_pending":false,"automatic_enable_prompt":false})");
}

TEST(LocalDeviceSyncStateJson, ReaderShapes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Objects may lack keys or carry unknown ones, but a known key must not repeat, be null or have
  // another type. Arrays are read by position in key order: five elements are accepted, while a
  // fourteenth is refused.
  const Case cases[] = {
      {"written form", std::string(kFullState), true},
      {"empty object", " {} \n", true},
      {"unknown keys, any order", R"({"status":"x","extra":[1,{"a":null}],"vault_id":"v"})", true},
      {"five elements", R"(["v","u","a",true,"rv"])", true},
      {"thirteen elements",
       R"(["v1","https://s/api","a",true,"rv","rh","lh","t","synced",true,false,true,false])",
       true},
      {"fourteen elements",
       R"(["v1","https://s/api","a",true,"rv","rh","lh","t","synced",true,false,true,false,1])",
       false},
      {"repeated key", R"({"status":"a","status":"b"})", false},
      {"null value", R"({"status":null})", false},
      {"wrong type", R"({"automatic":"true"})", false},
      {"empty", "", false},
      {"other first character", "\"{}\"", false},
      {"trailing characters", "{} x", false},
  };
  for (const auto& c : cases) {
    auto state = LocalDeviceSyncState::from_json_bytes(c.bytes);
    EXPECT_EQ(static_cast<bool>(state), c.ok) << c.name;
  }
  auto five = LocalDeviceSyncState::from_json_bytes(R"(["v","u","a",true,"rv"])");
  // Five positions fill vault_id to remote_version; the other eight fields must equal the
  // defaults.
  EXPECT_EQ(*five, (LocalDeviceSyncState{.vault_id = "v",
                                         .server_url = "u",
                                         .account_id = "a",
                                         .automatic = true,
                                         .remote_version = "rv"}));
  EXPECT_EQ(*LocalDeviceSyncState::from_json_bytes(kFullState), full_state());
}

class DeviceSyncStateTest : public ::testing::Test {
 protected:
  // The padded id shows that saving trims it, since the tests look under plain "v1". The pending
  // flag is set on the remote backup target because the stored state takes it from there and not
  // from the sync settings.
  static VaultData document() {
    VaultData data;
    ServerSyncSettings& s = data.server_sync;
    s.vault_id = " v1 ";
    s.server_url = "https://s/api";
    s.account_id = "a";
    s.automatic = true;
    s.remote_version = "rv2";
    s.remote_hash = "rh2";
    s.last_sync_hash = "lh2";
    s.last_sync_at = "t2";
    s.status = "pending";
    data.backup_settings.remote.pending = true;
    return data;
  }
  // Reads the item straight from the store instead of through load_device_sync_state, so the
  // writers are checked independently of the loader. Answers nullopt when there is no item under
  // the key.
  std::optional<LocalDeviceSyncState> stored(std::string_view id = "v1") {
    auto text = store_.text(device_sync_state_key(id));
    if (!text) return std::nullopt;
    auto state = LocalDeviceSyncState::from_json_bytes(*text);
    EXPECT_TRUE(state);
    return *state;
  }

  // Must stay declared before use_store_, which is built from it: members are destroyed in reverse
  // order, so the scope ends while the store still exists.
  ScriptedStore store_;
  platform::ScopedSecureStore use_store_{store_};
};

TEST_F(DeviceSyncStateTest, ItemNameHashesTheIdAsGiven) {
  EXPECT_EQ(device_sync_state_key("v1"), "device-sync-state:" + sha256_hex("v1"));
  // The key does not trim, so a padded id names a different item; callers have to trim first.
  EXPECT_NE(device_sync_state_key(" v1"), device_sync_state_key("v1"));
}

TEST_F(DeviceSyncStateTest, LoadAnswersNoneOrTheFailureCode) {
  auto none = load_device_sync_state("v1");
  ASSERT_TRUE(none);
  // The outer result says that the load worked, the inner optional that no item was there. An
  // absent item is no failure.
  EXPECT_FALSE(*none);

  // A truncated item is a failure and not an absent state.
  store_.put(device_sync_state_key("v1"), "{\"status\":");
  auto unreadable = load_device_sync_state("v1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), kDeviceSyncStateStoreFailed);

  // The item is readable now, so the code can come only from the refused read.
  store_.put(device_sync_state_key("v1"), "{}");
  store_.fail_reads = true;
  auto failed = load_device_sync_state("v1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kDeviceSyncStateStoreFailed);
}

TEST_F(DeviceSyncStateTest, PersistCopiesProgressAndKeepsStoredPreferences) {
  LocalDeviceSyncState previous = full_state();
  // With these two, all three automatic_ flags are true in the stored item. A persist that started
  // from a fresh state would turn them to false.
  previous.automatic_user_disabled = true;
  previous.automatic_enable_prompt = true;
  ASSERT_TRUE(store_device_sync_state(previous));

  ASSERT_TRUE(persist_device_sync_state(document()));
  // The stored rv, rh, lh, t and synced give way to the document's rv2, rh2, lh2, t2 and pending.
  // The three automatic_ flags, which document() does not set, come from the stored item.
  const LocalDeviceSyncState expected{.vault_id = "v1",
                                      .server_url = "https://s/api",
                                      .account_id = "a",
                                      .automatic = true,
                                      .remote_version = "rv2",
                                      .remote_hash = "rh2",
                                      .last_sync_hash = "lh2",
                                      .last_sync_at = "t2",
                                      .status = "pending",
                                      .pending = true,
                                      .automatic_user_disabled = true,
                                      .automatic_enable_pending = true,
                                      .automatic_enable_prompt = true};
  EXPECT_EQ(stored(), expected);
}

TEST_F(DeviceSyncStateTest, PreferenceIsWrittenWithoutReadingTheStoredState) {
  // Persist fails on an unreadable item, but this save replaces it, with its progress fields taken
  // from the document.
  store_.put(device_sync_state_key("v1"), "not json");
  ASSERT_TRUE(save_automatic_sync_preference(document(), true, false));
  auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->automatic_user_disabled);
  EXPECT_FALSE(state->automatic_enable_pending || state->automatic_enable_prompt);
  EXPECT_TRUE(state->pending);
  EXPECT_EQ(state->status, "pending");
}

TEST_F(DeviceSyncStateTest, BlankVaultIdTouchesNothing) {
  VaultData data = document();
  data.server_sync.vault_id = " \t";
  // Any access would now fail, so three successes and a count of zero show that a blank id returns
  // before the store is reached.
  store_.fail_reads = store_.fail_writes = true;
  EXPECT_TRUE(persist_device_sync_state(data));
  EXPECT_TRUE(save_automatic_sync_preference(data, false, true));
  EXPECT_TRUE(store_sync_checkpoint(data.server_sync, data));
  EXPECT_EQ(store_.reads + store_.writes, 0);
}

TEST_F(DeviceSyncStateTest, FailuresWriteNothingAndAnswerTheCode) {
  // An unreadable stored item stops persist before writing.
  store_.put(device_sync_state_key("v1"), "[1");
  // Counted after the item is put in place, so only writes made by persist can change it.
  const int writes = store_.writes;
  auto s = persist_device_sync_state(document());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), kDeviceSyncStateStoreFailed);
  EXPECT_EQ(store_.writes, writes);

  // The unreadable item is still there; as the preference save does not read it, the refused write
  // is what fails.
  store_.fail_writes = true;
  auto refused = save_automatic_sync_preference(document(), false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDeviceSyncStateStoreFailed);
}

class SyncCheckpointTest : public testing::SessionTest {};

TEST_F(SyncCheckpointTest, StoresTheMergeBaseThenTheProgress) {
  VaultData synced = sample_data();
  ServerSyncSettings settings;
  settings.vault_id = "vault-under-test";
  settings.status = "synced";
  settings.last_sync_hash = "h";
  settings.automatic = true;
  // Both pending flags start as true so that the checkpoint can be seen to clear them, while the
  // user's choice and the prompt flag must survive.
  ASSERT_TRUE(store_device_sync_state(LocalDeviceSyncState{.vault_id = "vault-under-test",
                                                           .pending = true,
                                                           .automatic_user_disabled = true,
                                                           .automatic_enable_pending = true,
                                                           .automatic_enable_prompt = true}));
  ASSERT_TRUE(store_sync_checkpoint(settings, synced));
  auto path = sync_merge_base_path("vault-under-test");
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  auto state = load_device_sync_state("vault-under-test");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->status, "synced");
  EXPECT_EQ((*state)->last_sync_hash, "h");
  EXPECT_FALSE((*state)->pending || (*state)->automatic_enable_pending);
  EXPECT_TRUE((*state)->automatic_user_disabled && (*state)->automatic_enable_prompt);
}

TEST_F(SyncCheckpointTest, AFailedMergeBaseLeavesTheItemUnchanged) {
  const LocalDeviceSyncState before{.vault_id = "vault-under-test", .status = "pending"};
  ASSERT_TRUE(store_device_sync_state(before));
  ServerSyncSettings settings;
  settings.vault_id = "vault-under-test";
  settings.status = "synced";
  store_.fail_writes = true;  // the base key cannot be made
  auto s = store_sync_checkpoint(settings, sample_data());
  ASSERT_FALSE(s);
  // Both steps would meet the refused write. Getting the merge base code shows that the base is
  // tried first.
  EXPECT_EQ(s.error(), kSyncMergeBaseStoreFailed);
  store_.fail_writes = false;
  auto state = load_device_sync_state("vault-under-test");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, before);
}

}  // namespace
}  // namespace quillmar
