// Conflict versions that the sync client left beside the vault's folder copy:
// taken one at a time within a size and a count limit; one that cannot be
// taken is kept aside and the pass still publishes the vault's own changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apple_sync/folder_devices_support.h"
#include "platform/cloud_drive.h"

namespace quillmar::testing {
namespace {

class FolderConflictVersionsTest : public FolderDevicesTest {
 protected:
  fs::path versions_dir() const {
    return dir_ / "drive" / platform::kCloudDriveVersionsDir / (kVaultId + std::string(".enc"));
  }
  fs::path set_aside_dir() const {
    return dir_ / "drive" / platform::kCloudDriveSetAsideDir / (kVaultId + std::string(".enc"));
  }
  void plant(const std::string& name, const std::string& bytes) {
    fs::create_directories(versions_dir());
    write_file(versions_dir() / name, bytes);
  }
  static std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  static bool has_record(const VaultData& d, std::string_view id) {
    for (const Record& r : d.records) {
      if (r.id == id) return true;
    }
    return false;
  }
  void add_record(FolderDevice& device, std::string id) {
    edit(device, [&](VaultData& d) {
      Record r;
      r.id = std::move(id);
      r.title = "new";
      r.category_id = "cat-1";
      r.template_id = "tpl-1";
      r.created_at = r.updated_at = now_rfc3339();
      d.records.push_back(std::move(r));
    });
  }
  // B's sealed file as it stands, as the sync client keeps a losing copy.
  std::string file_bytes(const FolderDevice& device) const {
    auto bytes = device.vault.vault_file.write_json_pretty();
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  }

  FolderDevice a_{"a"}, b_{"b"};
};

TEST_F(FolderConflictVersionsTest, UnreadableVersionsAreSetAsideAndThePassPublishes) {
  start({&a_, &b_});
  // B's copy with a record of its own lost the race for the main file.
  add_record(b_, "rec-b");
  plant("1 garbage.enc", std::string(1024, 'x'));
  plant("2 from-b.enc", file_bytes(b_));
  // Larger than any version of this vault can be; never read.
  plant("3 oversized.enc", "");
  fs::resize_file(versions_dir() / "3 oversized.enc", std::uintmax_t{300} << 20);
  add_record(a_, "rec-a");

  auto out = pass(a_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->uploaded);
  EXPECT_NE(out->notice.find("2 个冲突版本"), std::string::npos) << out->notice;
  EXPECT_TRUE(has_record(a_.vault.data, "rec-a"));
  EXPECT_TRUE(has_record(a_.vault.data, "rec-b"));
  // The two that could not be taken are kept whole; the merged one is settled.
  EXPECT_EQ(files_in(versions_dir()), 0u);
  ASSERT_EQ(files_in(set_aside_dir()), 2u);
  EXPECT_EQ(fs::file_size(set_aside_dir() / "1 garbage.enc"), 1024u);
  EXPECT_EQ(fs::file_size(set_aside_dir() / "3 oversized.enc"), std::uintmax_t{300} << 20);

  // The next passes find nothing left to take and settle.
  ASSERT_TRUE(pass(b_));
  EXPECT_TRUE(has_record(b_.vault.data, "rec-a"));
  EXPECT_LE(settle({&a_, &b_}), 2);
  expect_converged({&a_, &b_});
}

TEST_F(FolderConflictVersionsTest, AtMostEightVersionsATimeTheRestKept) {
  start({&a_, &b_});
  add_record(b_, "rec-b");
  const std::string version = file_bytes(b_);
  for (int i = 0; i < 10; ++i) plant("v" + std::to_string(i) + ".enc", version);
  auto out = pass(a_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->uploaded);
  EXPECT_TRUE(has_record(a_.vault.data, "rec-b"));
  EXPECT_EQ(files_in(set_aside_dir()), 2u);
  EXPECT_NE(out->notice.find("2 个冲突版本"), std::string::npos) << out->notice;
}

// A version the drive cannot move aside is not settled away: the pass stops
// with the version's own message, as before.
TEST_F(FolderConflictVersionsTest, AVersionThatCannotBeSetAsideStopsThePass) {
  start({&a_, &b_});
  plant("1 garbage.enc", std::string(1024, 'x'));
  // A file where the set-aside folder would be made.
  fs::create_directories(dir_ / "drive" / platform::kCloudDriveSetAsideDir);
  write_file(set_aside_dir(), "in the way");
  add_record(a_, "rec-a");
  auto out = pass(a_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "同步文件夹中的保险箱格式无效");
  EXPECT_EQ(files_in(versions_dir()), 1u);
}

// B sets a value and publishes; A's pass merges it and then stops on a
// version it cannot set aside. A's session stays as it was, so that A's next
// save does not claim B's value as its own: B's later value wins everywhere.
TEST_F(FolderConflictVersionsTest, APassThatStopsAfterItsMergeLeavesTheSessionAsItWas) {
  start({&a_, &b_});
  edit(b_, [](VaultData& d) { record(d).fields["password"] = "b1"; });
  ASSERT_TRUE(pass(b_));

  plant("1 garbage.enc", std::string(1024, 'x'));
  fs::create_directories(dir_ / "drive" / platform::kCloudDriveSetAsideDir);
  write_file(set_aside_dir(), "in the way");
  const std::uint64_t generation = a_.vault.vault_file.generation;
  ASSERT_FALSE(pass(a_));
  EXPECT_EQ(record(a_.vault.data).fields["password"], "first");
  EXPECT_EQ(a_.vault.vault_file.generation, generation);
  EXPECT_EQ(a_.vault.data.apple_sync.status, "pending");
  fs::remove(set_aside_dir());

  edit(b_, [](VaultData& d) { record(d).fields["password"] = "b2"; });
  ASSERT_TRUE(pass(b_));
  edit(a_, [](VaultData& d) { record(d).title = "mail (a)"; });
  ASSERT_TRUE(pass(a_));
  ASSERT_TRUE(pass(b_));
  for (FolderDevice* device : {&a_, &b_}) {
    EXPECT_EQ(record(device->vault.data).fields["password"], "b2") << device->name;
    EXPECT_EQ(record(device->vault.data).title, "mail (a)") << device->name;
  }
  EXPECT_LE(settle({&a_, &b_}), 2);
  expect_converged({&a_, &b_});
}

}  // namespace
}  // namespace quillmar::testing
