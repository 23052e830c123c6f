/*
 * Drives the backup commands against a real vault file and an open session, comparing what they
 * return with what is on disk. The slot holds the session: commands refuse to work when it is
 * empty or its interface is locked, and a successful restore empties it. The generation stored in
 * the file serves as a save counter, showing which commands save first and which only read. The
 * restore tests start from a backup one generation behind the vault, so that accepting an older
 * file is a deliberate step.
 */
#include "storage/backup_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session_support.h"
#include "storage/save.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

class BackupCommands : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    path_ = dir_ / "vaults" / "vault.enc";
    slot_ = open_vault(path_);
  }

  // Valid only while the slot holds a session; after a successful restore it is empty and must not
  // be dereferenced.
  UnlockedVault& session() { return *slot_; }
  // Success maps to an empty string, so results of different types can be compared with an
  // expected message in one step.
  std::string error_of(const auto& result) { return result ? "" : result.error(); }

  fs::path path_;
  SessionSlot slot_;
};

TEST_F(BackupCommands, EveryCommandNeedsAnOpenVisibleVault) {
  const std::vector<std::pair<const char*, std::function<std::string(SessionSlot&)>>> commands = {
      {"save_backup_settings",
       [&](SessionSlot& s) { return error_of(save_backup_settings(s, {})); }},
      {"export_encrypted_backup",
       [&](SessionSlot& s) {
         return error_of(export_encrypted_backup(s, (dir_ / "out.enc").string()));
       }},
      {"create_versioned_backup",
       [&](SessionSlot& s) { return error_of(create_versioned_backup(s, "")); }},
      {"list_encrypted_backups",
       [&](SessionSlot& s) { return error_of(list_encrypted_backups(s, "")); }},
      {"restore_encrypted_backup",
       [&](SessionSlot& s) {
         return error_of(restore_encrypted_backup(s, path_.string(), path_.string()));
       }},
  };
  const std::string bytes = read_file(path_);
  for (const auto& [name, run] : commands) {
    // A fresh slot for each command stands for a vault that was never opened. The shared slot is
    // then locked and unlocked again, so that the next command starts from the same state.
    SessionSlot empty;
    EXPECT_EQ(run(empty), "保险箱未解锁") << name;
    session().ui_locked = true;
    EXPECT_EQ(run(slot_), "应用界面已锁定") << name;
    session().ui_locked = false;
  }
  // Checked after all the refusals: a command that did part of its work before looking at the
  // session would have changed the vault or left a file behind.
  EXPECT_EQ(read_file(path_), bytes);
  EXPECT_FALSE(fs::exists(dir_ / "out.enc"));
  EXPECT_FALSE(fs::exists(dir_ / "vaults" / "vault-backups"));
}

TEST_F(BackupCommands, SaveBackupSettingsNormalisesKeepsStampsAndSaves) {
  // A reference into the live session, so these stamps are what the command finds as already
  // stored. The page sends different ones, which must lose.
  auto& stored = session().data.backup_settings;
  stored.local.last_backup_at = "stored-local";
  stored.remote.last_backup_at = "stored-remote";

  BackupAutomationSettings page;
  page.local.enabled = true;
  page.local.trigger = "weekly";
  page.local.interval_minutes = 0;
  page.local.keep_latest = 500;
  page.local.backup_dir = "  " + (dir_ / "b").string() + " ";
  page.local.last_backup_at = "from-page";
  page.local.pending = true;
  page.remote.keep_latest = 0;
  page.remote.last_backup_at = "from-page";

  auto saved = save_backup_settings(slot_, page);
  ASSERT_TRUE(saved) << saved.error();
  // Values out of range are replaced instead of refused: the unknown trigger becomes on_change, an
  // interval of 0 becomes 60, and 500 kept backups are cut to 100. For the remote target, 0 kept
  // backups becomes 30.
  EXPECT_EQ(saved->local.trigger, "on_change");
  EXPECT_EQ(saved->local.interval_minutes, 60u);
  EXPECT_EQ(saved->local.keep_latest, 100u);
  EXPECT_EQ(saved->local.backup_dir, (dir_ / "b").string());
  EXPECT_EQ(saved->local.last_backup_at, "stored-local");
  EXPECT_TRUE(saved->local.pending) << "the local flag is stored as sent";
  EXPECT_EQ(saved->remote.keep_latest, 30u);
  EXPECT_EQ(saved->remote.last_backup_at, "stored-remote");
  EXPECT_EQ(*saved, session().data.backup_settings);
  EXPECT_EQ(data_on_disk(path_, session().vault_key).backup_settings.local, saved->local);
  // The vault opens at generation 1, so 2 means that the command saved exactly once.
  EXPECT_EQ(generation_on_disk(path_), 2u);
}

TEST_F(BackupCommands, SaveBackupSettingsRemotePendingAndForcedTarget) {
  struct Case {
    const char* name;
    bool stored_pending;
    bool enabled, automatic;
    const char* trigger;
    bool server_automatic;
    bool pending;
    bool forced;
  };
  // A stored pending flag survives only if the page's remote target is enabled, automatic and
  // triggered on change. In the last row automatic sync forces those three settings, yet the flag
  // is still dropped, so it is judged by what the page sent and not by the forced result.
  const Case cases[] = {
      {"kept", true, true, true, "on_change", false, true, false},
      {"page cannot set it", false, true, true, "on_change", false, false, false},
      {"disabled drops it", true, false, true, "on_change", false, false, false},
      {"not automatic drops it", true, true, false, "on_change", false, false, false},
      {"interval drops it", true, true, true, "interval", false, false, false},
      {"automatic sync forces the target", true, false, false, "interval", true, false, true},
  };
  for (const auto& c : cases) {
    // The save in the previous row has overwritten the stored settings, so the starting state is
    // set again for each row.
    session().data.backup_settings.remote.pending = c.stored_pending;
    session().data.server_sync.automatic = c.server_automatic;
    BackupAutomationSettings page;
    page.remote.enabled = c.enabled;
    page.remote.automatic = c.automatic;
    page.remote.trigger = c.trigger;
    // Sent as true in every row, so a result of true in the first row alone shows that the page's
    // value is not what counts.
    page.remote.pending = true;
    auto saved = save_backup_settings(slot_, page);
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(saved->remote.pending, c.pending) << c.name;
    if (c.forced) {
      EXPECT_TRUE(saved->remote.enabled && saved->remote.automatic) << c.name;
      EXPECT_EQ(saved->remote.trigger, "on_change") << c.name;
    }
  }
}

TEST_F(BackupCommands, SaveBackupSettingsFailureKeepsTheSettingsInMemory) {
  // This status makes the save itself fail, after the command has already put the new settings
  // into the session. The caller gets the error, while memory holds a value that the command did
  // not save.
  session().data.server_sync.status = "upgrade_required_read_only";
  BackupAutomationSettings page;
  page.local.keep_latest = 7;
  auto saved = save_backup_settings(slot_, page);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "sync_schema_upgrade_required_read_only");
  EXPECT_EQ(session().data.backup_settings.local.keep_latest, 7u);
}

TEST_F(BackupCommands, ExportSavesFirstAndCopiesTheVaultFile) {
  auto& local = session().data.backup_settings.local;
  local.enabled = local.automatic = true;  // due, yet export makes no automatic backup
  // The exports folder does not exist yet, so the command has to create it.
  const fs::path out = dir_ / "exports" / "copy.enc";
  auto exported = export_encrypted_backup(slot_, out.string());
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(generation_on_disk(path_), 2u);
  // The file was saved just before copying, so the copy is compared with the vault as it is now,
  // at generation 2.
  EXPECT_EQ(read_file(out), read_file(path_));
  EXPECT_EQ(exported->path, out.string());
  EXPECT_FALSE(fs::exists(dir_ / "vaults" / "vault-backups"));

  auto onto_itself = export_encrypted_backup(slot_, path_.string());
  ASSERT_FALSE(onto_itself);
  EXPECT_EQ(onto_itself.error(), "源文件和目标文件不能相同");
}

TEST_F(BackupCommands, VersionedBackupsUseTheLocalRetentionAndListNewestFirst) {
  session().data.backup_settings.local.keep_latest = 2;
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto created = create_versioned_backup(slot_, "");
    ASSERT_TRUE(created) << created.error();
    // Compared inside the loop because the next backup saves the vault again, after which this
    // copy would no longer match it.
    EXPECT_EQ(read_file(created->path), read_file(path_));
    made.push_back(created->path);
  }
  // Each of the three backups saves once, taking the generation from 1 to 4. With two kept, the
  // third backup pushes out the first, so the list holds the third and then the second.
  EXPECT_EQ(generation_on_disk(path_), 4u);
  auto listed = list_encrypted_backups(slot_, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, made[2]);
  EXPECT_EQ((*listed)[1].path, made[1]);
  EXPECT_EQ(generation_on_disk(path_), 4u) << "listing saves nothing";
}

class RestoreBackup : public BackupCommands {
 protected:
  void SetUp() override {
    BackupCommands::SetUp();
    auto created = create_versioned_backup(slot_, "");
    ASSERT_TRUE(created);
    backup_ = created->path;
    // Creating the backup left both files at generation 2. This extra save takes the vault to 3,
    // so that restoring really goes back to an older generation.
    ASSERT_TRUE(persist_session(session()));
    ASSERT_EQ(generation_on_disk(path_), 3u);
  }

  std::string write_backup(std::string_view name, std::string_view bytes) {
    write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }

  std::string backup_;
};

TEST_F(RestoreBackup, InstallsTheBackupAnchorsItAndEndsTheSession) {
  const std::string bytes = read_file(backup_);
  // The same file spelled with an extra "." component: the target has to be recognised as the open
  // vault by location and not by text, while the result repeats the path as given.
  const std::string given = (dir_ / "vaults" / "." / "vault.enc").string();
  auto restored = restore_encrypted_backup(slot_, backup_, given);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_file(path_), bytes);
  EXPECT_EQ(restored->path, given);
  EXPECT_EQ(restored->size_bytes, bytes.size());
  EXPECT_FALSE(slot_.has_value());
  // An older generation than the last one written, yet accepted: the
  // restore moved the anchor.
  auto on_disk = read_vault_file(path_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->generation, 2u);
  // The anchor had last seen generation 3 and would reject 2 as a rollback, had the restore not
  // moved it.
  EXPECT_TRUE(check_rollback_anchor(path_, *on_disk));
  EXPECT_EQ(error_of(list_encrypted_backups(slot_, "")), "保险箱未解锁");
}

TEST_F(RestoreBackup, RefusalsLeaveTheFileAndTheSessionAlone) {
  auto other_vault = *create_local_vault_file("{}", kPassword, "another", "", kTestKdf);
  // The vault id matches the open session but the key does not, so this file gets past the id
  // check and must fail authentication.
  auto same_id_other_key =
      *create_local_vault_file("{}", kPassword, session().data.vault_id, "", kTestKdf);
  // Sealed with the session's own key, so it authenticates; what it holds is valid JSON but a bare
  // number, which leaves only the check of the contents to refuse it.
  auto not_a_document = *reseal_vault_file("42", session().vault_file, session().vault_key);
  write_file(dir_ / "other.enc", "x");
  struct Case {
    const char* name;
    std::string backup;
    std::string vault_path;
    const char* error;
  };
  const std::string vault = path_.string();
  const Case cases[] = {
      {"backup missing", (dir_ / "missing.enc").string(), vault, "备份文件不是有效的加密保险箱"},
      {"backup is a folder", dir_.string(), vault, "备份文件不是有效的加密保险箱"},
      {"not a vault file", write_backup("junk.enc", "junk"), vault, "备份文件不是有效的加密保险箱"},
      {"another vault", write_backup("a.enc", *other_vault.file.write_json_pretty()), vault,
       "备份不属于当前保险箱"},
      {"same id, other key", write_backup("b.enc", *same_id_other_key.file.write_json_pretty()),
       vault, "备份认证失败，已拒绝覆盖"},
      {"version 1", write_backup("c.enc", *sample_v1_file().write_json_pretty()), vault,
       "备份认证失败，已拒绝覆盖"},
      {"not a document", write_backup("d.enc", *not_a_document.write_json_pretty()), vault,
       "备份业务数据不可用，已拒绝覆盖"},
      {"another target file", backup_, (dir_ / "other.enc").string(),
       "恢复目标不是当前打开的保险箱"},
      {"backup is the vault file", vault, vault, "源文件和目标文件不能相同"},
  };
  const std::string bytes = read_file(path_);
  // The rows share one session and one vault file, so a refusal that ended the session or changed
  // the file would also spoil the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(restore_encrypted_backup(slot_, c.backup, c.vault_path)), c.error) << c.name;
    EXPECT_EQ(read_file(path_), bytes) << c.name;
    EXPECT_TRUE(slot_.has_value()) << c.name;
  }
  EXPECT_EQ(read_file(dir_ / "other.enc"), "x");
}

TEST_F(RestoreBackup, AnchorFailurePutsTheVaultFileBack) {
  const std::string bytes = read_file(path_);
  // Makes the store refuse writes, so the restored generation cannot be recorded. Keeping the
  // older file without that record would leave a vault that the rollback check rejects.
  store_.fail_writes = true;
  EXPECT_EQ(error_of(restore_encrypted_backup(slot_, backup_, path_.string())),
            "无法接受恢复的保险箱版本");
  // Writes work again from here on, because the final save needs the store.
  store_.fail_writes = false;
  EXPECT_EQ(read_file(path_), bytes);
  EXPECT_TRUE(slot_.has_value());
  // The anchor must still fit the original file, since a half-finished change would lock the user
  // out of an unchanged vault.
  EXPECT_TRUE(check_rollback_anchor(path_, *read_vault_file(path_)));
  // The session can still save over its own file.
  EXPECT_TRUE(save_session(session()));
}

}  // namespace
}  // namespace quillmar
