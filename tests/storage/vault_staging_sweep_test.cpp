// The start-up sweep of the vaults in the page's list: writes cut short
// beside a vault kept outside the vaults folder leave their staging files
// there too. Only that vault's own, stale, regular staging files go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

// A vault file's bytes, as the sweep looks for beside its staging files.
std::string vault_bytes() {
  auto bytes = sample_v2_file().write_json_pretty();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// Sets the time of `path` itself (a link is not followed) an hour back.
void age(const fs::path& path) {
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(1);
  const timespec when{std::chrono::system_clock::to_time_t(then), 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(TempDirTest, TheListedVaultsFoldersAreSweptOfTheirOwnStagingFilesOnly) {
  const fs::path documents = dir_ / "documents";
  const fs::path usb = dir_ / "usb stick";
  fs::create_directories(documents);
  fs::create_directories(usb);
  const fs::path outside = dir_ / "outside.enc";
  write_file(outside, "not ours");

  const fs::path vault = documents / "family.enc";
  const fs::path other_vault = usb / "work.enc";
  const fs::path stale = staging_temp_path(vault);
  const fs::path stale_previous = staging_temp_path(previous_copy_path(vault));
  const fs::path stale_other = staging_temp_path(other_vault);
  const fs::path fresh = staging_temp_path(vault);
  const fs::path linked = staging_temp_path(vault);
  const fs::path folder = staging_temp_path(vault);
  // Another program's file of the same pattern, beside a vault in a shared folder.
  const fs::path foreign = staging_temp_path(documents / "report.odt");
  for (const fs::path& file : {vault, other_vault}) write_file(file, vault_bytes());
  for (const fs::path& file : {stale, stale_previous, stale_other, fresh, foreign}) {
    write_file(file, "x");
  }
  fs::create_symlink(outside, linked);
  fs::create_directory(folder);
  for (const fs::path& path :
       {vault, other_vault, stale, stale_previous, stale_other, linked, folder, foreign}) {
    age(path);
  }

  sweep_vault_staging_files({vault.string(), other_vault.string(), (dir_ / "gone/x.enc").string()});

  for (const fs::path& swept : {stale, stale_previous, stale_other}) {
    EXPECT_FALSE(fs::exists(swept)) << swept;
  }
  for (const fs::path& kept : {vault, other_vault, fresh, folder, foreign}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// What a listed path names decides nothing outside that vault's own writes: a
// neighbour whose name starts with the vault's, a folder reached through a
// link, a folder that is only named like a vault and a file that is no vault
// (any file the page may name) all keep their files.
TEST_F(TempDirTest, TheSweepReachesNothingButTheListedVaultsOwnWrites) {
  const fs::path real = dir_ / "real";
  fs::create_directories(real);
  const fs::path vault = real / "x.enc";
  const fs::path neighbour = real / "x.enc.bak.enc";
  write_file(vault, vault_bytes());
  write_file(neighbour, vault_bytes());
  const fs::path not_a_vault = real / "notes.txt";
  write_file(not_a_vault, "{\"vault_id\": \"x\"}");
  const fs::path not_a_vaults_stale = staging_temp_path(not_a_vault);
  const fs::path neighbours_stale = staging_temp_path(neighbour);
  const fs::path neighbours_previous = staging_temp_path(previous_copy_path(neighbour));
  const fs::path own_stale = staging_temp_path(vault);
  fs::create_directory_symlink(real, dir_ / "linked");
  const fs::path folder_vault = real / "folder.enc";
  fs::create_directory(folder_vault);
  const fs::path folders_stale = staging_temp_path(folder_vault);
  for (const fs::path& file :
       {neighbours_stale, neighbours_previous, own_stale, folders_stale, not_a_vaults_stale}) {
    write_file(file, "x");
    age(file);
  }

  struct Case {
    const char* what;
    fs::path listed;
    std::vector<fs::path> swept;
  };
  const std::vector<Case> cases = {
      {"through a linked parent", dir_ / "linked" / "x.enc", {}},
      {"a folder named like a vault", folder_vault, {}},
      {"a file that is no vault", not_a_vault, {}},
      {"a relative path", fs::path("real") / "x.enc", {}},
      {"the vault itself", vault, {own_stale}},
  };
  for (const Case& c : cases) {
    sweep_stale_vault_staging_files(c.listed);
    for (const fs::path& file :
         {neighbours_stale, neighbours_previous, folders_stale, not_a_vaults_stale}) {
      EXPECT_TRUE(fs::exists(file)) << c.what << ": " << file;
    }
    for (const fs::path& file : c.swept) EXPECT_FALSE(fs::exists(file)) << c.what << ": " << file;
    if (c.swept.empty()) EXPECT_TRUE(fs::exists(own_stale)) << c.what;
  }
}

}  // namespace
}  // namespace quillmar
