// Discovery, import and deletion of the vaults in the folder.
#include "apple_sync/vault_import.h"

#include "folder_sync_support.h"
#include "storage/app_dirs.h"

namespace quillmar::testing {
namespace {

class VaultImportTest : public FolderSyncTest {
 protected:
  // A vault of `id` sealed at `generation`, as the folder would hold it.
  std::string cloud_bytes(std::string id, std::uint64_t generation, std::string name = "") {
    VaultData data = sample_data(id);
    auto sealed = create_local_vault_file("{}", kPassword, id, name, kTestKdf);
    if (generation == 1) return *sealed->file.write_json_pretty();
    UnlockedVault v;
    v.vault_file = sealed->file;
    v.vault_key = sealed->key;
    v.data = data;
    return sealed_bytes(v, generation);
  }

  Result<AppleSyncImportResult> import(std::string_view id, std::string_view path = "",
                                       std::vector<std::string> known = {}) {
    return apple_sync_import_vault(id, path, known);
  }

  std::vector<std::string> reads_in_journal() {
    std::vector<std::string> out;
    for (const auto& line : drive().journal()) {
      if (line.rfind("coordinate read ", 0) == 0) {
        out.push_back(fs::path(line.substr(16)).filename().string());
      }
    }
    return out;
  }
};

TEST_F(VaultImportTest, DuplicatesMeetUnderOneVault) {
  put_in_folder(vault_folder() / "v1.enc", cloud_bytes("v1", 3));
  put_in_folder(vault_folder() / "v1 2.enc", cloud_bytes("v1", 7));
  put_in_folder(vault_folder() / "v2.enc", cloud_bytes("v2", 1));

  auto found = apple_sync_discover_vaults();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const auto& v1 = (*found)[0].vault_id == "v1" ? (*found)[0] : (*found)[1];
  EXPECT_EQ(v1.generation, 7u);
  EXPECT_EQ(v1.size_bytes, read_file(vault_folder() / "v1 2.enc").size());

  auto imported = import("v1");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->action, "created");
  EXPECT_EQ(imported->generation, 7u);
  // Named after the vault; this one has no name.
  EXPECT_EQ(fs::path(imported->path), local_vault_dir() / "vault.enc");
  EXPECT_EQ(read_file(imported->path), read_file(vault_folder() / "v1 2.enc"));
  EXPECT_EQ(mode_of(imported->path), 0600u);

  ASSERT_TRUE(apple_sync_delete_vault(" v1 "));
  EXPECT_FALSE(fs::exists(vault_folder() / "v1.enc"));
  EXPECT_FALSE(fs::exists(vault_folder() / "v1 2.enc"));
  EXPECT_TRUE(fs::exists(vault_folder() / "v2.enc"));
  EXPECT_EQ(apple_sync_delete_vault("v1").error(), "同步文件夹中已找不到这个保险箱");
}

TEST_F(VaultImportTest, DiscoveryReadsOnlyEncFiles) {
  for (const char* name : {"a.enc", ".enc", "b.ENC", "c.enc.previous"}) {
    put_in_folder(vault_folder() / name, cloud_bytes("a", 1));
  }
  drive().clear_journal();
  auto found = apple_sync_discover_vaults();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(reads_in_journal(), std::vector<std::string>{"a.enc"});
}

TEST_F(VaultImportTest, LocalCopiesDecideTheAction) {
  put_in_folder(vault_folder() / "v1.enc", cloud_bytes("v1", 4, "云端名"));
  const fs::path local = dir_ / "mine.enc";
  const fs::path local_upper = dir_ / "MINE.enc";

  // Same generation locally: nothing is written.
  write_file(local, cloud_bytes("v1", 4));
  const std::string before = read_file(local);
  auto kept = import("v1", "", {local.string(), local_upper.string(), local.string()});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->action, "kept_local");
  EXPECT_EQ(kept->path, local.string());
  EXPECT_EQ(kept->display_name, "云端名");  // the local one has none
  EXPECT_TRUE(kept->duplicate_paths.empty());
  EXPECT_EQ(read_file(local), before);

  // Older locally: the local file may hold edits the folder lacks, and the
  // folder copy was opened by no one, so nothing is written.
  write_file(local, cloud_bytes("v1", 2));
  const std::string older = read_file(local);
  auto refused = import("v1", "", {local.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(kImportLocalCopyFirst) + "（" + local.string() + "）");
  EXPECT_EQ(read_file(local), older);
  EXPECT_FALSE(fs::exists(local.string() + ".previous"));
}

// A vault taken from the folder is named after the vault, never after the
// drive (hosted sync later names its authenticator account from the file),
// and a copy taken before under the old "icloud-<id>.enc" is still found.
TEST_F(VaultImportTest, ATakenVaultIsNamedAfterTheVault) {
  put_in_folder(vault_folder() / "v1.enc", cloud_bytes("v1", 2, " Family/Bank: 2024. "));
  put_in_folder(vault_folder() / "v2.enc", cloud_bytes("v2", 2, "Family/Bank: 2024"));
  put_in_folder(vault_folder() / "v3.enc", cloud_bytes("v3", 2, "Old"));
  const fs::path old_name = local_vault_dir() / "icloud-v3.enc";
  fs::create_directories(old_name.parent_path());
  write_file(old_name, read_file(vault_folder() / "v3.enc"));

  auto first = import("v1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->action, "created");
  EXPECT_EQ(fs::path(first->path), local_vault_dir() / "Family_Bank_ 2024.enc");
  // Another vault of the same name does not take the first one's place.
  auto second = import("v2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->action, "created");
  EXPECT_EQ(fs::path(second->path), local_vault_dir() / "Family_Bank_ 2024 v2.enc");
  EXPECT_EQ(read_file(first->path), read_file(vault_folder() / "v1.enc"));

  auto kept = import("v3");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->action, "kept_local");
  EXPECT_EQ(fs::path(kept->path), old_name);
  EXPECT_FALSE(fs::exists(local_vault_dir() / "Old.enc"));
  for (const auto& entry : fs::directory_iterator(local_vault_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("icloud-", 0) == 0, entry.path() == old_name)
        << entry.path();
  }
}

TEST_F(VaultImportTest, RefusedImports) {
  put_in_folder(vault_folder() / "v1.enc", cloud_bytes("v1", 4));

  // Another vault's file where the new one would go stays untouched.
  const fs::path target = dir_ / "target.enc";
  const std::string foreign = cloud_bytes("other", 9);
  write_file(target, foreign);
  EXPECT_EQ(import("v1", target.string()).error(), "目标位置已有其他保险箱文件，请更换保存位置");
  EXPECT_EQ(read_file(target), foreign);

  // A folder duplicate naming another vault inside.
  put_in_folder(vault_folder() / "v1 2.enc", cloud_bytes("v9", 1));
  EXPECT_EQ(import("v1").error(), "同步文件夹中的保险箱身份校验失败：v1 2.enc");
  EXPECT_EQ(apple_sync_delete_vault("v1").error(),
            "同步文件夹中的保险箱身份校验失败，拒绝删除：v1 2.enc");
  EXPECT_TRUE(fs::exists(vault_folder() / "v1.enc"));
  fs::remove(vault_folder() / "v1 2.enc");

  // A duplicate that is no vault file at all (zeros another machine left) is named.
  put_in_folder(vault_folder() / "v1 5.enc", std::string(200'000, '\0'));
  EXPECT_EQ(import("v1").error(), "同步文件夹中的保险箱格式无效：v1 5.enc");
  EXPECT_EQ(apple_sync_delete_vault("v1").error(),
            "同步文件夹中的保险箱格式无效，拒绝删除：v1 5.enc");
  EXPECT_TRUE(fs::exists(vault_folder() / "v1.enc"));
  fs::remove(vault_folder() / "v1 5.enc");

  // Only a copy that is not downloaded yet.
  drive().set_not_downloaded(vault_folder() / "v1.enc", true);
  drive().clear_journal();
  EXPECT_EQ(import("v1").error(), kIcloudNotDownloaded);
  EXPECT_TRUE(reads_in_journal().empty());

  for (const char* id : {"", "a.b", "a b"}) {
    EXPECT_EQ(import(id).error(), "保险箱标识无效");
  }
}

// A copy whose bytes are not here cannot be checked for its vault id: the
// checked copies go, that one stays and is named.
TEST_F(VaultImportTest, DeleteKeepsCopiesNotDownloaded) {
  put_in_folder(vault_folder() / "v1.enc", cloud_bytes("v1", 2));
  put_in_folder(vault_folder() / "v1 3.enc", cloud_bytes("v1", 1));
  drive().set_not_downloaded(vault_folder() / "v1.enc", true);

  auto deleted = apple_sync_delete_vault("v1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), std::string(kUncheckedCopiesKept) + "v1.enc（尚未同步到这台电脑）");
  EXPECT_TRUE(fs::exists(vault_folder() / "v1.enc"));
  EXPECT_FALSE(fs::exists(vault_folder() / "v1 3.enc"));
}

}  // namespace
}  // namespace quillmar::testing
