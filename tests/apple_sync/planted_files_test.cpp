// What another machine (or its sync client) can put in the shared folder:
// links, FIFOs, devices, huge files, copies under another password, copies
// that cannot be read. Every row runs over a real temporary folder with the
// real folder drive.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "apple_sync/sync_pass.h"
#include "apple_sync/vault_import.h"
#include "folder_sync_support.h"
#include "platform/local_socket.h"
#include "storage/durable_write.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kId = "vault-under-test";

// One open vault published to the folder, its local file in its own folder.
struct Row {
  fs::path root;
  fs::path local;  // the local vaults folder
  fs::path outside;
  UnlockedVault vault;
  fs::path vault_folder() const { return root / std::string(kIcloudVaultFolder); }
  fs::path main_file() const { return vault_folder() / (std::string(kId) + ".enc"); }
  fs::path local_file() const { return local / "vault.enc"; }
};

class PlantedFilesTest : public FolderSyncTest {
 protected:
  void TearDown() override {
    use_folder_.reset();
    folder_drive_.reset();
    FolderSyncTest::TearDown();
  }

  // The real folder drive over a fresh root, current from now on.
  void use_real_drive(const fs::path& root) {
    use_folder_.reset();
    fs::create_directories(root);
    root_ = root;
    folder_drive_.emplace(200ms, root);
    use_folder_.emplace(*folder_drive_);
  }

  // The vault sealed under another password, with this vault's id.
  static std::string foreign_password_copy(std::uint64_t generation) {
    VaultData data = sample_data(std::string(kId));
    std::string text;
    data.write_json(text);
    auto sealed = create_local_vault_file(text, "another password", kId, "", kTestKdf);
    UnlockedVault other;
    other.vault_file = sealed->file;
    other.vault_key = sealed->key;
    other.data = std::move(data);
    return sealed_bytes(other, generation);
  }

  static void make_sparse(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  // Runs `work` on another thread and waits at most a few seconds. A FIFO
  // that holds the work is then given a writer, so the thread ends and the
  // test fails instead of hanging.
  template <class T>
  static std::optional<T> bounded(const std::function<T()>& work,
                                  const std::vector<fs::path>& fifos = {}) {
    auto future = std::async(std::launch::async, work);
    if (future.wait_for(5s) == std::future_status::ready) return future.get();
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    future.wait();
    return std::nullopt;
  }

  static bool lists_only(const Result<std::vector<AppleCloudVault>>& found,
                         std::string_view vault_id) {
    return found && found->size() == 1 && (*found)[0].vault_id == vault_id;
  }

  // A fresh row under `base`: the real drive, the vault opened and published.
  void publish_row(Row& r, const fs::path& base) {
    r.root = base / "drive";
    r.local = base / "vaults";
    r.outside = base / "outside";
    fs::create_directories(r.local);
    fs::create_directories(r.outside);
    use_real_drive(r.root);
    r.vault = synced_vault(r.local_file());
    ASSERT_TRUE(sync_pass_with_icloud(r.vault, std::nullopt, false));
  }

  std::optional<platform::FolderCloudDrive> folder_drive_;
  std::optional<platform::ScopedCloudDrive> use_folder_;
};

TEST_F(PlantedFilesTest, PlantedFilesNeverReachOutsideTheFolderOrHoldAPass) {
  struct Case {
    const char* name;
    std::function<void(Row&)> plant;
    std::function<void(Row&)> act_and_check;
  };
  const std::vector<Case> cases = {
      {"conflict versions folder linked to the local vaults",
       [](Row& r) {
         fs::create_directories(r.root / ".quillmar-versions");
         fs::create_directory_symlink(r.local,
                                      r.root / ".quillmar-versions" / (std::string(kId) + ".enc"));
       },
       [](Row& r) {
         const std::string local = read_file(r.local_file());
         const std::string previous = read_file(r.local_file().string() + ".previous");
         auto pass = sync_pass_with_icloud(r.vault, std::nullopt, false);
         EXPECT_TRUE(pass) << (pass ? "" : pass.error());
         ASSERT_TRUE(fs::exists(r.local_file()));
         EXPECT_EQ(read_file(r.local_file()), local);
         ASSERT_TRUE(fs::exists(r.local_file().string() + ".previous"));
         EXPECT_EQ(read_file(r.local_file().string() + ".previous"), previous);
       }},
      {"vault folder linked elsewhere",
       [](Row& r) {
         fs::remove_all(r.vault_folder());
         fs::create_directory_symlink(r.outside, r.vault_folder());
       },
       [](Row& r) {
         EXPECT_FALSE(sync_pass_with_icloud(r.vault, std::nullopt, false));
         EXPECT_FALSE(apple_sync_discover_vaults());
         EXPECT_TRUE(fs::is_empty(r.outside));
       }},
      {"coordination folder linked elsewhere",
       [](Row& r) {
         fs::remove_all(r.root / ".quillmar-coordination");
         fs::create_directory_symlink(r.outside, r.root / ".quillmar-coordination");
       },
       [](Row& r) {
         // Named with what to remove, not "not ready yet", which waits for good.
         const std::string named = "同步文件夹中的 " +
                                   (r.root / ".quillmar-coordination").string() +
                                   " 应是 Quillmar 的协调文件夹，现在是一个链接：请移走或删除这个"
                                   "链接，之后会自动继续同步";
         for (const bool background : {false, true}) {
           auto pass = sync_pass_with_icloud(r.vault, std::nullopt, background);
           ASSERT_FALSE(pass);
           EXPECT_EQ(pass.error(), named);
         }
         auto found = apple_sync_discover_vaults();
         ASSERT_FALSE(found);
         EXPECT_EQ(found.error(), named);
         EXPECT_TRUE(fs::is_empty(r.outside));
       }},
      {"a folder in place of the vault's lock file",
       [](Row& r) {
         fs::create_directories(r.root / ".quillmar-coordination" /
                                (std::string(kId) + ".enc.lock"));
       },
       [](Row& r) {
         const std::string named =
             "同步文件夹中的 " +
             (r.root / ".quillmar-coordination" / (std::string(kId) + ".enc.lock")).string() +
             " 应是 Quillmar 的协调锁文件，现在是一个文件夹：请移走或删除这个文件夹，之后会自动"
             "继续同步";
         auto pass = sync_pass_with_icloud(r.vault, std::nullopt, false);
         ASSERT_FALSE(pass);
         EXPECT_EQ(pass.error(), named);
         // The listing goes on without the one file it cannot coordinate.
         write_file(r.vault_folder() / (std::string(kId) + " 2.enc"), read_file(r.main_file()));
         EXPECT_TRUE(lists_only(apple_sync_discover_vaults(), kId));
       }},
      {"FIFO named like a vault file",
       [](Row& r) { ASSERT_EQ(::mkfifo((r.vault_folder() / "fifo.enc").c_str(), 0600), 0); },
       [](Row& r) {
         auto found = bounded<Result<std::vector<AppleCloudVault>>>(
             [] { return apple_sync_discover_vaults(); }, {r.vault_folder() / "fifo.enc"});
         ASSERT_TRUE(found) << "discovery blocked on the FIFO";
         EXPECT_TRUE(lists_only(*found, kId));
       }},
      {"FIFO in place of the vault's own file",
       [](Row& r) {
         fs::remove(r.main_file());
         ASSERT_EQ(::mkfifo(r.main_file().c_str(), 0600), 0);
       },
       [](Row& r) {
         const std::string local = read_file(r.local_file());
         auto pass = bounded<bool>(
             [&] { return static_cast<bool>(sync_pass_with_icloud(r.vault, std::nullopt, false)); },
             {r.main_file()});
         ASSERT_TRUE(pass) << "the pass blocked on the FIFO";
         EXPECT_FALSE(*pass);
         EXPECT_EQ(read_file(r.local_file()), local);
       }},
      {"link to /dev/zero named like a vault file",
       [](Row& r) { fs::create_symlink("/dev/zero", r.vault_folder() / "zero.enc"); },
       [](Row& r) {
         auto found = bounded<Result<std::vector<AppleCloudVault>>>(
             [] { return apple_sync_discover_vaults(); });
         ASSERT_TRUE(found) << "discovery kept reading /dev/zero";
         EXPECT_TRUE(lists_only(*found, kId));
         EXPECT_FALSE(read_icloud_vault_coordinated(r.vault_folder() / "zero.enc"));
       }},
      {"sparse file over the vault size cap",
       [](Row& r) {
         make_sparse(r.vault_folder() / "huge.enc", static_cast<off_t>(kMaxVaultFileSize) + 1);
       },
       [](Row& r) {
         EXPECT_FALSE(read_icloud_vault_coordinated(r.vault_folder() / "huge.enc"));
         EXPECT_TRUE(lists_only(apple_sync_discover_vaults(), kId));
       }},
      {"another password's copy with this id and a higher generation",
       [](Row& r) {
         write_file(r.vault_folder() / (std::string(kId) + " 9.enc"), foreign_password_copy(9));
       },
       [](Row& r) {
         const std::string local = read_file(r.local_file());
         for (int i = 0; i < 2; ++i) {
           auto imported = apple_sync_import_vault(kId, "", {r.local_file().string()});
           EXPECT_FALSE(imported) << "import " << i;
           EXPECT_EQ(read_file(r.local_file()), local) << "import " << i;
         }
         auto pass = sync_pass_with_icloud(r.vault, std::nullopt, false);
         EXPECT_TRUE(pass) << (pass ? "" : pass.error());
         auto file = read_vault_file(r.local_file());
         ASSERT_TRUE(file);
         EXPECT_TRUE(decrypt_vault_file(*file, r.vault.vault_key));
       }},
      {"another password's copy in place of the vault's own file",
       [](Row& r) { write_file(r.main_file(), foreign_password_copy(9)); },
       [](Row& r) {
         const std::string local = read_file(r.local_file());
         auto pass = sync_pass_with_icloud(r.vault, std::nullopt, false);
         ASSERT_FALSE(pass);
         EXPECT_EQ(pass.error(), "同步文件夹中的保险箱无法使用当前 Vault Key 解密");
         EXPECT_EQ(read_file(r.local_file()), local);
       }},
  };

  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row r;
    publish_row(r, dir_ / ("row-" + std::to_string(index++)));
    if (::testing::Test::HasFatalFailure()) return;
    c.plant(r);
    c.act_and_check(r);
  }
}

// Discovery reads only each file's header, within bounds on what it reads,
// how many files it reads and how long it waits for locks other processes
// hold: the page lists the folder every 10 s.
TEST_F(PlantedFilesTest, DiscoveryReadsHeadersWithinItsBounds) {
  // Through the fake drive's journal: no file is read whole, large sparse
  // files only at their ends, and no more than a bounded number of files.
  auto& fake = drive();
  fake.set_coordination(FakeCloudDrive::Coordination::Run);
  fs::create_directories(vault_folder());
  UnlockedVault vault = synced_vault(dir_ / "fake-local.enc");
  ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));
  for (int i = 0; i < 8; ++i) {
    make_sparse(vault_folder() / ("sparse-" + std::to_string(i) + ".enc"), off_t{500} << 20);
  }
  fake.clear_journal();
  EXPECT_TRUE(lists_only(apple_sync_discover_vaults(), kId));
  int ends = 0;
  for (const auto& line : fake.journal()) {
    EXPECT_NE(line.rfind("read_file ", 0), 0u) << "read whole: " << line;
    ends += line.rfind("read_file_ends ", 0) == 0;
  }
  EXPECT_EQ(ends, 9);

  for (int i = 0; i < 1'200; ++i)
    write_file(vault_folder() / ("junk-" + std::to_string(i) + ".enc"), "{}");
  fake.clear_journal();
  ASSERT_TRUE(apple_sync_discover_vaults());
  ends = 0;
  for (const auto& line : fake.journal()) ends += line.rfind("read_file_ends ", 0) == 0;
  EXPECT_LE(ends, 1'000) << "every planted file was read";

  // Folders whose files another process holds, listed by a drive that
  // would wait 10 s for each.
  {
    Row r;
    publish_row(r, dir_ / "held");
    if (::testing::Test::HasFatalFailure()) return;
    platform::FolderCloudDrive patient(std::chrono::milliseconds(platform::kCloudDriveLockWaitMs),
                                       r.root);
    platform::ScopedCloudDrive use(patient);
    const std::string bytes = read_file(r.main_file());
    fs::create_directories(r.root / ".quillmar-coordination");
    std::vector<platform::UniqueFd> held;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "held-" + std::to_string(i) + ".enc";
      write_file(r.vault_folder() / name, bytes);
      held.emplace_back(::open((r.root / ".quillmar-coordination" / (name + ".lock")).c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
    }
    auto found =
        bounded<Result<std::vector<AppleCloudVault>>>([] { return apple_sync_discover_vaults(); });
    ASSERT_TRUE(found) << "discovery waited on every held file";
    EXPECT_TRUE(lists_only(*found, kId));
  }
}

// A coordination folder this account cannot use is named with the cause,
// by the pass and the listing alike.
TEST_F(PlantedFilesTest, AnUnusableCoordinationFolderIsNamed) {
  fs::create_directories(vault_folder());
  UnlockedVault vault = synced_vault(dir_ / "local.enc");
  ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));
  drive().set_coordination_error(EACCES);
  const std::string named = "无法使用同步文件夹中的协调文件夹 " +
                            (root_ / ".quillmar-coordination").string() +
                            "：没有访问权限。请检查它的权限，之后会自动继续同步";
  auto pass = sync_pass_with_icloud(vault, std::nullopt, true);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error(), named);
  auto found = apple_sync_discover_vaults();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), named);
  auto deleted = apple_sync_delete_vault(kId);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), named);

  drive().set_coordination_error(0);
  EXPECT_TRUE(lists_only(apple_sync_discover_vaults(), kId));
}

// Something that is not a vault file at the vault's own name in the folder
// is named for what it is, with what to remove, instead of "not synced yet"
// (which would wait for good); once it is removed the pass goes on.
TEST_F(PlantedFilesTest, APlantedEntryAtTheMainFileIsNamed) {
  struct Case {
    const char* name;
    std::function<void(Row&)> plant;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"link to a vault file elsewhere",
       [](Row& r) {
         fs::copy_file(r.main_file(), r.outside / "copy.enc");
         fs::remove(r.main_file());
         fs::create_symlink(r.outside / "copy.enc", r.main_file());
       },
       "链接"},
      {"dangling link",
       [](Row& r) {
         fs::remove(r.main_file());
         fs::create_symlink(r.outside / "nothing.enc", r.main_file());
       },
       "链接"},
      {"folder",
       [](Row& r) {
         fs::remove(r.main_file());
         fs::create_directory(r.main_file());
       },
       "文件夹"},
      {"FIFO",
       [](Row& r) {
         fs::remove(r.main_file());
         ASSERT_EQ(::mkfifo(r.main_file().c_str(), 0600), 0);
       },
       "命名管道（FIFO）"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row r;
    publish_row(r, dir_ / ("planted-" + std::to_string(index++)));
    if (::testing::Test::HasFatalFailure()) return;
    c.plant(r);
    const std::string expected = "同步文件夹中的 " + r.main_file().string() + " 是一个" + c.kind +
                                 "，不是加密保险箱文件：请移走或删除这个" + c.kind +
                                 "，之后会自动继续同步";
    for (const bool background : {false, true}) {
      auto pass = bounded<Result<AppleSyncStatus>>(
          [&] { return sync_pass_with_icloud(r.vault, std::nullopt, background); },
          {r.main_file()});
      ASSERT_TRUE(pass) << "the pass blocked";
      ASSERT_FALSE(*pass);
      EXPECT_EQ(pass->error(), expected);
      EXPECT_FALSE(is_icloud_not_ready(pass->error()));
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(r.main_file())));
    fs::remove(r.main_file());
    auto resumed = sync_pass_with_icloud(r.vault, std::nullopt, false);
    EXPECT_TRUE(resumed) << (resumed ? "" : resumed.error());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.main_file())));
  }
}

// Item: "打开" on a vault of the folder's list while this device holds the
// vault closed, with edits the folder never got.
TEST_F(PlantedFilesTest, ImportNeverWritesOverUnpublishedLocalEdits) {
  use_real_drive(dir_ / "shared");
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  UnlockedVault a = synced_vault(dir_ / "a" / "vault.enc");
  ASSERT_TRUE(sync_pass_with_icloud(a, std::nullopt, false));
  UnlockedVault b = other_device(a, dir_ / "b" / "vault.enc");

  // The folder is away from A while A saves; B saves and publishes twice.
  a.data.categories.push_back(category("cat-a", "本机", "2025-03-04T05:06:07Z"));
  ASSERT_TRUE(save_session(a));
  b.data.categories.push_back(category("cat-b", "另一台", "2025-03-04T05:06:08Z"));
  ASSERT_TRUE(save_session(b));
  ASSERT_TRUE(sync_pass_with_icloud(b, std::nullopt, false));
  b.data.categories.push_back(category("cat-b2", "另一台2", "2025-03-04T05:06:09Z"));
  ASSERT_TRUE(save_session(b));
  ASSERT_TRUE(sync_pass_with_icloud(b, std::nullopt, false));
  const fs::path a_file = dir_ / "a" / "vault.enc";
  ASSERT_GT(generation_on_disk(folder_file(kId)), generation_on_disk(a_file));

  // A is locked: the import must not put the folder's copy in its place.
  const SecretKey key = a.vault_key;
  a = UnlockedVault{};
  const std::string before = read_file(a_file);
  auto imported = apple_sync_import_vault(kId, "", {a_file.string()});
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().find(a_file.string()), std::string::npos) << imported.error();
  EXPECT_EQ(read_file(a_file), before);

  // Unlocked again, the pass merges both sides' edits.
  UnlockedVault reopened;
  reopened.vault_path = a_file.string();
  reopened.vault_file = *read_vault_file(a_file);
  reopened.data = data_on_disk(a_file, key);
  reopened.vault_key = key;
  auto pass = sync_pass_with_icloud(reopened, std::nullopt, false);
  ASSERT_TRUE(pass) << pass.error();
  for (const char* id : {"cat-a", "cat-b", "cat-b2"}) {
    EXPECT_TRUE(has_category(reopened.data, id)) << id;
    EXPECT_TRUE(has_category(data_on_disk(folder_file(kId), key), id)) << id;
  }
}

// Delete removes only copies whose vault id was read and matched; the
// others stay and are named.
TEST_F(PlantedFilesTest, DeleteRemovesOnlyCopiesWhoseIdentityWasRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& copy)> plant;
  };
  std::optional<platform::UniqueFd> held;
  const std::vector<Case> cases = {
      {"a writer holds the copy",
       [&](const fs::path& copy) {
         const fs::path lock_dir = root_ / ".quillmar-coordination";
         fs::create_directories(lock_dir);
         const fs::path lock = lock_dir / (copy.filename().string() + ".lock");
         held.emplace(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held->get(), LOCK_EX), 0);
       }},
      {"the copy is over the size cap",
       [](const fs::path& copy) { make_sparse(copy, static_cast<off_t>(kMaxVaultFileSize) + 1); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    held.reset();
    use_real_drive(dir_ / ("delete-" + std::to_string(index++)));
    UnlockedVault vault = synced_vault(dir_ / ("local-" + std::to_string(index) + ".enc"));
    ASSERT_TRUE(sync_pass_with_icloud(vault, std::nullopt, false));
    const fs::path copy = folder_file(kId).parent_path() / (std::string(kId) + " 2.enc");
    write_file(copy, read_file(folder_file(kId)));
    c.plant(copy);

    auto deleted = apple_sync_delete_vault(kId);
    ASSERT_FALSE(deleted) << "a copy that was not checked must not count as deleted";
    EXPECT_NE(deleted.error().find(copy.filename().string()), std::string::npos) << deleted.error();
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(folder_file(kId))) << "the checked copy goes";
  }
}

}  // namespace
}  // namespace quillmar::testing
