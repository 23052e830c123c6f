// Every record-side command refuses without an open vault and behind the app
// lock, before it reads or changes anything.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "record_command_support.h"
#include "vault/drafts.h"
#include "vault/login_history.h"
#include "vault/record_commands.h"
#include "vault/record_view_commands.h"
#include "vault/recycle_bin_commands.h"
#include "vault/reminders.h"

namespace quillmar::testing {
namespace {

std::string error_of(const auto& result) { return result ? "<success>" : result.error(); }

TEST_F(RecordCommandTest, EveryCommandRefusesWithoutAVisibleVault) {
  RecordInput input;
  input.title = "t";
  input.category_id = category_;
  input.template_id = "tpl";
  input.fields = {{"title", "x"}};
  VaultDraft draft;
  draft.title = "d";
  draft.category_id = category_;
  draft.template_id = "tpl";
  data().drafts = {draft};
  data().drafts[0].id = "d1";
  data().reminders.push_back(Reminder::make_default());
  data().reminders[0].id = "rem-1";
  data().recycle_bin.push_back(RecycleBinEntry::make_default());
  data().recycle_bin[0].id = "e1";
  const Record stored = data().records.at(0);

  const std::vector<std::pair<const char*, std::function<std::string()>>> commands = {
      {"add_record", [&] { return error_of(add_record(slot_, input)); }},
      {"update_record", [&] { return error_of(update_record(slot_, stored)); }},
      {"list_reminders", [&] { return error_of(list_reminders(slot_)); }},
      {"toggle_reminder", [&] { return error_of(toggle_reminder(slot_, "rem-1", false)); }},
      {"delete_reminder", [&] { return error_of(delete_reminder(slot_, "rem-1")); }},
      {"save_draft", [&] { return error_of(save_draft(slot_, draft)); }},
      {"delete_draft", [&] { return error_of(delete_draft(slot_, "d1")); }},
      {"clear_drafts", [&] { return error_of(clear_drafts(slot_)); }},
      {"get_draft_for_edit", [&] { return error_of(get_draft_for_edit(slot_, "d1")); }},
      {"get_vault_data", [&] { return error_of(get_vault_data(slot_)); }},
      {"get_records", [&] { return error_of(get_records(slot_)); }},
      {"search_records", [&] { return error_of(search_records(slot_, "")); }},
      {"get_record_for_edit", [&] { return error_of(get_record_for_edit(slot_, "rec-1")); }},
      {"reveal_sensitive_field",
       [&] { return error_of(reveal_sensitive_field(slot_, "rec-1", "password")); }},
      {"copy_sensitive_field",
       [&] { return error_of(copy_sensitive_field(slot_, "rec-1", "password")); }},
      {"delete_record", [&] { return error_of(delete_record(slot_, "rec-1")); }},
      {"restore_recycle_bin_record",
       [&] { return error_of(restore_recycle_bin_record(slot_, "e1")); }},
      {"permanently_delete_recycle_bin_record",
       [&] { return error_of(permanently_delete_recycle_bin_record(slot_, "e1")); }},
      {"empty_recycle_bin", [&] { return error_of(empty_recycle_bin(slot_)); }},
      {"clear_login_history", [&] { return error_of(clear_login_history(slot_)); }},
  };
  const VaultData before = data();
  const auto generation = generation_on_disk(path_);
  const int reads = store_.reads;
  const int writes = store_.writes;
  slot_->ui_locked = true;
  for (const auto& [name, run] : commands) EXPECT_EQ(run(), "应用界面已锁定") << name;
  EXPECT_EQ(data(), before);
  EXPECT_EQ(generation_on_disk(path_), generation);
  EXPECT_EQ(store_.writes, writes);
  EXPECT_EQ(store_.reads, reads);
  slot_.reset();
  for (const auto& [name, run] : commands) EXPECT_EQ(run(), "保险箱未解锁") << name;
}

}  // namespace
}  // namespace quillmar::testing
