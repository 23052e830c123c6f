/*
 * Runs the move of an older install out of ~/Library into the XDG folders against real files in a
 * temporary home. A typical test plants an old tree with recognisable bytes, calls the move, then
 * reads those bytes back at the new places and checks folder modes. The fixture points HOME at
 * that home first, because both the old and the new locations are worked out from it. Other tests
 * cover the pieces the move leans on: the choice of base folder, the copy between file systems,
 * and the mapping of stored old paths to new ones.
 */
#include "storage/app_dir_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/app_dirs.h"
#include "storage/backup.h"
#include "storage/durable_write.h"
#include "storage/work_db.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

// write_file with the folders it needs.
void plant(const fs::path& path, std::string_view bytes) {
  // An existing folder is no error here, so several files can be planted under one parent in any
  // order.
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// An install of an earlier build: vaults, backups, device state, the web view's
// storage and logs under ~/Library.
void plant_legacy_install(const fs::path& home) {
  // Each file gets its own bytes, so a check after the move can tell which one arrived. The work
  // database is left out, because its name depends on the vault's path and the test that needs it
  // plants it itself.
  const fs::path data = home / "Library/Application Support/Quillmar";
  plant(data / "vaults/vault.enc", "vault bytes");
  plant(data / "vaults/vault-backups/vault-20240101.enc", "backup bytes");
  plant(data / "config/remote-unlock-devices.json", "{}");
  plant(data / "browser-integration/registration.json", "{\"a\":1}");
  plant(home / "Library/Caches/Quillmar/webview/localstorage/file__0.localstorage", "list");
  plant(home / "Library/Logs/Quillmar/quillmar.log", "log");
}

class AppDirMove : public TempDirTest {
 protected:
  // The base SetUp has to run first, since home_ is built from dir_. HOME is set last, once the
  // folder it names exists.
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir_ / "home";
    fs::create_directories(home_);
    env_.emplace("HOME", home_.string());
  }
  fs::path legacy_data() const { return home_ / "Library/Application Support/Quillmar"; }
  // This matches app_data_dir() only while XDG_DATA_HOME holds no absolute path; an absolute value
  // replaces the .local/share part.
  fs::path data() const { return home_ / ".local/share/Quillmar"; }

  fs::path home_;
  // Optional because the value to set is known only in SetUp, after the home path has been built.
  std::optional<ScopedEnv> env_;
};

// An unset, empty or relative variable falls back to the folder under HOME. An absolute one is
// used as the base, with just the application's name appended: /elsewhere/data gives
// /elsewhere/data/Quillmar.
TEST_F(AppDirMove, XdgVariablesCountOnlyAsAbsolutePaths) {
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, home_ / ".local/share/Quillmar"},
      {"", home_ / ".local/share/Quillmar"},
      {"relative/data", home_ / ".local/share/Quillmar"},
      {"/elsewhere/data", "/elsewhere/data/Quillmar"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.value);
    EXPECT_EQ(app_data_dir(), c.expected) << c.value.value_or("(unset)");
  }
  ScopedEnv cache("XDG_CACHE_HOME", "/c");
  ScopedEnv state("XDG_STATE_HOME", "/s");
  EXPECT_EQ(app_cache_dir(), fs::path("/c/Quillmar"));
  EXPECT_EQ(app_logs_dir(), fs::path("/s/Quillmar"));
}

TEST_F(AppDirMove, AnEarlierInstallMovesOverWholeAndPrivate) {
  // Under this umask new folders come out as 0755 (0777 without 022), so the 0700 expected below
  // has to come from the move itself.
  ScopedUmask umask(022);
  plant_legacy_install(home_);
  const fs::path old_vault = legacy_data() / "vaults/vault.enc";
  // The work database is named after the vault's path text.
  plant(legacy_data() / "workdb" / work_database_path(path_text(old_vault)).filename(), "index");

  ASSERT_TRUE(move_legacy_app_dirs());

  EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/Quillmar"));
  EXPECT_FALSE(fs::exists(home_ / "Library/Caches/Quillmar"));
  EXPECT_FALSE(fs::exists(home_ / "Library/Logs/Quillmar"));
  EXPECT_EQ(read_file(data() / "vaults/vault.enc"), "vault bytes");
  EXPECT_EQ(read_file(data() / "vaults/vault-backups/vault-20240101.enc"), "backup bytes");
  EXPECT_EQ(read_file(data() / "config/remote-unlock-devices.json"), "{}");
  EXPECT_EQ(read_file(data() / "browser-integration/registration.json"), "{\"a\":1}");
  EXPECT_EQ(read_file(home_ / ".cache/Quillmar/webview/localstorage/file__0.localstorage"), "list");
  EXPECT_EQ(read_file(home_ / ".local/state/Quillmar/quillmar.log"), "log");
  for (const fs::path& dir : {data(), home_ / ".cache/Quillmar", home_ / ".local/state/Quillmar"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // The work database follows its vault's new path.
  const fs::path new_vault = data() / "vaults/vault.enc";
  // The file name derives from the vault's path text, so moving the folder alone would leave the
  // index under a name nobody looks up. Finding the bytes here shows that the file was renamed as
  // well.
  EXPECT_EQ(read_file(work_database_path(path_text(new_vault))), "index");

  // The page's list still holds the old absolute path: it names the moved file.
  EXPECT_EQ(resolve_vault_path(path_text(old_vault)), new_vault);
  EXPECT_TRUE(vault_exists(path_text(old_vault)));
  // So does a backup folder configured under the old place.
  EXPECT_EQ(backup_dir_for(old_vault, path_text(legacy_data() / "vaults/vault-backups")),
            data() / "vaults/vault-backups");

  // A second start moves nothing and changes nothing.
  ASSERT_TRUE(move_legacy_app_dirs());
  EXPECT_EQ(read_file(new_vault), "vault bytes");
}

// When old and new data folders both exist the move still reports success, but neither vault is
// merged, replaced or deleted. The differing bytes, "newer" and "vault bytes", show which file is
// which.
TEST_F(AppDirMove, BothPlacesPresentLeavesBothAlone) {
  plant_legacy_install(home_);
  plant(data() / "vaults/vault.enc", "newer");
  ASSERT_TRUE(move_legacy_app_dirs());
  EXPECT_EQ(read_file(data() / "vaults/vault.enc"), "newer");
  EXPECT_EQ(read_file(legacy_data() / "vaults/vault.enc"), "vault bytes");
  // The old folder still stands, so its paths keep naming it.
  EXPECT_EQ(resolve_vault_path(path_text(legacy_data() / "vaults/vault.enc")),
            legacy_data() / "vaults/vault.enc");
}

// A symbolic link at the old location counts as nothing to move: the call succeeds, no new data
// folder appears, and the files behind the link stay where they are.
TEST_F(AppDirMove, ALinkInPlaceOfTheOldFolderIsNotFollowed) {
  fs::create_directories(dir_ / "elsewhere");
  plant(dir_ / "elsewhere/x", "x");
  fs::create_directories(home_ / "Library/Application Support");
  fs::create_directory_symlink(dir_ / "elsewhere", legacy_data());
  ASSERT_TRUE(move_legacy_app_dirs());
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(read_file(dir_ / "elsewhere/x"), "x");
}

TEST_F(AppDirMove, AcrossFileSystemsTheCopyIsCheckedBeforeTheOldFolderGoes) {
  // /dev/shm is a file system of its own on Linux; the rename there fails with EXDEV.
  const fs::path other = fs::path("/dev/shm") / ("quillmar-move-" + std::to_string(::getpid()));
  struct stat a {
  }, b{};
  // The test means something only if the two folders have different device numbers; on a single
  // file system a plain rename would succeed and the copy would never run.
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  std::error_code ec;
  // This folder lies outside dir_, so the test clears it itself. Remains of an earlier run with
  // the same process id would otherwise mix with the tree planted next.
  fs::remove_all(other, ec);
  plant(other / "old/vaults/vault.enc", "vault bytes");
  plant(other / "old/vaults/deep/er/file", std::string(200000, 'z'));
  // The link's target is relative, so it resolves inside the tree both before and after the move.
  // The copy has to recreate it as a link and not as a second vaults folder.
  fs::create_directory_symlink("vaults", other / "old/link");
  ScopedUmask umask(022);

  ASSERT_TRUE(move_app_dir_once(other / "old", dir_ / "share/Quillmar"));

  EXPECT_FALSE(fs::exists(other / "old"));
  EXPECT_EQ(read_file(dir_ / "share/Quillmar/vaults/vault.enc"), "vault bytes");
  EXPECT_EQ(read_file(dir_ / "share/Quillmar/vaults/deep/er/file"), std::string(200000, 'z'));
  EXPECT_TRUE(fs::is_symlink(dir_ / "share/Quillmar/link"));
  EXPECT_EQ(mode_of(dir_ / "share/Quillmar"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "share/Quillmar/vaults/vault.enc"), 0600u);
  // The target's parent must hold the finished folder and nothing else, so any temporary sibling
  // used while copying has to be gone.
  for (const auto& entry : fs::directory_iterator(dir_ / "share")) {
    EXPECT_EQ(entry.path().filename(), "Quillmar") << "no partial copy left";
  }
  fs::remove_all(other, ec);
}

TEST_F(AppDirMove, FollowMovedDirTable) {
  const fs::path from = dir_ / "old";
  const fs::path to = dir_ / "new";
  plant(to / "a.enc", "a");
  struct Case {
    fs::path path;
    bool from_exists;
    fs::path expected;
  };
  // With the old folder gone, the part of the path below it is carried over to the new folder,
  // even for sub/b.enc, which exists in neither place. Paths outside the old folder come back
  // unchanged.
  const Case cases[] = {
      {from / "a.enc", false, to / "a.enc"},
      {from / "sub/b.enc", false, to / "sub/b.enc"},
      {from / "a.enc", true, from / "a.enc"},             // not moved: the old folder stands
      {dir_ / "old2/a.enc", false, dir_ / "old2/a.enc"},  // only whole components match
      {dir_ / "other/a.enc", false, dir_ / "other/a.enc"},
      {"relative/a.enc", false, "relative/a.enc"},
  };
  for (const auto& c : cases) {
    // The old folder exists only for the row that asks for it, and is removed after each row so
    // that the next one starts without it.
    if (c.from_exists) fs::create_directories(from);
    EXPECT_EQ(follow_moved_dir(c.path, from, to), c.expected) << c.path;
    fs::remove_all(from);
  }
  // A file still at the old path is that file.
  plant(from / "kept.enc", "k");
  EXPECT_EQ(follow_moved_dir(from / "kept.enc", from, to), from / "kept.enc");
}

TEST_F(AppDirMove, FoldersTheApplicationCreatesArePrivate) {
  ScopedUmask umask(022);
  ASSERT_TRUE(default_vault_path());
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "vaults"), 0700u);
  ASSERT_EQ(system_file_ops().create_directories(data() / "vaults/vault-backups"), 0);
  EXPECT_EQ(mode_of(data() / "vaults/vault-backups"), 0700u);
  // Both missing levels must come out private, not only the last one, even though this path lies
  // outside the application's own folders.
  ASSERT_TRUE(create_parent_dir_for_vault(dir_ / "picked/deeper/v.enc"));
  EXPECT_EQ(mode_of(dir_ / "picked"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "picked/deeper"), 0700u);
}

}  // namespace
}  // namespace quillmar
