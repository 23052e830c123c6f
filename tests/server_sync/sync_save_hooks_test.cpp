/*
 * Runs complete saves with the sync steps installed and checks what reaches the vault file and
 * what reaches the device's own stored state. Each test opens a synced vault, changes the copy in
 * memory and saves it, then looks at the disk again. The hooks are shared by the whole process, so
 * the fixture installs them before each test and puts the defaults back afterwards.
 */
#include "server_sync/sync_save_hooks.h"

#include <gtest/gtest.h>

#include "server_sync/device_sync_state.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "sync_merge/field_versions.h"

namespace quillmar {
namespace {

// The save path with the sync steps installed as the application installs them.
class SyncSavePathTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    install_sync_save_hooks();
  }
  void TearDown() override {
    // Without this, tests that run later in the same process would save with the sync steps still
    // installed.
    install_save_hooks(default_save_hooks());
    SessionTest::TearDown();
  }

  // The tests edit records[0] and expect it to be "r1", so sample_data() must come without records
  // of its own.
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
};

TEST_F(SyncSavePathTest, ASaveAfterAnEditWritesItsFieldVersionsAndDeviceState) {
  const std::filesystem::path path = dir_ / "vault.enc";
  UnlockedVault vault = open_vault(path, synced_vault());
  // Only this field differs from the opened vault, so exactly one version stamp is expected and
  // the unchanged title gets none.
  vault.data.records[0].fields["password"] = "p2";

  ASSERT_TRUE(save_session(vault));
  auto replica = sync_replica_id("vault-under-test");
  ASSERT_TRUE(replica);
  const VaultData on_disk = data_on_disk(path, vault.vault_key);
  const StampMap& versions = on_disk.sync_metadata.field_versions;
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions.begin()->first, "/record_entities/r1/record/fields/password");
  EXPECT_EQ(versions.begin()->second.device_id, *replica);
  // The stamps written to the file must also be in the open session, so the two agree after the
  // save.
  EXPECT_EQ(on_disk.sync_metadata, vault.data.sync_metadata);
  // The sealed file carries no device progress; the device item does.
  EXPECT_EQ(on_disk.server_sync.last_sync_hash, "");
  auto state = load_device_sync_state("vault-under-test");
  // The load can fail, or succeed and find nothing, so both layers are checked before the state is
  // read.
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->last_sync_hash, "h1");
  EXPECT_EQ((*state)->status, "synced");
}

TEST_F(SyncSavePathTest, ReadOnlyVaultRefusesEverySave) {
  const std::filesystem::path path = dir_ / "vault.enc";
  UnlockedVault vault = open_vault(path, synced_vault());
  vault.data.server_sync.status = "upgrade_required_read_only";
  vault.data.records[0].title = "edited";
  const std::uint64_t generation = generation_on_disk(path);
  // All three ways of saving must refuse, or one of them could still write a vault that this
  // application may only read.
  for (auto save : {save_session, persist_session, save_session_after_record_change}) {
    auto s = save(vault);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "sync_schema_upgrade_required_read_only");
  }
  EXPECT_EQ(generation_on_disk(path), generation);
  // The refusal comes before any stamping, so the session in memory gains no field versions
  // either.
  EXPECT_TRUE(vault.data.sync_metadata.field_versions.empty());
}

TEST_F(SyncSavePathTest, AFailedDeviceStateWriteFailsTheSaveBeforeSealing) {
  const std::filesystem::path path = dir_ / "vault.enc";
  UnlockedVault vault = open_vault(path, synced_vault());
  // Asked for while the store still accepts writes, so the failure below concerns the device state
  // and not the replica id.
  ASSERT_TRUE(sync_replica_id("vault-under-test"));
  vault.data.records[0].title = "edited";
  const std::uint64_t generation = generation_on_disk(path);
  store_.fail_writes = true;
  auto s = save_session(vault);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "device_sync_state_secure_store_failed");
  // An unchanged generation shows that the file was not rewritten.
  EXPECT_EQ(generation_on_disk(path), generation);
}

}  // namespace
}  // namespace quillmar
