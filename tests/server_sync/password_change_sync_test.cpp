// A master password change among ordinary edits, through the stand-in of
// the hosted service, with two and three devices each on its own home,
// secure store, session and clock: the new password reaches every copy, the
// retired one opens none, no exchange wedges and every edit is kept.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server_sync/merge_driver.h"
#include "storage/backup_commands.h"
#include "sync_merge/server_merge.h"
#include "two_device_support.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kChangedPassword = "Zt4#mw9Lq2vx8Rnp!";
constexpr std::string_view kOtherChangedPassword = "Qv7&kd3Rw8pz2Lmx!";

class PasswordChangeSync : public TwoDeviceSync {
 protected:
  void SetUp() override {
    TwoDeviceSync::SetUp();
    prepare_device(c_);
  }

  Device& device(char name) { return name == 'a' ? a_ : name == 'b' ? b_ : c_; }
  std::vector<Device*> devices() { return {&a_, &b_, &c_}; }

  // Offline, each copy as it lies: every device's file and the service's
  // current copy open with `password` and not with `retired`.
  void expect_copies_open_only_with(std::string_view password, std::string_view retired,
                                    const std::vector<Device*>& holders, std::string_view row) {
    for (Device* d : holders) {
      auto file = read_vault_file(d->vault_path);
      ASSERT_TRUE(file) << row << ": " << d->name;
      EXPECT_TRUE(opens(*file, password)) << row << ": " << d->name << "'s file, newest password";
      EXPECT_FALSE(opens(*file, retired)) << row << ": " << d->name << "'s file, retired password";
    }
    auto current = service_.current(kTwoDeviceAccount, kTwoDeviceVault);
    ASSERT_TRUE(current) << row;
    auto file = VaultFile::from_json_bytes(current->bytes);
    ASSERT_TRUE(file) << row;
    EXPECT_TRUE(opens(*file, password)) << row << ": the service's copy, newest password";
    EXPECT_FALSE(opens(*file, retired)) << row << ": the service's copy, retired password";
  }

  // Locks and unlocks with `password`, as the user does; the device keeps
  // its sync settings and progress.
  void unlock_with(Device& d, std::string_view password, const ServerSyncSettings& kept) {
    clock_.advance(std::chrono::seconds{1});
    use(d);
    d.state.save_steps = &steps_;
    (void)lock_vault(d.state);
    auto opened = unlock_vault(d.state, SecretString(password), d.vault_path.string());
    ASSERT_TRUE(opened) << d.name << ": " << opened.error();
    with(d, [&](UnlockedVault& s) { s.data.server_sync = kept; });
  }

  ServerSyncSettings settings_of(Device& d) {
    ServerSyncSettings kept;
    with(d, [&](UnlockedVault& s) { kept = s.data.server_sync; });
    return kept;
  }

  Device c_{"c"};
};

// Steps: "<device>:edit" (a new field on the record, saved), "<device>:password"
// (the master password changed), "<device>:sync" (one automatic exchange).
struct History {
  const char* name;
  std::vector<std::string> steps;
};

const History kHistories[] = {
    // The other device saved twice before the change was uploaded, then merged it.
    {"edits_change_uploaded_merged_downloaded",
     {"a:edit", "a:edit", "b:password", "b:sync", "a:sync", "b:sync"}},
    // The other device uploaded its two saves first; the changer merges.
    {"edits_uploaded_first_the_changer_merges",
     {"a:edit", "a:edit", "b:password", "a:sync", "b:sync", "a:sync"}},
    {"change_first_then_edits_on_the_other_side",
     {"b:password", "a:edit", "a:sync", "b:sync", "a:sync"}},
    {"edits_on_both_sides_around_the_change",
     {"a:edit", "b:edit", "b:password", "b:edit", "a:sync", "b:sync", "a:sync"}},
    {"the_changer_saved_more_than_the_other",
     {"b:password", "b:edit", "b:edit", "b:edit", "a:edit", "a:sync", "b:sync"}},
    {"change_uploaded_then_edits_merged_on_both_sides",
     {"b:password", "b:sync", "a:edit", "b:edit", "a:sync", "b:sync"}},
    // The same orders with the change on the other side.
    {"other_side_edits_change_uploaded_merged_downloaded",
     {"b:edit", "b:edit", "a:password", "a:sync", "b:sync", "a:sync"}},
    {"other_side_edits_uploaded_first_the_changer_merges",
     {"b:edit", "b:edit", "a:password", "b:sync", "a:sync", "b:sync"}},
    {"three_devices_the_third_changes",
     {"a:edit", "b:edit", "b:sync", "c:password", "a:sync", "c:sync", "b:sync"}},
    {"three_devices_a_bystander_saves_twice",
     {"c:edit", "c:edit", "a:edit", "b:password", "b:sync", "a:sync", "c:sync", "b:sync"}},
    {"three_devices_change_made_while_two_others_uploaded",
     {"a:edit", "a:sync", "c:edit", "c:edit", "c:sync", "b:password", "b:sync", "a:sync"}},
};

class PasswordChangeHistory : public PasswordChangeSync,
                              public ::testing::WithParamInterface<History> {};

TEST_P(PasswordChangeHistory, ReachesEveryCopy) {
  const History& history = GetParam();
  start_shared_vault(true, true);
  join_shared_vault(c_);
  std::map<std::string, std::string> edits;
  char changer = 0;
  std::map<char, bool> told;
  const auto exchange = [&](char name) {
    auto result = auto_sync(device(name));
    ASSERT_TRUE(result) << name << ": " << result.error();
    EXPECT_NE(result->status, "conflict") << name << ": " << result->message;
    if (result->message == kPasswordChangedElsewhere) told[name] = true;
  };
  for (const std::string& step : history.steps) {
    const char name = step[0];
    const std::string action = step.substr(2);
    if (action == "edit") {
      const std::string field = fmt::format("note-{}{}", name, edits.size());
      edits[field] = "kept " + field;
      edit(device(name), field, edits[field]);
    } else if (action == "password") {
      ASSERT_TRUE(change_password(device(name), kTwoDevicePassword, kChangedPassword));
      changer = name;
    } else {
      exchange(name);
    }
  }
  // Every device exchanges until all hold the same copy.
  for (int round = 0; round < 2; ++round) {
    for (char name : {'a', 'b', 'c'}) exchange(name);
  }
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, devices(), history.name);
  for (const auto& [field, value] : edits) {
    for (Device* d : devices()) {
      EXPECT_EQ(field_on_disk(*d, field), value) << field << " in " << d->name << "'s file";
    }
    EXPECT_EQ(field_on_service(field), value) << field << " on the service";
  }
  for (char name : {'a', 'b', 'c'}) {
    if (name == changer) continue;
    EXPECT_TRUE(told[name]) << name << " was not told of the change";
  }
  // Each device unlocks with the new password and goes on syncing.
  for (Device* d : devices()) unlock_with(*d, kChangedPassword, settings_of(*d));
  edit(a_, "after", "after the change");
  exchange('a');
  exchange('b');
  EXPECT_EQ(field_on_disk(b_, "after"), "after the change");
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &b_}, "after unlocking");
}

INSTANTIATE_TEST_SUITE_P(Orders, PasswordChangeHistory, ::testing::ValuesIn(kHistories),
                         [](const auto& info) { return std::string(info.param.name); });

// A local backup of the re-keyed file restored while the change still waits
// for its upload: the change goes out with it, however many saves the
// service holds meanwhile.
TEST_F(PasswordChangeSync, APendingChangeSurvivesARestoredBackup) {
  start_shared_vault(true, true);
  ASSERT_TRUE(change_password(b_, kTwoDevicePassword, kChangedPassword));
  const fs::path backup = dir_ / "b" / "rekeyed-backup.enc";
  {
    auto slot = b_.state.session.lock();
    ASSERT_TRUE(slot);
    auto exported = export_encrypted_backup(**slot, backup.string());
    ASSERT_TRUE(exported) << exported.error();
  }
  edit(b_, "later", "made after the backup");
  for (int i = 0; i < 3; ++i) edit(a_, fmt::format("a{}", i), "from a");
  auto uploaded = auto_sync(a_);
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(uploaded->status, "uploaded");

  const ServerSyncSettings kept = settings_of(b_);
  EXPECT_EQ(kept.status, "rekey_pending");
  {
    use(b_);
    auto slot = b_.state.session.lock();
    ASSERT_TRUE(slot);
    auto restored = restore_encrypted_backup(**slot, backup.string(), b_.vault_path.string());
    ASSERT_TRUE(restored) << restored.error();
  }
  unlock_with(b_, kChangedPassword, kept);
  // Every exchange of b failed with vault_merge_generation_not_advanced here.
  for (int i = 0; i < 2; ++i) {
    auto merged = auto_sync(b_);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_NE(merged->status, "conflict");
  }
  auto downloaded = auto_sync(a_);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->message, kPasswordChangedElsewhere);
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &b_}, "restored");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field_on_disk(b_, fmt::format("a{}", i)), "from a");
  }
  // The restore took the backup's content: the later save is gone by the
  // user's choice, on every copy alike.
  EXPECT_EQ(field_on_disk(a_, "later"), field_on_disk(b_, "later"));
}

// A computer that carries the vault between the two syncs: the password was
// changed on a folder computer (b, which never exchanges with the service
// again), this computer took that copy from the folder as the folder pass
// takes it, and the service meanwhile holds another computer's save.
TEST_F(PasswordChangeSync, AChangeTakenFromTheFolderMergesAsThisComputersOwn) {
  start_shared_vault(true, true);
  join_shared_vault(c_);
  ASSERT_TRUE(change_password(b_, kTwoDevicePassword, kChangedPassword));
  edit(a_, "from-a", "saved on a");
  auto uploaded = auto_sync(a_);
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(uploaded->status, "uploaded");

  auto folder_copy = read_vault_file(b_.vault_path);
  ASSERT_TRUE(folder_copy);
  VaultData taken = data_of(*folder_copy);
  with(c_, [&](UnlockedVault& s) {
    taken.server_sync = s.data.server_sync;
    s.data = taken;
    ASSERT_TRUE(persist_sealed_vault(s, *folder_copy));
  });
  EXPECT_NE(status_of(c_), "rekey_pending");
  // Every exchange of c answered "conflict" here.
  auto merged = auto_sync(c_);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->status, "merged") << merged->message;
  auto downloaded = auto_sync(a_);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->status, "downloaded");
  EXPECT_EQ(downloaded->message, kPasswordChangedElsewhere);
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &c_}, "carried");
  EXPECT_EQ(field_on_disk(c_, "from-a"), "saved on a");
}

// A backup made before the change, restored while the change waits: the
// restored file is the vault under the old password, and the change goes
// with it. Every copy ends under the password the restored file opens with.
TEST_F(PasswordChangeSync, ABackupFromBeforeAPendingChangeTakesTheChangeBack) {
  start_shared_vault(true, true);
  const fs::path backup = dir_ / "b" / "before-change.enc";
  {
    use(b_);
    auto slot = b_.state.session.lock();
    ASSERT_TRUE(slot);
    auto exported = export_encrypted_backup(**slot, backup.string());
    ASSERT_TRUE(exported) << exported.error();
  }
  ASSERT_TRUE(change_password(b_, kTwoDevicePassword, kChangedPassword));
  for (int i = 0; i < 3; ++i) edit(a_, fmt::format("a{}", i), "from a");
  ASSERT_TRUE(auto_sync(a_));
  const ServerSyncSettings kept = settings_of(b_);
  ASSERT_EQ(kept.status, "rekey_pending");
  {
    use(b_);
    auto slot = b_.state.session.lock();
    ASSERT_TRUE(slot);
    auto restored = restore_encrypted_backup(**slot, backup.string(), b_.vault_path.string());
    ASSERT_TRUE(restored) << restored.error();
  }
  unlock_with(b_, kTwoDevicePassword, kept);
  for (int i = 0; i < 2; ++i) {
    auto exchanged = auto_sync(b_);
    ASSERT_TRUE(exchanged) << exchanged.error();
    EXPECT_NE(exchanged->status, "conflict");
  }
  EXPECT_EQ(status_of(b_), "synced");
  ASSERT_TRUE(auto_sync(a_));
  expect_copies_open_only_with(kTwoDevicePassword, kChangedPassword, {&a_, &b_}, "before");
  EXPECT_EQ(field_on_disk(b_, "a2"), "from a");
}

// Another device's exchange, held while the change went up, uploads over
// it without seeing it: the changer's next exchange brings the change back
// (it answered "conflict" for good).
TEST_F(PasswordChangeSync, AChangeTheServiceLostComesBack) {
  start_shared_vault(true, true);
  ASSERT_TRUE(change_password(a_, kTwoDevicePassword, kChangedPassword));
  edit(b_, "from-b", "saved on b");
  Result<ServerSyncResult> held = fail(std::string("not run"));
  interleave(
      b_, HostedSyncStandIn::Route::kGetVault,
      [&] { held = server_sync_auto_background(b_.state, b_.backup_dir.string()); },
      [&] {
        auto uploaded = auto_sync(a_);
        ASSERT_TRUE(uploaded) << uploaded.error();
        EXPECT_EQ(uploaded->status, "uploaded");
      });
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(held->status, "uploaded");
  auto served =
      VaultFile::from_json_bytes(service_.current(kTwoDeviceAccount, kTwoDeviceVault)->bytes);
  ASSERT_TRUE(served);
  ASSERT_TRUE(opens(*served, kTwoDevicePassword)) << "the race did not happen";

  auto merged = auto_sync(a_);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->status, "merged") << merged->message;
  auto downloaded = auto_sync(b_);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->message, kPasswordChangedElsewhere);
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &b_}, "lost and back");
  EXPECT_EQ(field_on_disk(a_, "from-b"), "saved on b");
}

// The user's own download of a copy re-keyed elsewhere says so too.
TEST_F(PasswordChangeSync, AManualDownloadTellsOfTheChange) {
  start_shared_vault(true, true);
  ASSERT_TRUE(change_password(b_, kTwoDevicePassword, kChangedPassword));
  auto uploaded = auto_sync(b_);
  ASSERT_TRUE(uploaded) << uploaded.error();
  clock_.advance(std::chrono::seconds{1});
  use(a_);
  auto downloaded = server_sync_download(a_.state.session, false, a_.backup_dir.string(), "");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->status, "synced");
  EXPECT_EQ(downloaded->message, kPasswordChangedElsewhere);
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &b_}, "by hand");
}

// Two devices changing the password independently cannot both win: the
// second to exchange is asked to choose, in words, and nothing is overwritten.
TEST_F(PasswordChangeSync, TwoConcurrentChangesAskTheUser) {
  start_shared_vault(true, true);
  ASSERT_TRUE(change_password(a_, kTwoDevicePassword, kChangedPassword));
  ASSERT_TRUE(change_password(b_, kTwoDevicePassword, kOtherChangedPassword));
  auto first = auto_sync(a_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "uploaded");
  for (int i = 0; i < 2; ++i) {
    auto second = auto_sync(b_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->status, "conflict");
    EXPECT_EQ(second->message, kPasswordConflictMessage);
  }
  EXPECT_EQ(status_of(b_), "conflict");
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_}, "a's change");
  auto file = read_vault_file(b_.vault_path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(opens(*file, kOtherChangedPassword));
}

// After two changes met, the user keeps the cloud version though this
// computer saved more often than the copy it takes: the cloud's password is
// then the one of every copy, and syncing goes on from there.
TEST_F(PasswordChangeSync, KeepingTheCloudVersionAfterTwoChangesTakesIt) {
  start_shared_vault(true, true);
  for (int i = 0; i < 3; ++i) edit(a_, fmt::format("a{}", i), "given up on a");
  ASSERT_TRUE(change_password(a_, kTwoDevicePassword, kOtherChangedPassword));
  ASSERT_TRUE(change_password(b_, kTwoDevicePassword, kChangedPassword));
  edit(b_, "from-b", "saved on b");
  auto uploaded = auto_sync(b_);
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(uploaded->status, "uploaded");
  auto conflict = auto_sync(a_);
  ASSERT_TRUE(conflict) << conflict.error();
  ASSERT_EQ(conflict->status, "conflict");

  clock_.advance(std::chrono::seconds{1});
  use(a_);
  // The page's 使用云端版本: a forced download.
  auto kept = server_sync_download(a_.state.session, true, a_.backup_dir.string(), "");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, "synced");
  EXPECT_EQ(kept->message, kPasswordChangedElsewhere);
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &b_}, "cloud kept");
  auto file = read_vault_file(a_.vault_path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(opens(*file, kOtherChangedPassword)) << "a's own change is given up";
  EXPECT_EQ(field_on_disk(a_, "from-b"), "saved on b");
  EXPECT_EQ(field_on_disk(a_, "a0"), "<no field>");
  EXPECT_EQ(status_of(a_), "synced");

  unlock_with(a_, kChangedPassword, settings_of(a_));
  edit(a_, "after", "after keeping the cloud");
  auto next = auto_sync(a_);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, "uploaded") << next->message;
  auto taken = auto_sync(b_);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->status, "downloaded") << taken->message;
  EXPECT_EQ(field_on_disk(b_, "after"), "after keeping the cloud");
  expect_copies_open_only_with(kChangedPassword, kTwoDevicePassword, {&a_, &b_}, "after");
}

}  // namespace
}  // namespace quillmar::testing
