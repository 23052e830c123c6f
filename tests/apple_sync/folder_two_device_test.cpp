// Two computers editing one vault between passes through one shared folder:
// every edit either made survives both passes, and the two settle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apple_sync/folder_devices_support.h"
#include "common/time.h"
#include "storage/backup_commands.h"

namespace quillmar::testing {
namespace {

// Moves the record into the recycle bin as the delete command does.
void bin_record(VaultData& data, std::string_view id) {
  const auto found = std::find_if(data.records.begin(), data.records.end(),
                                  [&](const Record& r) { return r.id == id; });
  ASSERT_NE(found, data.records.end());
  RecycleBinEntry entry;
  entry.id = found->id;
  entry.record = *found;
  data.records.erase(found);
  entry.deleted_at = now_rfc3339();
  entry.purge_at = format_rfc3339(utc_now() + std::chrono::seconds{kRecycleBinRetentionSeconds});
  data.recycle_bin.push_back(std::move(entry));
}

// A reminder on the one record, as the reminder form adds it.
void add_the_reminder(VaultData& d) {
  Reminder reminder = Reminder::make_default();
  reminder.id = "rem-1";
  reminder.record_id = "rec-1";
  reminder.remind_at = "2026-05-01T09:00:00Z";
  d.reminders.push_back(reminder);
  FolderDevicesTest::record(d).reminder_ids = {"rem-1"};
  FolderDevicesTest::record(d).reminder_enabled = true;
}

class FolderTwoDeviceTest : public FolderDevicesTest {
 protected:
  FolderDevice a_{"a"}, b_{"b"};
};

// B changes one part of an element and publishes; A, not yet synced, changes
// another part of it; then A's pass and B's: both changes stay everywhere.
TEST_F(FolderTwoDeviceTest, ChangesOfDifferentPartsOfOneElementAreBothKept) {
  struct Case {
    const char* name;
    std::function<void(VaultData&)> on_b, on_a, check;
  };
  const Case cases[] = {
      {"template: colour on B, second field's label on A",
       [](VaultData& d) { templ(d).color = "#AA0000"; },
       [](VaultData& d) { templ(d).fields.at(1).label = "Passphrase"; },
       [](VaultData& d) {
         EXPECT_EQ(templ(d).color, "#AA0000");
         EXPECT_EQ(templ(d).fields.at(1).label, "Passphrase");
       }},
      {"template: first field's label on B, second field's label on A",
       [](VaultData& d) { templ(d).fields.at(0).label = "Login"; },
       [](VaultData& d) { templ(d).fields.at(1).label = "Passphrase"; },
       [](VaultData& d) {
         EXPECT_EQ(templ(d).fields.at(0).label, "Login");
         EXPECT_EQ(templ(d).fields.at(1).label, "Passphrase");
       }},
      {"template: a field added on B, another on A",
       [](VaultData& d) {
         templ(d).fields.push_back(TemplateField::make("pin_b", "PIN B", "text", true, false, {}));
       },
       [](VaultData& d) {
         templ(d).fields.push_back(TemplateField::make("pin_a", "PIN A", "text", true, false, {}));
       },
       [](VaultData& d) {
         const auto has = [&](std::string_view key) {
           return std::any_of(templ(d).fields.begin(), templ(d).fields.end(),
                              [&](const TemplateField& f) { return f.key == key; });
         };
         EXPECT_TRUE(has("pin_a"));
         EXPECT_TRUE(has("pin_b"));
       }},
      {"category: icon on B, name on A", [](VaultData& d) { category(d).icon = "key"; },
       [](VaultData& d) { category(d).name = "Post"; },
       [](VaultData& d) {
         EXPECT_EQ(category(d).icon, "key");
         EXPECT_EQ(category(d).name, "Post");
       }},
      {"project: description on B, name on A",
       [](VaultData& d) { project(d).description = "the flat"; },
       [](VaultData& d) { project(d).name = "Flat"; },
       [](VaultData& d) {
         EXPECT_EQ(project(d).description, "the flat");
         EXPECT_EQ(project(d).name, "Flat");
       }},
      {"tags: t2 on B, t3 on A", [](VaultData& d) { record(d).tags.push_back("t2"); },
       [](VaultData& d) { record(d).tags.push_back("t3"); },
       [](VaultData& d) {
         std::vector<std::string> tags = record(d).tags;
         std::sort(tags.begin(), tags.end());
         EXPECT_EQ(tags, (std::vector<std::string>{"t1", "t2", "t3"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderDevice a{"a"}, b{"b"};
    start({&a, &b});
    edit(b, [&](VaultData& d) {
      c.on_b(d);
      category(d).updated_at = templ(d).updated_at = project(d).updated_at = now_rfc3339();
    });
    ASSERT_TRUE(pass(b));
    edit(a, [&](VaultData& d) {
      c.on_a(d);
      category(d).updated_at = templ(d).updated_at = project(d).updated_at = now_rfc3339();
    });
    ASSERT_TRUE(pass(a));
    ASSERT_TRUE(pass(b));
    c.check(a.vault.data);
    c.check(b.vault.data);
    EXPECT_LE(settle({&a, &b}), 2);
    expect_converged({&a, &b});
  }
}

// A tag added and removed again on A, while B added another: B's stays.
TEST_F(FolderTwoDeviceTest, ATagAddedAndRemovedAgainLeavesTheOthersTag) {
  start({&a_, &b_});
  edit(b_, [](VaultData& d) { record(d).tags.push_back("t2"); });
  ASSERT_TRUE(pass(b_));
  edit(a_, [](VaultData& d) { record(d).tags.push_back("t3"); });
  edit(a_, [](VaultData& d) { record(d).tags.pop_back(); });
  ASSERT_TRUE(pass(a_));
  ASSERT_TRUE(pass(b_));
  for (FolderDevice* device : {&a_, &b_}) {
    EXPECT_EQ(record(device->vault.data).tags, (std::vector<std::string>{"t1", "t2"}))
        << device->name;
  }
}

// A tag removed stays removed: on a computer alone, whose pass meets its
// own older copy in the folder, and against another computer's addition
// of another tag made meanwhile.
TEST_F(FolderTwoDeviceTest, ARemovedTagStaysRemoved) {
  for (const bool other_adds : {false, true}) {
    SCOPED_TRACE(other_adds ? "B adds t2 meanwhile" : "A alone");
    FolderDevice a{"a"}, b{"b"};
    start({&a, &b});
    edit(a, [](VaultData& d) { record(d).tags.clear(); });
    if (other_adds) edit(b, [](VaultData& d) { record(d).tags.push_back("t2"); });
    ASSERT_TRUE(pass(a));
    EXPECT_TRUE(record(a.vault.data).tags.empty());
    VaultData published = document_of(*read_vault_file(folder_file()));
    EXPECT_TRUE(record(published).tags.empty());
    EXPECT_LE(settle({&a, &b}), 3);
    expect_converged({&a, &b});
    const std::vector<std::string> want =
        other_adds ? std::vector<std::string>{"t2"} : std::vector<std::string>{};
    for (FolderDevice* device : {&a, &b}) {
      EXPECT_EQ(record(device->vault.data).tags, want) << device->name;
    }
  }
}

// A reminder deleted on one computer and changed later on the other: the
// later change keeps it, linked to its record, on both; deleted after the
// change, it is gone from both, and the record lists none.
TEST_F(FolderTwoDeviceTest, ARemindersRecordListsItExactlyWhenItLives) {
  const auto remove = [](VaultData& d) {
    d.reminders.clear();
    record(d).reminder_ids.clear();
    record(d).reminder_enabled = false;
  };
  const auto change = [](VaultData& d) {
    d.reminders.at(0).remind_at = "2026-06-01T09:00:00Z";
    d.reminders.at(0).updated_at = now_rfc3339();
  };
  for (const bool change_later : {true, false}) {
    SCOPED_TRACE(change_later ? "deleted on A, then changed on B"
                              : "changed on B, then deleted on A");
    FolderDevice a{"a"}, b{"b"};
    start({&a, &b});
    edit(a, add_the_reminder);
    ASSERT_TRUE(pass(a));
    ASSERT_TRUE(pass(b));
    ASSERT_EQ(b.vault.data.reminders.size(), 1u);
    if (change_later) {
      edit(a, remove);
      edit(b, change);
    } else {
      edit(b, change);
      edit(a, remove);
    }
    EXPECT_LE(settle({&a, &b}), 3);
    expect_converged({&a, &b});
    for (FolderDevice* device : {&a, &b}) {
      const VaultData& d = device->vault.data;
      EXPECT_EQ(d.reminders.size(), change_later ? 1u : 0u) << device->name;
      EXPECT_EQ(record(const_cast<VaultData&>(d)).reminder_ids,
                change_later ? std::vector<std::string>{"rem-1"} : std::vector<std::string>{})
          << device->name;
    }
  }
}

// Moves the record and its reminders into the bin, or back, as the commands do.
void bin_with_reminders(VaultData& data, std::string_view id) {
  bin_record(data, id);
  RecycleBinEntry& entry = data.recycle_bin.back();
  std::erase_if(data.reminders, [&](Reminder& m) {
    if (m.record_id != id) return false;
    entry.reminders.push_back(std::move(m));
    return true;
  });
}
void restore_with_reminders(VaultData& data, std::string_view id) {
  const auto at = std::find_if(data.recycle_bin.begin(), data.recycle_bin.end(),
                               [&](const RecycleBinEntry& e) { return e.id == id; });
  ASSERT_NE(at, data.recycle_bin.end());
  data.records.push_back(at->record);
  data.reminders.insert(data.reminders.end(), at->reminders.begin(), at->reminders.end());
  data.recycle_bin.erase(at);
}

// A adds a reminder and publishes; it is deleted on A while its record
// goes into the bin and out again on the others (a move, no change of the
// reminder): it stays deleted everywhere, and the record lists none. And a
// record binned and restored with no deletion keeps its reminder.
TEST_F(FolderTwoDeviceTest, ADeletedReminderStaysDeletedThroughItsRecordsBin) {
  // Each step: what ('p' pass, 'b' bin, 'r' restore, 'd' delete the
  // reminder) on which computer.
  struct Case {
    const char* name;
    std::vector<std::pair<char, char>> steps;  // after A added it and published
    bool kept;
  };
  const Case cases[] = {
      {"C bins without it, its pass moves it into the bin, C restores",
       {{'b', 'c'}, {'p', 'c'}, {'d', 'a'}, {'p', 'a'}, {'r', 'c'}},
       false},
      {"C bins with it after the deletion, then restores",
       {{'p', 'c'}, {'d', 'a'}, {'b', 'c'}, {'p', 'a'}, {'p', 'c'}, {'r', 'c'}},
       false},
      {"C bins with it before the deletion, B restores",
       {{'p', 'c'}, {'b', 'c'}, {'p', 'c'}, {'d', 'a'}, {'p', 'a'}, {'p', 'b'}, {'r', 'b'}},
       false},
      {"no deletion: C bins with it, B restores",
       {{'p', 'c'}, {'b', 'c'}, {'p', 'c'}, {'p', 'b'}, {'r', 'b'}},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FolderDevice a{"a"}, b{"b"}, c{"c"};
    start({&a, &b, &c});
    edit(a, add_the_reminder);
    ASSERT_TRUE(pass(a));
    for (const auto& [what, who] : k.steps) {
      FolderDevice& device = who == 'a' ? a : who == 'b' ? b : c;
      switch (what) {
        case 'p':
          ASSERT_TRUE(pass(device)) << device.name;
          break;
        case 'b':
          edit(device, [](VaultData& d) { bin_with_reminders(d, "rec-1"); });
          break;
        case 'r':
          edit(device, [](VaultData& d) { restore_with_reminders(d, "rec-1"); });
          break;
        default:
          edit(device, [](VaultData& d) {
            d.reminders.clear();
            record(d).reminder_ids.clear();
            record(d).reminder_enabled = false;
            d.sync_tombstones.push_back({"reminder", "rem-1", now_rfc3339_nanos()});
          });
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_LE(settle({&a, &b, &c}), 3);
    expect_converged({&a, &b, &c});
    for (FolderDevice* device : {&a, &b, &c}) {
      VaultData& d = device->vault.data;
      ASSERT_EQ(d.records.size(), 1u) << device->name;
      EXPECT_EQ(d.reminders.size(), k.kept ? 1u : 0u) << device->name;
      EXPECT_EQ(record(d).reminder_ids,
                k.kept ? std::vector<std::string>{"rem-1"} : std::vector<std::string>{})
          << device->name;
    }
  }
}

// A record edited on one computer and moved to the recycle bin on the other
// keeps both: it is in the bin, with the edit.
TEST_F(FolderTwoDeviceTest, AnEditAndAMoveToTheBinAreBothKept) {
  for (const bool edit_first : {true, false}) {
    SCOPED_TRACE(edit_first ? "edited on B, binned on A" : "binned on B, edited on A");
    FolderDevice a{"a"}, b{"b"};
    start({&a, &b});
    const auto change = [](VaultData& d) {
      record(d).fields["password"] = "second";
      record(d).updated_at = now_rfc3339();
    };
    const auto move = [](VaultData& d) { bin_record(d, "rec-1"); };
    edit(b, [&](VaultData& d) { edit_first ? change(d) : move(d); });
    ASSERT_TRUE(pass(b));
    edit(a, [&](VaultData& d) { edit_first ? move(d) : change(d); });
    ASSERT_TRUE(pass(a));
    ASSERT_TRUE(pass(b));
    for (FolderDevice* device : {&a, &b}) {
      const VaultData& d = device->vault.data;
      EXPECT_TRUE(d.records.empty()) << device->name;
      ASSERT_EQ(d.recycle_bin.size(), 1u) << device->name;
      EXPECT_EQ(d.recycle_bin[0].record.fields.at("password"), "second") << device->name;
    }
    EXPECT_LE(settle({&a, &b}), 2);
    expect_converged({&a, &b});
  }
}

// Two changes in the same whole second on both computers: they settle on one
// version, and a pass after that publishes nothing.
TEST_F(FolderTwoDeviceTest, ChangesInTheSameSecondSettle) {
  struct Case {
    const char* name;
    std::function<void(VaultData&, const char*)> change;
  };
  const Case cases[] = {
      {"both rename the category",
       [](VaultData& d, const char* name) {
         category(d).name = name;
         category(d).updated_at = now_rfc3339();
       }},
      {"both bin the record", [](VaultData& d, const char*) { bin_record(d, "rec-1"); }},
      {"both change the password",
       [](VaultData& d, const char* value) {
         record(d).fields["password"] = value;
         record(d).updated_at = now_rfc3339();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderDevice a{"a"}, b{"b"};
    start({&a, &b});
    // The same reading of the clock on both.
    use(a);
    c.change(a.vault.data, "from-a");
    ASSERT_TRUE(save_session_without_automated_backup(a.vault));
    use(b);
    c.change(b.vault.data, "from-b");
    ASSERT_TRUE(save_session_without_automated_backup(b.vault));
    ASSERT_TRUE(pass(a));
    ASSERT_TRUE(pass(b));
    EXPECT_LE(settle({&a, &b}), 2);
    expect_converged({&a, &b});
  }
}

// A restores a local backup made before B changed the password and A took
// B's change: the restore is A's newest change, and the folder carries it to
// B instead of the next pass merging it away as an old copy.
TEST_F(FolderTwoDeviceTest, ALocalBackupRestoreIsTheNewestChange) {
  start({&a_, &b_});
  const fs::path backup = dir_ / "a-backup.enc";
  fs::copy_file(a_.vault_path, backup);
  edit(b_, [](VaultData& d) { record(d).fields["password"] = "b2"; });
  ASSERT_TRUE(pass(b_));
  ASSERT_TRUE(pass(a_));
  ASSERT_EQ(record(a_.vault.data).fields["password"], "b2");

  clock_.advance(std::chrono::seconds{1});
  use(a_);
  SessionSlot slot(std::move(a_.vault));
  auto restored = restore_encrypted_backup(slot, backup.string(), a_.vault_path.string());
  ASSERT_TRUE(restored) << restored.error();
  auto file = read_vault_file(a_.vault_path);
  ASSERT_TRUE(file);
  install(a_, *file, document_of(*file));
  ASSERT_TRUE(pass(a_));
  ASSERT_TRUE(pass(b_));
  for (FolderDevice* device : {&a_, &b_}) {
    EXPECT_EQ(record(device->vault.data).fields["password"], "first") << device->name;
  }
  EXPECT_LE(settle({&a_, &b_}), 2);
  expect_converged({&a_, &b_});
}

}  // namespace
}  // namespace quillmar::testing
