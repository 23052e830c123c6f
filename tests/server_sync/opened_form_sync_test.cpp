// A vault file in an older form (written by an older build, or lacking a
// default) is brought into shape as it is opened. What that fills in or
// changes is no change of the computer that opened it: another computer's
// edit of the same value, which it has not seen yet, must survive its next
// save and exchange.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "two_device_support.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::TwoDeviceSync;

struct OlderFormCase {
  const char* name;
  // Puts the value into the shared file in its older form.
  std::function<void(VaultData&)> write_older_form;
  // The other computer's edit of that value, after it opened the file.
  std::function<void(VaultData&)> edit;
  // The value as a document holds it.
  std::function<std::string(const VaultData&)> value;
  std::string edited;
};

void PrintTo(const OlderFormCase& row, std::ostream* out) { *out << row.name; }

Record legacy_record() {
  Record r;
  r.id = "r-2";
  r.category_id = "cat-1";
  r.template_id = "tpl-1";
  r.title = "old server";
  r.created_at = "2025-01-01T00:00:00Z";
  r.updated_at = r.created_at;
  // The single-purpose values of the old layout, no fields.
  r.username = "bob";
  r.secret = "old-secret";
  return r;
}

std::string record_field(const VaultData& data, std::string_view id, std::string_view key) {
  for (const Record& r : data.records) {
    if (r.id != id) continue;
    const auto it = r.fields.find(std::string(key));
    return it == r.fields.end() ? "<no field>" : it->second;
  }
  return "<no record>";
}

Reminder reminder_without_defaults() {
  Reminder reminder;
  reminder.id = "rem-1";
  reminder.record_id = "r-1";
  reminder.title = "renew";
  reminder.remind_at = "2025-06-01T00:00:00Z";
  reminder.created_at = "2025-01-01T00:00:00Z";
  reminder.updated_at = reminder.created_at;
  // An older build left these empty; the open fills them in.
  reminder.repeat.clear();
  reminder.message_template.clear();
  return reminder;
}

std::string reminder_member(const VaultData& data, std::string Reminder::*member) {
  for (const Reminder& reminder : data.reminders) {
    if (reminder.id == "rem-1") return reminder.*member;
  }
  return "<no reminder>";
}

TemplateField field_without_type() {
  TemplateField field;
  field.key = "PIN";
  field.label = "PIN";
  field.sort_order = 0;
  // Empty: the open makes it "text" and the key lower case.
  field.field_type.clear();
  return field;
}

std::string template_label(const VaultData& data) {
  for (const Template& element : data.templates) {
    if (element.id == "tpl-1")
      return element.fields.empty() ? "<no field>" : element.fields[0].label;
  }
  return "<no template>";
}

class OlderFormSync : public TwoDeviceSync, public ::testing::WithParamInterface<OlderFormCase> {
 protected:
  // The value in both sessions, both files and the service's copy.
  std::vector<std::string> everywhere(const OlderFormCase& row) {
    std::vector<std::string> values;
    for (Device* device : {&a_, &b_}) {
      with(*device, [&](UnlockedVault& s) { values.push_back(row.value(s.data)); });
      auto file = read_vault_file(device->vault_path);
      values.push_back(file ? row.value(data_of(*file)) : "<unreadable>");
    }
    auto current = service_.current(testing::kTwoDeviceAccount, testing::kTwoDeviceVault);
    values.push_back(current ? row.value(data_of_bytes(current->bytes)) : "<no copy>");
    return values;
  }
};

TEST_P(OlderFormSync, AnotherComputersEditOfANormalisedValueSurvives) {
  const OlderFormCase& row = GetParam();
  start_with_saveable_record();
  with(a_, [&](UnlockedVault& s) {
    row.write_older_form(s.data);
    ASSERT_TRUE(save_session(s));
  });
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  // Both computers open the file as it is stored.
  unlock(a_);
  unlock(b_);

  clock_.advance(std::chrono::seconds{1});
  with(b_, [&](UnlockedVault& s) {
    row.edit(s.data);
    ASSERT_TRUE(save_session(s));
  });
  expect_status(auto_sync(b_), "uploaded");
  // A, not synced since it opened the file, saves an edit elsewhere.
  edit(a_, "password", "a-edit");
  expect_status(auto_sync(a_), "merged");
  expect_status(auto_sync(b_), "downloaded");

  EXPECT_EQ(everywhere(row), std::vector<std::string>(5, row.edited)) << row.name;
  expect_everywhere("password", "a-edit", row.name);
}

// The copy a download installs is normalised as it is opened too: B takes
// the file in its older form from the service and, without opening it
// again, saves an edit elsewhere after A changed the value.
TEST_P(OlderFormSync, AnEditOfAValueADownloadNormalisedSurvives) {
  const OlderFormCase& row = GetParam();
  start_with_saveable_record();
  with(a_, [&](UnlockedVault& s) {
    row.write_older_form(s.data);
    ASSERT_TRUE(save_session(s));
  });
  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");

  unlock(a_);
  clock_.advance(std::chrono::seconds{1});
  with(a_, [&](UnlockedVault& s) {
    row.edit(s.data);
    ASSERT_TRUE(save_session(s));
  });
  expect_status(auto_sync(a_), "uploaded");
  edit(b_, "password", "b-edit");
  expect_status(auto_sync(b_), "merged");
  expect_status(auto_sync(a_), "downloaded");

  EXPECT_EQ(everywhere(row), std::vector<std::string>(5, row.edited)) << row.name;
  expect_everywhere("password", "b-edit", row.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OlderFormSync,
    ::testing::Values(
        OlderFormCase{"LegacyRecord", [](VaultData& d) { d.records.push_back(legacy_record()); },
                      [](VaultData& d) {
                        for (Record& r : d.records) {
                          if (r.id == "r-2") r.fields["password"] = "new-secret";
                        }
                      },
                      [](const VaultData& d) { return record_field(d, "r-2", "password"); },
                      "new-secret"},
        OlderFormCase{
            "ReminderDefaults",
            [](VaultData& d) { d.reminders.push_back(reminder_without_defaults()); },
            [](VaultData& d) { d.reminders[0].message_template = "续费提醒"; },
            [](const VaultData& d) { return reminder_member(d, &Reminder::message_template); },
            "续费提醒"},
        OlderFormCase{"TemplateFieldForm",
                      [](VaultData& d) {
                        for (Template& t : d.templates) {
                          if (t.id == "tpl-1") t.fields = {field_without_type()};
                        }
                      },
                      [](VaultData& d) {
                        for (Template& t : d.templates) {
                          if (t.id == "tpl-1") t.fields[0].label = "PIN 码";
                        }
                      },
                      template_label, "PIN 码"}),
    [](const ::testing::TestParamInfo<OlderFormCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmar
