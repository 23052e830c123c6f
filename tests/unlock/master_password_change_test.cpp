/*
 * Drives the master password change on a vault held in shared state and judges it by the returned
 * status, the open session and the file on disk. The tests put a session in place first (created
 * and unlocked, or filled in by hand), call the command, then try which password opens the file.
 * The set of vault ids in flight is shared state too: an id left there would block the next change
 * of that vault, so several tests check that it ends empty. The last test runs other commands from
 * inside the key share request, while the change is waiting.
 */
#include "unlock/master_password_change.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "storage/base64.h"
#include "storage/remote_unlock_access.h"
#include "storage/rollback_anchor.h"
#include "storage/save.h"
#include "storage/save_steps.h"
#include "storage/work_db.h"
#include "unlock/app_lock.h"
#include "vault_commands_support.h"

namespace quillmar::testing {
namespace {

// Compared as a whole, so a change of wording in the command has to be made here too.
constexpr std::string_view kStrengthMessage =
    "主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。";

class MasterPasswordChange : public VaultCommandTest {
 protected:
  // The defaults describe the ordinary change, so a test names just the argument it is about. The
  // third secret, the authenticator code, is empty, which is what a vault with remote unlock
  // enabled refuses.
  Status change(std::string_view current = kMasterPassword,
                std::string_view next = kNewMasterPassword) {
    return change_master_password(state_, SecretString(current), SecretString(next), SecretString(),
                                  kTestKdf);
  }

  // Locks, then checks which password opens the vault file now.
  void expect_only_new_password_opens() {
    // Locking first drops the session, so both unlocks have to work from the file. The old
    // password is tried before the new one, which leaves the vault open for callers that go on to
    // read session().
    ASSERT_TRUE(lock_vault(state_));
    EXPECT_FALSE(unlock(kMasterPassword));
    auto view = unlock(kNewMasterPassword);
    ASSERT_TRUE(view) << view.error();
  }

  bool in_flight_empty() { return state_.auto_sync_in_flight.lock().value()->empty(); }
};

TEST_F(MasterPasswordChange, VersionTwoFileIsRewrappedAndMarkedForUpload) {
  create();
  ASSERT_TRUE(unlock());
  {
    // One star reaches the guard, two the optional vault. The block ends the guard's life before
    // change() works on the same session.
    auto slot = state_.session.lock();
    (**slot)->data.records.push_back(note("rec-1", "Kept"));
    (**slot)->data.sync_metadata.security_epoch = 0;
  }
  const std::uint64_t generation = generation_on_disk(path_);
  ASSERT_TRUE(change());
  {
    const VaultData& data = session()->data;
    // An epoch of 0 is counted as 1 before the step is added: 0 becomes 2 here, and the next
    // change makes it 3.
    EXPECT_EQ(data.sync_metadata.security_epoch, 2u);
    EXPECT_EQ(data.sync_metadata.security_operation_id.size(), 54u);
    // With a start position of 0, rfind can match only at the front. The prefix takes 6 of the 54
    // characters and leaves 48 for the rest of the id.
    EXPECT_EQ(data.sync_metadata.security_operation_id.rfind("rekey-", 0), 0u);
    EXPECT_EQ(data.server_sync.status, "rekey_pending");
    EXPECT_FALSE(data.backup_settings.remote.pending);
  }
  // The replaced file had the generation read just before the change, so the new one must be
  // exactly one higher.
  EXPECT_EQ(generation_on_disk(path_), generation + 1);
  EXPECT_TRUE(in_flight_empty());

  // The next change counts on from there.
  ASSERT_TRUE(change(kNewMasterPassword, "Wq8&hv3Tz6mr2Kcs#"));
  EXPECT_EQ(session()->data.sync_metadata.security_epoch, 3u);
  // Goes back to kNewMasterPassword because the helper below knows just the two fixed passwords.
  ASSERT_TRUE(change("Wq8&hv3Tz6mr2Kcs#", kNewMasterPassword));

  expect_only_new_password_opens();
  ASSERT_EQ(session()->data.records.size(), 1u);
  EXPECT_EQ(session()->data.records[0].title, "Kept");
}

TEST_F(MasterPasswordChange, VersionOneFileIsConvertedThenRewrapped) {
  VaultData data = sample_data("v1-change");
  data.records.push_back(note("rec-1", "Old"));
  write_v1_vault(data);
  {
    // The session is filled by hand with the key that opened the version 1 file, so change()
    // itself meets the old format and has to convert it.
    auto file = read_vault_file(path_);
    ASSERT_TRUE(file);
    auto opened = open_vault_file(*file, kMasterPassword);
    ASSERT_TRUE(opened);
    auto slot = state_.session.lock();
    **slot = UnlockedVault{path_.string(), *file, data, opened->key};
  }
  ASSERT_TRUE(change());
  const auto file = read_vault_file(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->version, 2u);
  // Session, file and rollback anchor must agree once both steps, converting and rewrapping, are
  // done.
  EXPECT_EQ(session()->vault_file, *file);
  EXPECT_TRUE(check_rollback_anchor(path_, *file));
  // The version-1 path leaves the sync marks alone.
  EXPECT_EQ(session()->data.server_sync.status, data.server_sync.status);
  EXPECT_EQ(session()->data.sync_metadata.security_epoch, data.sync_metadata.security_epoch);
  bool kept_copy = false;
  // Only the middle part of the copy's name is matched, so what stands before and after it stays
  // open.
  for (const auto& name : names_in(dir_))
    kept_copy |= name.find(".v1-backup-") != std::string::npos;
  EXPECT_TRUE(kept_copy);

  expect_only_new_password_opens();
  ASSERT_EQ(session()->data.records.size(), 1u);
  EXPECT_EQ(session()->data.records[0].title, "Old");
}

TEST_F(MasterPasswordChange, RefusalsChangeNothing) {
  // Asked before create(), while there is no session at all.
  EXPECT_EQ(change().error(), "保险箱未解锁");
  create();
  ASSERT_TRUE(unlock());
  // Read once after the unlock and compared once at the end, so a write by one of the refused
  // changes would show.
  const std::string before = read_file(path_);

  // Its 17 characters pass the length of 16, but they are lower-case letters and digits only, so
  // length alone is not enough.
  EXPECT_EQ(change(kMasterPassword, "kq3jy5cp1po8il8sc").error(), kStrengthMessage);
  EXPECT_EQ(change("Zz9!not-the-password").error(), "当前主密码不正确");
  {
    // The app lock keeps a hash, so the command has to test the new password against it. The text
    // hashed here is the one change() uses by default.
    auto slot = state_.session.lock();
    (**slot)->data.app_lock = {true, *hash_app_lock_password(kNewMasterPassword)};
  }
  EXPECT_EQ(change().error(), "新主密码不能与应用锁密码相同");
  {
    // Takes back the previous cause while setting the next, so that each expected text has a
    // single reason.
    auto slot = state_.session.lock();
    (**slot)->data.app_lock = {};
    (**slot)->remote_session = true;
  }
  EXPECT_EQ(change().error(), "remote_ephemeral_read_only");
  {
    auto slot = state_.session.lock();
    (**slot)->remote_session = false;
    (**slot)->ui_locked = true;
  }
  EXPECT_EQ(change().error(), "应用界面已锁定");
  session()->ui_locked = false;

  // An automatic sync (or another change) of this vault is running.
  state_.auto_sync_in_flight.lock().value()->insert(session()->data.vault_id);
  EXPECT_EQ(change().error(), "同步正在提交，请稍后再修改主密码");
  // The test put the id in, so the test takes it out; otherwise the next change would stop here
  // again instead of at the missing code.
  state_.auto_sync_in_flight.lock().value()->clear();

  {
    auto slot = state_.session.lock();
    (**slot)->data.remote_unlock.enabled = true;
  }
  EXPECT_EQ(change().error(), "修改高级安全保险箱主密码需要 Google Authenticator 6 位验证码");
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(in_flight_empty());
}

TEST_F(MasterPasswordChange, FailedWriteRestoresTheOldPassword) {
  create();
  ASSERT_TRUE(unlock());
  // Copies, not references: whatever the failed change does to the session in place cannot reach
  // them.
  const VaultFile file_before = session()->vault_file;
  const SecretKey key_before = session()->vault_key;
  {
    struct RefuseEverySave : SaveSteps {
      Status refuse_read_only(const VaultData&) const override {
        return fail("sync_schema_upgrade_required_read_only");
      }
    } refuse;
    session()->save_steps = &refuse;
    auto s = change();
    // Must be reset before the block ends, because the refusing object lives on this block's stack
    // and the later save_session would otherwise use a dangling pointer.
    session()->save_steps = nullptr;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "sync_schema_upgrade_required_read_only");
  }
  EXPECT_EQ(session()->vault_file, file_before);
  // Written as a plain truth test, so a failure does not print key bytes.
  EXPECT_TRUE(session()->vault_key == key_before);
  // A leftover mark would announce a rewrap that never reached the disk.
  EXPECT_NE(session()->data.server_sync.status, "rekey_pending");
  EXPECT_TRUE(in_flight_empty());
  // The session saves under the old password as before.
  ASSERT_TRUE(save_session(*session()));
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_TRUE(unlock(kMasterPassword));
}

TEST_F(MasterPasswordChange, FileOnDiskMeansSuccessEvenWhenALaterStepFails) {
  create();
  ASSERT_TRUE(unlock());
  // The work database cannot be opened after the new file is written.
  const fs::path database = work_database_path(path_.string());
  // A directory under the database's name blocks opening it, even for a process that permission
  // bits would not stop.
  fs::remove(database);
  fs::create_directories(database);
  // Proves that the obstacle works; without this the test could pass with no later step failing.
  ASSERT_FALSE(refresh_work_database(*session()));
  // Once the new file is in place the old password no longer opens it, so an error here would
  // mislead the caller about which password counts.
  ASSERT_TRUE(change());
  EXPECT_EQ(session()->vault_file, *read_vault_file(path_));
  // Cleared away before the vault is locked and unlocked again, so that the password alone decides
  // the outcome.
  fs::remove_all(database);
  expect_only_new_password_opens();
}

TEST_F(MasterPasswordChange, AutomaticallySyncedVaultOwesABackup) {
  create();
  ASSERT_TRUE(unlock());
  {
    auto slot = state_.session.lock();
    (**slot)->data.server_sync.automatic = true;
  }
  ASSERT_TRUE(change());
  EXPECT_EQ(session()->data.server_sync.status, "rekey_pending");
  EXPECT_TRUE(session()->data.backup_settings.remote.pending);
}

// The remote-unlock service, which runs what another command does while it
// answers, then releases its key share.
struct ReleaseAfterMeanwhile : NotBuiltRemoteUnlock {
  bool validate_release_input(const RemoteUnlockSettings&, std::string_view) override {
    return true;
  }
  Result<std::string> release_key_share(const RemoteUnlockSettings&, std::string_view) override {
    // Runs while the change is waiting for its answer. The callbacks lock the session themselves,
    // so the command must have let go of it before asking.
    if (meanwhile) meanwhile();
    return base64_encode(share);
  }
  std::function<void()> meanwhile;
  std::array<unsigned char, 32> share{};
};

// What happens while the service answers decides what the change applies:
// a save is kept under the new password; a lock, the app lock or another
// wrapping leave the file under the old one.
TEST_F(MasterPasswordChange, WhatHappensWhileTheServiceAnswersDecidesTheChange) {
  auto remote = std::make_unique<ReleaseAfterMeanwhile>();
  // Moving the unique_ptr hands over ownership but not the object, so this reference stays good.
  ReleaseAfterMeanwhile& service = *remote;
  state_.remote_unlock = std::move(remote);
  service.share.fill(7);
  auto with_session = [this](const std::function<void(UnlockedVault&)>& act) {
    auto slot = state_.session.lock();
    // ASSERT_TRUE returns from the lambda alone, which is why it returns void. The guard lives
    // until act is done, so act works under the lock.
    ASSERT_TRUE(slot && **slot);
    act(***slot);
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string refusal;  // empty: the change applies
  };
  const Case cases[] = {
      {"a save",
       [&] {
         // The change has to build on the session as it is after the wait; a copy taken before
         // would lose this record.
         with_session([](UnlockedVault& open) {
           open.data.records.push_back(note("rec-2", "Saved meanwhile"));
           ASSERT_TRUE(save_session(open));
         });
       },
       ""},
      {"the lock", [&] { ASSERT_TRUE(lock_vault(state_)); }, "保险箱未解锁"},
      {"the app lock", [&] { with_session([](UnlockedVault& open) { open.ui_locked = true; }); },
       "应用界面已锁定"},
      {"another wrapping",
       [&] {
         with_session([&](UnlockedVault& open) {
           // Old and new password are the same, so the password still fits and just the wrapping
           // differs. A change prepared against the earlier wrapping must then be dropped.
           auto again = rewrap_remote_assisted_vault_key(open.vault_file, kMasterPassword,
                                                         kMasterPassword, service.share);
           ASSERT_TRUE(again);
           open.vault_file = again->file;
           ASSERT_TRUE(save_session(open));
         });
       },
       "修改主密码失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultData data = sample_data("remote-change");
    data.remote_unlock.enabled = true;
    data.remote_unlock.account_id = "acct-7";
    data.remote_unlock.vault_id = "remote-vault";
    data.remote_unlock.server_share_version = 1;
    std::string text;
    data.write_json(text);
    auto sealed = create_remote_assisted_vault_file(text, kMasterPassword, service.share,
                                                    "remote-vault", 1, kTestKdf);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_vault_file_atomically(path_, sealed->file));
    // The previous case left the anchor at its own file, so it has to follow the file written by
    // hand here.
    ASSERT_TRUE(update_rollback_anchor(path_, sealed->file));
    **state_.session.lock() = UnlockedVault{path_.string(), sealed->file, data, sealed->key};

    service.meanwhile = c.meanwhile;
    auto changed =
        change_master_password(state_, SecretString(kMasterPassword),
                               SecretString(kNewMasterPassword), SecretString("123456"), kTestKdf);
    service.meanwhile = nullptr;
    const auto file = read_vault_file(path_);
    ASSERT_TRUE(file);
    if (c.refusal.empty()) {
      ASSERT_TRUE(changed) << changed.error();
      EXPECT_FALSE(open_remote_assisted_vault_file(*file, kMasterPassword, service.share));
      auto opened = open_remote_assisted_vault_file(*file, kNewMasterPassword, service.share);
      ASSERT_TRUE(opened);
      // Searches the text decrypted from disk, not the session, since the record must have reached
      // the file.
      EXPECT_NE(opened->plaintext.view().find("Saved meanwhile"), std::string_view::npos)
          << "the record saved meanwhile was lost";
    } else {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error(), c.refusal);
      EXPECT_TRUE(open_remote_assisted_vault_file(*file, kMasterPassword, service.share));
      EXPECT_FALSE(open_remote_assisted_vault_file(*file, kNewMasterPassword, service.share));
    }
    // Holds for refusals too, including those decided after the service has answered.
    EXPECT_TRUE(in_flight_empty());
    (**state_.session.lock()).reset();
  }
}

}  // namespace
}  // namespace quillmar::testing
