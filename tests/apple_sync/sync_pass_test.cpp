// Publishing and the single exchange with the folder copy.
#include "apple_sync/sync_pass.h"

#include <cerrno>

#include "apple_sync/publish.h"
#include "folder_sync_support.h"

namespace quillmar::testing {
namespace {

// Runs sync passes between a local vault file and its folder copy on a fake drive, then compares
// the returned status, the session in memory and the bytes on both sides. A pass either finds
// equal bytes and writes nothing, publishes the local vault, merges what the folder holds, or
// refuses with a message. Most tests first run one pass so that both sides match, then change one
// side and run another. The drive's journal shows which coordinated steps were taken. The last two
// tests cover the pending mark and the cleaning of display names without a folder.
class SyncPassTest : public FolderSyncTest {
 protected:
  bool journal_has(std::string_view prefix) {
    for (const auto& line : drive().journal()) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test
      // that does not search the rest.
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(SyncPassTest, FirstPassPublishesWithoutCoordinationOrPreviousCopy) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  auto status = sync_pass_with_icloud(vault, std::nullopt, false);
  ASSERT_TRUE(status) << status.error();

  EXPECT_TRUE(status->uploaded);
  EXPECT_FALSE(status->merged);
  EXPECT_TRUE(status->available);
  EXPECT_EQ(status->status, "synced");
  // Sealing raises the generation by one, so a single publication leaves the new vault at 2.
  EXPECT_EQ(status->generation, 2u);
  const std::string published = read_file(folder_file());
  // Both sides must hold the very same bytes, not just the same content: the next pass recognises
  // a settled vault by equal bytes.
  EXPECT_EQ(published, read_file(dir_ / "a.enc"));
  EXPECT_EQ(status->hash, blake3_hex(published));
  // There was no folder copy to replace, so there is nothing to keep and no replacement to
  // coordinate.
  EXPECT_FALSE(fs::exists(folder_file().string() + ".previous"));
  EXPECT_FALSE(journal_has("coordinate replace"));
  EXPECT_EQ(vault.data.apple_sync.status, "synced");
  EXPECT_FALSE(vault.data.apple_sync.pending);
  EXPECT_FALSE(vault.data.apple_sync.last_sync_at.empty());
}

TEST_F(SyncPassTest, EqualBytesWriteNothing) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));
  const std::string last_sync = vault.data.apple_sync.last_sync_at;
  const auto folder_time = fs::last_write_time(folder_file());
  // Set by hand in memory only, so the files still match. The pass has to clear the pending state
  // without sealing or writing anything.
  vault.data.apple_sync.status = "pending";
  vault.data.apple_sync.pending = true;
  drive().clear_journal();

  auto status = sync_pass_with_icloud(vault, std::nullopt, false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->uploaded);
  EXPECT_FALSE(status->merged);
  EXPECT_EQ(status->status, "synced");
  EXPECT_EQ(status->hash, blake3_hex(read_file(folder_file())));
  // A time that is already recorded stays as it was; only an empty one is filled in, as the next
  // test shows.
  EXPECT_EQ(status->last_sync_at, last_sync);
  EXPECT_FALSE(vault.data.apple_sync.pending);
  EXPECT_EQ(fs::last_write_time(folder_file()), folder_time);
  EXPECT_FALSE(journal_has("coordinate replace"));
  // Still 2: a new seal would have made it 3 and given the other devices a changed file to take
  // in.
  EXPECT_EQ(generation_on_disk(dir_ / "a.enc"), 2u);
}

// A vault taken from the folder holds the folder's bytes but no sync of its own: the first pass
// finds them equal and records the time, so the panel does not wait for a first sync forever.
TEST_F(SyncPassTest, EqualBytesRecordTheFirstSyncOfACopyTakenFromTheFolder) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));
  // Clears the time in the session alone, so the bytes on both sides stay equal.
  vault.data.apple_sync.last_sync_at.clear();

  auto status = sync_pass_with_icloud(vault, std::nullopt, false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->uploaded);
  EXPECT_EQ(status->status, "synced");
  EXPECT_FALSE(status->last_sync_at.empty());
  EXPECT_EQ(vault.data.apple_sync.last_sync_at, status->last_sync_at);
}

TEST_F(SyncPassTest, NewDisplayNameIsMergedAndPublished) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));

  // The outer spaces are trimmed and the tab inside is dropped, which leaves the five characters
  // expected below.
  auto status = sync_pass_with_icloud(vault, std::string_view("  家庭\t保险箱 "), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->merged);
  EXPECT_TRUE(status->uploaded);
  auto published = VaultFile::from_json_bytes(read_file(folder_file()));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->display_name, "家庭保险箱");
  // The tag is computed from the file and the vault key, so a new name needs a new tag; an old tag
  // left in place would fail here.
  EXPECT_EQ(published->display_name_tag, display_name_tag(*published, vault.vault_key));
  EXPECT_TRUE(journal_has("coordinate replace"));
  // The replaced copy is kept beside it.
  EXPECT_TRUE(fs::exists(folder_file().string() + ".previous"));

  // The same name again changes nothing.
  auto again = sync_pass_with_icloud(vault, std::string_view("家庭保险箱"), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->uploaded);
}

TEST_F(SyncPassTest, ConflictVersionIsMergedAndSettled) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));

  UnlockedVault other = other_device(vault, dir_ / "b.enc");
  other.data.categories.push_back(category("cat-b", "来自另一台", "2025-03-04T05:06:07Z"));
  const fs::path version = root_ / "conflict-1.enc";
  // Sealed one generation above the current vault and kept outside the folder, so the pass can
  // reach this copy only through the drive's list of conflict versions.
  write_file(version, sealed_bytes(other, vault.vault_file.generation + 1));
  drive().set_conflict_versions(folder_file(), {version});

  auto status = sync_pass_with_icloud(vault, std::nullopt, false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->merged);
  EXPECT_TRUE(status->uploaded);
  EXPECT_TRUE(has_category(vault.data, "cat-b"));
  // Checked in the folder as well as in memory: settling the conflict drops the version, so its
  // content must already be in the published copy.
  EXPECT_TRUE(has_category(data_on_disk(folder_file(), vault.vault_key), "cat-b"));
  EXPECT_TRUE(journal_has("settle "));
  EXPECT_TRUE(unresolved_conflict_version_paths(folder_file()).empty());
}

TEST_F(SyncPassTest, FolderCopyGenerationWinsTheTemplate) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  VaultFile older = vault.vault_file;
  older.generation = 8;
  // Sealing adds one to the header it is given, so 8 here yields the 9 checked below.
  auto nine = seal_vault_document(older, vault.vault_key, portable_vault_data(vault.data));
  ASSERT_TRUE(nine);
  ASSERT_TRUE(persist_sealed_vault(vault, *nine));
  ASSERT_EQ(vault.vault_file.generation, 9u);

  UnlockedVault other = other_device(vault, dir_ / "b.enc");
  other.data.categories.push_back(category("cat-b", "另一台", "2025-03-04T05:06:07Z"));
  // The folder copy is ahead, 12 against the local 9.
  put_in_folder(folder_file(), sealed_bytes(other, 12));
  // Something of this computer's own, so that the merge is published.
  vault.data.categories.push_back(category("cat-a", "这一台", "2025-03-04T05:06:08Z"));

  auto status = sync_pass_with_icloud(vault, std::nullopt, false);
  ASSERT_TRUE(status) << status.error();
  // The higher of the two generations is taken and raised by one: max(9, 12) + 1 = 13. Counting on
  // from the local 9 would give 10, below the copy being replaced.
  EXPECT_EQ(status->generation, 13u);
  EXPECT_EQ(generation_on_disk(dir_ / "a.enc"), 13u);
  EXPECT_EQ(generation_on_disk(folder_file()), 13u);
  EXPECT_TRUE(has_category(vault.data, "cat-b"));
}

// Two devices that both keep the vault open settle on one file: the device
// whose merge brings nothing new takes the folder's copy instead of publishing
// the same content again, which would start the other device over.
TEST_F(SyncPassTest, OpenDevicesSettleInsteadOfRepublishing) {
  UnlockedVault a = synced_vault(dir_ / "a.enc");
  ASSERT_TRUE(sync_pass_with_icloud(a, std::nullopt, false));
  UnlockedVault b = other_device(a, dir_ / "b.enc");
  b.data.categories.push_back(category("cat-b", "另一台", "2025-03-04T05:06:07Z"));
  // Puts the new category into b's own file before the pass, so the local file differs from the
  // folder copy.
  ASSERT_TRUE(save_session(b));
  auto published = sync_pass_with_icloud(b, std::nullopt, false);
  ASSERT_TRUE(published) << published.error();
  ASSERT_TRUE(published->uploaded);
  const std::string folder_bytes = read_file(folder_file());

  auto adopted = sync_pass_with_icloud(a, std::nullopt, false);
  ASSERT_TRUE(adopted) << adopted.error();
  // Merged but not uploaded: a took in cat-b and had nothing of its own to add.
  EXPECT_TRUE(adopted->merged);
  EXPECT_FALSE(adopted->uploaded);
  EXPECT_EQ(adopted->status, "synced");
  EXPECT_TRUE(has_category(a.data, "cat-b"));
  // Taking over the exact bytes is what ends the exchange. A local reseal would differ from the
  // folder copy and make the next pass work again.
  EXPECT_EQ(read_file(dir_ / "a.enc"), folder_bytes);
  EXPECT_EQ(read_file(folder_file()), folder_bytes);

  // a runs again after b, to show that neither device's pass gives the other something to do.
  for (UnlockedVault* device : {&a, &b, &a}) {
    auto again = sync_pass_with_icloud(*device, std::nullopt, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->uploaded);
    EXPECT_FALSE(again->merged);
  }
  EXPECT_EQ(read_file(folder_file()), folder_bytes);
}

// Copies the pass must refuse before anything is merged or written.
TEST_F(SyncPassTest, ForeignFolderCopiesStopThePass) {
  struct Case {
    const char* name;
    std::function<std::string(const UnlockedVault&)> bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not a vault file", [](const UnlockedVault&) { return std::string("{\"x\":1}"); },
       "同步文件夹中的保险箱格式无效"},
      {"another vault",
       [](const UnlockedVault&) {
         auto other = create_local_vault_file("{}", kPassword, "other-vault", "", kTestKdf);
         return *other->file.write_json_pretty();
       },
       "同步文件夹中的保险箱与当前保险箱身份不一致"},
      {"another key",
       [](const UnlockedVault&) {
         // Uses the id of the vault under test, so the identity check passes and the separately
         // created key is what fails.
         auto other = create_local_vault_file("{}", kPassword, "vault-under-test", "", kTestKdf);
         return *other->file.write_json_pretty();
       },
       "同步文件夹中的保险箱无法使用当前 Vault Key 解密"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnlockedVault vault = synced_vault(dir_ / "a.enc");
    const std::string foreign = c.bytes(vault);
    put_in_folder(folder_file(), foreign);
    const std::string local_before = read_file(dir_ / "a.enc");

    auto status = sync_pass_with_icloud(vault, std::nullopt, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.message);
    // A refusal leaves both sides byte for byte as they were, so the foreign copy is not lost.
    EXPECT_EQ(read_file(folder_file()), foreign);
    EXPECT_EQ(read_file(dir_ / "a.enc"), local_before);
  }
}

// Only "nothing there" means the folder has no copy yet: a failed look must
// never end in publishing over a copy the pass could not see.
TEST_F(SyncPassTest, FailedStatusQueryIsNotAnEmptyFolder) {
  for (int error : {EACCES, EIO}) {
    SCOPED_TRACE(error);
    UnlockedVault vault = synced_vault(dir_ / "a.enc");
    const std::string local_before = read_file(dir_ / "a.enc");
    // The folder file really is absent here, so the reported error is the only thing that keeps
    // this from being a first publication.
    drive().set_status_error(folder_file(), error);

    auto status = sync_pass_with_icloud(vault, std::nullopt, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kIcloudReadFailed);
    EXPECT_FALSE(fs::exists(folder_file()));
    EXPECT_EQ(read_file(dir_ / "a.enc"), local_before);
    drive().set_status_error(folder_file(), 0);
  }
}

TEST_F(SyncPassTest, RefusalsBeforeTheFolderIsTouched) {
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  // Each refusal starts from a copy of the same good vault with one thing changed, so the message
  // can be traced to that change.
  UnlockedVault off = vault;
  off.data.apple_sync.enabled = false;
  EXPECT_EQ(sync_pass_with_icloud(off, std::nullopt, false).error(), "请先开启同步文件夹设备同步");

  UnlockedVault remote = vault;
  remote.remote_session = true;
  EXPECT_EQ(sync_pass_with_icloud(remote, std::nullopt, false).error(), kAppleSyncLocalV2Only);

  UnlockedVault mismatched = vault;
  // Changes the id inside the data only, so it no longer agrees with the id in the file header.
  mismatched.data.vault_id = "another";
  EXPECT_EQ(sync_pass_with_icloud(mismatched, std::nullopt, false).error(), "保险箱身份校验失败");

  // Comes last because it changes the drive that the cases above share. The vault itself is the
  // unchanged one.
  drive().set_available(false);
  EXPECT_EQ(sync_pass_with_icloud(vault, std::nullopt, false).error(), kIcloudUnavailable);
  EXPECT_FALSE(fs::exists(vault_folder()));
}

TEST_F(SyncPassTest, PublishFailures) {
  // A format-1 header cannot carry a display name: nothing is written anywhere.
  {
    UnlockedVault vault = synced_vault(dir_ / "a.enc");
    const std::string local_before = read_file(dir_ / "a.enc");
    VaultFile v1 = sample_v1_file();
    // The format-1 file is passed in as the template for the new seal, and the name is what it
    // cannot take.
    auto status = write_icloud_vault_coordinated(vault, folder_file(), &v1, false, "名字", false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "无法保存保险箱显示名称");
    EXPECT_EQ(read_file(dir_ / "a.enc"), local_before);
    EXPECT_FALSE(fs::exists(folder_file()));
    // The vault is marked pending even though the attempt stopped before any write.
    EXPECT_EQ(vault.data.apple_sync.status, "pending");
  }
  // A remote session is sealed in memory only; the folder still gets it.
  {
    UnlockedVault vault = synced_vault(dir_ / "r.enc");
    vault.remote_session = true;
    const std::string local_before = read_file(dir_ / "r.enc");
    auto status =
        write_icloud_vault_coordinated(vault, folder_file(), nullptr, false, std::nullopt, false);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(dir_ / "r.enc"), local_before);
    // Since the local file was not written, this flag records that the session holds changes still
    // to be saved.
    EXPECT_TRUE(vault.remote_session_dirty);
    EXPECT_EQ(read_file(folder_file()), *vault.vault_file.write_json_pretty());
    // Clears the folder so that the next block starts from its own copy.
    fs::remove(folder_file());
  }
  // The folder write fails after the local save: the local file moved on,
  // and the vault says "pending", never "synced".
  {
    UnlockedVault vault = synced_vault(dir_ / "w.enc");
    drive().set_coordination(FakeCloudDrive::Coordination::Fail);
    // There must be a copy to replace: a first publication goes without coordination and would not
    // meet the failure set above.
    put_in_folder(folder_file(), "old");
    auto status =
        write_icloud_vault_coordinated(vault, folder_file(), nullptr, false, std::nullopt, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "同步文件夹正在写入另一台设备的修改，请稍后自动重试");
    // The local save comes first and has already moved the generation from 1 to 2.
    EXPECT_EQ(generation_on_disk(dir_ / "w.enc"), 2u);
    EXPECT_EQ(vault.data.apple_sync.status, "pending");
    EXPECT_TRUE(vault.data.apple_sync.pending);
    // A sync time would claim an exchange that never finished.
    EXPECT_TRUE(vault.data.apple_sync.last_sync_at.empty());
    EXPECT_EQ(read_file(folder_file()), "old");
  }
}

// With sync off the call must leave both fields alone, so "idle" stays "idle".
TEST(MarkAppleSyncPending, OnlyWithICloudSyncOn) {
  for (bool enabled : {false, true}) {
    UnlockedVault vault;
    vault.data.apple_sync.enabled = enabled;
    vault.data.apple_sync.status = "idle";
    mark_apple_sync_pending(vault);
    EXPECT_EQ(vault.data.apple_sync.pending, enabled);
    EXPECT_EQ(vault.data.apple_sync.status, enabled ? "pending" : "idle");
  }
}

TEST(DisplayName, Normalisation) {
  // Longer than the limit: 100 letters come back as 80.
  const std::string hundred(100, 'a');
  struct Case {
    std::string in;
    // No value means that nothing usable is left of the name, which is different from an empty
    // string.
    std::optional<std::string> out;
  } cases[] = {
      {"  我的 保险箱  ", "我的 保险箱"},
      {"a\tb", "ab"},
      {hundred, std::string(80, 'a')},
      {"\x01\x02\x7f", std::nullopt},
      {"\xc2\x85", std::nullopt},  // U+0085, a C1 control
      {"   ", std::nullopt},
      {"\x01 name", " name"},  // trimmed first, so the space stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_vault_display_name(c.in), c.out);
  }
}

}  // namespace
}  // namespace quillmar::testing
