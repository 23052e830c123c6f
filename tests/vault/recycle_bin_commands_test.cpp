// Deleting records into the recycle bin, restoring them and purging the bin.
#include "vault/recycle_bin_commands.h"

#include <gtest/gtest.h>

#include "record_command_support.h"
#include "vault/normalize.h"

namespace quillmar::testing {
namespace {

// Gives the inherited record "rec-1" one reminder and adds a second reminder for another record,
// so a test can see that deletion moves only the reminders belonging to the deleted record.
class RecycleBin : public RecordCommandTest {
 protected:
  void SetUp() override {
    RecordCommandTest::SetUp();
    Reminder mine = Reminder::make_default();
    mine.id = "rem-1";
    mine.record_id = "rec-1";
    Reminder other = mine;
    other.id = "rem-2";
    other.record_id = "rec-9";
    data().reminders = {mine, other};
    record().reminder_ids = {"rem-1"};
  }

  // A bin entry with only its two ids set. They are separate arguments because bin lookups go by
  // entry id, while tombstones and conflicts go by record id.
  static RecycleBinEntry entry(std::string id, std::string record_id) {
    RecycleBinEntry e;
    e.id = std::move(id);
    e.record.id = std::move(record_id);
    return e;
  }

  // Filters by kind, since tombstones of different kinds share one list and may carry the same id.
  std::vector<std::string> record_tombstones() {
    std::vector<std::string> ids;
    for (const auto& t : data().sync_tombstones) {
      if (t.kind == "record") ids.push_back(t.id);
    }
    return ids;
  }
};

TEST_F(RecycleBin, DeleteThenRestoreRoundTrip) {
  const Record original = record();
  EXPECT_EQ(delete_record(slot_, "nope").error(), "记录不存在");

  ASSERT_TRUE(delete_record(slot_, "rec-1"));
  EXPECT_TRUE(data().records.empty());
  ASSERT_EQ(data().reminders.size(), 1u);
  ASSERT_EQ(data().recycle_bin.size(), 1u);
  const RecycleBinEntry& binned = data().recycle_bin[0];
  EXPECT_EQ(binned.id, "rec-1");
  EXPECT_EQ(binned.record, original);
  ASSERT_EQ(binned.reminders.size(), 1u);
  EXPECT_EQ(binned.reminders[0].id, "rem-1");
  EXPECT_EQ(binned.deleted_at, kRecordNow);
  EXPECT_EQ(binned.purge_at, "2025-04-03T05:06:07Z");
  // Moving to the bin is reversible, so it leaves no tombstone; only purging writes one.
  EXPECT_TRUE(data().sync_tombstones.empty());
  EXPECT_EQ(on_disk().recycle_bin.size(), 1u);

  // A tombstone left by an earlier purge of the same id goes on restore.
  record_sync_tombstone(data(), "record", "rec-1");
  // Same id, different kind: the restore must drop the record tombstone and leave this one, hence
  // the single tombstone at the end.
  record_sync_tombstone(data(), "reminder", "rec-1");
  EXPECT_EQ(restore_recycle_bin_record(slot_, "nope").error(), "回收站记录不存在或已过期");
  auto restored = restore_recycle_bin_record(slot_, "rec-1");
  ASSERT_TRUE(restored) << restored.error();
  // The answer is masked, while the stored record compared below still has its password.
  EXPECT_EQ(restored->fields.at("password"), "");
  ASSERT_EQ(data().records.size(), 1u);
  Record expected = original;
  // Restoring stamps a new update time and changes nothing else in the record.
  expected.updated_at = kRecordNowNanos;
  EXPECT_EQ(record(), expected);
  EXPECT_EQ(data().reminders.back().id, "rem-1");
  EXPECT_TRUE(data().recycle_bin.empty());
  EXPECT_TRUE(record_tombstones().empty());
  EXPECT_EQ(data().sync_tombstones.size(), 1u);
}

// The entry id "e1" is found, but its record id is already live. The refusal leaves both the bin
// and the records as they were.
TEST_F(RecycleBin, RestoreRefusesWhileTheRecordExists) {
  data().recycle_bin.push_back(entry("e1", "rec-1"));
  EXPECT_EQ(restore_recycle_bin_record(slot_, "e1").error(), "原记录已经存在，无法重复恢复");
  EXPECT_EQ(data().recycle_bin.size(), 1u);
  EXPECT_EQ(data().records.size(), 1u);
}

TEST_F(RecycleBin, PurgingTombstonesEveryRecordItRemoves) {
  // Two entries share the id "e1" with different records. One purge removes both and must leave a
  // tombstone for each, rec-a and rec-c.
  data().recycle_bin = {entry("e1", "rec-a"), entry("e2", "rec-b"), entry("e1", "rec-c"),
                        entry("e3", "")};
  EXPECT_EQ(permanently_delete_recycle_bin_record(slot_, "nope").error(), "回收站记录不存在");
  ASSERT_TRUE(permanently_delete_recycle_bin_record(slot_, "e1"));
  ASSERT_EQ(data().recycle_bin.size(), 2u);
  EXPECT_EQ(data().recycle_bin[0].id, "e2");
  EXPECT_EQ(record_tombstones(), (std::vector<std::string>{"rec-a", "rec-c"}));

  // An entry without a record id leaves no tombstone.
  ASSERT_TRUE(empty_recycle_bin(slot_));
  EXPECT_TRUE(data().recycle_bin.empty());
  EXPECT_EQ(record_tombstones(), (std::vector<std::string>{"rec-a", "rec-b", "rec-c"}));
  EXPECT_EQ(on_disk().sync_tombstones.size(), 3u);

  const auto generation = generation_on_disk(path_);
  ASSERT_TRUE(empty_recycle_bin(slot_));  // an empty bin still saves
  EXPECT_GT(generation_on_disk(path_), generation);
}

// The error reports the failed save, but the move is not rolled back in memory: the record stays
// in the bin.
TEST_F(RecycleBin, AFailedSaveKeepsTheChange) {
  make_saves_fail();
  EXPECT_EQ(delete_record(slot_, "rec-1").error(), "sync_schema_upgrade_required_read_only");
  EXPECT_EQ(data().recycle_bin.size(), 1u);
  EXPECT_TRUE(data().records.empty());
}

// From 20 December 9999 the retention period would run past the last four-digit year, so the purge
// time stops at its final second.
TEST_F(RecycleBin, PurgeTimeSaturatesAtTheEndOfTime) {
  clock_.set(parse_rfc3339("9999-12-20T00:00:00Z").value());
  ASSERT_TRUE(delete_record(slot_, "rec-1"));
  EXPECT_EQ(data().recycle_bin[0].purge_at, "9999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace quillmar::testing
