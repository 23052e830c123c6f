/*
 * Checks how vault files are listed, read, replaced, deleted and settled in a synced folder, and
 * which error text each failure gives. The first fixture makes a fake drive current over a
 * temporary folder, so tests can inject failures, choose where the accessor runs and look up calls
 * in a journal. The second fixture uses the real folder drive, pointed at a root by an environment
 * variable, and forks processes to contend for the same file. Both rely on set-up order: the drive
 * must exist before it is made current, and a child must report that it is ready before the parent
 * acts.
 */
#include "apple_sync/icloud_container.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/cloud_drive.h"
#include "platform/testing/fake_cloud_drive.h"
#include "storage/durable_write.h"
#include "storage/storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;
using namespace std::chrono_literals;
using Coordination = FakeCloudDrive::Coordination;

// The tests compare these texts exactly, so a change of wording in the implementation has to be
// made here too.
constexpr std::string_view kWriteFailed = "写入同步文件夹中的加密保险箱失败";
constexpr std::string_view kReplaceBusy = "同步文件夹正在写入另一台设备的修改，请稍后自动重试";
constexpr std::string_view kDeleteBusy = "同步文件夹中的这个保险箱正被使用，请稍后重试删除";
constexpr std::string_view kDeleteFailed = "删除同步文件夹中的加密保险箱失败";

// Bytes that pass the read-back check; `fill` characters of ciphertext.
std::string vault_bytes(std::uint64_t generation, std::size_t size = 8, char fill = 'Q') {
  // Generation, size and fill are the inputs that vary, and tests compare the results of separate
  // calls, so equal arguments must give equal bytes and different generations different ones.
  VaultFile file = sample_v2_file();
  file.generation = generation;
  file.data_ciphertext = std::string(size, fill);
  return file.write_json_pretty().value();
}

// The error text of a Result, or "ok".
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error();
}

// The byte 0xff cannot occur in UTF-8, so this path stands for one that must be refused before the
// drive is asked about it.
const fs::path kNotUtf8 = fs::path(std::string("/tmp/vault-\xff.enc"));

// A fake drive over dir_/"drive", made current.
class IcloudContainerTest : public TempDirTest {
 protected:
  // The drive's folder is created first, then the drive, then the scope that refers to it.
  // TearDown undoes this in reverse, so the scope never outlives its drive.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directory(dir_ / "drive");
    drive_.emplace(dir_ / "drive");
    scoped_.emplace(*drive_);
  }
  void TearDown() override {
    scoped_.reset();
    drive_.reset();
    TempDirTest::TearDown();
  }

  // Only builds the path and creates nothing, so a test can use it to see whether the code under
  // test made the folders.
  fs::path vaults() const { return dir_ / "drive" / "Documents" / "Quillmar" / "Vaults"; }
  // Searching backwards from position 0 can match only at the start of a line, so "settle" finds
  // "settle /some/path" but not a line that mentions it later.
  bool journal_has(std::string_view prefix) const {
    for (const auto& line : drive_->journal()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::optional<FakeCloudDrive> drive_;
  std::optional<platform::ScopedCloudDrive> scoped_;
};

TEST_F(IcloudContainerTest, CandidatesAreTheMainFileThenNumberedCopiesInByteOrder) {
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_EQ(*folder, vaults());
  // Three of these names qualify: "abc.enc", "abc 2.enc" and "abc 10.enc". A copy needs one space
  // and then digits alone, so "abc 2a.enc", "abc .enc" and "abc-2.enc" drop out, as do names with
  // anything before the id or after ".enc".
  for (const char* name : {"abc.enc", "abc 2.enc", "abc 10.enc", "abc 2a.enc", "abc .enc",
                           "abc-2.enc", "abcd.enc", "abc.enc.previous", ".abc.enc.txn-1.tmp",
                           "abc 1.enc.previous", "xabc 1.enc", "abc 1.enc2"}) {
    write_file(*folder / name, "x");
  }
  // Both names are well formed, so leaving them out has to depend on the entry's type: a folder
  // and a link are not candidates.
  fs::create_directory(*folder / "abc 3.enc");
  fs::create_symlink(*folder / "abc.enc", *folder / "abc 4.enc");

  auto paths = vault_candidate_paths("abc");
  ASSERT_TRUE(paths) << paths.error();
  // Byte order compares '1' with '2' before it looks at length, which puts copy 10 ahead of copy
  // 2.
  EXPECT_EQ(*paths, (std::vector<fs::path>{*folder / "abc.enc", *folder / "abc 10.enc",
                                           *folder / "abc 2.enc"}));

  // Numbered copies are still listed when the main file is gone, and an id with no files gives an
  // empty list, not an error.
  fs::remove(*folder / "abc.enc");
  paths = vault_candidate_paths("abc");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<fs::path>{*folder / "abc 10.enc", *folder / "abc 2.enc"}));
  paths = vault_candidate_paths("zzz");
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
}

TEST_F(IcloudContainerTest, VaultIdsAreCheckedBeforeAnyFolderIsTouched) {
  // With the drive unavailable, code that looked up the folder before checking the id would return
  // the unavailable text instead. The empty journal also shows that the drive was not called.
  drive_->set_available(false);
  for (const char* id : {"", "a.b", "a b", "../x", "a/b", "é"}) {
    drive_->clear_journal();
    EXPECT_EQ(outcome(validate_icloud_vault_id(id)), "保险箱标识无效") << id;
    EXPECT_EQ(outcome(vault_candidate_paths(id)), "保险箱标识无效") << id;
    EXPECT_TRUE(drive_->journal().empty()) << id;
  }
  EXPECT_TRUE(validate_icloud_vault_id("AZaz09_-"));
  // A valid id gets past the check and then meets the unavailable folder, which confirms that the
  // errors above came from the ids.
  EXPECT_EQ(outcome(vault_candidate_paths("abc")), std::string(kIcloudUnavailable));
}

TEST_F(IcloudContainerTest, DurableWriteKeepsThePreviousBytesAndRefusesInvalidOnes) {
  // A umask of 0 masks nothing, so the 0700 and 0600 modes checked below must be set by the code
  // itself and not by the process's environment.
  ScopedUmask umask(0);
  const fs::path target = vaults() / "abc.enc";
  const std::string first = vault_bytes(1);
  const std::string second = vault_bytes(2);

  ASSERT_EQ(outcome(write_icloud_file_durably(target, first)), "ok");
  EXPECT_EQ(read_file(target), first);
  // The first write replaces nothing, so there must be no previous copy yet.
  EXPECT_FALSE(fs::exists(previous_copy_path(target)));
  // From the outside in, these are Documents, Quillmar and Vaults, all created by the first write.
  for (const fs::path& dir :
       {vaults().parent_path().parent_path(), vaults().parent_path(), vaults()}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }

  ASSERT_EQ(outcome(write_icloud_file_durably(target, second)), "ok");
  EXPECT_EQ(read_file(target), second);
  EXPECT_EQ(read_file(vaults() / "abc.enc.previous"), first);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(vaults() / "abc.enc.previous"), 0600u);
  EXPECT_FALSE(has_staging_leftovers(vaults()));

  // Plain text, nothing at all, and the first half of a valid file. Each must be refused before
  // the previous copy is rotated: otherwise the second version would overwrite the first in
  // ".previous" and the older bytes would be lost.
  for (const std::string& invalid :
       {std::string("not a vault"), std::string(), second.substr(0, second.size() / 2)}) {
    EXPECT_EQ(outcome(write_icloud_file_durably(target, invalid)), kWriteFailed);
    EXPECT_EQ(read_file(target), second);
    EXPECT_EQ(read_file(vaults() / "abc.enc.previous"), first);
    EXPECT_FALSE(has_staging_leftovers(vaults()));
  }

  // A folder that cannot be made fails the same way.
  write_file(dir_ / "drive" / "blocker", "x");
  // "blocker" is a regular file, so no folder can be made at that path.
  EXPECT_EQ(outcome(write_icloud_file_durably(dir_ / "drive" / "blocker" / "abc.enc", first)),
            kWriteFailed);
}

// One row per failure text: how to set up the fake, and the operation.
struct FailureCase {
  // `setup` prepares the fake or the disk, `run` performs the operation and returns its outcome
  // text, and `want` is a view, so it has to refer to text that outlives the table, such as a
  // literal or constant.
  const char* name;
  std::function<void(FakeCloudDrive&, const fs::path& file)> setup;
  std::function<std::string(const fs::path& file)> run;
  std::string_view want;
};

TEST_F(IcloudContainerTest, EveryFailureText) {
  const auto read = [](const fs::path& f) { return outcome(read_icloud_vault_coordinated(f)); };
  // Writes generation 7 while the row starts with generation 1, so a replacement that reached the
  // disk despite its error shows up in the byte comparison.
  const auto replace = [](const fs::path& f) {
    return outcome(replace_icloud_file_coordinated(f, vault_bytes(7)));
  };
  const auto remove = [](const fs::path& f) { return outcome(delete_icloud_file_coordinated(f)); };
  const auto mode = [](Coordination m) {
    return [m](FakeCloudDrive& d, auto&) { d.set_coordination(m); };
  };
  // Pairs an operation that throws with a place for the accessor to run, because an exception on
  // another thread must also come back as an error text.
  const auto throwing = [](const char* op, Coordination m) {
    return [op, m](FakeCloudDrive& d, auto&) {
      d.set_throwing(op, true);
      d.set_coordination(m);
    };
  };
  const auto missing = [](FakeCloudDrive&, const fs::path& f) { fs::remove(f); };
  const auto none = [](FakeCloudDrive&, auto&) {};
  // Ignores the row's own file and runs the operation on the non-UTF-8 path, so the row's file
  // must come through untouched.
  const auto on_bad_path = [](auto op) { return [op](const fs::path&) { return op(kNotUtf8); }; };

  const FailureCase cases[] = {
      {"folder without a container", [](FakeCloudDrive& d, auto&) { d.set_available(false); },
       [](auto&) { return outcome(icloud_vault_folder()); }, kIcloudUnavailable},
      {"folder not creatable",
       [this](FakeCloudDrive&, auto&) {
         // A regular file takes the place of the Documents folder, which makes creating anything
         // below it fail.
         fs::remove_all(dir_ / "drive" / "Documents");
         write_file(dir_ / "drive" / "Documents", "x");
       },
       [](auto&) { return outcome(icloud_vault_folder()); }, "无法创建同步文件夹"},
      {"id", none, [](auto&) { return outcome(vault_candidate_paths("a.b")); }, "保险箱标识无效"},
      {"read: coordination error", mode(Coordination::Fail), read, kIcloudNotReady},
      {"read: accessor never ran", mode(Coordination::Skip), read, kIcloudNotReady},
      {"read: read failed", missing, read, kIcloudNotDownloaded},
      {"read: no path from the container", mode(Coordination::WithoutPath), read,
       kIcloudNotDownloaded},
      {"read: poisoned", throwing("read_file", Coordination::Run), read, kIcloudReadFailed},
      {"read: poisoned on another thread", throwing("read_file", Coordination::OtherThread), read,
       kIcloudReadFailed},
      {"read: not UTF-8", none, on_bad_path(read), kIcloudPathInvalid},
      {"replace: coordination error", mode(Coordination::Fail), replace, kReplaceBusy},
      {"replace: accessor never ran", mode(Coordination::Skip), replace,
       "同步文件夹写入协调失败，请稍后自动重试"},
      {"replace: no path from the container", mode(Coordination::WithoutPath), replace,
       kIcloudPathInvalid},
      {"replace: poisoned", throwing("create_directories", Coordination::Run), replace,
       kWriteFailed},
      {"replace: poisoned on another thread",
       throwing("create_directories", Coordination::OtherThread), replace, kWriteFailed},
      {"replace: invalid bytes", none,
       [](const fs::path& f) { return outcome(replace_icloud_file_coordinated(f, "{}")); },
       kWriteFailed},
      {"replace: not UTF-8", none, on_bad_path(replace), kIcloudPathInvalid},
      {"delete: coordination error", mode(Coordination::Fail), remove, kDeleteBusy},
      {"delete: accessor never ran", mode(Coordination::Skip), remove,
       "同步文件夹删除协调失败，请稍后重试"},
      {"delete: removal failed", missing, remove, kDeleteFailed},
      {"delete: no path from the container", mode(Coordination::WithoutPath), remove,
       kDeleteFailed},
      {"delete: poisoned", throwing("remove_file", Coordination::Run), remove, kDeleteFailed},
      {"delete: not UTF-8", none, on_bad_path(remove), kIcloudPathInvalid},
      {"file state: query failed",
       [](FakeCloudDrive& d, const fs::path& f) { d.set_status_error(f, EIO); },
       [](const fs::path& f) { return outcome(icloud_file_state(f)); }, kIcloudReadFailed},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh fake, so a coordination mode, a throwing operation or a status error
    // injected by one row cannot affect the next.
    drive_.emplace(dir_ / "drive");
    scoped_.emplace(*drive_);
    auto folder = icloud_vault_folder();
    ASSERT_TRUE(folder) << c.name;
    const fs::path file = *folder / "abc.enc";
    const std::string before = vault_bytes(1);
    write_file(file, before);

    c.setup(*drive_, file);
    EXPECT_EQ(c.run(file), c.want) << c.name;
    // Rows that remove the file themselves leave nothing to compare. In the others, a failed
    // operation must leave the original bytes in place.
    if (fs::exists(file)) {
      EXPECT_EQ(read_file(file), before) << c.name;
    }
    if (fs::is_directory(*folder)) {
      EXPECT_FALSE(has_staging_leftovers(*folder)) << c.name;
    }
    // The folder is rebuilt because rows may delete the vault or put a file where Documents was.
    fs::remove_all(dir_ / "drive");
    fs::create_directory(dir_ / "drive");
  }
}

TEST_F(IcloudContainerTest, CoordinatedOperationsWhereverTheAccessorRuns) {
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";
  const std::string first = vault_bytes(1);
  const std::string second = vault_bytes(2);
  // The accessor may run on the calling thread or on another one, and its bytes or success must
  // reach the caller either way. The file is written anew each round because the round ends by
  // deleting it.
  for (Coordination mode : {Coordination::Run, Coordination::OtherThread}) {
    drive_->set_coordination(mode);
    write_file(file, first);
    auto bytes = read_icloud_vault_coordinated(file);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, first);
    ASSERT_EQ(outcome(replace_icloud_file_coordinated(file, second)), "ok");
    EXPECT_EQ(read_file(file), second);
    EXPECT_EQ(read_file(previous_copy_path(file)), first);
    ASSERT_EQ(outcome(delete_icloud_file_coordinated(file)), "ok");
    EXPECT_FALSE(fs::exists(file));
  }
  const auto journal = drive_->journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "coordinate replace " + file.string()),
            journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "coordinate delete " + file.string()),
            journal.end());
}

TEST_F(IcloudContainerTest, DownloadIsRequestedOnlyForSomethingThatExists) {
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";

  // Nothing exists at the path, so the read fails as not downloaded and no download is requested.
  EXPECT_EQ(outcome(read_icloud_vault_coordinated(file)), kIcloudNotDownloaded);
  EXPECT_FALSE(journal_has("start_download"));

  write_file(file, vault_bytes(1));
  // With EACCES it is unknown whether the file exists. The read still goes ahead, but without a
  // download request.
  drive_->set_status_error(file, EACCES);
  EXPECT_EQ(outcome(read_icloud_vault_coordinated(file)), "ok");
  EXPECT_FALSE(journal_has("start_download")) << "a failed status query asks for nothing";

  // Zero removes the injected error, so the same read now also requests a download.
  drive_->set_status_error(file, 0);
  EXPECT_EQ(outcome(read_icloud_vault_coordinated(file)), "ok");
  EXPECT_TRUE(journal_has("start_download " + file.string()));

  // The journal still holds the request from the previous step, which would match the prefix
  // below.
  drive_->clear_journal();
  EXPECT_EQ(outcome(read_icloud_vault_coordinated(kNotUtf8)), kIcloudPathInvalid);
  EXPECT_FALSE(journal_has("start_download"));
  EXPECT_FALSE(journal_has("coordinate"));
}

TEST_F(IcloudContainerTest, FileStateTellsMissingFromFailedQueries) {
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";
  write_file(file, "x");
  struct Case {
    const char* name;
    fs::path path;
    // Zero injects nothing and lets the real file system answer; any other value is the errno that
    // the status query reports.
    int injected;
    std::optional<IcloudFileState> want;  // none: kIcloudReadFailed
  };
  // ENOENT and ENOTDIR both mean that nothing is there. "below a file" gets ENOTDIR for real,
  // because abc.enc is not a folder. Other errors leave the question open and must not be reported
  // as Missing, or a caller could take an unreadable file for a deleted one.
  const Case cases[] = {
      {"present", file, 0, IcloudFileState::Present},
      {"nothing there", *folder / "none.enc", 0, IcloudFileState::Missing},
      {"below a file", file / "below", 0, IcloudFileState::Missing},
      {"ENOENT", file, ENOENT, IcloudFileState::Missing},
      {"ENOTDIR", file, ENOTDIR, IcloudFileState::Missing},
      {"EACCES", file, EACCES, std::nullopt},
      {"EIO", file, EIO, std::nullopt},
      {"ELOOP", file, ELOOP, std::nullopt},
  };
  for (const auto& c : cases) {
    drive_->set_status_error(c.path, c.injected);
    auto state = icloud_file_state(c.path);
    if (c.want) {
      ASSERT_TRUE(state) << c.name;
      EXPECT_EQ(*state, *c.want) << c.name;
    } else {
      EXPECT_EQ(outcome(state), kIcloudReadFailed) << c.name;
    }
    drive_->set_status_error(c.path, 0);
  }
}

TEST_F(IcloudContainerTest, NotDownloadedAndNotReady) {
  const fs::path file = vaults() / "abc.enc";
  EXPECT_FALSE(icloud_file_not_downloaded(file));
  // The file is never created, so the answer comes from the drive's flag. The bad path is flagged
  // as well but must still answer false, since it cannot be passed on.
  drive_->set_not_downloaded(file, true);
  drive_->set_not_downloaded(kNotUtf8, true);
  EXPECT_TRUE(icloud_file_not_downloaded(file));
  EXPECT_FALSE(icloud_file_not_downloaded(kNotUtf8));

  EXPECT_TRUE(is_icloud_not_ready(kIcloudNotDownloaded));
  EXPECT_TRUE(is_icloud_not_ready(kIcloudNotReady));
  // A message with more text in front of it must be recognised too.
  EXPECT_TRUE(is_icloud_not_ready("同步失败：同步文件夹中的文件尚未同步完成"));
  EXPECT_FALSE(is_icloud_not_ready(kIcloudReadFailed));
  EXPECT_FALSE(is_icloud_not_ready(kReplaceBusy));
  EXPECT_FALSE(is_icloud_not_ready(""));
}

TEST_F(IcloudContainerTest, ConflictVersionsAreReadOneAtATimeSetAsideAndSettled) {
  const fs::path file = vaults() / "abc.enc";
  // Versions live in the folder too, where the drive reads them.
  const fs::path v = dir_ / "drive" / "versions";
  fs::create_directories(v);
  write_file(v / "v1", "one");
  write_file(v / "v2", "two");
  // The empty path is dropped, while "gone" stays listed although no such file exists. The drive's
  // order is kept: v2 comes before v1.
  drive_->set_conflict_versions(file, {v / "v2", v / "gone", fs::path(), v / "v1"});
  EXPECT_EQ(unresolved_conflict_version_paths(file),
            (std::vector<fs::path>{v / "v2", v / "gone", v / "v1"}));
  // The limit is inclusive: "two" is 3 bytes long and may be read with a limit of 3, but the limit
  // of 2 below refuses it instead of cutting it short.
  auto two = read_conflict_version(v / "v2", 3);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "two");
  for (const auto& [version, limit] : {std::pair{v / "v2", std::size_t{2}}, {v / "gone", 100}}) {
    auto refused = read_conflict_version(version, limit);
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error(), kIcloudReadFailed);
  }
  // Setting a version aside does not need its file to exist. The second call returns false because
  // the version has already left the list.
  EXPECT_TRUE(set_aside_conflict_version(file, v / "gone"));
  EXPECT_TRUE(journal_has("set aside " + (v / "gone").string()));
  EXPECT_FALSE(set_aside_conflict_version(file, v / "gone"));
  EXPECT_EQ(unresolved_conflict_version_paths(file), (std::vector<fs::path>{v / "v2", v / "v1"}));

  // This has to run before the real settle below, because the journal check looks for any line
  // that starts with "settle".
  drive_->set_conflict_versions(kNotUtf8, {dir_ / "v1"});
  EXPECT_TRUE(unresolved_conflict_version_paths(kNotUtf8).empty());
  settle_icloud_file_versions(kNotUtf8);
  EXPECT_FALSE(journal_has("settle"));

  settle_icloud_file_versions(file);
  EXPECT_TRUE(journal_has("settle " + file.string()));
  EXPECT_TRUE(unresolved_conflict_version_paths(file).empty());
}

TEST_F(IcloudContainerTest, AReadBlockedInsideCoordinationLeavesTheDriveUsable) {
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";
  write_file(file, vault_bytes(1));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds up reads alone, so the replacement on the main thread can pass. `entered` can
  // be set only once, which limits the test to a single coordinated read.
  drive_->set_on_coordinate([&, released](const fs::path&, platform::CloudDrive::Access access) {
    if (access != platform::CloudDrive::Access::Read) return;
    entered.set_value();
    released.wait();
  });
  auto reading =
      std::async(std::launch::async, [&] { return read_icloud_vault_coordinated(file); });
  // From here the reader is known to be inside coordination. If the current drive were locked for
  // that whole time, the next two calls would hang.
  entered.get_future().wait();
  EXPECT_EQ(outcome(replace_icloud_file_coordinated(file, vault_bytes(2))), "ok");
  EXPECT_TRUE(icloud_available());
  release.set_value();
  auto bytes = reading.get();
  ASSERT_TRUE(bytes);
  // The reader fetches its bytes after the hook returns, and the replacement was complete by then,
  // so it sees generation 2.
  EXPECT_EQ(*bytes, vault_bytes(2));
}

TEST_F(IcloudContainerTest, AFolderThatCannotBeListed) {
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  write_file(*folder / "abc.enc", "x");
  // Searchable but not readable: the listing cannot start. Root reads every
  // folder, so as root the check runs in a child that gives its rights away.
  for (fs::path dir = folder->parent_path(); dir != dir_.parent_path(); dir = dir.parent_path()) {
    fs::permissions(dir, fs::perms(0755));
  }
  fs::permissions(*folder, fs::perms(0300));
  const auto check = [] {
    return outcome(vault_candidate_paths("abc")) == kIcloudFolderUnreadable;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
  } else {
    // Giving up root cannot be undone within a process, so a child does it. Its exit code is 0
    // when the expected error came, 1 when it did not and 2 when the rights could not be dropped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Restored before the skip, which returns from the test at once and would leave the folder
    // unreadable for clean-up.
    fs::permissions(*folder, fs::perms(0700));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  fs::permissions(*folder, fs::perms(0700));
}

// The folder drive itself, as the application uses it.
class FolderDriveTest : public TempDirTest {
 protected:
  // Names the root without creating it, so each test decides whether the synced folder exists.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_ / "drive";
    env_.emplace("QUILLMAR_CLOUD_DRIVE_DIR", root_.string());
  }
  void TearDown() override {
    env_.reset();
    TempDirTest::TearDown();
  }

  fs::path root_;
  std::optional<ScopedEnv> env_;
};

TEST_F(FolderDriveTest, WithoutTheSyncedFolderNothingIsAvailableOrCreated) {
  const fs::path file = root_ / "Documents" / "Quillmar" / "Vaults" / "abc.enc";
  // The first round has no root at all, the second a regular file in its place. Both must count as
  // unavailable.
  for (bool root_is_file : {false, true}) {
    if (root_is_file) write_file(root_, "x");
    EXPECT_FALSE(icloud_available());
    EXPECT_EQ(icloud_container_path(), std::nullopt);
    EXPECT_EQ(outcome(icloud_vault_folder()), kIcloudUnavailable);
    EXPECT_EQ(outcome(vault_candidate_paths("abc")), kIcloudUnavailable);
    // The same missing root gives two texts: the direct write fails as a write, while the
    // replacement already fails at coordination and reports the folder as busy.
    EXPECT_EQ(outcome(write_icloud_file_durably(file, vault_bytes(1))), kWriteFailed);
    EXPECT_EQ(outcome(replace_icloud_file_coordinated(file, vault_bytes(1))), kReplaceBusy);
    // The root may exist only if the test put it there, so none of the calls above created it.
    EXPECT_EQ(fs::exists(root_), root_is_file);
  }

  // Once the folder appears, the next calls find it without any reset.
  fs::remove(root_);
  fs::create_directory(root_);
  EXPECT_TRUE(icloud_available());
  ASSERT_EQ(outcome(write_icloud_file_durably(file, vault_bytes(1))), "ok");
  auto paths = vault_candidate_paths("abc");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<fs::path>{file}) << "lock files live outside the vault folder";
}

TEST_F(FolderDriveTest, ConflictVersionsOfTheFolderLayout) {
  fs::create_directory(root_);
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";
  // Versions of a file sit in a folder named after it below the drive's versions directory. "2" is
  // written before "1", so the expected order shows that the listing is sorted.
  const fs::path versions = root_ / platform::kCloudDriveVersionsDir / "abc.enc";
  fs::create_directories(versions);
  write_file(versions / "2", "second");
  write_file(versions / "1", "first");
  EXPECT_EQ(unresolved_conflict_version_paths(file),
            (std::vector<fs::path>{versions / "1", versions / "2"}));
  auto first = read_conflict_version(versions / "1", 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  settle_icloud_file_versions(file);
  EXPECT_TRUE(unresolved_conflict_version_paths(file).empty());
  // Settling removes the file's whole versions folder, not just its entries.
  EXPECT_FALSE(fs::exists(versions));
  EXPECT_FALSE(icloud_file_not_downloaded(file));
}

void send_byte(int fd, char c) {
  // Repeats only when a signal interrupted the write; any other error ends the loop without a
  // report.
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// A byte written to a pipe by the other process.
char await_byte(int fd) {
  // If the other end closes without writing, read returns 0 and the result stays 0, so a caller
  // waiting for '1' fails instead of hanging.
  char c = 0;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

TEST_F(FolderDriveTest, AnotherProcessHoldingTheFileMakesUsWaitThenGiveUp) {
  fs::create_directory(root_);
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";
  const std::string bytes = vault_bytes(1);
  ASSERT_EQ(outcome(write_icloud_file_durably(file, bytes)), "ok");

  // Waits at most 200 ms for a lock, so the refused operations below give up quickly.
  platform::FolderCloudDrive quick(200ms);
  platform::ScopedCloudDrive scoped(quick);
  struct Case {
    platform::CloudDrive::Access held;
    std::string read, replace, remove;
  };
  // A held replace or delete shuts out every operation. A held read lets other reads in but still
  // blocks replacing and deleting.
  const Case cases[] = {
      {platform::CloudDrive::Access::Replace, std::string(kIcloudNotReady),
       std::string(kReplaceBusy), std::string(kDeleteBusy)},
      {platform::CloudDrive::Access::Delete, std::string(kIcloudNotReady),
       std::string(kReplaceBusy), std::string(kDeleteBusy)},
      {platform::CloudDrive::Access::Read, "ok", std::string(kReplaceBusy),
       std::string(kDeleteBusy)},
  };
  for (const auto& c : cases) {
    // `ready` carries a byte from child to parent and `release` runs the other way. Each side
    // closes the ends it does not use, so that closing the last writer is seen as the end of the
    // pipe.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      platform::FolderCloudDrive own;
      // The file stays held for as long as the accessor runs. Sending '1' from inside it means the
      // parent starts only once the hold is real.
      const bool held = own.coordinate(file, c.held, [&](const auto&) {
        send_byte(ready[1], '1');
        await_byte(release[0]);  // the parent writes or closes
      });
      // Without the hold the accessor never ran, so '0' makes the parent's assertion fail at once.
      if (!held) send_byte(ready[1], '0');
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ASSERT_EQ(await_byte(ready[0]), '1');

    EXPECT_EQ(outcome(read_icloud_vault_coordinated(file)), c.read);
    EXPECT_EQ(outcome(replace_icloud_file_coordinated(file, bytes)), c.replace);
    EXPECT_EQ(outcome(delete_icloud_file_coordinated(file)), c.remove);
    // The replacement would write these same bytes, so its refusal shows in the error text; this
    // line catches a delete that went through.
    EXPECT_EQ(read_file(file), bytes);

    ::close(release[1]);
    int status = 0;
    // Waiting for the child to exit makes sure its hold is gone before the file is read again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    auto after = read_icloud_vault_coordinated(file);
    ASSERT_TRUE(after) << "released";
    EXPECT_EQ(*after, bytes);
  }
}

TEST_F(FolderDriveTest, AReaderSeesTheOldFileOrTheNewOneWhole) {
  fs::create_directory(root_);
  auto folder = icloud_vault_folder();
  ASSERT_TRUE(folder);
  const fs::path file = *folder / "abc.enc";
  // About 1 MiB of 'A' or of 'B' makes each write long enough to overlap with a read, and a torn
  // read would then match neither version.
  const std::string old_bytes = vault_bytes(1, 1 << 20, 'A');
  const std::string new_bytes = vault_bytes(2, 1 << 20, 'B');
  ASSERT_EQ(outcome(write_icloud_file_durably(file, old_bytes)), "ok");

  int started[2];
  int stop[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(started[0]);
    ::close(stop[1]);
    int failures = 0;
    for (int i = 0; i < 400; ++i) {
      // Even rounds write the new bytes and odd rounds the old ones, so the content changes every
      // time.
      if (!replace_icloud_file_coordinated(file, i % 2 == 0 ? new_bytes : old_bytes)) ++failures;
      // Sent after the first replacement, so the parent begins reading once the writer is at work.
      if (i == 0) send_byte(started[1], '1');
      // A pause outside the lock lets the polling reader in; closing the
      // pipe ends the loop early.
      pollfd p{stop[0], POLLIN, 0};
      // A timeout returns 0 and the loop goes on. A closed pipe gives a non-zero result and ends
      // it.
      if (::poll(&p, 1, 20) != 0) break;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  ::close(started[1]);
  ::close(stop[0]);
  ASSERT_EQ(await_byte(started[0]), '1');

  int whole = 0;
  for (int i = 0; i < 40; ++i) {
    auto bytes = read_icloud_vault_coordinated(file);
    // A read that meets the writer must wait for its turn and succeed, so an error here fails the
    // test.
    ASSERT_TRUE(bytes) << bytes.error();
    if (*bytes == old_bytes || *bytes == new_bytes) ++whole;
  }
  EXPECT_EQ(whole, 40);

  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // The child exits with 0 only if none of its replacements failed, so steady reading must not
  // starve the writer either.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every replacement succeeded";
  ::close(started[0]);
  EXPECT_FALSE(has_staging_leftovers(*folder));
}

}  // namespace
}  // namespace quillmar
