// add_record and update_record on an open vault saved through the real path.
#include "vault/record_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "record_command_support.h"
#include "vault/record_views.h"

namespace quillmar::testing {
namespace {

class RecordCommands : public RecordCommandTest {
 protected:
  RecordInput valid_input() {
    RecordInput input;
    input.category_id = category_;
    input.template_id = "tpl";
    input.title = "  Web 1  ";
    input.fields = {
        {"title", "web-1"}, {"username", "admin"}, {"password", "s3cret"}, {"extra", "kept"}};
    input.tags = {"prod", " "};
    input.favorite = true;
    return input;
  }

  Record update_input() {
    Record input = record();
    input.fields["note"] = "edited";
    return input;
  }

  static ReminderInput options(std::string remind_at, std::string title = "") {
    ReminderInput o;
    o.title = std::move(title);
    o.remind_at = std::move(remind_at);
    o.advance_days = {7, 1};
    o.notify_telegram = true;
    o.message_template = "renew";
    return o;
  }
};

TEST_F(RecordCommands, AddRefusesInOrderAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(RecordInput&)> change;
    const char* error;
  } cases[] = {
      {"blank title before unknown ids",
       [](RecordInput& in) {
         in.title = " \u3000 ";
         in.category_id = "nope";
         in.template_id = "nope";
       },
       "标题不能为空"},
      {"unknown category before unknown template",
       [](RecordInput& in) {
         in.category_id = "nope";
         in.template_id = "nope";
       },
       "类目不存在"},
      {"unknown project before unknown template",
       [](RecordInput& in) {
         in.project_id = "nope";
         in.template_id = "nope";
       },
       "项目不存在"},
      {"unknown template", [](RecordInput& in) { in.template_id = "nope"; }, "模板不存在"},
      {"missing required field", [](RecordInput& in) { in.fields.erase("title"); },
       "服务器名称不能为空"},
      {"blank required field", [](RecordInput& in) { in.fields["title"] = "  "; },
       "服务器名称不能为空"},
  };
  const auto generation = generation_on_disk(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordInput input = valid_input();
    c.change(input);
    auto added = add_record(slot_, input);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(data().records.size(), 1u);
  }
  data().categories.clear();
  EXPECT_EQ(add_record(slot_, valid_input()).error(), "类目不存在");
  EXPECT_EQ(generation_on_disk(path_), generation);
}

TEST_F(RecordCommands, AddBuildsStampsMasksAndSaves) {
  data().backup_settings.remote.enabled = true;
  data().backup_settings.remote.automatic = true;
  auto added = add_record(slot_, valid_input());  // no project, panel_url missing: both fine
  ASSERT_TRUE(added) << added.error();

  const Record& stored = data().records.back();
  EXPECT_EQ(stored.id.size(), 36u);
  EXPECT_EQ(stored.title, "Web 1");
  EXPECT_EQ(stored.project_id, "");
  EXPECT_EQ(stored.tags, (std::vector<std::string>{"prod", " "}));
  EXPECT_TRUE(stored.favorite);
  EXPECT_EQ(stored.view_count, 0u);
  EXPECT_EQ(stored.created_at, kRecordNow);
  EXPECT_EQ(stored.updated_at, kRecordNow);
  EXPECT_EQ(stored.fields.at("password"), "s3cret");
  EXPECT_EQ(stored.fields.at("extra"), "kept");
  EXPECT_FALSE(stored.reminder);
  ASSERT_TRUE(stored.field_security_metadata.contains("password"));
  EXPECT_EQ(
      stored.field_security_metadata.at("password"),
      (FieldSecurityMetadata{std::string(kRecordNow), std::string(kRecordNow), "", "manual"}));

  EXPECT_EQ(added->id, stored.id);
  EXPECT_EQ(added->fields.at("password"), "");
  EXPECT_EQ(added->fields.at(std::string(kMarker) + "password"), "1");
  EXPECT_EQ(added->fields.at("username"), "admin");

  // The record-change save: the owed hosted backup is marked and the file written.
  EXPECT_TRUE(data().backup_settings.remote.pending);
  EXPECT_EQ(data().server_sync.status, "backup_pending");
  EXPECT_EQ(on_disk().records.back().id, stored.id);
}

TEST_F(RecordCommands, AddMakesAReminderOnlyFromUsableOptions) {
  struct Case {
    const char* name;
    std::optional<ReminderInput> reminder;
    bool made;
  } cases[] = {
      {"no options", std::nullopt, false},
      {"blank time", options("   "), false},
      {"usable", options(" 2025-04-01 "), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reminders = data().reminders.size();
    RecordInput input = valid_input();
    input.reminder_enabled = true;
    input.reminder = c.reminder;
    ASSERT_TRUE(add_record(slot_, input));
    const Record& stored = data().records.back();
    EXPECT_TRUE(stored.reminder_enabled);
    EXPECT_FALSE(stored.reminder);
    ASSERT_EQ(data().reminders.size(), reminders + (c.made ? 1 : 0));
    if (!c.made) {
      EXPECT_TRUE(stored.reminder_ids.empty());
      continue;
    }
    const Reminder& made = data().reminders.back();
    EXPECT_EQ(stored.reminder_ids, std::vector<std::string>{made.id});
    EXPECT_EQ(made.record_id, stored.id);
    EXPECT_EQ(made.title, "Web 1 提醒");
    EXPECT_EQ(made.remind_at, " 2025-04-01 ");
  }
  // Reminder options with the switch off make nothing.
  RecordInput input = valid_input();
  input.reminder = options("2025-04-01");
  const auto reminders = data().reminders.size();
  ASSERT_TRUE(add_record(slot_, input));
  EXPECT_EQ(data().reminders.size(), reminders);
}

TEST_F(RecordCommands, AFailedSaveKeepsTheChangeInMemory) {
  make_saves_fail();
  EXPECT_EQ(add_record(slot_, valid_input()).error(), "sync_schema_upgrade_required_read_only");
  EXPECT_EQ(data().records.size(), 2u);
  EXPECT_EQ(update_record(slot_, update_input()).error(), "sync_schema_upgrade_required_read_only");
  EXPECT_EQ(record().fields.at("note"), "edited");
}

TEST_F(RecordCommands, RecordInputReaders) {
  auto tree = json::parse(R"(["c","t","p","title",{"k":"v"},true,["a"],true,null])");
  ASSERT_TRUE(tree);
  auto by_position = RecordInput::from_command_arg(*tree);
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->category_id, "c");
  EXPECT_EQ(by_position->fields.at("k"), "v");
  EXPECT_TRUE(by_position->reminder_enabled);
  EXPECT_FALSE(by_position->reminder);

  auto object = json::parse(R"({"title":"x","reminder":{"remind_at":"2025"},"unknown":1})");
  auto with_options = RecordInput::from_command_arg(*object);
  ASSERT_TRUE(with_options);
  ASSERT_TRUE(with_options->reminder);
  EXPECT_EQ(with_options->reminder->message_template, "记录即将到期，请检查续费。");
  EXPECT_EQ(with_options->category_id, "");

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"(["c","t","p","x",{},false,[],false,null,1])",
       "invalid length 10, expected fewer elements in array"},
      {R"("record")", "invalid type: string \"record\", expected struct RecordInput"},
      {R"({"fields":{"k":1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const Bad& b : bad) {
    auto value = json::parse(b.text);
    ASSERT_TRUE(value) << b.text;
    auto read = RecordInput::from_command_arg(*value);
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error(), b.error);
  }
  json::Reader reader(R"({"tags":[],"tags":["a"]})");
  auto duplicate = RecordInput::from_json_text(reader);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().rfind("duplicate field `tags`", 0), 0u) << duplicate.error();
}

TEST_F(RecordCommands, UpdateRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    const char* error;
  } cases[] = {
      {"blank title",
       [](Record& in) {
         in.title = "  ";
         in.id = "nope";
         in.category_id = "nope";
       },
       "标题不能为空"},
      {"unknown category",
       [](Record& in) {
         in.category_id = "nope";
         in.template_id = "nope";
       },
       "类目不存在"},
      {"unknown template before unknown project",
       [](Record& in) {
         in.template_id = "nope";
         in.project_id = "nope";
       },
       "模板不存在"},
      {"unknown project before unknown record",
       [](Record& in) {
         in.project_id = "nope";
         in.id = "nope";
       },
       "项目不存在"},
      {"unknown record", [](Record& in) { in.id = "nope"; }, "记录不存在"},
  };
  const Record before = record();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record input = update_input();
    c.change(input);
    EXPECT_EQ(update_record(slot_, input).error(), c.error);
    EXPECT_EQ(record(), before);
  }
}

TEST_F(RecordCommands, UpdateKeepsWhatThePageCannotChange) {
  record().username = "legacy-user";
  record().reminder = options("2030-01-01");
  Record second = record();
  second.id = "rec-2";
  data().records.push_back(second);

  Record input = update_input();
  input.title = " Renamed ";
  input.view_count = 99;
  input.created_at = "1999-01-01T00:00:00Z";
  input.username = "";
  input.reminder_ids = {"forged"};
  input.fields = {
      {"title", "box"}, {"username", "root"}, {"password", "hunter2"}, {"note", "edited"}};
  auto updated = update_record(slot_, input);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(data().records[0].id, "rec-1");
  EXPECT_EQ(record().title, "Renamed");
  EXPECT_EQ(record().view_count, 4u);
  EXPECT_EQ(record().created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(record().updated_at, kRecordNow);
  EXPECT_EQ(record().username, "legacy-user");
  EXPECT_TRUE(record().reminder);
  EXPECT_TRUE(record().reminder_ids.empty());
  EXPECT_EQ(record().fields.at("note"), "edited");
  EXPECT_EQ(updated->fields.at("password"), "");
  EXPECT_EQ(on_disk().records[0].title, "Renamed");
}

// A change to a template without the record's secrets keeps them as fields
// beyond the template, hidden, revealable and out of search, on disk too.
TEST_F(RecordCommands, ATemplateChangeKeepsSecretsHiddenBeyondTheTemplate) {
  data().templates.push_back(template_with(
      "custom", "custom_template", {field("title", "标题"), field("content", "内容", "textarea")}));
  record().fields["passphrase"] = "open sesame";
  Record input = record();
  input.template_id = "custom";
  auto updated = update_record(slot_, input);
  ASSERT_TRUE(updated) << updated.error();

  for (const Record& stored : {record(), on_disk().records[0]}) {
    EXPECT_EQ(stored.template_id, "custom");
    EXPECT_EQ(stored.fields.at("password"), "hunter2");
    EXPECT_EQ(stored.fields.at("passphrase"), "open sesame");
    EXPECT_EQ(stored.fields.at("username"), "root");
  }
  // "passphrase" is secret only by its old template's flag: its stamp keeps it so.
  EXPECT_TRUE(record().field_security_metadata.contains("passphrase"));
  for (const char* key : {"password", "passphrase"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(updated->fields.at(key), "");
    EXPECT_EQ(updated->fields.at(std::string(kMarker) + key), "1");
    const auto revealed = sensitive_field_value(data(), "rec-1", key);
    ASSERT_TRUE(revealed) << revealed.error();
    EXPECT_FALSE(revealed->empty());
  }
  EXPECT_EQ(updated->fields.at("username"), "root");
  EXPECT_TRUE(search_records(data(), "sesame").empty());
  EXPECT_EQ(search_records(data(), "root").size(), 1u);

  // Back to a template that names the field: its own rule decides again.
  Record back = record();
  back.template_id = "tpl";
  ASSERT_TRUE(update_record(slot_, back));
  EXPECT_EQ(record().fields.at("passphrase"), "open sesame");
}

// A new record whose editor left a template with secrets before the first
// save: the keys the page names are stamped where the record holds them
// non-blank beyond its template, so they stay masked and unsearched; a key
// the template names, a blank one or one the record lacks gets no stamp.
TEST_F(RecordCommands, ANewRecordKeepsTheSecretsItsTemplateChangeMoved) {
  data().templates.push_back(template_with(
      "custom", "custom_template", {field("title", "标题"), field("content", "内容", "textarea")}));
  RecordInput input = valid_input();
  input.template_id = "custom";
  input.fields = {
      {"title", "moved"}, {"passphrase", "open sesame"}, {"content", "plain"}, {"blank", "  "}};
  auto added = add_record(slot_, input, {"passphrase", "content", "blank", "absent"});
  ASSERT_TRUE(added) << added.error();

  struct Case {
    const char* key;
    bool stamped;
  };
  for (const Case c : {Case{"passphrase", true}, Case{"content", false}, Case{"blank", false},
                       Case{"absent", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(data().records.back().field_security_metadata.contains(c.key), c.stamped);
    EXPECT_EQ(on_disk().records.back().field_security_metadata.contains(c.key), c.stamped);
  }
  EXPECT_EQ(added->fields.at("passphrase"), "");
  EXPECT_EQ(added->fields.at(std::string(kMarker) + "passphrase"), "1");
  EXPECT_EQ(added->fields.at("content"), "plain");
  EXPECT_TRUE(search_records(data(), "sesame").empty());
  const auto revealed = sensitive_field_value(data(), added->id, "passphrase");
  ASSERT_TRUE(revealed) << revealed.error();
  EXPECT_EQ(*revealed, "open sesame");
}

// The save after a merge names the record it merged against; a record that
// changed since (a sync while the user decided) is refused with
// "record_changed" and nothing is written. Without it, as before.
TEST_F(RecordCommands, UpdateRefusesARecordChangedSinceItsMerge) {
  const Record read = record();
  struct Case {
    const char* name;
    std::function<void(Record&)> meanwhile;
  } cases[] = {
      {"another field", [](Record& r) { r.fields["username"] = "synced"; }},
      {"a new field", [](Record& r) { r.fields["passphrase"] = "synced"; }},
      {"title", [](Record& r) { r.title = "Synced"; }},
      {"tags", [](Record& r) { r.tags = {"synced"}; }},
      {"favourite", [](Record& r) { r.favorite = true; }},
      {"category", [](Record& r) { r.category_id = "cat-2"; }},
      {"only updated_at", [](Record& r) { r.updated_at = "2024-06-01T00:00:00Z"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record() = read;
    c.meanwhile(record());
    const Record meanwhile = record();
    const VaultData disk_before = on_disk();
    Record input = read;
    input.fields["password"] = "mine";
    auto refused = update_record(slot_, input, read);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRecordChanged);
    EXPECT_EQ(record(), meanwhile);
    EXPECT_EQ(on_disk().records, disk_before.records);
  }

  record() = read;
  Record input = read;
  input.fields["password"] = "mine";
  ASSERT_TRUE(update_record(slot_, input, read));
  EXPECT_EQ(record().fields.at("password"), "mine");

  // No expectation: every other caller saves as before.
  record().fields["username"] = "synced";
  input.fields["password"] = "again";
  ASSERT_TRUE(update_record(slot_, input));
  EXPECT_EQ(record().fields.at("password"), "again");
  EXPECT_EQ(record().fields.at("username"), "root");
}

TEST_F(RecordCommands, SwitchingRemindersOffDeletesThemWithTombstones) {
  Reminder mine = Reminder::make_default();
  mine.id = "rem-1";
  mine.record_id = "rec-1";
  Reminder also_mine = mine;
  also_mine.id = "rem-2";
  Reminder other = mine;
  other.id = "rem-3";
  other.record_id = "rec-9";
  data().reminders = {mine, other, also_mine};
  record().reminder_enabled = true;
  record().reminder_ids = {"rem-1", "rem-2"};

  Record input = update_input();
  input.reminder_enabled = false;
  ASSERT_TRUE(update_record(slot_, input));
  ASSERT_EQ(data().reminders.size(), 1u);
  EXPECT_EQ(data().reminders[0].id, "rem-3");
  EXPECT_TRUE(record().reminder_ids.empty());
  std::vector<std::string> tombstoned;
  for (const auto& t : data().sync_tombstones) {
    if (t.kind == "reminder") tombstoned.push_back(t.id);
  }
  EXPECT_EQ(tombstoned, (std::vector<std::string>{"rem-1", "rem-2"}));
}

TEST_F(RecordCommands, ReminderStepWithRemindersOn) {
  Reminder mine = Reminder::make_default();
  mine.id = "rem-1";
  mine.record_id = "rec-1";
  mine.repeat = "monthly";
  mine.last_sent_at = "2025-01-01T00:00:00Z";
  mine.created_at = "2024-01-01T00:00:00Z";
  data().reminders = {mine};
  record().reminder_enabled = true;
  record().reminder_ids = {"rem-1"};

  // No options: nothing changes.
  Record input = update_input();
  input.reminder_enabled = true;
  ASSERT_TRUE(update_record(slot_, input));
  EXPECT_EQ(data().reminders[0], mine);

  // Options overwrite the first reminder; a blank time is stored as it is.
  input.reminder = options("  ", "");
  input.reminder->enabled = false;
  ASSERT_TRUE(update_record(slot_, input));
  const Reminder& changed = data().reminders[0];
  EXPECT_EQ(changed.id, "rem-1");
  EXPECT_EQ(changed.title, "Box 提醒");
  EXPECT_EQ(changed.remind_at, "  ");
  EXPECT_FALSE(changed.enabled);
  EXPECT_EQ(changed.advance_days, (std::vector<std::int32_t>{7, 1}));
  EXPECT_EQ(changed.message_template, "renew");
  EXPECT_EQ(changed.repeat, "monthly");
  EXPECT_EQ(changed.last_sent_at, mine.last_sent_at);
  EXPECT_EQ(changed.created_at, mine.created_at);
  EXPECT_EQ(changed.updated_at, kRecordNow);

  // A listed id without its reminder: none changed, none made.
  record().reminder_ids = {"gone"};
  input.reminder = options("2026-01-01", " Own ");
  ASSERT_TRUE(update_record(slot_, input));
  EXPECT_EQ(data().reminders.size(), 1u);
  EXPECT_EQ(record().reminder_ids, std::vector<std::string>{"gone"});

  // No ids: a new reminder is attached.
  record().reminder_ids.clear();
  ASSERT_TRUE(update_record(slot_, input));
  ASSERT_EQ(data().reminders.size(), 2u);
  EXPECT_EQ(data().reminders[1].title, " Own ");
  EXPECT_EQ(record().reminder_ids, std::vector<std::string>{data().reminders[1].id});
}

TEST_F(RecordCommands, ChangedFieldsClearTheirHealthFindings) {
  auto& health = data().password_health;
  auto rule = [](std::string record_id, std::string field, std::string type) {
    HealthIgnoreRule r;
    r.record_id = std::move(record_id);
    r.field_key = std::move(field);
    r.issue_type = std::move(type);
    return r;
  };
  health.ignored_issues = {
      rule("rec-1", "username", "account_in_breach"),
      rule("rec-1", "username", "stealer_log_domain_match"),
      rule("rec-1", "username", "weak_password"),
      rule("rec-2", "username", "account_in_breach"),
      rule("rec-1", "password", "weak_password"),
      rule("rec-1", "password", "breached_password"),
      rule("rec-1", "password", "reused_password"),
      rule("rec-1", "password", "stale_password"),
  };
  health.account_breach_results.resize(2);
  health.account_breach_results[0].record_id = "rec-1";
  health.account_breach_results[0].field_key = "username";
  health.account_breach_results[1].record_id = "rec-2";
  health.account_breach_results[1].field_key = "username";
  health.stealer_log_results.resize(1);
  health.stealer_log_results[0].record_id = "rec-1";
  health.stealer_log_results[0].field_key = "username";
  health.breach_results.resize(2);
  health.breach_results[0].record_id = "rec-1";
  health.breach_results[0].field_key = "password";
  health.breach_results[1].record_id = "rec-1";
  health.breach_results[1].field_key = "passphrase";

  Record input = update_input();
  input.fields["username"] = "admin";
  input.fields["password"] = "new-secret";
  ASSERT_TRUE(update_record(slot_, input));

  std::vector<std::string> left;
  for (const auto& r : health.ignored_issues)
    left.push_back(r.record_id + "/" + r.field_key + "/" + r.issue_type);
  EXPECT_EQ(left, (std::vector<std::string>{"rec-1/username/weak_password",
                                            "rec-2/username/account_in_breach",
                                            "rec-1/password/stale_password"}));
  ASSERT_EQ(health.account_breach_results.size(), 1u);
  EXPECT_EQ(health.account_breach_results[0].record_id, "rec-2");
  EXPECT_TRUE(health.stealer_log_results.empty());
  ASSERT_EQ(health.breach_results.size(), 1u);
  EXPECT_EQ(health.breach_results[0].field_key, "passphrase");
  EXPECT_EQ(record().field_security_metadata.at("password").secret_updated_at, kRecordNow);
}

}  // namespace
}  // namespace quillmar::testing
