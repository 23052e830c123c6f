/*
 * Exercises a cloud drive that is really a plain folder named by an environment variable: finding
 * its root, making folders, reading and removing files, keeping conflict versions and locking by
 * file name. The fixture points the variable into a temporary folder, and the root is absent until
 * a test creates it. Tests put files in place directly, then act through the drive, whose file
 * operations answer with errno values and 0 for success. The lock tests hold one access on a
 * second thread, because coordination runs its accessor on the calling thread and returns only
 * when that is done.
 */
#include "platform/cloud_drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "platform/files.h"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quillmar::testing::mode_of;
using quillmar::testing::read_file;
using quillmar::testing::ScopedEnv;
using quillmar::testing::ScopedUmask;
using quillmar::testing::write_file;

// A temporary folder holding the drive's root at dir_/"drive" (not created).
class CloudDriveTest : public quillmar::testing::TempDirTest {
 protected:
  // The base class goes first, because root_ is built from its dir_; the variable is set last,
  // before the test makes any drive.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "drive";
    env_.emplace("QUILLMAR_CLOUD_DRIVE_DIR", root_.string());
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, so the variable stops naming the folder before the
    // base class cleans up.
    env_.reset();
    TempDirTest::TearDown();
  }
  fs::path root_;
  std::optional<ScopedEnv> env_;
};

TEST_F(CloudDriveTest, RootComesFromTheEnvironmentAtEachCall) {
  const fs::path home = dir_ / "home";
  struct Case {
    const char* name;
    // nullopt stands for an unset variable, which is a different case from one set to an empty
    // string.
    std::optional<std::string> configured;
    std::optional<std::string> home;
    std::optional<fs::path> want;
  };
  // The last row depends on the machine, so its expected value is worked out from the account's
  // home; without such a home there is no root at all.
  const Case cases[] = {
      {"absolute folder", "/srv/sync/vaults", home.string(), fs::path("/srv/sync/vaults")},
      {"relative folder is ignored", "sync/vaults", home.string(), home / "QuillmarDrive"},
      {"empty folder is ignored", "", home.string(), home / "QuillmarDrive"},
      {"no folder", std::nullopt, home.string(), home / "QuillmarDrive"},
      {"no HOME: the account's home", std::nullopt, std::nullopt,
       account_home_dir().empty() ? std::optional<fs::path>()
                                  : account_home_dir() / "QuillmarDrive"},
  };
  for (const auto& c : cases) {
    // These overrides lie on top of the fixture's own and end with each turn of the loop, so no
    // row sees the settings of another.
    ScopedEnv configured("QUILLMAR_CLOUD_DRIVE_DIR", c.configured);
    ScopedEnv home_env("HOME", c.home);
    EXPECT_EQ(cloud_drive_root(), c.want) << c.name;
    EXPECT_EQ(FolderCloudDrive().root(), c.want) << c.name;
  }
}

TEST_F(CloudDriveTest, UsableOnlyWhileTheRootIsADirectoryAndNeverCreatesIt) {
  const fs::path vaults = root_ / "Documents" / "Quillmar" / "Vaults";
  // Tries every kind of use made here on a drive without a usable root. The flag shows that a
  // refused coordination does not run its accessor, beyond merely returning false.
  const auto check_unusable = [&](const char* name) {
    FolderCloudDrive drive(50ms);
    EXPECT_FALSE(drive.identity_available()) << name;
    EXPECT_EQ(drive.container_path(), std::nullopt) << name;
    EXPECT_NE(drive.create_directories(vaults), 0) << name;
    bool ran = false;
    EXPECT_FALSE(drive.coordinate(vaults / "abc.enc", CloudDrive::Access::Read, [&](const auto&) {
      ran = true;
    })) << name;
    EXPECT_FALSE(ran) << name;
  };

  check_unusable("root missing");
  EXPECT_FALSE(fs::exists(root_));

  write_file(root_, "not a folder");
  check_unusable("root is a file");
  EXPECT_TRUE(fs::is_regular_file(root_));

  // The file has to go first, since the link takes over its name.
  fs::remove(root_);
  fs::create_directory(dir_ / "synced");
  fs::create_directory_symlink(dir_ / "synced", root_);
  FolderCloudDrive drive;
  EXPECT_TRUE(drive.identity_available()) << "a link to the synced folder is fine";
  // The path comes back as configured, with the link left unresolved.
  EXPECT_EQ(drive.container_path(), root_);
}

TEST_F(CloudDriveTest, CreatesMissingFoldersWithMode0700) {
  // With a umask of 0 the modes are exactly those the drive asks for. Under 077 even a folder
  // requested with 0777 would come out as 0700 and the check would prove nothing.
  ScopedUmask umask(0);
  fs::create_directory(root_);
  fs::create_directory(root_ / "Documents");
  fs::permissions(root_ / "Documents", fs::perms(0755));
  FolderCloudDrive drive;

  // The trailing slash gives the path an empty last component, which must not count as one more
  // folder to make.
  EXPECT_EQ(drive.create_directories(root_ / "Documents" / "Quillmar" / "Vaults/"), 0);
  EXPECT_EQ(mode_of(root_ / "Documents"), 0755u) << "an existing folder is left alone";
  EXPECT_EQ(mode_of(root_ / "Documents" / "Quillmar"), 0700u);
  EXPECT_EQ(mode_of(root_ / "Documents" / "Quillmar" / "Vaults"), 0700u);
  // Asking again for folders that exist is a success, not EEXIST.
  EXPECT_EQ(drive.create_directories(root_ / "Documents" / "Quillmar" / "Vaults"), 0);

  write_file(root_ / "file", "x");
  EXPECT_EQ(drive.create_directories(root_ / "file" / "below"), ENOTDIR);
  EXPECT_EQ(drive.create_directories(dir_ / "elsewhere" / "deep"), EXDEV) << "outside the root";
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(CloudDriveTest, FileOperations) {
  fs::create_directory(root_);
  FolderCloudDrive drive;
  const fs::path file = root_ / "abc.enc";
  // The length is given because the text holds a NUL: 5 bytes, the NUL and 8 more make 14, where a
  // plain C string would stop at 5.
  write_file(file, std::string("bytes\0with nul", 14));
  write_file(root_ / "plain", "x");

  EXPECT_EQ(drive.status(file), 0);
  EXPECT_EQ(drive.status(root_ / "missing"), ENOENT);
  EXPECT_EQ(drive.status(root_ / "plain" / "below"), ENOTDIR);
  // A C call would see only "a" in this path, so it is refused and no other file is looked up by
  // mistake.
  EXPECT_EQ(drive.status(fs::path(std::string("a\0b", 3))), EINVAL);

  std::string bytes;
  EXPECT_EQ(drive.read_file(file, 14, bytes), 0);
  EXPECT_EQ(bytes, std::string("bytes\0with nul", 14));
  // The limit is inclusive: 14 bytes pass under a limit of 14 and fail under 13. The failure also
  // empties the string that the read before it had filled.
  EXPECT_EQ(drive.read_file(file, 13, bytes), EFBIG) << "over the limit: nothing read";
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(drive.read_file(root_ / "missing", 100, bytes), ENOENT);
  fs::create_directory(root_ / "folder");
  EXPECT_EQ(drive.read_file(root_ / "folder", 100, bytes), EISDIR);

  EXPECT_FALSE(drive.is_not_downloaded(file)) << "a folder holds every file whole";
  drive.start_download(file);
  EXPECT_EQ(drive.status(file), 0);

  EXPECT_EQ(drive.remove_file(file), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(drive.remove_file(file), ENOENT);

  EXPECT_EQ(drive.remove_file(root_ / "folder"), EPERM) << "regular files only";
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
}

TEST_F(CloudDriveTest, ConflictVersionsAreTheRegularFilesOfTheFilesVersionsFolder) {
  fs::create_directory(root_);
  FolderCloudDrive drive;
  const fs::path file = root_ / "Documents" / "Quillmar" / "Vaults" / "abc.enc";
  // Versions are found by the file's name alone, in a folder of that name below the versions
  // folder; the file's own folders play no part.
  const fs::path versions = root_ / kCloudDriveVersionsDir / "abc.enc";
  // No versions folder yet means an empty list, not a failure.
  EXPECT_TRUE(drive.unresolved_conflict_versions(file).empty());

  fs::create_directories(versions / "a folder");
  // Written out of order on purpose, so that the sorted list below cannot come from the order of
  // creation.
  for (const char* name : {"b", "a", "c"}) write_file(versions / name, name);
  fs::create_symlink(versions / "a", versions / "d link");
  write_file(root_ / kCloudDriveVersionsDir / "abcd.enc", "another file's");

  EXPECT_EQ(drive.unresolved_conflict_versions(file),
            (std::vector<fs::path>{versions / "a", versions / "b", versions / "c"}));

  // The second argument names the versions to keep, so a and c are removed and b stays; an empty
  // list removes all versions.
  drive.settle_versions(file, {versions / "b"});
  EXPECT_EQ(drive.unresolved_conflict_versions(file), (std::vector<fs::path>{versions / "b"}))
      << "a kept version waits for a later pass";
  drive.settle_versions(file, {});
  EXPECT_TRUE(drive.unresolved_conflict_versions(file).empty());
  EXPECT_TRUE(fs::exists(versions / "a folder")) << "only the versions go";
  EXPECT_TRUE(fs::is_symlink(versions / "d link"));

  // The folder and the link had kept the versions folder alive. Once they are gone, settling the
  // last version leaves it empty and it is removed as well.
  fs::remove(versions / "a folder");
  fs::remove(versions / "d link");
  write_file(versions / "e", "e");
  drive.settle_versions(file, {});
  EXPECT_FALSE(fs::exists(versions)) << "an emptied folder goes too";
  EXPECT_TRUE(fs::exists(root_ / kCloudDriveVersionsDir / "abcd.enc"));
}

TEST_F(CloudDriveTest, ASetAsideVersionIsKeptWhereSettlingNeverRemovesIt) {
  fs::create_directory(root_);
  FolderCloudDrive drive;
  const fs::path file = root_ / "Documents" / "Quillmar" / "Vaults" / "abc.enc";
  const fs::path versions = root_ / kCloudDriveVersionsDir / "abc.enc";
  const fs::path aside = root_ / kCloudDriveSetAsideDir / "abc.enc";
  fs::create_directories(versions);
  write_file(versions / "a", "first a");
  write_file(versions / "b", "b");
  write_file(root_ / "elsewhere", "not a version");

  EXPECT_EQ(drive.set_aside_version(file, versions / "a"), 0);
  // A second version of the same name keeps the first one set aside.
  write_file(versions / "a", "second a");
  // The name "a" is already taken among those set aside, so this one becomes "a.1" and nothing is
  // overwritten.
  EXPECT_EQ(drive.set_aside_version(file, versions / "a"), 0);
  EXPECT_EQ(drive.set_aside_version(file, root_ / "elsewhere"), EINVAL) << "versions only";
  EXPECT_EQ(drive.set_aside_version(file, versions / "gone"), ENOENT);
  // Versions set aside no longer count as unresolved, so only b is left for settling to remove.
  EXPECT_EQ(drive.unresolved_conflict_versions(file), (std::vector<fs::path>{versions / "b"}));

  drive.settle_versions(file, {});
  EXPECT_EQ(read_file(aside / "a"), "first a");
  EXPECT_EQ(read_file(aside / "a.1"), "second a");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere"));
}

// Holds a coordinated access on another thread until released.
class HeldAccess {
 public:
  HeldAccess(CloudDrive& drive, const fs::path& path, CloudDrive::Access access) {
    std::future<void> release = release_.get_future();
    thread_ = std::thread([&drive, path, access, this, release = std::move(release)]() mutable {
      // The accessor reports that it is in and then waits, so coordinate does not return and the
      // lock stays held until release().
      const bool ok = drive.coordinate(path, access, [&](const auto&) {
        entered_.set_value(true);
        release.wait();
      });
      // A refused access never runs the accessor; without this answer entered() would wait for
      // ever. Only one of the two calls can happen, as a promise takes a single value.
      if (!ok) entered_.set_value(false);
    });
  }
  // A failed assertion leaves the test early; releasing here joins the thread, since destroying a
  // joinable std::thread ends the program.
  ~HeldAccess() { release(); }
  // Call it once for each object: get() uses up the future.
  bool entered() { return entered_future_.get(); }
  void release() {
    // After the join the thread is no longer joinable, so the destructor can follow an explicit
    // release() without setting the promise twice.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<bool> entered_;
  // Must stay below entered_, because members are initialised in the order of their declaration.
  std::future<bool> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::thread thread_;
};

TEST_F(CloudDriveTest, CoordinationLocksPerFileName) {
  using Access = CloudDrive::Access;
  ScopedUmask umask(0);
  fs::create_directory(root_);
  FolderCloudDrive drive(100ms);
  const fs::path file = root_ / "Documents" / "Quillmar" / "Vaults" / "abc.enc";

  std::optional<fs::path> given;
  std::thread::id ran_on;
  ASSERT_TRUE(drive.coordinate(file, Access::Read, [&](const std::optional<fs::path>& p) {
    given = p;
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_EQ(given, file);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  const fs::path lock_dir = root_ / kCloudDriveLockDir;
  EXPECT_EQ(mode_of(lock_dir), 0700u);
  EXPECT_EQ(mode_of(lock_dir / "abc.enc.lock"), 0600u);
  EXPECT_FALSE(fs::exists(file.parent_path())) << "coordination touches only its own folder";

  struct Case {
    Access held;
    Access wanted;
    bool granted;
  };
  // Only two reads share a file; each other pair listed here shuts the second access out.
  const Case cases[] = {
      {Access::Read, Access::Read, true},        {Access::Read, Access::Replace, false},
      {Access::Read, Access::Delete, false},     {Access::Replace, Access::Read, false},
      {Access::Replace, Access::Replace, false}, {Access::Delete, Access::Read, false},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(static_cast<int>(c.held)) + " then " +
                             std::to_string(static_cast<int>(c.wanted));
    // The holder uses the same drive in the same process, so the lock has to work between threads.
    // A lock owned by the process as a whole, such as a classic POSIX record lock, would let the
    // second access in.
    HeldAccess held(drive, file, c.held);
    ASSERT_TRUE(held.entered()) << name;
    bool ran = false;
    EXPECT_EQ(drive.coordinate(file, c.wanted, [&](const auto&) { ran = true; }), c.granted)
        << name;
    EXPECT_EQ(ran, c.granted) << name;
    bool other_ran = false;
    // The name differs by one letter and the folder is the same, so being let in shows that the
    // lock belongs to the file name.
    EXPECT_TRUE(drive.coordinate(file.parent_path() / "abd.enc", c.wanted,
                                 [&](const auto&) { other_ran = true; }))
        << name << ": another file";
    EXPECT_TRUE(other_ran) << name;
    held.release();
    ran = false;
    // The same request now succeeds, which shows that the earlier refusal came from the held lock
    // alone.
    EXPECT_TRUE(drive.coordinate(file, c.wanted, [&](const auto&) { ran = true; })) << name;
    EXPECT_TRUE(ran) << name;
  }
}

TEST_F(CloudDriveTest, ReadsAFilesTwoEndsOnly) {
  fs::create_directory(root_);
  FolderCloudDrive drive;
  const fs::path small = root_ / "small.enc";
  const fs::path large = root_ / "large.enc";
  write_file(small, "0123456789");
  std::string text(100, 'm');
  text.replace(0, 4, "head").replace(96, 4, "tail");
  write_file(large, text);

  FileEnds ends;
  // Ten bytes are exactly twice the window of 5, so the file comes back whole in head and tail
  // stays empty.
  EXPECT_EQ(drive.read_file_ends(small, 5, 100, ends), 0);
  EXPECT_EQ(ends.head, "0123456789") << "at most twice the window: whole";
  EXPECT_EQ(ends.tail, "");
  EXPECT_EQ(ends.size, 10u);
  EXPECT_EQ(drive.read_file_ends(large, 10, 100, ends), 0);
  EXPECT_EQ(ends.head, "headmmmmmm");
  EXPECT_EQ(ends.tail, "mmmmmmtail");
  EXPECT_EQ(ends.size, 100u);
  // The limit applies to the size of the file, 100 bytes, and not to the 20 that would be read.
  EXPECT_EQ(drive.read_file_ends(large, 10, 99, ends), EFBIG) << "over the limit: nothing read";
  EXPECT_TRUE(ends.head.empty() && ends.tail.empty());
  fs::create_symlink(large, root_ / "link.enc");
  EXPECT_NE(drive.read_file_ends(root_ / "link.enc", 10, 100, ends), 0) << "links are not followed";
  EXPECT_TRUE(ends.head.empty());
}

TEST_F(CloudDriveTest, CoordinationSaysWhyItDidNotRun) {
  using Access = CloudDrive::Access;
  fs::create_directory(root_);
  FolderCloudDrive drive{std::chrono::milliseconds{kCloudDriveLockWaitMs}};
  const fs::path file = root_ / "Documents" / "Quillmar" / "Vaults" / "abc.enc";
  bool ran = false;
  const auto run = [&](const auto&) { ran = true; };

  // Held by another: the shorter wait given here, not the drive's 10 s.
  {
    HeldAccess held(drive, file, Access::Replace);
    ASSERT_TRUE(held.entered());
    // Asked on another thread so that the wait can be judged: an answer must come within 5 s, far
    // above the 50 ms given and well below the drive's own wait.
    auto answer = std::async(
        std::launch::async, [&] { return drive.coordinate_within(file, Access::Read, 50ms, run); });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "waited the drive's own wait";
    EXPECT_EQ(answer.get(), EWOULDBLOCK);
    EXPECT_FALSE(ran);
  }
  // A wait of zero still makes one attempt, so a free lock is taken.
  EXPECT_EQ(drive.coordinate_within(file, Access::Read, 0ms, run), 0);
  EXPECT_TRUE(ran);

  // Something in place of the lock file, then of the lock folder.
  ran = false;
  const fs::path lock_dir = root_ / kCloudDriveLockDir;
  // A folder under the lock file's name cannot be opened as that file. The lock folder itself
  // exists already, made by the coordination above.
  fs::create_directory(lock_dir / "abd.enc.lock");
  EXPECT_NE(drive.coordinate_within(file.parent_path() / "abd.enc", Access::Read, 0ms, run), 0);
  fs::remove_all(lock_dir);
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", lock_dir);
  const int linked = drive.coordinate_within(file, Access::Replace, std::nullopt, run);
  EXPECT_TRUE(linked == ELOOP || linked == ENOTDIR) << linked;
  EXPECT_FALSE(ran);
  // Nothing was created through the link, so the refusal came before any lock file was made.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(drive.coordinate(file, Access::Read, run));
}

TEST_F(CloudDriveTest, AnAccessorThatThrowsReleasesTheLock) {
  fs::create_directory(root_);
  FolderCloudDrive drive(100ms);
  const fs::path file = root_ / "abc.enc";
  EXPECT_THROW(drive.coordinate(file, CloudDrive::Access::Replace,
                                [](const auto&) { throw std::runtime_error("accessor"); }),
               std::runtime_error);
  bool ran = false;
  // Replace shuts out every access tried against it above, so getting in again proves that the
  // exception gave the lock back.
  EXPECT_TRUE(
      drive.coordinate(file, CloudDrive::Access::Replace, [&](const auto&) { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(CloudDriveTest, ScopedDriveIsCurrentWhileAlive) {
  FolderCloudDrive first;
  FolderCloudDrive second;
  EXPECT_EQ(&current_cloud_drive(), &system_cloud_drive());
  {
    ScopedCloudDrive outer(first);
    EXPECT_EQ(&current_cloud_drive(), &first);
    {
      ScopedCloudDrive inner(second);
      EXPECT_EQ(&current_cloud_drive(), &second);
    }
    // Leaving the inner scope brings back the drive that was current before it, not the system's.
    EXPECT_EQ(&current_cloud_drive(), &first);
  }
  EXPECT_EQ(&current_cloud_drive(), &system_cloud_drive());
}

}  // namespace
}  // namespace quillmar::platform
