/*
 * Saves real vault files with the sync steps installed, then checks what reached the file, the
 * open vault and the device's own store. The first suite points a vault at a SyncSaveSteps object
 * by hand; the second builds an Application, unlocks through its dispatcher and expects the
 * session to carry the same steps. Tests change the open data in memory, call a save and compare
 * it with the file read back. For refused saves, the file's generation is noted beforehand and
 * must not have moved.
 */
#include "shell/sync_save_steps.h"

#include <gtest/gtest.h>

#include "server_sync/device_sync_state.h"
#include "shell_fixture.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "sync_merge/field_versions.h"

namespace quillmar::testing {
namespace {

// The save path with the application's steps, as its sessions carry them.
class SyncSavePathTest : public SessionTest {
 protected:
  // The vault borrows the steps by address. Returning the vault by value is fine because steps_
  // stays in the fixture, which outlives the locals of a test body.
  UnlockedVault open_synced_vault() {
    UnlockedVault vault = open_vault(dir_ / "vault.enc", synced_vault());
    vault.save_steps = &steps_;
    return vault;
  }

  static VaultData synced_vault() {
    VaultData data = sample_data();
    Record record;
    record.id = "r1";
    record.title = "Mail";
    record.fields = {{"password", "p1"}};
    data.records.push_back(record);
    data.server_sync.enabled = true;
    data.server_sync.vault_id = "vault-under-test";
    data.server_sync.account_id = "acct";
    data.server_sync.status = "synced";
    data.server_sync.last_sync_hash = "h1";
    return data;
  }

  const SyncSaveSteps steps_{};
};

// One field goes from p1 to p2, so exactly one stamp is expected, at the path made of the record's
// id and the field's key. The untouched title gets none.
TEST_F(SyncSavePathTest, ASaveAfterAnEditWritesItsFieldVersionsAndDeviceState) {
  UnlockedVault vault = open_synced_vault();
  vault.data.records[0].fields["password"] = "p2";

  ASSERT_TRUE(save_session(vault));
  auto replica = sync_replica_id("vault-under-test");
  ASSERT_TRUE(replica);
  const VaultData on_disk = data_on_disk(dir_ / "vault.enc", vault.vault_key);
  const StampMap& versions = on_disk.sync_metadata.field_versions;
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions.begin()->first, "/record_entities/r1/record/fields/password");
  EXPECT_EQ(versions.begin()->second.device_id, *replica);
  // The save updates the open vault's stamps along with the file's; if the two differed, the next
  // save would start from stale ones.
  EXPECT_EQ(on_disk.sync_metadata, vault.data.sync_metadata);
  // The sealed file carries no device progress; the device item does.
  EXPECT_EQ(on_disk.server_sync.last_sync_hash, "");
  // The outer result says whether the load worked, the inner one whether an item exists, hence the
  // double check.
  auto state = load_device_sync_state("vault-under-test");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->last_sync_hash, "h1");
  EXPECT_EQ((*state)->status, "synced");
  // Kept for the next save's stamps.
  EXPECT_NE(vault.sealed_memo, nullptr);
}

TEST_F(SyncSavePathTest, ReadOnlyVaultRefusesEverySave) {
  UnlockedVault vault = open_synced_vault();
  vault.data.server_sync.status = "upgrade_required_read_only";
  vault.data.records[0].title = "edited";
  const std::uint64_t generation = generation_on_disk(dir_ / "vault.enc");
  // The three save functions share one signature, so one loop covers each entry point on the same
  // vault.
  for (auto save : {save_session, persist_session, save_session_after_record_change}) {
    auto s = save(vault);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "sync_schema_upgrade_required_read_only");
  }
  // The same generation after three attempts means the file was not replaced, and the empty stamp
  // map means the refusal left no stamps in memory.
  EXPECT_EQ(generation_on_disk(dir_ / "vault.enc"), generation);
  EXPECT_TRUE(vault.data.sync_metadata.field_versions.empty());
}

TEST_F(SyncSavePathTest, AFailedDeviceStateWriteFailsTheSaveBeforeSealing) {
  UnlockedVault vault = open_synced_vault();
  // Asks for the replica id while the store still takes writes, so the later failure belongs to
  // the device state and not to the id.
  ASSERT_TRUE(sync_replica_id("vault-under-test"));
  vault.data.records[0].title = "edited";
  const std::uint64_t generation = generation_on_disk(dir_ / "vault.enc");
  store_.fail_writes = true;
  auto s = save_session(vault);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "device_sync_state_secure_store_failed");
  EXPECT_EQ(generation_on_disk(dir_ / "vault.enc"), generation);
}

TEST_F(SyncSavePathTest, SavesMarkICloudWorkAndPersistingAloneDoesNot) {
  UnlockedVault vault = open_synced_vault();
  vault.data.server_sync.enabled = false;
  vault.data.apple_sync.enabled = true;
  // Persisting has to come first: once save_session has set pending, a persist that wrongly set it
  // could not be noticed.
  ASSERT_TRUE(persist_session(vault));
  EXPECT_FALSE(vault.data.apple_sync.pending);
  ASSERT_TRUE(save_session(vault));
  EXPECT_TRUE(vault.data.apple_sync.pending);
  EXPECT_EQ(vault.data.apple_sync.status, "pending");
}

// The application hands its steps to the sessions its state opens.
class ApplicationSaveSteps : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
  }
  // The application goes before the base fixture's teardown, since its directories lie under dir_.
  void TearDown() override {
    app_.reset();
    SessionTest::TearDown();
  }

  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(ApplicationSaveSteps, AVaultUnlockedThroughTheDispatcherSavesWithTheSyncSteps) {
  constexpr std::string_view kMaster = "Kq7vz3mx9pw2rt5ny";
  const fs::path path = dir_ / "vault.enc";
  ASSERT_TRUE(create_vault(SecretString(kMaster), path.string(), "", kTestKdf));
  auto unlocked = invoke_on(
      *app_, "unlock_vault",
      R"({"password":")" + std::string(kMaster) + R"(","vaultPath":")" + path.string() + R"("})");
  ASSERT_TRUE(unlocked.resolved) << unlocked.json;
  std::string category;
  {
    // This scope releases the session lock before save_vault is sent, because the command needs
    // the session itself.
    auto slot = app_->vault.session.lock();
    UnlockedVault& open = ***slot;
    ASSERT_FALSE(open.data.categories.empty());
    category = open.data.categories[0].id;
    open.data.categories[0].name = "Renamed";
    open.data.apple_sync.enabled = true;
  }

  auto saved = invoke_on(*app_, "save_vault");
  ASSERT_TRUE(saved.resolved) << saved.json;
  auto slot = app_->vault.session.lock();
  const UnlockedVault& open = ***slot;
  // Field stamps, the iCloud Drive mark and the kept document: the sync
  // libraries' steps, not storage's own.
  EXPECT_TRUE(open.data.sync_metadata.field_versions.count("/categories/" + category + "/name"));
  EXPECT_TRUE(open.data.apple_sync.pending);
  EXPECT_NE(open.sealed_memo, nullptr);
}

}  // namespace
}  // namespace quillmar::testing
