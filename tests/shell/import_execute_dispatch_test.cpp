// The import command through the dispatcher: its argument, its answer, and
// the application's save steps marking iCloud Drive work pending.
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "import_export/preview.h"
#include "storage/save.h"
#include "storage/session_support.h"
#include "vault_app_fixture.h"

namespace quillmar::testing {
namespace {

class ImportExecuteDispatch : public VaultAppTest {
 protected:
  UnlockedVault& vault() { return ***app_->vault.session.lock(); }

  // A preview of a small Chrome CSV file, which leaves the pending session.
  std::string preview(const std::string& csv) {
    const auto path = dir_ / "in.csv";
    std::ofstream(path, std::ios::binary) << csv;
    auto answer =
        invoke_on(*app_, "prepare_import_preview",
                  nlohmann::json{{"source", "chrome_csv"}, {"filePath", path.string()}}.dump());
    EXPECT_TRUE(answer.resolved) << answer.json;
    return nlohmann::json::parse(answer.json).value("session_id", "");
  }
};

TEST_F(ImportExecuteDispatch, ReadsTheRequestAndAnswersTheCounts) {
  auto missing = invoke_on(*app_, "execute_import", R"({"request":{"sessionId":"x"}})");
  EXPECT_EQ(missing, (InvokeAnswer{false, nlohmann::json("invalid args `request` for command "
                                                         "`execute_import`: missing field "
                                                         "`session_id`")
                                              .dump()}));

  vault().data.apple_sync.enabled = true;
  const std::string id = preview(
      "name,url,username,password\n"
      "Mail,https://mail.example,me,pw1\n"
      "Mail,https://mail.example,me,pw1\n");
  ASSERT_FALSE(id.empty());
  auto answer =
      invoke_on(*app_, "execute_import", nlohmann::json{{"request", {{"session_id", id}}}}.dump());
  ASSERT_TRUE(answer.resolved) << answer.json;
  const auto json = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "original_count", "success_count",
                                            "skipped_count", "merged_count", "overwritten_count",
                                            "kept_both_count", "invalid_count", "warning_count",
                                            "executed_at", "recovery_point"}));
  EXPECT_EQ(json["source"], "Chrome CSV");
  EXPECT_EQ(json["original_count"], 2);
  EXPECT_EQ(json["success_count"], 1);
  EXPECT_EQ(json["skipped_count"], 1);
  EXPECT_EQ(json["executed_at"], std::string(kCommandNow));
  EXPECT_TRUE(std::filesystem::exists(json["recovery_point"].get<std::string>()));

  EXPECT_EQ(vault().data.records.size(), 1u);
  EXPECT_TRUE(vault().data.apple_sync.pending);
  EXPECT_EQ(vault().data.apple_sync.status, "pending");

  auto again =
      invoke_on(*app_, "execute_import", nlohmann::json{{"request", {{"session_id", id}}}}.dump());
  EXPECT_EQ(again, (InvokeAnswer{false, nlohmann::json("import_session_expired").dump()}));
}

// The import's stages reach the page as events of counts only; a cancel the
// command thread already passed does not stop a later import, and a cancel
// sent while the command thread runs the import stops it before the save.
TEST_F(ImportExecuteDispatch, TellsThePageItsStagesAndStopsWhenCancelled) {
  EXPECT_EQ(invoke_on(*app_, "cancel_import"), (InvokeAnswer{true, "null"}));
  EXPECT_FALSE(app_->import_cancel_asked) << "a passed cancel stops no later import";
  const std::string id = preview(
      "name,url,username,password\n"
      "Mail,https://mail.example,me,pw1\n"
      "Shop,https://shop.example,me,pw2\n");
  const std::string request = nlohmann::json{{"request", {{"session_id", id}}}}.dump();

  // As handle_invoke does for a cancel sent while the import holds the command thread.
  app_->import_cancel_asked = true;
  auto cancelled = invoke_on(*app_, "execute_import", request);
  EXPECT_EQ(cancelled, (InvokeAnswer{false, nlohmann::json("import_cancelled").dump()}));
  EXPECT_TRUE(vault().data.records.empty());
  EXPECT_FALSE(app_->import_cancel_asked) << "the next import is not stopped";

  auto answer = invoke_on(*app_, "execute_import", request);
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(vault().data.records.size(), 2u);
  std::vector<std::string> progress;
  for (const auto& [name, payload] : shell_.events()) {
    if (name == "quillmar://import-progress") progress.push_back(payload);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"stage":"applying","done":0,"total":2})",
                                                R"({"stage":"applying","done":0,"total":2})",
                                                R"({"stage":"applying","done":2,"total":2})",
                                                R"({"stage":"saving","done":2,"total":2})",
                                                R"({"stage":"checking","done":2,"total":2})"}));
}

// The import keeps its sealed text's layout for the next stamps (no second
// document): the next save reads only what it changed from the held
// ciphertext and stamps the edit it makes and nothing else.
TEST_F(ImportExecuteDispatch, TheSaveAfterAnImportStampsOnlyItsEdit) {
  const std::string id = preview(
      "name,url,username,password\n"
      "Mail,https://mail.example,me,pw1\n");
  ASSERT_FALSE(id.empty());
  auto answer =
      invoke_on(*app_, "execute_import", nlohmann::json{{"request", {{"session_id", id}}}}.dump());
  ASSERT_TRUE(answer.resolved) << answer.json;
  ASSERT_EQ(vault().data.records.size(), 1u);
  EXPECT_NE(vault().sealed_memo, nullptr);
  const StampMap imported = vault().data.sync_metadata.field_versions;
  const Record& record = vault().data.records[0];
  const std::string password = "/record_entities/" + record.id + "/record/fields/password";
  // The new record stamped whole by the import's save.
  EXPECT_TRUE(imported.contains("/record_entities/" + record.id));

  vault().data.records[0].fields["password"] = "pw2";
  ASSERT_TRUE(save_session(vault()));
  const StampMap& after = vault().data.sync_metadata.field_versions;
  std::vector<std::string> changed;
  for (const auto& [path, stamp] : after) {
    const auto before = imported.find(path);
    if (before == imported.end() || !(before->second == stamp)) changed.push_back(path);
  }
  EXPECT_EQ(changed, std::vector<std::string>{password});
  EXPECT_EQ(after.size(), imported.size() + 1);
  EXPECT_EQ(data_on_disk(vault().vault_path, vault().vault_key).sync_metadata,
            vault().data.sync_metadata);
  EXPECT_NE(vault().sealed_memo, nullptr);
}

}  // namespace
}  // namespace quillmar::testing
