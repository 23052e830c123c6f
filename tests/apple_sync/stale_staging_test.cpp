// Staging files that writes cut short by a kill left behind, beside the local
// vaults and in the folder: swept by their own name pattern and age only.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "apple_sync/icloud_container.h"
#include "folder_sync_support.h"
#include "storage/durable_write.h"

namespace quillmar::testing {
namespace {

// Checks which leftover staging files a sweep removes. Names come from the same staging_temp_path
// the durable write uses, so the pattern test and the sweep test follow the real naming instead of
// a copy of it. The sweep test builds the same set of files in the local vault directory and in
// the folder, ages part of it, runs the sweep for that place and looks at what is left. The last
// test runs both sweeps on directories that do not exist.
class StaleStagingTest : public FolderSyncTest {
 protected:
  // Sets the time of `path` itself (a link is not followed) an hour back.
  static void age(const fs::path& path) {
    const auto then = std::chrono::system_clock::now() - std::chrono::hours(1);
    const timespec when{std::chrono::system_clock::to_time_t(then), 0};
    const timespec times[2] = {when, when};
    // Without AT_SYMLINK_NOFOLLOW the time of the link's target would change and the link would
    // stay fresh, so its survival would prove nothing about links.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(StaleStagingTest, NamesOfTheDurableWriteOnly) {
  // Each call makes a new name, so repeating it tries the pattern on many identifiers.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(is_staging_temp_name(staging_temp_path("/x/a b.enc").filename().native()));
    EXPECT_TRUE(is_staging_temp_name(
        staging_temp_path(previous_copy_path("/x/vault.enc")).filename().native()));
  }
  // Near misses, mostly one departure each: no identifier, no leading dot, text after .tmp,
  // upper-case hex, a 3 where a version 4 UUID has its 4, "tx" for "txn", no file name before the
  // mark.
  for (const char* name : {"vault.enc", ".vault.enc.txn-.tmp",
                           "vault.enc.txn-0b4e6f2c-9d1a-4c3e-8f5a-1b2c3d4e5f60.tmp",
                           ".vault.enc.txn-0b4e6f2c-9d1a-4c3e-8f5a-1b2c3d4e5f60.tmp.enc",
                           ".vault.enc.txn-0B4E6F2C-9D1A-4C3E-8F5A-1B2C3D4E5F60.tmp",
                           ".vault.enc.txn-0b4e6f2c-9d1a-3c3e-8f5a-1b2c3d4e5f60.tmp",
                           ".vault.enc.tx-0b4e6f2c-9d1a-4c3e-8f5a-1b2c3d4e5f60.tmp",
                           ".txn-0b4e6f2c-9d1a-4c3e-8f5a-1b2c3d4e5f60.tmp", "notes.tmp"}) {
    EXPECT_FALSE(is_staging_temp_name(name)) << name;
  }
}

TEST_F(StaleStagingTest, SweepsOldStagingFilesBesideTheVaultsAndInTheFolder) {
  const fs::path local = dir_ / "vaults";
  fs::create_directories(local);
  fs::create_directories(vault_folder());
  const fs::path outside = dir_ / "outside.enc";
  write_file(outside, "not ours");

  for (const fs::path& dir : {local, vault_folder()}) {
    SCOPED_TRACE(dir.string());
    const fs::path stale = staging_temp_path(dir / "vault.enc");
    const fs::path stale_previous = staging_temp_path(previous_copy_path(dir / "vault.enc"));
    // Same target as stale, but a different name, since each call makes its own.
    const fs::path fresh = staging_temp_path(dir / "vault.enc");
    const fs::path linked = staging_temp_path(dir / "vault.enc");
    const fs::path folder = staging_temp_path(dir / "vault.enc");
    const fs::path other_name = dir / ".vault.enc.txn-not-a-uuid.tmp";
    const fs::path vault = dir / "vault.enc";
    for (const fs::path& file : {stale, stale_previous, fresh, other_name, vault}) {
      write_file(file, "x");
    }
    fs::create_symlink(outside, linked);
    fs::create_directory(folder);
    // fresh is left out on purpose: its name matches, so its age alone must save it.
    for (const fs::path& path : {stale, stale_previous, linked, folder, other_name, vault}) {
      age(path);
    }

    if (dir == local) {
      sweep_stale_staging_files(local);
    } else {
      sweep_stale_folder_staging_files();
    }
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_previous));
    // Each survivor fails one condition: fresh is too young, other_name and vault do not match the
    // pattern, and folder is a directory.
    for (const fs::path& kept : {fresh, other_name, vault, folder}) {
      EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(linked));
    // The link's target must keep its content too.
    EXPECT_EQ(read_file(outside), "not ours");
  }
}

TEST_F(StaleStagingTest, AFolderThatIsNotThereIsNeitherMadeNorSwept) {
  sweep_stale_folder_staging_files();
  EXPECT_FALSE(fs::exists(vault_folder()));
  // The first sweep ran with the drive there but no vault folder; this one runs with the drive
  // gone.
  drive().set_available(false);
  sweep_stale_folder_staging_files();
  sweep_stale_staging_files(dir_ / "missing");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace quillmar::testing
