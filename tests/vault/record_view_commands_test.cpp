// The read-only record commands: masked views, the editor's record, and
// revealing or copying one secret.
#include "vault/record_view_commands.h"

#include <gtest/gtest.h>

#include "record_command_support.h"

namespace quillmar::testing {
namespace {

using RecordViewCommands = RecordCommandTest;

TEST_F(RecordViewCommands, RevealAndCopyAnswerOneSecretOfALiveRecord) {
  record().fields["passphrase"] = "open sesame";
  RecycleBinEntry binned;
  binned.id = "rec-bin";
  binned.record = record();
  binned.record.id = "rec-bin";
  data().recycle_bin.push_back(binned);

  struct Case {
    const char* record_id;
    const char* field_key;
    std::optional<std::string> value;
    const char* error;
  } cases[] = {
      {"rec-1", "password", "hunter2", ""},
      {"rec-1", "passphrase", "open sesame", ""},  // sensitive by its template
      {"rec-1", "login_password", "", ""},         // sensitive, not held
      {"rec-1", "username", std::nullopt, "字段不是敏感字段"},
      {"REC-1", "password", std::nullopt, "记录不存在"},
      {"rec-bin", "password", std::nullopt, "记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record_id) + "/" + c.field_key);
    auto revealed = reveal_sensitive_field(slot_, c.record_id, c.field_key);
    auto copied = copy_sensitive_field(slot_, c.record_id, c.field_key);
    if (c.value) {
      ASSERT_TRUE(revealed && copied);
      EXPECT_EQ(*revealed, *c.value);
      EXPECT_EQ(*copied, *c.value);
    } else {
      ASSERT_FALSE(revealed || copied);
      EXPECT_EQ(revealed.error(), c.error);
      EXPECT_EQ(copied.error(), c.error);
    }
  }
}

TEST_F(RecordViewCommands, ViewsAreMaskedTheEditorIsNot) {
  record().fields["passphrase"] = "  ";
  auto records = get_records(slot_);
  ASSERT_TRUE(records);
  const auto& fields = records->at(0).fields;
  EXPECT_EQ(fields.at("password"), "");
  EXPECT_EQ(fields.at(std::string(kMarker) + "password"), "1");
  EXPECT_EQ(fields.at("passphrase"), "");
  EXPECT_FALSE(fields.contains(std::string(kMarker) + "passphrase"));
  EXPECT_EQ(fields.at("username"), "root");

  EXPECT_EQ(get_record_for_edit(slot_, "rec-1")->fields.at("password"), "hunter2");
  EXPECT_EQ(get_record_for_edit(slot_, "nope").error(), "记录不存在");

  data().password_health.account_breach.hibp_api_key = SecretString(" key ");
  data().app_lock.password_hash = "hash";
  auto view = get_vault_data(slot_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->records.at(0).fields.at("password"), "");
  EXPECT_TRUE(view->password_health.account_breach.hibp_api_key.empty());
  EXPECT_TRUE(view->password_health.account_breach.hibp_api_key_configured);
  EXPECT_EQ(view->app_lock.password_hash, "");
  EXPECT_EQ(data().records.at(0).fields.at("password"), "hunter2");

  // Search: title, then tags, then values not secret by key.
  EXPECT_EQ(search_records(slot_, " ROOT ")->size(), 1u);
  EXPECT_TRUE(search_records(slot_, "hunter2")->empty());
  EXPECT_EQ(search_records(slot_, "   ")->size(), 1u);
}

}  // namespace
}  // namespace quillmar::testing
