// The post-update clean-up: which leftovers go and which files stay.
#include "updater/update_cleanup.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "file_support.h"
#include "platform/process.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::ScopedEnv;
using testing::TempDirTest;
using testing::write_file;

// The updates folder of the pass's examples: what it holds before, and the
// names left after.
void fill_updates_folder(const fs::path& updates) {
  // A folder whose name ends in .old, to show that the name alone is not enough for deletion.
  fs::create_directories(updates / "cache.old");
  fs::create_directories(updates / "nested");
  // Four of these eleven go: setup.download, App.EXE, previous.Old and ..old. Letter case does not
  // matter, and only the last extension counts, so notes.old.txt stays. ".old" is a bare name
  // without an extension, while "..old" is "." followed by one.
  for (const char* name :
       {"setup.download", "App.EXE", "previous.Old", "..old", "notes.old.txt", "archive.old.bak",
        ".old", "update-error.txt", "update-status.txt", "plain", "trailing."}) {
    write_file(updates / name, "x");
  }
  write_file(updates / "cache.old" / "inside.old", "x");
  write_file(updates / "nested" / "a.exe", "x");
}

// Kept in sorted order, because the list is compared element by element; a new name has to go in
// at its sorted place.
const std::vector<std::string> kLeftAfterPass = {
    ".old",  "archive.old.bak", "cache.old",        "nested",           "notes.old.txt",
    "plain", "trailing.",       "update-error.txt", "update-status.txt"};

// The inner files have names that would go at the top level, so their survival shows that the pass
// does not descend into subfolders.
void expect_cleaned(const fs::path& updates) {
  EXPECT_EQ(names_in(updates), kLeftAfterPass);
  EXPECT_TRUE(fs::exists(updates / "cache.old" / "inside.old"));
  EXPECT_TRUE(fs::exists(updates / "nested" / "a.exe"));
}

TEST(UpdateCleanup, BackupPathOfAnExecutable) {
  // The last extension is replaced, so archive.tar.gz keeps ".tar". A name without an extension,
  // .hidden included, gets the suffix appended, and dots in folder names play no part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/app/App.exe", "/opt/app/App.quillmar.old"},
      {"/opt/Quillmar.app/Contents/MacOS/app", "/opt/Quillmar.app/Contents/MacOS/app.quillmar.old"},
      {"/usr/bin/corvantel-vault", "/usr/bin/corvantel-vault.quillmar.old"},
      {"/opt/app/archive.tar.gz", "/opt/app/archive.tar.quillmar.old"},
      {"/opt/app/.hidden", "/opt/app/.hidden.quillmar.old"},
  };
  for (const auto& [executable, backup] : cases) {
    EXPECT_EQ(update_backup_path(executable), fs::path(backup));
  }
}

// A suite name of its own is needed, since GoogleTest does not allow TEST and TEST_F under one
// name.
class UpdateCleanupPass : public TempDirTest {};

TEST_F(UpdateCleanupPass, LeftoversGoEverythingElseStays) {
  const fs::path updates = dir_ / "updates";
  fill_updates_folder(updates);
  // Beside the executable only its backup goes; App.exe stays here, although an .exe in the
  // updates folder is deleted.
  fs::create_directories(dir_ / "bin");
  write_file(dir_ / "bin" / "App.exe", "new");
  write_file(dir_ / "bin" / "App.quillmar.old", "old");
  clean_update_leftovers(updates, dir_ / "bin" / "App.exe");
  expect_cleaned(updates);
  EXPECT_EQ(names_in(dir_ / "bin"), std::vector<std::string>{"App.exe"});
}

TEST_F(UpdateCleanupPass, NoUpdatesFolderOnlyTheBackupIsTried) {
  // Neither the updates folder nor the executable "app" exists, yet the backup derived from the
  // executable's path is removed.
  write_file(dir_ / "app.quillmar.old", "old");
  clean_update_leftovers(dir_ / "missing", dir_ / "app");
  EXPECT_TRUE(names_in(dir_).empty());
  // An updates "folder" that is a file is not listed, and not deleted.
  write_file(dir_ / "updates.old", "x");
  // The name ends in .old, so a pass that treated the path as a leftover would delete it.
  clean_update_leftovers(dir_ / "updates.old", {});
  EXPECT_TRUE(fs::exists(dir_ / "updates.old"));
}

// The scheduled pass with a shortened delay: it runs on its own thread with
// the data directory of the moment it was scheduled.
TEST_F(UpdateCleanupPass, ScheduledPassUsesTheDirectoryOfItsStart) {
  const fs::path updates = dir_ / ".local" / "share" / "Quillmar" / "updates";
  fill_updates_folder(updates);
  const fs::path later_home = dir_ / "later";
  const fs::path later_updates = later_home / ".local" / "share" / "Quillmar" / "updates";
  fill_updates_folder(later_updates);
  // Derived from the running test program, so this file is created beside that program and not in
  // the temporary directory.
  const fs::path backup = update_backup_path(platform::running_executable_path());
  write_file(backup, "old");

  std::promise<void> finished;
  // The delay leaves time to change HOME before the pass runs, and the callback tells when it has
  // ended.
  set_update_cleanup_for_testing(std::chrono::milliseconds(50),
                                 [&finished] { finished.set_value(); });
  {
    // HOME names the first folder only while the pass is being scheduled.
    ScopedEnv home("HOME", dir_.string());
    schedule_update_cleanup();
  }
  std::optional<ScopedEnv> home;
  home.emplace("HOME", later_home.string());
  // The deletions happen on another thread, so nothing may be checked before this returns.
  finished.get_future().wait();
  // Drops the callback, which refers to the local promise, before that promise goes out of scope.
  set_update_cleanup_for_testing(std::chrono::milliseconds(3000), nullptr);

  expect_cleaned(updates);
  EXPECT_FALSE(fs::exists(backup));
  // 9 names that stay plus the 4 that a pass deletes: all 13 are still there, so the later folder
  // was not touched.
  EXPECT_EQ(names_in(later_updates).size(), kLeftAfterPass.size() + 4);
}

}  // namespace
}  // namespace quillmar
