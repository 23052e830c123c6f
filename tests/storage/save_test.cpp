/*
 * Checks what saving an unlocked vault does to the session in memory, the vault file, its rollback
 * anchor, the work database and the backup folder. Most tests change session_.data, call one of
 * the save functions, and then read the file back with the session's key to compare both sides.
 * The cases together fix an order: refuse read-only documents, run the sync hooks, write the file,
 * anchor it, refresh the work database, then mark and back up. The remaining tests cover the
 * portable copy that gets sealed, the rule for when a local backup is due, and the command guards.
 */
#include "storage/save.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session_support.h"
#include "storage/backup.h"
#include "storage/save_steps.h"
#include "storage/timestamp.h"
#include "storage/work_db.h"

namespace quillmar {
namespace {

using E = VaultFormatError;
using namespace quillmar::testing;
using namespace std::chrono_literals;

// Gives each test its own vault, freshly opened at generation 1 with no save steps attached. The
// expected generations count from there: one successful save gives 2, the next gives 3.
class SaveTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base must run first, since the vault path is built from dir_.
    SessionTest::SetUp();
    path_ = dir_ / "vaults" / "My Vault.enc";
    session_ = open_vault(path_);
  }

  // A missing folder counts as no backups, so tests can assert that none was made even when no
  // save ever created the folder.
  std::vector<std::string> backups() {
    const fs::path folder = dir_ / "vaults" / "vault-backups";
    return fs::exists(folder) ? names_in(folder) : std::vector<std::string>{};
  }

  // Changes the settings in memory only and leaves last_backup_at alone. A second call can
  // therefore switch the trigger while the stamp of an earlier backup still counts.
  void enable_local_backup(std::string trigger) {
    auto& local = session_.data.backup_settings.local;
    local.enabled = true;
    local.automatic = true;
    local.trigger = std::move(trigger);
  }

  // Stays on the vault file made in SetUp. Some tests point session_.vault_path elsewhere and then
  // use path_ to show that this file was not touched.
  fs::path path_;
  UnlockedVault session_;
};

TEST_F(SaveTest, WritesTheNextGenerationAnchorsItAndRefreshesTheWorkDatabase) {
  ASSERT_TRUE(save_session(session_));
  auto on_disk = read_vault_file(path_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->generation, 2u);
  // The session must hold exactly the header that is on disk, because the next save derives its
  // generation from it: 2 here, so the second save below writes 3.
  EXPECT_EQ(session_.vault_file, *on_disk);
  EXPECT_EQ(session_.data.updated_at, "2025-03-04T05:06:07Z");
  EXPECT_EQ(data_on_disk(path_, session_.vault_key).updated_at, "2025-03-04T05:06:07Z");
  EXPECT_TRUE(check_rollback_anchor(path_, *on_disk));
  EXPECT_TRUE(fs::exists(work_database_path(session_.vault_path)));
  EXPECT_EQ(read_file(previous_copy_path(path_)).empty(), false);

  ASSERT_TRUE(save_session(session_));
  EXPECT_EQ(generation_on_disk(path_), 3u);
}

TEST_F(SaveTest, SealsThePortableCopyAndKeepsTheDeviceLocalPartsInMemory) {
  // A reference, so the edits below reach the live session; the copy taken in `before` is what
  // memory is compared with afterwards.
  VaultData& d = session_.data;
  d.drafts.emplace_back().id = "draft-1";
  d.login_history.emplace_back().id = "login-1";
  d.server_sync.enabled = true;
  d.server_sync.server_url = "https://sync.example";
  d.server_sync.account_id = "acct";
  d.server_sync.status = "synced";
  // All of these texts get the same non-empty marker, so one that the portable copy fails to clear
  // shows up in the sealed data.
  for (std::string* t :
       {&d.server_sync.sync_token, &d.server_sync.backup_upload_token,
        &d.server_sync.device_sync_token, &d.server_sync.remote_version, &d.server_sync.remote_hash,
        &d.server_sync.last_sync_at, &d.server_sync.last_sync_hash}) {
    *t = "device-local";
  }
  d.backup_settings.remote.last_backup_at = "2025-01-01T00:00:00Z";
  d.backup_settings.remote.pending = true;
  d.backup_settings.local.backup_dir = "/kept";
  d.backup_settings.local.last_backup_at = "2025-01-02T00:00:00Z";
  d.apple_sync.enabled = true;
  d.apple_sync.last_sync_at = "2025-01-01T00:00:00Z";
  d.apple_sync.pending = true;
  d.apple_sync.status = "pending";
  const VaultData before = d;

  ASSERT_TRUE(persist_session(session_));
  const VaultData sealed = data_on_disk(path_, session_.vault_key);
  EXPECT_TRUE(sealed.drafts.empty());
  EXPECT_TRUE(sealed.login_history.empty());
  const ServerSyncSettings& s = sealed.server_sync;
  for (const std::string* t :
       {&s.sync_token, &s.backup_upload_token, &s.device_sync_token, &s.remote_version,
        &s.remote_hash, &s.last_sync_at, &s.last_sync_hash}) {
    EXPECT_EQ(*t, "");
  }
  // The status is not copied but derived from the enabled flag: "synced" in memory is sealed as
  // "configured", and the Apple status goes from "pending" to "enabled" in the same way.
  EXPECT_EQ(s.status, "configured");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.server_url, "https://sync.example");
  EXPECT_EQ(s.account_id, "acct");
  EXPECT_EQ(sealed.backup_settings.remote.last_backup_at, "");
  EXPECT_FALSE(sealed.backup_settings.remote.pending);
  // Unlike the remote target, the local backup target is sealed whole, including its folder and
  // last backup time.
  EXPECT_EQ(sealed.backup_settings.local, before.backup_settings.local);
  EXPECT_EQ(sealed.apple_sync.last_sync_at, "");
  EXPECT_FALSE(sealed.apple_sync.pending);
  EXPECT_EQ(sealed.apple_sync.status, "enabled");

  // Only the save time changed in memory.
  VaultData expected = before;
  // Taking the new time over into the expected copy lets one comparison cover every other field,
  // so a device-local part lost from memory would fail here.
  expected.updated_at = d.updated_at;
  EXPECT_EQ(d, expected);
}

// Large documents (whose room is taken in on threads before the text is
// written) seal and open whole, around the size where that starts.
TEST_F(SaveTest, LargeDocumentsSealWhole) {
  // The sizes are totals of note text. Steps of 40000 that start below the total give 132 records
  // for 5 MiB (5242880 / 40000 is just over 131), 158 for 6 MiB and 315 for 12 MiB.
  for (std::size_t notes : {std::size_t{5} << 20, std::size_t{6} << 20, std::size_t{12} << 20}) {
    SCOPED_TRACE(notes);
    session_.data.records.clear();
    for (std::size_t at = 0, i = 0; at < notes; at += 40000, ++i) {
      Record& r = session_.data.records.emplace_back(Record::make_default());
      r.id = "rec-" + std::to_string(i);
      // The letter changes with the record and repeats after 26, so record 27 is filled with 'b'
      // like record 1. The index appended below keeps such notes distinct, so swapped or cut text
      // cannot compare equal.
      r.notes.assign(40000, static_cast<char>('a' + i % 26));
      r.notes += std::to_string(i);
    }
    ASSERT_TRUE(persist_session(session_));
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of notes.
    EXPECT_TRUE(data_on_disk(path_, session_.vault_key).records == session_.data.records);
  }
}

TEST(PortableVaultData, StatusesFollowTheEnabledFlags) {
  struct Case {
    bool server_enabled;
    bool apple_enabled;
    const char* server_status;
    const char* apple_status;
  };
  // The statuses set in the loop match neither expected result, so a status that was merely copied
  // would fail in both rows.
  for (const Case c : {Case{false, false, "not_configured", "disabled"},
                       Case{true, true, "configured", "enabled"}}) {
    VaultData data;
    data.server_sync.enabled = c.server_enabled;
    data.server_sync.status = "rekey_pending";
    data.apple_sync.enabled = c.apple_enabled;
    data.apple_sync.status = "error";
    const VaultData portable = portable_vault_data(data);
    EXPECT_EQ(portable.server_sync.status, c.server_status);
    EXPECT_EQ(portable.apple_sync.status, c.apple_status);
  }
}

// The save writes the portable document straight from the session's: the
// same bytes as the copy's, whatever device-local parts the document holds.
TEST(PortableVaultData, DirectWriterWritesTheCopysBytes) {
  // The two flags are separate so that device-local parts are also tried with sync switched off,
  // where they must be left out just the same.
  struct Case {
    const char* name;
    bool enabled;
    bool device_parts;
  };
  for (const Case c : {Case{"bare", false, false}, Case{"disabled with parts", false, true},
                       Case{"enabled with parts", true, true}}) {
    VaultData d = VaultData::make_default();
    d.vault_version = 7;
    for (int i = 0; i < 3; ++i) {
      Record& r = d.records.emplace_back(Record::make_default());
      r.id = "rec-" + std::to_string(i);
      // The quote, the line break and the non-ASCII character make both writers go through string
      // escaping, where two separate code paths could easily differ.
      r.fields = {{"password", "p\"w\n中" + std::to_string(i)}, {"url", "https://e.test"}};
    }
    d.recycle_bin.push_back(RecycleBinEntry::make_default());
    d.recycle_bin.back().record = d.records.front();
    d.reminders.push_back(Reminder::make_default());
    d.sync_metadata.field_versions["records/rec-0/fields/password"] = {1, 2, "dev"};
    d.sync_tombstones = {{"record", "gone", "2026-01-01T00:00:00Z"}};
    d.server_sync.enabled = d.apple_sync.enabled = c.enabled;
    d.backup_settings.local.enabled = c.enabled;
    d.backup_settings.local.last_backup_at = "2025-01-02T00:00:00Z";
    if (c.device_parts) {
      d.drafts.push_back(VaultDraft::make_default());
      d.drafts.back().fields["password"] = "draft secret";
      d.login_history = {LoginHistoryEntry::make_default(), LoginHistoryEntry::make_default()};
      ServerSyncSettings& s = d.server_sync;
      s.server_url = "https://sync.example";
      s.status = "synced";
      for (std::string* t :
           {&s.sync_token, &s.backup_upload_token, &s.device_sync_token, &s.remote_version,
            &s.remote_hash, &s.last_sync_at, &s.last_sync_hash}) {
        *t = "device-local";
      }
      d.backup_settings.remote.last_backup_at = "2025-01-01T00:00:00Z";
      d.backup_settings.remote.pending = true;
      d.apple_sync.last_sync_at = "2025-01-01T00:00:00Z";
      d.apple_sync.pending = true;
      d.apple_sync.status = "pending";
    }
    // The direct writer works from the session's own document, so the test also checks that
    // writing leaves it unchanged.
    const VaultData before = d;
    std::string copied;
    portable_vault_data(d).write_json(copied);
    std::string direct;
    write_portable_vault_json(direct, d);
    EXPECT_EQ(direct, copied) << c.name;
    EXPECT_EQ(d, before) << c.name;
    if (c.device_parts) {
      // Equal bytes alone would also pass if both writers leaked the same part, so the text is
      // searched for the device-local marker and the draft's password.
      EXPECT_EQ(direct.find("device-local"), std::string::npos) << c.name;
      EXPECT_EQ(direct.find("draft secret"), std::string::npos) << c.name;
    }
  }
}

TEST_F(SaveTest, ReadOnlyDocumentsAreRefusedByEverySaveAndTheDiskStaysUnchanged) {
  // The four saves share one signature, so a single loop can hold them all to the same refusal.
  const std::vector<std::pair<const char*, Status (*)(UnlockedVault&)>> saves = {
      {"save_session", save_session},
      {"save_session_without_automated_backup", save_session_without_automated_backup},
      {"persist_session", persist_session},
      {"save_session_after_record_change", save_session_after_record_change},
  };
  // With a backup due on every change, a refusal that came too late would leave a file in the
  // backup folder.
  enable_local_backup("on_change");
  session_.data.server_sync.status = "upgrade_required_read_only";
  session_.data.apple_sync.enabled = true;
  const std::string bytes = read_file(path_);
  const VaultData before = session_.data;
  // Taken as a baseline after the vault was opened, so that only store writes made by the refused
  // saves would count.
  const int writes = store_.writes;
  for (const auto& [name, save] : saves) {
    auto saved = save(session_);
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error(), "sync_schema_upgrade_required_read_only") << name;
    EXPECT_EQ(read_file(path_), bytes) << name;
    // Covers updated_at too: the refusal has to come before the save time is set.
    EXPECT_EQ(session_.data, before) << name;
    EXPECT_EQ(session_.vault_file.generation, 1u) << name;
  }
  EXPECT_EQ(store_.writes, writes);
  EXPECT_TRUE(backups().empty());
}

TEST_F(SaveTest, ReadOnlyRecordChangeKeepsTheOwedHostedBackupMark) {
  auto& remote = session_.data.backup_settings.remote;
  remote.enabled = remote.automatic = true;
  session_.data.server_sync.status = "upgrade_required_read_only";
  EXPECT_FALSE(save_session_after_record_change(session_));
  // The mark is set although the save is refused, so the backup stays owed in memory. The status
  // must not become "backup_pending" as it does for a writable document, because the status itself
  // is what keeps the document read-only.
  EXPECT_TRUE(remote.pending);
  EXPECT_EQ(session_.data.server_sync.status, "upgrade_required_read_only");
}

TEST_F(SaveTest, RecordChangeMarksAnOwedHostedBackup) {
  struct Case {
    const char* name;
    bool enabled, automatic;
    const char* trigger;
    const char* status_before;
    bool pending;
    const char* status_after;
  };
  // A change owes a hosted backup only if the target is enabled, automatic and not on the interval
  // trigger. The status then moves to "backup_pending", except that "rekey_pending" is kept so the
  // backup mark does not hide it.
  const Case cases[] = {
      {"on change", true, true, "on_change", "synced", true, "backup_pending"},
      {"rekey pending kept", true, true, "on_change", "rekey_pending", true, "rekey_pending"},
      {"interval", true, true, "interval", "synced", false, "synced"},
      {"not automatic", true, false, "on_change", "synced", false, "synced"},
      {"disabled", false, true, "on_change", "synced", false, "synced"},
  };
  for (const auto& c : cases) {
    auto& remote = session_.data.backup_settings.remote;
    remote.enabled = c.enabled;
    remote.automatic = c.automatic;
    remote.trigger = c.trigger;
    // The cases share one session, so the mark left by the case before has to be cleared.
    remote.pending = false;
    session_.data.server_sync.enabled = true;
    session_.data.server_sync.status = c.status_before;
    ASSERT_TRUE(save_session_after_record_change(session_)) << c.name;
    EXPECT_EQ(remote.pending, c.pending) << c.name;
    EXPECT_EQ(session_.data.server_sync.status, c.status_after) << c.name;
    // Both the mark and the changed status stay on the device: the file says "configured" and not
    // pending in every case.
    const VaultData sealed = data_on_disk(path_, session_.vault_key);
    EXPECT_EQ(sealed.server_sync.status, "configured") << c.name;
    EXPECT_FALSE(sealed.backup_settings.remote.pending) << c.name;
  }
}

TEST(LocalBackupDue, Rules) {
  const TimePoint now = utc(2025, 3, 4, 12, 0, 0);
  struct Case {
    const char* name;
    bool enabled, automatic;
    const char* trigger;
    std::uint32_t interval_minutes;
    std::string last_backup_at;
    bool due;
  };
  const std::string ago_30s = format_rfc3339(now - 30s);
  const std::string ago_60s = format_rfc3339(now - 60s);
  // Only the exact text "interval" waits; any other trigger, even "Interval", is due at once. The
  // limit is inclusive: an interval of 0 counts as 1 minute, so 30 s is too early and 60 s is due.
  // Blank or unreadable times count as never backed up. Padding is ignored, otherwise the padded
  // row would be unreadable and due. 13:59:30+02:00 is 11:59:30 UTC, 30 s before now, so a 1
  // minute interval is not over.
  const Case cases[] = {
      {"disabled", false, true, "on_change", 60, "", false},
      {"not automatic", true, false, "on_change", 60, "", false},
      {"on change, just backed up", true, true, "on_change", 60, format_rfc3339(now), true},
      {"other trigger text", true, true, "Interval", 60, format_rfc3339(now), true},
      {"interval, never backed up", true, true, "interval", 60, "", true},
      {"interval, blank time", true, true, "interval", 60, "  ", true},
      {"interval, unreadable time", true, true, "interval", 60, "yesterday", true},
      {"interval 0 counts as 1 minute, 30 s ago", true, true, "interval", 0, ago_30s, false},
      {"interval 0 counts as 1 minute, 60 s ago", true, true, "interval", 0, ago_60s, true},
      {"interval 60, 59 minutes ago", true, true, "interval", 60, format_rfc3339(now - 59min),
       false},
      {"interval 60, 60 minutes ago", true, true, "interval", 60, format_rfc3339(now - 60min),
       true},
      {"padded time", true, true, "interval", 60, " " + ago_30s + " ", false},
      {"offset time", true, true, "interval", 1, "2025-03-04T13:59:30+02:00", false},
      {"last backup in the future", true, true, "interval", 1, format_rfc3339(now + 1h), false},
  };
  for (const auto& c : cases) {
    BackupAutomationTarget local;
    local.enabled = c.enabled;
    local.automatic = c.automatic;
    local.trigger = c.trigger;
    local.interval_minutes = c.interval_minutes;
    local.last_backup_at = c.last_backup_at;
    EXPECT_EQ(local_backup_due(local, now), c.due) << c.name;
  }
}

TEST_F(SaveTest, DueAutomaticBackupFollowsTheSaveAndStampsTheLocalTarget) {
  enable_local_backup("on_change");
  ASSERT_TRUE(save_session(session_));
  ASSERT_EQ(backups().size(), 1u);
  // The backup is named after the vault file without its extension and with the space turned into
  // a hyphen: "My Vault.enc" gives "My-Vault".
  EXPECT_TRUE(is_backup_file_for(backups()[0], "My-Vault"));
  // The backup is a byte copy of the file just written, so it has to be made after the write.
  EXPECT_EQ(read_file(dir_ / "vaults" / "vault-backups" / backups()[0]), read_file(path_));
  EXPECT_EQ(session_.data.backup_settings.local.last_backup_at, "2025-03-04T05:06:07Z");
  // The stamp reaches the file with the next save.
  EXPECT_EQ(data_on_disk(path_, session_.vault_key).backup_settings.local.last_backup_at, "");

  enable_local_backup("interval");
  // Only 30 s have passed since the stamp, so this save makes no backup, but it does seal the
  // stamp the first one left in memory.
  clock_.advance(30s);
  ASSERT_TRUE(save_session(session_));
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_EQ(data_on_disk(path_, session_.vault_key).backup_settings.local.last_backup_at,
            "2025-03-04T05:06:07Z");
  // Now 60 min 30 s after the stamp, which is past the target's interval.
  clock_.advance(60min);
  ASSERT_TRUE(save_session(session_));
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(SaveTest, FailingAutomaticBackupDoesNotFailTheSave) {
  enable_local_backup("on_change");
  write_file(dir_ / "not-a-folder", "x");
  // A regular file stands where the backup folder should be, so the backup cannot be written
  // there.
  session_.data.backup_settings.local.backup_dir = (dir_ / "not-a-folder").string();
  ASSERT_TRUE(save_session(session_));
  EXPECT_EQ(generation_on_disk(path_), 2u);
  // The stamp stays empty, so the failed attempt is not taken for a backup.
  EXPECT_EQ(session_.data.backup_settings.local.last_backup_at, "");
}

// Counts the iCloud Drive marks; every other step is storage's own.
struct CountingMarks : SaveSteps {
  void mark_apple_sync_pending(UnlockedVault&) const override { ++marks; }
  // Mutable because the hook that counts is const.
  mutable int marks = 0;
};

TEST_F(SaveTest, SavesWithoutTheAutomatedBackupAndTheICloudMark) {
  enable_local_backup("on_change");
  CountingMarks steps;
  // The session only points at the steps, so they must outlive the last save made with them.
  session_.save_steps = &steps;
  // The three calls build on each other: persist_session neither marks nor backs up, the second
  // save marks only, and save_session does both. That gives generations 2, 3 and 4.
  ASSERT_TRUE(persist_session(session_));
  EXPECT_EQ(steps.marks, 0);

  ASSERT_TRUE(save_session_without_automated_backup(session_));
  EXPECT_EQ(steps.marks, 1);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(generation_on_disk(path_), 3u);

  ASSERT_TRUE(save_session(session_));
  EXPECT_EQ(steps.marks, 2);
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(SaveTest, WithoutStepsASaveOnlyRefusesReadOnlyDocuments) {
  ASSERT_EQ(session_.save_steps, nullptr);
  // Apple sync is on and a category is new, so a save that set the mark or stamped field versions
  // by itself would be noticed below.
  session_.data.apple_sync.enabled = true;
  session_.data.categories.push_back(Category{.id = "c", .name = "A"});
  ASSERT_TRUE(save_session(session_));
  EXPECT_FALSE(session_.data.apple_sync.pending) << "the iCloud mark is not storage's";
  EXPECT_TRUE(session_.data.sync_metadata.field_versions.empty());
  EXPECT_EQ(session_.sealed_memo, nullptr);

  // The refusal must hold without any steps attached, so it cannot be left to a hook.
  session_.data.server_sync.status = "upgrade_required_read_only";
  auto refused = save_session(session_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sync_schema_upgrade_required_read_only");
}

TEST_F(SaveTest, RemoteSessionSealsInMemoryOnly) {
  enable_local_backup("on_change");
  session_.remote_session = true;
  // The folder does not exist, so its absence after the save shows that nothing was written under
  // the session's path.
  session_.vault_path = (dir_ / "remote" / "vault.enc").string();
  const int writes = store_.writes;
  ASSERT_TRUE(save_session(session_));
  // The flag records that the sealed header in memory holds changes no file has.
  EXPECT_TRUE(session_.remote_session_dirty);
  EXPECT_EQ(session_.vault_file.generation, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "remote"));
  EXPECT_EQ(store_.writes, writes);
  EXPECT_TRUE(backups().empty());
  // The header in memory must be a complete vault file that opens with the session's key, since it
  // is the only sealed copy of this save.
  EXPECT_EQ(decrypt_vault_file(session_.vault_file, session_.vault_key).has_value(), true);
}

// Every save path of a temporary session stays in memory, the ones without
// the backup decision too.
TEST_F(SaveTest, RemoteSessionPersistsInMemoryOnly) {
  struct Case {
    const char* name;
    Status (*save)(UnlockedVault&);
  };
  const Case cases[] = {
      {"persist_session", &persist_session},
      {"without automated backup", &save_session_without_automated_backup},
      {"after a record change", &save_session_after_record_change},
  };
  session_.remote_session = true;
  session_.vault_path = (dir_ / "remote" / "vault.enc").string();
  std::uint64_t generation = session_.vault_file.generation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each time, so the flag has to come from the save under test and not from the one
    // before.
    session_.remote_session_dirty = false;
    ASSERT_TRUE(c.save(session_));
    EXPECT_TRUE(session_.remote_session_dirty);
    EXPECT_EQ(session_.vault_file.generation, ++generation);
    EXPECT_FALSE(fs::exists(dir_ / "remote"));
  }
  EXPECT_EQ(generation_on_disk(path_), 1u);
}

TEST_F(SaveTest, FailedDurableWriteKeepsTheSessionHeader) {
  // A regular file used as a parent folder makes the write fail before any vault file exists at
  // that path.
  write_file(dir_ / "blocker", "x");
  session_.vault_path = (dir_ / "blocker" / "vault.enc").string();
  auto saved = save_session(session_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "保存保险箱失败");
  // The header moves on only once the file is written, while the save time is set earlier and
  // stays. A retry therefore starts again from generation 1.
  EXPECT_EQ(session_.vault_file.generation, 1u);
  EXPECT_EQ(session_.data.updated_at, "2025-03-04T05:06:07Z") << "memory is not rolled back";
}

// The session follows the disk even when anchoring fails: were the next save
// sealed from the old header, it would write the same generation again with
// other bytes, and an anchor the store did take would refuse the next unlock.
TEST_F(SaveTest, FailedAnchorUpdateStillFollowsTheFileOnDisk) {
  store_.fail_reads = true;  // the anchor is written, its read-back fails
  auto first = save_session(session_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "保存保险箱失败");
  EXPECT_EQ(generation_on_disk(path_), 2u);
  EXPECT_EQ(session_.vault_file.generation, 2u);

  store_.fail_reads = false;
  store_.fail_writes = true;
  // This time the store refuses the write, so the anchor stays behind at generation 2 while the
  // file reaches 3.
  EXPECT_FALSE(save_session(session_));
  EXPECT_EQ(generation_on_disk(path_), 3u);

  store_.fail_writes = false;
  auto on_disk = read_vault_file(path_);
  ASSERT_TRUE(on_disk);
  // A file newer than its anchor is accepted, so the vault can still be opened after an anchor
  // update that failed.
  EXPECT_TRUE(check_rollback_anchor(path_, *on_disk));
}

TEST_F(SaveTest, WorkDatabaseFailureIsTheAnswerAfterFileAndAnchor) {
  enable_local_backup("on_change");
  session_.data.apple_sync.enabled = true;
  write_file(dir_ / "home-file", "x");
  // HOME names a regular file, so the folder for the work database cannot be created.
  ScopedEnv home("HOME", (dir_ / "home-file").string());
  auto saved = save_session(session_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "无法创建 SQLite 目录");
  auto on_disk = read_vault_file(path_);
  ASSERT_TRUE(on_disk);
  // File and anchor are already in place when the database fails, so the session must follow the
  // file even though the save reports an error.
  EXPECT_EQ(session_.vault_file, *on_disk);
  EXPECT_TRUE(check_rollback_anchor(path_, *on_disk));
  // The backup comes after the work database, so this failure leaves it out although it was due.
  EXPECT_TRUE(backups().empty());
  EXPECT_FALSE(session_.data.apple_sync.pending);
}

// Records the steps of the sessions that carry it; fails at the one named.
struct RecordingSteps : SaveSteps {
  Status record_local_field_versions(UnlockedVault&) const override {
    // Noted before the failure check, so a step that fails still appears in the list of calls.
    calls.push_back("stamp");
    if (fail_at == "stamp") return fail("vault_merge_previous_state_unavailable");
    return {};
  }
  Status persist_device_sync_state(const VaultData& data) const override {
    // The save time in the entry shows that the new updated_at was already set when this step ran.
    calls.push_back("device:" + data.updated_at);
    if (fail_at == "device") return fail("device_sync_state_secure_store_failed");
    return {};
  }
  void mark_apple_sync_pending(UnlockedVault&) const override { calls.push_back("apple"); }

  mutable std::vector<std::string> calls;
  // Names the step that fails; empty lets them all succeed.
  std::string fail_at;
};

TEST_F(SaveTest, SyncStepsRunInOrderAndTheirFailuresAreTheAnswer) {
  RecordingSteps steps;
  session_.save_steps = &steps;
  std::vector<std::string>& calls = steps.calls;
  std::string& fail_at = steps.fail_at;

  struct Case {
    const char* fail_at;
    const char* answer;
    std::vector<std::string> calls;
    const char* updated_at;
  };
  // A failed stamp ends the save before the save time is set. A failed device step comes after
  // that, so the new time stays in memory. Neither writes the file. With no failure, the Apple
  // mark comes last.
  const Case cases[] = {
      {"stamp", "vault_merge_previous_state_unavailable", {"stamp"}, "2025-01-01T00:00:00Z"},
      {"device",
       "device_sync_state_secure_store_failed",
       {"stamp", "device:2025-03-04T05:06:07Z"},
       "2025-03-04T05:06:07Z"},
      {"", "", {"stamp", "device:2025-03-04T05:06:07Z", "apple"}, "2025-03-04T05:06:07Z"},
  };
  for (const auto& c : cases) {
    // Put back to the old time for each case, because the cases share the session and a save
    // replaces it.
    session_.data.updated_at = "2025-01-01T00:00:00Z";
    calls.clear();
    fail_at = c.fail_at;
    const std::uint64_t generation = generation_on_disk(path_);
    auto saved = save_session(session_);
    EXPECT_EQ(saved ? "" : saved.error(), c.answer) << c.fail_at;
    EXPECT_EQ(calls, c.calls) << c.fail_at;
    EXPECT_EQ(session_.data.updated_at, c.updated_at) << c.fail_at;
    // The generation on disk rises by one only if the save succeeded, which places both failing
    // steps before the file write.
    EXPECT_EQ(generation_on_disk(path_), generation + (saved ? 1 : 0)) << c.fail_at;
  }
}

TEST_F(SaveTest, SaveVaultCommandGuards) {
  SessionSlot slot;
  auto none = save_vault(slot);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "保险箱未解锁");

  // The slot takes over the session, so everything below goes through the slot and not through
  // session_.
  slot = std::move(session_);
  slot->ui_locked = true;
  auto locked = save_vault(slot);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "应用界面已锁定");
  // A locked interface is refused before anything is written. Clearing the flag is enough for the
  // same session to save again.
  EXPECT_EQ(generation_on_disk(path_), 1u);

  slot->ui_locked = false;
  ASSERT_TRUE(save_vault(slot));
  EXPECT_EQ(generation_on_disk(path_), 2u);
}

}  // namespace
}  // namespace quillmar
