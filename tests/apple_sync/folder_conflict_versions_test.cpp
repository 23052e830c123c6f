// Conflict versions that the sync client left beside the vault's folder copy:
// taken one at a time within a size and a count limit; one that cannot be
// taken is kept aside and the pass still publishes the vault's own changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apple_sync/folder_devices_support.h"
#include "platform/cloud_drive.h"
#include "storage/durable_write.h"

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

// Past the count of one pass the versions stay where they are, untried, and
// the next pass takes them: a good version among them is merged, never
// moved aside unread.
TEST_F(FolderConflictVersionsTest, VersionsPastOnePassesCountWaitForTheNextPass) {
  start({&a_, &b_});
  add_record(b_, "rec-b");
  const std::string version = file_bytes(b_);
  for (int i = 0; i < 8; ++i) plant("v" + std::to_string(i) + ".enc", version);
  add_record(b_, "rec-late");
  plant("v9.enc", file_bytes(b_));
  plant("v8.enc", std::string(64, 'x'));

  auto out = pass(a_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->uploaded);
  EXPECT_TRUE(has_record(a_.vault.data, "rec-b"));
  EXPECT_FALSE(has_record(a_.vault.data, "rec-late"));
  EXPECT_EQ(out->notice, "");
  EXPECT_EQ(files_in(set_aside_dir()), 0u) << "nothing is set aside untried";
  EXPECT_EQ(files_in(versions_dir()), 2u);

  out = pass(a_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(has_record(a_.vault.data, "rec-late"));
  EXPECT_NE(out->notice.find("1 个冲突版本"), std::string::npos) << out->notice;
  EXPECT_EQ(files_in(set_aside_dir()), 1u);
  EXPECT_TRUE(fs::exists(set_aside_dir() / "v8.enc"));
  EXPECT_EQ(files_in(versions_dir()), 0u);
}

// A version that can be neither merged nor kept aside is named with why it
// could not be kept; the pass still publishes this vault's changes, leaves
// the version where it is, and the next passes write nothing new for it.
TEST_F(FolderConflictVersionsTest, AVersionThatCanBeNeitherTakenNorKeptIsNamedAndThePassPublishes) {
  struct Case {
    const char* name;
    // Puts something in the way, given the vault's set-aside folder and a
    // folder outside the drive.
    std::function<void(const fs::path&, const fs::path&)> block;
    const char* cause;
  };
  const Case cases[] = {
      {"a file at the vault's set-aside folder",
       [](const fs::path& aside, const fs::path&) {
         fs::create_directories(aside.parent_path());
         write_file(aside, "in the way");
       },
       "现在是一个文件"},
      {"a link at the vault's set-aside folder",
       [](const fs::path& aside, const fs::path& elsewhere) {
         fs::create_directories(aside.parent_path());
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, aside);
       },
       "现在是一个链接"},
      {"a file at the set-aside folder",
       [](const fs::path& aside, const fs::path&) {
         write_file(aside.parent_path(), "in the way");
       },
       "现在是一个文件"},
      {"a link at the set-aside folder",
       [](const fs::path& aside, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, aside.parent_path());
       },
       "现在是一个链接"},
      {"every name taken",
       [](const fs::path& aside, const fs::path&) {
         fs::create_directories(aside);
         write_file(aside / "1 garbage.enc", "kept before");
         for (int n = 1; n <= 1000; ++n) {
           write_file(aside / ("1 garbage.enc." + std::to_string(n)), "kept before");
         }
       },
       "已占满所有编号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "elsewhere");
    FolderDevice a{"a"}, b{"b"};
    start({&a, &b});
    c.block(set_aside_dir(), dir_ / "elsewhere");
    plant("1 garbage.enc", std::string(1024, 'x'));
    add_record(a, "rec-a");

    auto out = pass(a);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->uploaded);
    EXPECT_NE(out->notice.find("1 garbage.enc"), std::string::npos) << out->notice;
    EXPECT_NE(out->notice.find("同步文件夹中的保险箱格式无效"), std::string::npos) << out->notice;
    EXPECT_NE(out->notice.find(c.cause), std::string::npos) << out->notice;
    EXPECT_EQ(files_in(versions_dir()), 1u) << "left where it is";
    EXPECT_EQ(fs::file_size(versions_dir() / "1 garbage.enc"), 1024u);

    // The other computer gets the change; neither writes the vault again
    // for the version that waits.
    auto other = pass(b);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(has_record(b.vault.data, "rec-a"));
    EXPECT_FALSE(other->uploaded);
    EXPECT_NE(other->notice.find(c.cause), std::string::npos) << other->notice;
    for (FolderDevice* device : {&a, &b}) {
      auto again = pass(*device);
      ASSERT_TRUE(again) << device->name << ": " << again.error();
      EXPECT_FALSE(again->uploaded) << device->name;
      EXPECT_EQ(again->status, "synced") << device->name;
    }
    expect_converged({&a, &b});
    EXPECT_EQ(files_in(versions_dir()), 1u);
    use(a_);
  }
}

// B sets a value and publishes; A's pass merges it and then stops on a
// version it cannot set aside. A's session stays as it was, so that A's next
// save does not claim B's value as its own: B's later value wins everywhere.
TEST_F(FolderConflictVersionsTest, APassThatStopsAfterItsMergeLeavesTheSessionAsItWas) {
  start({&a_, &b_});
  edit(b_, [](VaultData& d) { record(d).fields["password"] = "b1"; });
  ASSERT_TRUE(pass(b_));

  // The local write fails once the merge is done: a folder stands where the
  // file's previous copy goes.
  const fs::path previous = previous_copy_path(a_.vault_path);
  fs::remove(previous);
  fs::create_directories(previous / "in the way");
  const std::uint64_t generation = a_.vault.vault_file.generation;
  ASSERT_FALSE(pass(a_));
  EXPECT_EQ(record(a_.vault.data).fields["password"], "first");
  EXPECT_EQ(a_.vault.vault_file.generation, generation);
  EXPECT_EQ(a_.vault.data.apple_sync.status, "pending");
  fs::remove_all(previous);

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
