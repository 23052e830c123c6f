// The last update's outcome as the page takes it, and the two commands that
// answer without looking anywhere.
#include "updater/update_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_support.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDirTest;
using testing::write_file;

// Checks how the outcome of the last update is read from two files and removed as it is read. The
// fixture points HOME at a temporary directory, so take_quillmar_update_status() finds what the
// test wrote under the data folder there. An error file is answered before a status file, and one
// call takes at most one of them. The commands test at the end uses no files and so needs no
// fixture.
class UpdateStatus : public TempDirTest {
 protected:
  void SetUp() override {
    // Must come first, since dir_ is used on the next lines.
    TempDirTest::SetUp();
    home_.emplace("HOME", dir_.string());
    updates_ = dir_ / ".local" / "share" / "Quillmar" / "updates";
  }
  void TearDown() override {
    // Ends the HOME override while the directory it names still exists, in the reverse order of
    // SetUp.
    home_.reset();
    TempDirTest::TearDown();
  }
  fs::path error_file() const { return updates_ / "update-error.txt"; }
  fs::path status_file() const { return updates_ / "update-status.txt"; }

  // Optional because its value depends on dir_, which is known only once SetUp runs.
  std::optional<ScopedEnv> home_;
  fs::path updates_;
};

TEST_F(UpdateStatus, NoFolderNoFile) {
  EXPECT_EQ(take_quillmar_update_status(), std::nullopt);
  // An existing but empty folder gives the same answer as a missing one.
  fs::create_directories(updates_);
  EXPECT_EQ(take_quillmar_update_status(), std::nullopt);
}

TEST_F(UpdateStatus, ErrorTextIsTrimmedAndTheFileGoes) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // The answer is a fixed sentence followed by the trimmed text; trimming covers the ideographic
  // and no-break spaces too. Content that is not UTF-8 is dropped whole, its readable part
  // included, which leaves the fixed sentence alone.
  const std::vector<Case> cases = {
      {"spaces and a line end", "  替换程序失败，已恢复原版本\n",
       "上次自动更新失败，已恢复原版本：替换程序失败，已恢复原版本"},
      {"Unicode white space", "\u3000更新文件校验失败\u00a0\r\n",
       "上次自动更新失败，已恢复原版本：更新文件校验失败"},
      {"empty", "", "上次自动更新失败，已恢复原版本："},
      {"not UTF-8", "\xff\xfe broken", "上次自动更新失败，已恢复原版本："},
  };
  fs::create_directories(updates_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(error_file(), c.content);
    EXPECT_EQ(take_quillmar_update_status(), c.expected);
    // The file goes even when its text was unusable, so a broken message is reported once and not
    // at each call.
    EXPECT_FALSE(fs::exists(error_file()));
  }
}

TEST_F(UpdateStatus, BothFilesTakeTwoCalls) {
  fs::create_directories(updates_);
  write_file(error_file(), "无法读取更新文件");
  write_file(status_file(), "updated");
  EXPECT_EQ(take_quillmar_update_status(), "上次自动更新失败，已恢复原版本：无法读取更新文件");
  // The success waits for the next call, because the first one stopped at the error.
  EXPECT_TRUE(fs::exists(status_file()));
  EXPECT_EQ(take_quillmar_update_status(), "Quillmar 已自动更新并重新启动");
  EXPECT_FALSE(fs::exists(status_file()));
  EXPECT_EQ(take_quillmar_update_status(), std::nullopt);
}

TEST_F(UpdateStatus, OnlyRegularFilesCount) {
  // A folder under the error file's name is skipped and stays.
  fs::create_directories(error_file());
  // The content differs from the usual "updated" and the answer is still the same: the file's
  // presence is what counts.
  write_file(status_file(), "whatever");
  EXPECT_EQ(take_quillmar_update_status(), "Quillmar 已自动更新并重新启动");
  EXPECT_TRUE(fs::is_directory(error_file()));
  // The status file was used up by the call before, and the folder does not count as an error.
  EXPECT_EQ(take_quillmar_update_status(), std::nullopt);
  // A link to a regular file is followed; the link itself is what goes.
  fs::remove(error_file());
  write_file(dir_ / "message.txt", "更新助手位置无效");
  fs::create_symlink(dir_ / "message.txt", error_file());
  EXPECT_EQ(take_quillmar_update_status(), "上次自动更新失败，已恢复原版本：更新助手位置无效");
  // symlink_status examines the link itself; a check that followed links would look at
  // message.txt, which stays.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(error_file())));
  EXPECT_TRUE(fs::exists(dir_ / "message.txt"));
}

TEST(UpdateCommands, VersionAndRefusedDownload) {
  // Fixed text that has to be changed together with the program's version.
  EXPECT_EQ(quillmar_current_version(), "0.1.89");
  // Each row has an argument that no real download could use, yet all get the same fixed refusal,
  // so the answer does not depend on the arguments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", std::string(64, 'a')},
      {"https://quillmar.example/Quillmar.dmg", ""},
      {"file:///etc/passwd", "not a digest"},
  };
  for (const auto& [url, sha256] : cases) {
    auto outcome = download_quillmar_update(url, sha256);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "macos_auto_update_not_available_in_batch_m1");
  }
}

}  // namespace
}  // namespace quillmar
