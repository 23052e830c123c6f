/*
 * Creates vaults through create_vault and reads them back from disk to check what was written. The
 * fixture's create supplies a strong password and cheap derivation costs, while opened goes the
 * whole way back: header, decryption with that same password, then the JSON document. Refusals are
 * checked by their message and by what is left on disk.
 */
#include "storage/create_vault.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "session_support.h"
#include "storage/app_dirs.h"
#include "storage/work_db.h"

namespace quillmar::testing {
namespace {

// The weak-password test uses this text with its first letter in lowercase, so the two differ only
// in having a capital.
constexpr std::string_view kStrongPassword = "Kq6gh3ap1oy5xe9fw";

class CreateVault : public SessionTest {
 protected:
  Status create(std::string_view location, std::string_view name = "",
                std::string_view password = kStrongPassword) {
    return create_vault(SecretString(password), location, name, kTestKdf);
  }

  // The header and the document of the file at `path`, opened with the password.
  std::pair<VaultFile, VaultData> opened(const fs::path& path) {
    // The checks are EXPECT with an early return because ASSERT cannot be used in a function that
    // returns a value. After a failure the caller gets an empty header and document.
    auto file = read_vault_file(path);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto open = open_vault_file(*file, kStrongPassword);
    EXPECT_TRUE(open);
    if (!open) return {};
    auto data = json::read_whole_text<VaultData>(open->plaintext.view());
    EXPECT_TRUE(data);
    return {*file, data ? *data : VaultData{}};
  }
};

TEST_F(CreateVault, NewFileOpensWithThePasswordAndHoldsTheDefaultDocument) {
  // Neither sub nor dir exists yet; creation has to make both.
  const fs::path path = dir_ / "sub" / "dir" / "vault.enc";
  ASSERT_TRUE(create(path.string(), "  Family\tVault \n"));
  EXPECT_EQ(mode_of(path), 0600u);
  const auto [file, data] = opened(path);
  EXPECT_EQ(file.version, 2u);
  EXPECT_EQ(file.key_mode, VaultKeyMode::Local);
  EXPECT_EQ(file.generation, 1u);
  EXPECT_EQ(file.kdf_params, kTestKdf);
  // The inner tab is removed, not turned into a space, so the two words join.
  EXPECT_EQ(file.display_name, "FamilyVault");
  EXPECT_FALSE(file.display_name_tag.empty());
  EXPECT_FALSE(data.vault_id.empty());
  // The id is stored twice, in the readable header and in the encrypted document, and both must
  // agree.
  EXPECT_EQ(data.vault_id, file.vault_id);
  EXPECT_FALSE(data.categories.empty());
  EXPECT_TRUE(fs::exists(work_database_path(path_text(path))));
}

TEST_F(CreateVault, DisplayNameIsTrimmedCleanedAndCut) {
  EXPECT_EQ(vault_display_name(""), "");
  // The ideographic space U+3000 counts as blank too.
  EXPECT_EQ(vault_display_name(" \u3000 "), "");
  EXPECT_EQ(vault_display_name(std::string(100, 'n')), std::string(80, 'n'));
  // Controls go before the cut, so they make no room.
  EXPECT_EQ(vault_display_name("\x01" + std::string(79, 'a') + "\u0085bc"),
            std::string(79, 'a') + "b");
  // The limit is 80 characters, not bytes: each of these takes three bytes in UTF-8, so the result
  // is 240 bytes long and no character is split.
  std::string chinese;
  for (int i = 0; i < 90; ++i) chinese += "名";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "名";
  EXPECT_EQ(vault_display_name(chinese), expected);

  const fs::path path = dir_ / "blank.enc";
  ASSERT_TRUE(create(path.string(), "   "));
  const auto [file, data] = opened(path);
  EXPECT_EQ(file.display_name, "");
  // An unnamed vault carries no tag at all, rather than a tag over an empty name.
  EXPECT_EQ(file.display_name_tag, "");
}

TEST_F(CreateVault, RelativeLocationGoesToTheVaultFolder) {
  ASSERT_TRUE(create("My Vault.enc"));
  // A bare file name is resolved against the vault folder, not the current directory.
  EXPECT_TRUE(fs::exists(local_vault_dir() / "My Vault.enc"));
}

TEST_F(CreateVault, WeakPasswordWritesNothing) {
  const fs::path path = dir_ / "weak" / "vault.enc";
  const Status s = create(path.string(), "", "kq7vz3mx9pw2rt5ny");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "创建保险箱失败");
  // The password is judged before the disk is touched, so not even the parent folder appears.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(CreateVault, SecondCreationReplacesTheFileAndKeepsThePrevious) {
  const fs::path path = dir_ / "vault.enc";
  ASSERT_TRUE(create(path.string(), "first"));
  // Has to be read before the second creation replaces the file.
  const std::string first = read_file(path);
  ASSERT_TRUE(create(path.string(), "second"));
  EXPECT_EQ(read_file(previous_copy_path(path)), first);
  const auto [file, data] = opened(path);
  EXPECT_EQ(file.display_name, "second");
  EXPECT_FALSE(has_staging_leftovers(dir_));
}

TEST_F(CreateVault, UnwritableLocationFails) {
  // A plain file where a folder is needed makes creation fail, with the same general message as a
  // weak password.
  write_file(dir_ / "blocker", "not a directory");
  const Status s = create((dir_ / "blocker" / "vault.enc").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "创建保险箱失败");
}

}  // namespace
}  // namespace quillmar::testing
