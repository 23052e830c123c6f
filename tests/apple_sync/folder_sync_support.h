// An open vault on disk and a cloud-drive folder (the fake over a real
// temporary folder) for the publish, pass, switch and import tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apple_sync/icloud_container.h"
#include "platform/cloud_drive.h"
#include "platform/testing/fake_cloud_drive.h"
#include "storage/crypto.h"
#include "storage/save.h"
#include "storage/session_support.h"

namespace quillmar::testing {

class FolderSyncTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    root_ = dir_ / "drive";
    fs::create_directories(root_);
    drive_.emplace(root_);
    use_drive_.emplace(*drive_);
  }
  void TearDown() override {
    use_drive_.reset();
    drive_.reset();
    SessionTest::TearDown();
  }

  FakeCloudDrive& drive() { return *drive_; }

  fs::path vault_folder() const { return root_ / std::string(kIcloudVaultFolder); }
  fs::path folder_file(std::string_view vault_id = "vault-under-test") const {
    return vault_folder() / (std::string(vault_id) + ".enc");
  }

  // An open local vault with folder sync switched on.
  UnlockedVault synced_vault(const fs::path& path, VaultData data = sample_data()) {
    data.apple_sync.enabled = true;
    data.apple_sync.status = "pending";
    return open_vault(path, std::move(data));
  }

  // Another device's copy of `vault`: same file, key and document, at `path`.
  static UnlockedVault other_device(const UnlockedVault& vault, const fs::path& path) {
    UnlockedVault copy;
    copy.vault_path = path.string();
    copy.vault_file = vault.vault_file;
    copy.data = vault.data;
    copy.vault_key = vault.vault_key;
    EXPECT_TRUE(write_vault_file_atomically(path, vault.vault_file));
    return copy;
  }

  // `vault`'s document sealed into generation `generation` of its file.
  static std::string sealed_bytes(const UnlockedVault& vault, std::uint64_t generation) {
    VaultFile header = vault.vault_file;
    header.generation = generation - 1;
    auto sealed = seal_vault_document(header, vault.vault_key, portable_vault_data(vault.data));
    EXPECT_TRUE(sealed);
    auto bytes = sealed->write_json_pretty();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  }

  void put_in_folder(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
  }

  static Category category(std::string id, std::string name, std::string updated_at) {
    Category c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.created_at = updated_at;
    c.updated_at = std::move(updated_at);
    return c;
  }

  static bool has_category(const VaultData& data, std::string_view id) {
    for (const auto& c : data.categories) {
      if (c.id == id) return true;
    }
    return false;
  }

  fs::path root_;
  std::optional<FakeCloudDrive> drive_;
  std::optional<platform::ScopedCloudDrive> use_drive_;
};

}  // namespace quillmar::testing
