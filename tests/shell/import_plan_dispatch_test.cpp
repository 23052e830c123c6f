// The dry run through the dispatcher: the request is read before any state
// is looked at, then the refusals in order, then the plan's answer, with
// nothing changed.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "import_export/plan.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// Gives the dry run a vault with one known record and, when a test asks for it, a pending session
// written straight into the application. No file or preview is involved, so the plan depends on
// these values alone.
class ImportPlanDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    AppOptions options;
    options.paths = temp_app_paths(dir_ / "app");
    app_ = std::make_unique<Application>(shell_, std::move(options));
    // The record the first import row will collide with: same title and username, different
    // password. It must be added before slot_ is moved into the application.
    Record stored;
    stored.id = "stored-1";
    stored.title = "Mail";
    stored.fields = {{"username", "ann"}, {"password", "old"}};
    slot_->data.records.push_back(stored);
    **app_->vault.session.lock() = std::move(slot_);
  }
  void TearDown() override {
    app_.reset();
    VaultCommandTest::TearDown();
  }

  // Row 1 matches the stored record by title and username but brings the password "new" against
  // "old"; row 2 matches nothing. A plan over the two therefore has one duplicate and one record
  // to create.
  void put_pending_session() {
    ImportSession session;
    session.session_id = "sess-1";
    session.file_hash = std::string(64, 'b');
    session.source = ImportSourceFormat::bitwarden_csv;
    NormalizedImportRecord row;
    row.source_label = "Bitwarden CSV";
    row.source_id = "row:1";
    row.title = "Mail";
    row.username = "ann";
    row.password = "new";
    session.records.push_back(row);
    // The same object is reused after being copied in, so row 2 keeps the label and password of
    // row 1 and changes the rest.
    row.source_id = "row:2";
    row.title = "Other";
    row.username = "zed";
    session.records.push_back(row);
    session.issues.push_back({"note", "m", 0, false});
    **app_->import_session.lock() = std::move(session);
  }
  // The request is pasted in as raw JSON, so a test can send wrong keys or values, but the text
  // itself has to be valid JSON.
  InvokeAnswer dry_run(const std::string& request_json) {
    return invoke_on(*app_, "dry_run_import", R"({"request":)" + request_json + "}");
  }
  // Refusals are answered as a JSON string, so the expected text is quoted and escaped the same
  // way before comparing.
  static InvokeAnswer refused(const std::string& text) {
    return InvokeAnswer{false, nlohmann::json(text).dump()};
  }

  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(ImportPlanDispatch, RefusalsInOrder) {
  // A request that cannot be read is refused before the vault is looked at.
  (**app_->vault.session.lock()).reset();
  // The key is spelled with an underscore in this command; the camel-case form counts as missing,
  // not as an alias.
  EXPECT_EQ(dry_run(R"({"sessionId":"sess-1"})"),
            refused("invalid args `request` for command `dry_run_import`: missing field "
                    "`session_id`"));
  // Neither a vault nor a session exists here, yet the unknown action is what gets reported, so
  // the whole request is read before any state.
  EXPECT_EQ(dry_run(R"({"session_id":"s","default_duplicate_action":"replace"})"),
            refused("invalid args `request` for command `dry_run_import`: unknown variant "
                    "`replace`, expected one of `skip`, `overwrite`, `merge`, `keep_both`"));
  auto missing = invoke_on(*app_, "dry_run_import", "{}");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("missing required key request"), std::string::npos);
  // The same closed vault finally shows once the request can be read.
  EXPECT_EQ(dry_run(R"({"session_id":"sess-1"})"), refused("保险箱未解锁"));
}

TEST_F(ImportPlanDispatch, NeedsAnOpenVaultAndAPendingSession) {
  // The vault is open but nothing is pending, which is reported as expired. A mismatch, further
  // down, needs a pending session with a different id.
  EXPECT_EQ(dry_run(R"({"session_id":"sess-1"})"), refused("import_session_expired"));
  put_pending_session();
  (**app_->vault.session.lock())->ui_locked = true;
  // The id matches the pending session, so this refusal comes from the interface lock alone.
  EXPECT_EQ(dry_run(R"({"session_id":"sess-1"})"), refused("应用界面已锁定"));
  (**app_->vault.session.lock())->ui_locked = false;
  EXPECT_EQ(dry_run(R"({"session_id":"sess-0"})"), refused("import_session_mismatch"));
  // The id has to match for this case to get as far as the template check.
  EXPECT_EQ(dry_run(R"({"session_id":"sess-1","target_template_id":"none"})"),
            refused("import_template_invalid"));
  // Clearing brings back the first state: the id that was just accepted is now expired.
  EXPECT_TRUE(invoke_on(*app_, "clear_import_preview").resolved);
  EXPECT_EQ(dry_run(R"({"session_id":"sess-1"})"), refused("import_session_expired"));
}

TEST_F(ImportPlanDispatch, AnswersThePlanAndChangesNothing) {
  put_pending_session();
  const std::string before = (**app_->vault.session.lock())->data.updated_at;
  // The action is given here as an object with a null value, and as a plain string in the last
  // request of this test; both forms are accepted.
  const std::string request =
      R"({"session_id":"sess-1","default_duplicate_action":{"merge":null},"target_project_id":"project-1"})";
  auto answer = dry_run(request);
  ASSERT_TRUE(answer.resolved) << answer.json;
  auto plan = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "session_id", "source_label", "original_count", "candidate_count", "invalid_count",
                "duplicate_count", "create_count", "skip_count", "merge_count", "overwrite_count",
                "keep_both_count", "undecided_count", "warning_count", "duplicates", "ready"}));
  EXPECT_EQ(plan["source_label"], "Bitwarden CSV");
  // The two rows split into one create for "Other" and one merge for "Mail".
  EXPECT_EQ(plan["create_count"], 1);
  EXPECT_EQ(plan["merge_count"], 1);
  // The merge leaves a password conflict, "new" against "old", and the default action alone does
  // not make the plan ready. A decision for that row does, as the last request shows.
  EXPECT_EQ(plan["ready"], false);
  EXPECT_EQ(plan["warning_count"], 2);
  ASSERT_EQ(plan["duplicates"].size(), 1u);
  EXPECT_EQ(plan["duplicates"][0]["existing_record_id"], "stored-1");
  EXPECT_EQ(plan["duplicates"][0]["kind"], "title_username");
  EXPECT_EQ(plan["duplicates"][0]["password_conflict"], true);

  // The same again: nothing moved, the session is still pending.
  EXPECT_EQ(dry_run(request), answer);
  // The vault still has its old update time and its single record, so neither the create nor the
  // merge was carried out.
  EXPECT_EQ((**app_->vault.session.lock())->data.updated_at, before);
  EXPECT_EQ((**app_->vault.session.lock())->data.records.size(), 1u);
  ASSERT_TRUE(**app_->import_session.lock());
  EXPECT_EQ((**app_->import_session.lock())->records.size(), 2u);

  // A decision is a pair of row index and action and wins over the default. Index 0 is the row
  // with source id "row:1", so that row is kept beside the stored record instead of being merged.
  auto kept = dry_run(
      R"({"session_id":"sess-1","default_duplicate_action":"merge","duplicate_decisions":[[0,"keep_both"]]})");
  ASSERT_TRUE(kept.resolved);
  auto second = nlohmann::json::parse(kept.json);
  EXPECT_EQ(second["ready"], true);
  // One warning fewer than under the merge, where the count was 2.
  EXPECT_EQ(second["warning_count"], 1);
  EXPECT_EQ(second["keep_both_count"], 1);
}

}  // namespace
}  // namespace quillmar::testing
