// Reminders made from record options and the three reminder commands.
#include "vault/reminders.h"

#include <gtest/gtest.h>

#include "record_command_support.h"

namespace quillmar::testing {
namespace {

// The record lists "rem-1" twice, so deleting that reminder has to remove every occurrence from
// the list. The old timestamps make a fresh update time visible.
class Reminders : public RecordCommandTest {
 protected:
  void SetUp() override {
    RecordCommandTest::SetUp();
    Reminder first = Reminder::make_default();
    first.id = "rem-1";
    first.record_id = "rec-1";
    first.created_at = "2024-01-01T00:00:00Z";
    first.updated_at = first.created_at;
    Reminder second = first;
    second.id = "rem-2";
    data().reminders = {first, second};
    record().reminder_enabled = true;
    record().reminder_ids = {"rem-1", "rem-2", "rem-1"};
  }
};

TEST(ReminderFromRecord, BuildsFromUsableOptions) {
  TestClock clock(parse_rfc3339("2025-05-06T07:08:09.5Z").value());
  ScopedClock use(clock);
  // No reminder is made without options or with a blank date; neither case is reported as an
  // error.
  EXPECT_FALSE(reminder_from_record("r", "T", std::nullopt));
  ReminderInput options;
  options.remind_at = " \t ";
  EXPECT_FALSE(reminder_from_record("r", "T", options));

  // Trimming is used only to test for blankness. The date is stored with its spaces, as a
  // non-blank title is further down, whereas a blank title falls back to the record's title plus a
  // suffix.
  options.remind_at = " 2025-06-01 ";
  options.title = "   ";
  options.enabled = false;
  options.advance_days = {-1, 30};
  options.notify_in_app = false;
  options.notify_telegram = true;
  options.message_template = "m";
  auto made = reminder_from_record("r", "Title", options);
  ASSERT_TRUE(made);
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_EQ(made->record_id, "r");
  EXPECT_EQ(made->title, "Title 提醒");
  EXPECT_EQ(made->remind_at, " 2025-06-01 ");
  EXPECT_EQ(made->repeat, "none");
  EXPECT_FALSE(made->enabled);
  EXPECT_EQ(made->advance_days, (std::vector<std::int32_t>{-1, 30}));
  EXPECT_FALSE(made->notify_in_app);
  EXPECT_TRUE(made->notify_telegram);
  EXPECT_EQ(made->message_template, "m");
  EXPECT_FALSE(made->last_sent_at);
  // The clock stands at 09.5 seconds; the fraction is dropped, not rounded up.
  EXPECT_EQ(made->created_at, "2025-05-06T07:08:09Z");
  EXPECT_EQ(made->updated_at, made->created_at);

  options.title = " Mine ";
  EXPECT_EQ(reminder_from_record("r", "Title", options)->title, " Mine ");
}

TEST_F(Reminders, ListAnswersEveryReminderInOrder) {
  auto listed = list_reminders(slot_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].id, "rem-2");
  data().reminders.clear();
  EXPECT_TRUE(list_reminders(slot_)->empty());
}

TEST_F(Reminders, ToggleChangesOnlyTheReminder) {
  const auto generation = generation_on_disk(path_);
  // Ids are matched exactly, including case. An unknown id must also leave the file alone, which
  // the unchanged generation shows.
  EXPECT_EQ(toggle_reminder(slot_, "REM-1", false).error(), "提醒不存在");
  EXPECT_EQ(generation_on_disk(path_), generation);

  auto toggled = toggle_reminder(slot_, "rem-1", false);
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_FALSE(toggled->enabled);
  EXPECT_EQ(toggled->updated_at, kRecordNow);
  EXPECT_EQ(data().reminders[0], *toggled);
  // The reminder's switch and the record's switch are separate; turning one reminder off leaves
  // the record's on.
  EXPECT_TRUE(record().reminder_enabled);
  EXPECT_GT(generation_on_disk(path_), generation);

  make_saves_fail();
  EXPECT_EQ(toggle_reminder(slot_, "rem-1", true).error(),
            "sync_schema_upgrade_required_read_only");
  // After a failed save the new state stays in memory even though the caller gets the error.
  EXPECT_TRUE(data().reminders[0].enabled);
}

// Deleting removes every reminder with the id and clears it from the records. A record left with
// no reminder ids is also switched off, even one that never listed this id: rec-2 changes here,
// while rec-1 stays on because it still has "rem-2".
TEST_F(Reminders, DeleteTombstonesAndUnhooksEveryRecord) {
  Record other = record();
  other.id = "rec-2";
  other.reminder_ids.clear();  // switched on without reminders
  data().records.push_back(other);
  data().reminders.push_back(data().reminders[0]);  // a duplicate id

  EXPECT_EQ(delete_reminder(slot_, "nope").error(), "提醒不存在");
  EXPECT_TRUE(data().sync_tombstones.empty());

  ASSERT_TRUE(delete_reminder(slot_, "rem-1"));
  ASSERT_EQ(data().reminders.size(), 1u);
  EXPECT_EQ(data().reminders[0].id, "rem-2");
  EXPECT_EQ(record().reminder_ids, std::vector<std::string>{"rem-2"});
  EXPECT_TRUE(record().reminder_enabled);
  EXPECT_FALSE(data().records[1].reminder_enabled);
  // Two reminders shared the id, yet one deletion leaves one tombstone.
  ASSERT_EQ(data().sync_tombstones.size(), 1u);
  EXPECT_EQ(data().sync_tombstones[0].kind, "reminder");
  EXPECT_EQ(data().sync_tombstones[0].id, "rem-1");
  EXPECT_EQ(data().sync_tombstones[0].deleted_at, kRecordNowNanos);

  // This takes the last id from rec-1, so its switch now goes off too.
  ASSERT_TRUE(delete_reminder(slot_, "rem-2"));
  EXPECT_TRUE(record().reminder_ids.empty());
  EXPECT_FALSE(record().reminder_enabled);
  EXPECT_TRUE(on_disk().reminders.empty());
}

}  // namespace
}  // namespace quillmar::testing
