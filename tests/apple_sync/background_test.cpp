// The periodic pass on a private copy, and the switch commands.
#include "apple_sync/background.h"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "apple_sync/apple_sync_commands.h"
#include "apple_sync/sync_pass.h"
#include "folder_sync_support.h"
#include "storage/save.h"

namespace quillmar::testing {
namespace {

// Runs the periodic sync pass and the switch commands against a vault file in a test directory and
// a fake cloud drive, then compares the open vault, its file and the folder copy. Tests put an
// unlocked vault into state_, call a command on that state, and look at the result through
// with_open, which holds the session lock for one callback. The overlap tests start the pass on a
// second thread, stop it inside its folder read with ReadGate, act on state_ meanwhile, then
// release it. They run one pass beforehand, so that the vault and the folder start out agreeing.
class BackgroundPassTest : public FolderSyncTest {
 protected:
  // One dereference fewer than in with_open: this assigns the slot itself, so it works while no
  // vault is open. with_open reaches through the slot and needs a vault there.
  void open_in_state(UnlockedVault vault) { **state_.session.lock() = std::move(vault); }

  // The plain auto return type drops references, so callers carry out a copy that was made while
  // the lock was still held.
  template <class F>
  auto with_open(F&& f) {
    auto session = state_.session.lock();
    return f(***session);
  }

  // Blocks the next coordinated read of the folder copy until released.
  class ReadGate {
   public:
    // The hook captures this, so the gate must outlive the pass. The tests declare the gate before
    // the future: the future is destroyed first, and a std::async future waits for its thread.
    explicit ReadGate(FakeCloudDrive& drive) {
      drive.set_on_coordinate([this](const fs::path&, platform::CloudDrive::Access access) {
        // Coordinated writes are let through; holding them too would stop a pass at a point the
        // tests do not mean.
        if (access != platform::CloudDrive::Access::Read) return;
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // Waiting gives up mutex_, which lets wait_entered and release take it. Since released_
        // stays true, later reads of the same pass go straight through.
        changed_.wait(lock, [&] { return released_; });
      });
    }
    // The flag outlasts the notification, so this returns at once when the pass reached its read
    // before the test got here.
    void wait_entered() {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
  };

  VaultState state_;
};

// Pairs contents with modification time: a rewrite with identical bytes leaves bytes equal but
// moves mtime, and so still counts as a change.
struct FileStamp {
  std::string bytes;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {read_file(path), st.st_mtim};
}

TEST_F(BackgroundPassTest, PublishesAndInstallsTheCopy) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  auto status = apple_sync_background(state_, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->uploaded);
  EXPECT_EQ(read_file(folder_file()), read_file(dir_ / "a.enc"));
  // Looks at memory as well as at the files: a pass that wrote both copies but left the open vault
  // with its old generation would pass the checks above.
  with_open([&](UnlockedVault& v) {
    EXPECT_EQ(v.vault_file.generation, 2u);
    EXPECT_EQ(v.data.apple_sync.status, "synced");
  });
}

// A pass with nothing to do must not rewrite the file: ".previous" would
// otherwise lose the real previous version within seconds of a save.
TEST_F(BackgroundPassTest, UnchangedPassLeavesTheFilesAlone) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  // This save gives the file a previous version worth protecting. The pass after it publishes that
  // save, so the stamps below are taken with nothing left to do.
  EXPECT_TRUE(with_open([&](UnlockedVault& v) { return save_session(v); }));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));  // publishes the save
  const FileStamp file = stamp_of(dir_ / "a.enc");
  const FileStamp previous = stamp_of(dir_ / "a.enc.previous");
  // As a copy taken from the folder: its bytes, no sync recorded here yet.
  with_open([&](UnlockedVault& v) {
    // Changed in memory only, with no save_session, so the two file stamps stay valid and any
    // later difference comes from the pass.
    v.data.apple_sync.status = "pending";
    v.data.apple_sync.last_sync_at.clear();
  });

  auto status = apple_sync_background(state_, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->uploaded);
  EXPECT_FALSE(status->merged);
  EXPECT_EQ(stamp_of(dir_ / "a.enc"), file);
  EXPECT_EQ(stamp_of(dir_ / "a.enc.previous"), previous);
  with_open([&](UnlockedVault& v) {
    EXPECT_EQ(v.data.apple_sync.status, "synced");
    EXPECT_FALSE(v.data.apple_sync.pending);
    // The open vault shows the first sync the pass recorded.
    EXPECT_FALSE(v.data.apple_sync.last_sync_at.empty());
    // The caller's answer and the open vault must give the same time, or the settings would show
    // two different last syncs.
    EXPECT_EQ(v.data.apple_sync.last_sync_at, status->last_sync_at);
  });
}

// The pass holds no lock while it reads the folder: a save goes through,
// and the pass then installs nothing over it.
TEST_F(BackgroundPassTest, SaveDuringThePassWins) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  put_in_folder(folder_file(), read_file(folder_file()) + " ");  // differs: the pass will merge

  ReadGate gate(drive());
  auto pass =
      std::async(std::launch::async, [&] { return apple_sync_background(state_, std::nullopt); });
  // Without this wait the save could come before the pass took its private copy, and there would
  // be no conflict to detect.
  gate.wait_entered();
  EXPECT_TRUE(with_open([&](UnlockedVault& v) {
    // Taking the session lock here is itself a check: a pass that held it during the folder read
    // would wait for the gate while this thread waited for the lock.
    v.data.categories.push_back(category("saved-meanwhile", "新类目", "2025-03-04T05:06:07Z"));
    return save_session(v);
  }));
  // Read before the release, so that a pass which overwrote the save would differ from these
  // bytes.
  const std::string saved = read_file(dir_ / "a.enc");
  gate.release();

  auto status = pass.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kAppleSyncLocalChanged);
  EXPECT_EQ(read_file(dir_ / "a.enc"), saved);
  with_open([&](UnlockedVault& v) {
    EXPECT_TRUE(has_category(v.data, "saved-meanwhile"));
    // The refused pass still leaves a mark: pending shows that this save has not reached the
    // folder yet.
    EXPECT_EQ(v.data.apple_sync.status, "pending");
    EXPECT_TRUE(v.data.apple_sync.pending);
  });
}

TEST_F(BackgroundPassTest, SecondCallWhileRunningAnswersAtOnce) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  // A blank after the sealed text makes the bytes differ from the published ones while the copy
  // can still be opened, as the success of the first pass shows.
  put_in_folder(folder_file(), read_file(folder_file()) + " ");

  ReadGate gate(drive());
  auto first =
      std::async(std::launch::async, [&] { return apple_sync_background(state_, std::nullopt); });
  gate.wait_entered();
  // The first pass has already logged its read and is now stopped, so what the journal gathers
  // from here belongs to the second call.
  drive().clear_journal();
  // Runs on the test's own thread: if it read the folder, it would wait at the gate that this same
  // thread has yet to release.
  auto second = apple_sync_background(state_, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  // A skipped call is a success with an empty hash and both flags false, so a caller need not
  // treat an overlap as a failure.
  EXPECT_TRUE(second->hash.empty());
  EXPECT_FALSE(second->merged);
  EXPECT_FALSE(second->uploaded);
  for (const auto& line : drive().journal()) EXPECT_EQ(line.find("coordinate"), std::string::npos);
  gate.release();
  EXPECT_TRUE(first.get());
  // The running pass has to take its entry out when it ends; one left behind would keep marking a
  // pass as running.
  EXPECT_TRUE(state_.auto_sync_in_flight.lock().value()->empty());
}

TEST_F(BackgroundPassTest, DraftEditedDuringThePassSurvives) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  UnlockedVault other =
      with_open([&](UnlockedVault& v) { return other_device(v, dir_ / "b.enc"); });
  other.data.categories.push_back(category("cat-b", "另一台", "2025-03-04T05:06:07Z"));
  put_in_folder(folder_file(), sealed_bytes(other, 5));

  ReadGate gate(drive());
  auto pass =
      std::async(std::launch::async, [&] { return apple_sync_background(state_, std::nullopt); });
  gate.wait_entered();
  // The draft is added without a save, so the file stays as the pass found it. That separates this
  // case from a save during the pass, which makes the pass refuse.
  with_open([&](UnlockedVault& v) {
    VaultDraft draft;
    draft.id = "draft-meanwhile";
    v.data.drafts.push_back(draft);
  });
  gate.release();

  auto status = pass.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->merged);
  with_open([&](UnlockedVault& v) {
    // The folder's copy replaces the document, yet the draft added while the pass was reading has
    // to be carried over into it.
    ASSERT_EQ(v.data.drafts.size(), 1u);
    EXPECT_EQ(v.data.drafts[0].id, "draft-meanwhile");
    EXPECT_TRUE(has_category(v.data, "cat-b"));
    // The merge added nothing to the folder's copy: that copy is taken.
    EXPECT_EQ(v.vault_file.generation, 5u);
  });
}

TEST_F(BackgroundPassTest, TakesTheFolderCopyWhenTheMergeAddsNothing) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  UnlockedVault b = with_open([&](UnlockedVault& v) { return other_device(v, dir_ / "b.enc"); });
  b.data.categories.push_back(category("cat-b", "另一台", "2025-03-04T05:06:07Z"));
  ASSERT_TRUE(save_session(b));
  // The second device has no VaultState of its own, so the pass is called directly on its vault.
  // It puts cat-b into the folder for the first device to find.
  ASSERT_TRUE(sync_pass_with_icloud(b, std::nullopt, false));
  const std::string folder_bytes = read_file(folder_file());

  auto adopted = apple_sync_background(state_, std::nullopt);
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_TRUE(adopted->merged);
  // The folder copy already holds everything, so the local file becomes a byte copy of it and
  // nothing goes back up.
  EXPECT_FALSE(adopted->uploaded);
  EXPECT_EQ(read_file(dir_ / "a.enc"), folder_bytes);
  with_open([&](UnlockedVault& v) { EXPECT_TRUE(has_category(v.data, "cat-b")); });

  // A further pass must find nothing to do. Otherwise two devices could keep answering each
  // other's copies with new ones.
  auto settled = apple_sync_background(state_, std::nullopt);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_FALSE(settled->merged);
  EXPECT_FALSE(settled->uploaded);
  EXPECT_EQ(read_file(folder_file()), folder_bytes);
}

// The settings show how the last pass went: with the sync folder gone, a
// failed pass leaves the vault waiting for a retry, not "synced" from an
// earlier pass; the next pass that works clears it.
TEST_F(BackgroundPassTest, AFailedPassShowsInTheStatus) {
  open_in_state(synced_vault(dir_ / "a.enc"));
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  with_open([&](UnlockedVault& v) {
    EXPECT_EQ(v.data.apple_sync.status, "synced");
    EXPECT_FALSE(v.data.apple_sync.pending);
  });
  const fs::path away = dir_ / "drive-away";
  // Moved away and not deleted, so the folder copy can come back unchanged for the pass that has
  // to succeed.
  fs::rename(root_, away);
  auto failed = apple_sync_background(state_, std::nullopt);
  ASSERT_FALSE(failed);
  with_open([&](UnlockedVault& v) {
    EXPECT_EQ(v.data.apple_sync.status, "pending");
    EXPECT_TRUE(v.data.apple_sync.pending);
  });
  auto status = apple_sync_status(state_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "pending");
  fs::rename(away, root_);
  ASSERT_TRUE(apple_sync_background(state_, std::nullopt));
  with_open([&](UnlockedVault& v) {
    EXPECT_EQ(v.data.apple_sync.status, "synced");
    EXPECT_FALSE(v.data.apple_sync.pending);
  });
}

TEST_F(BackgroundPassTest, RefusalsUnderTheLock) {
  // No vault has been put into state_ yet, so this reaches the refusal for an empty slot.
  EXPECT_EQ(apple_sync_background(state_, std::nullopt).error(), kVaultNotUnlocked);
  UnlockedVault vault = synced_vault(dir_ / "a.enc");
  vault.ui_locked = true;
  open_in_state(std::move(vault));
  EXPECT_EQ(apple_sync_background(state_, std::nullopt).error(), kAppUiLocked);
  with_open([&](UnlockedVault& v) {
    // The screen lock is lifted first; left on, it would answer again and hide the refusal for a
    // remote session.
    v.ui_locked = false;
    v.remote_session = true;
  });
  EXPECT_EQ(apple_sync_background(state_, std::nullopt).error(), kAppleSyncLocalV2Only);
}

// The switch tests start from open_vault and not from synced_vault, because turning sync on is the
// step they examine.
class SwitchTest : public BackgroundPassTest {};

TEST_F(SwitchTest, OnPublishesOffReportsDisabled) {
  open_in_state(open_vault(dir_ / "a.enc"));
  auto on = apple_sync_set_enabled(state_, true, std::string_view("我的保险箱"));
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(on->uploaded);
  EXPECT_EQ(on->status, "synced");
  EXPECT_TRUE(fs::exists(folder_file()));

  auto off = apple_sync_set_enabled(state_, false, std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->status, "disabled");
  // Turning off runs no pass, so the answer carries no hash. available is separate from the switch
  // and still tells whether the folder can be reached.
  EXPECT_TRUE(off->hash.empty());
  EXPECT_FALSE(off->uploaded);
  EXPECT_TRUE(off->available);
  // Decrypts the file with the open vault's key, to show that the switch was saved and not just
  // changed in memory.
  EXPECT_FALSE(data_on_disk(dir_ / "a.enc", with_open([](UnlockedVault& v) { return v.vault_key; }))
                   .apple_sync.enabled);

  drive().set_available(false);
  auto status = apple_sync_status(state_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->available);
}

TEST_F(SwitchTest, NoFolderRefusesTurningOnAndLeavesItOff) {
  open_in_state(open_vault(dir_ / "a.enc"));
  drive().set_available(false);
  EXPECT_EQ(apple_sync_set_enabled(state_, true, std::nullopt).error(), kIcloudUnavailable);
  // Nothing was switched on: neither the open vault nor its file.
  EXPECT_FALSE(with_open([](UnlockedVault& v) { return v.data.apple_sync.enabled; }));
  EXPECT_FALSE(data_on_disk(dir_ / "a.enc", with_open([](UnlockedVault& v) { return v.vault_key; }))
                   .apple_sync.enabled);
  // The same vault can be switched on once the folder is back, so the refusal left nothing behind
  // that blocks a second try.
  drive().set_available(true);
  EXPECT_TRUE(apple_sync_set_enabled(state_, true, std::nullopt));
}

TEST_F(SwitchTest, HostedSyncBlocksTurningOnOnly) {
  VaultData data = sample_data();
  data.server_sync.enabled = true;
  open_in_state(open_vault(dir_ / "a.enc", data));
  EXPECT_EQ(apple_sync_set_enabled(state_, true, std::nullopt).error(),
            "请先关闭 Quillmar 云端跨平台同步，再开启同步文件夹设备同步");
  // The refusal comes before any folder is created. Turning off stays possible while hosted sync
  // is on.
  EXPECT_FALSE(fs::exists(vault_folder()));
  EXPECT_TRUE(apple_sync_set_enabled(state_, false, std::nullopt));
}

TEST_F(SwitchTest, RemoteAssistedVaultRefusedBothWays) {
  UnlockedVault vault = open_vault(dir_ / "a.enc");
  // Set before the vault is opened in state_. Unlike hosted sync, this key mode refuses turning
  // off as well.
  vault.vault_file.key_mode = VaultKeyMode::RemoteAssisted;
  open_in_state(std::move(vault));
  for (bool enabled : {true, false}) {
    EXPECT_EQ(apple_sync_set_enabled(state_, enabled, std::nullopt).error(), kAppleSyncLocalV2Only);
  }
}

}  // namespace
}  // namespace quillmar::testing
