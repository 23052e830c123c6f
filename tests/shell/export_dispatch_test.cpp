// The plaintext CSV export through the dispatcher, on an open vault whose
// master password is checked for real: the answer, the file, the refusals,
// and the round trip through the generic CSV import.
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "file_support.h"
#include "import_export/apply.h"
#include "import_export/lookups.h"
#include "import_export/plaintext_export.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

// Runs export and import commands on the vault of VaultCommandTest. A test first arranges the
// vault through the base fixture, and its first call to app() then hands that vault to the
// application. From there on the vault is reached through the application's session.
class ExportDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    // Exports get a directory apart from the application's own files under dir_/app, so a listing
    // of out_ shows exactly what the export commands left behind.
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    // The application goes first, while the base fixture it was built over is still standing.
    app_.reset();
    VaultCommandTest::TearDown();
  }

  // The application over the fixture's vault as it stands.
  Application& app() {
    // Built on first use and kept, so several commands in one test share one session. The vault is
    // moved out of slot_ here, so changes through slot_, such as raising the app lock, must be
    // made before this runs.
    if (!app_) {
      AppOptions options;
      options.paths = temp_app_paths(dir_ / "app");
      app_ = std::make_unique<Application>(shell_, std::move(options));
      // As unlock_vault does: the session saves through the application's steps.
      slot_->save_steps = app_->vault.save_steps;
      **app_->vault.session.lock() = std::move(slot_);
    }
    return *app_;
  }

  // The defaults describe an export that should be accepted, so each test overrides only what it
  // wants refused.
  InvokeAnswer export_csv(const std::string& path, const std::string& password = "correct horse",
                          bool confirmed = true) {
    const nlohmann::json args = {{"exportPath", path},
                                 {"currentPassword", password},
                                 {"remoteTotpCode", ""},
                                 {"confirmExportAll", confirmed}};
    return invoke_on(app(), "export_plaintext_csv", args.dump());
  }

  fs::path out_;
  FakeDesktopShell shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(ExportDispatch, EmptyVaultGivesTheHeader) {
  const fs::path target = out_ / "vault.csv";
  auto answer = export_csv(target.string());
  ASSERT_TRUE(answer.resolved) << answer.json;
  // The ordered parser keeps the keys as written. The plain one sorts them by name and would put
  // created_at first, hiding a change in the order the page receives.
  const auto json = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "record_count", "size_bytes", "created_at"}));
  EXPECT_EQ(json["path"], target.string());
  EXPECT_EQ(json["record_count"], 0);
  // With no records the file is the header line alone, so these 108 bytes are the header's length,
  // and the content check below confirms it.
  EXPECT_EQ(json["size_bytes"], 108);
  EXPECT_TRUE(std::regex_match(json["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(read_file(target), kPlaintextExportHeader);
  // The file holds passwords in plain text, so only its owner may read or write it.
  EXPECT_EQ(mode_of(target), 0600u);
  // The listing also shows that no temporary file stays beside the finished export.
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"vault.csv"});
}

TEST_F(ExportDispatch, RefusalsLeaveTheFilesUntouched) {
  // An empty file is enough to count as an existing target; the export must not take it for a free
  // name because it has no content.
  write_file(out_ / "taken.csv", "");
  struct Case {
    std::string path;
    std::string password;
    bool confirmed;
    std::string error;
  };
  // Each row is refused for one reason. The correct password does not make up for a missing
  // confirmation, an empty password has its own message, and a path of spaces counts as no path.
  const std::vector<Case> cases = {
      // The password is not looked at without the confirmation.
      {(out_ / "a.csv").string(), "wrong", false, "plaintext_export_confirmation_required"},
      {(out_ / "a.csv").string(), "correct horse", false, "plaintext_export_confirmation_required"},
      {(out_ / "a.csv").string(), "wrong", true, "当前主密码不正确"},
      {(out_ / "a.csv").string(), "", true, "请输入当前主密码"},
      {"   ", "correct horse", true, "plaintext_export_path_required"},
      {(out_ / "taken.csv").string(), "correct horse", true, "plaintext_export_target_exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_csv(c.path, c.password, c.confirmed),
              (InvokeAnswer{false, nlohmann::json(c.error).dump()}))
        << c.path << " " << c.password;
    // Checked after every case, so a refused export to a.csv may not leave even an empty file
    // behind.
    EXPECT_EQ(names_in(out_), std::vector<std::string>{"taken.csv"});
    EXPECT_EQ(read_file(out_ / "taken.csv"), "");
  }
  // A confirmation left out altogether is an argument error. It is not read as false, which would
  // give plaintext_export_confirmation_required instead.
  auto missing = invoke_on(app(), "export_plaintext_csv",
                           R"({"exportPath":"x","currentPassword":"p","remoteTotpCode":""})");
  EXPECT_EQ(missing, (InvokeAnswer{false, nlohmann::json("invalid args `confirmExportAll` for "
                                                         "command `export_plaintext_csv`: command "
                                                         "export_plaintext_csv missing required "
                                                         "key confirmExportAll")
                                              .dump()}));
}

TEST_F(ExportDispatch, RefusedWhileTheAppLockIsUp) {
  // Set before the first export_csv() call, which moves the session out of slot_. Path, password
  // and confirmation are all acceptable, so only the lock can cause the refusal.
  slot_->ui_locked = true;
  EXPECT_EQ(export_csv((out_ / "a.csv").string()),
            (InvokeAnswer{false, nlohmann::json("应用界面已锁定").dump()}));
  EXPECT_TRUE(names_in(out_).empty());
}

// The custom fields an export carries back: every non-empty field but the
// title, the notes, the provenance keys and the keys that gave the url,
// username and password columns, under their "import_" keys.
// The fields an import of the export gives back: every non-empty one under
// its own key; the provenance keys are the new import's.
RecordFields export_round_trip_fields(const Record& record) {
  RecordFields out;
  for (const auto& [key, value] : record.fields) {
    if (!value.empty() && !key.starts_with("import_")) out[key] = value;
  }
  // The title comes from the record itself, trimmed. Thus r-box, which has no title among its
  // fields, is still expected to come back with title "Build box".
  out["title"] = std::string(trim_white_space(record.title));
  return out;
}

TEST_F(ExportDispatch, RoundTripThroughTheGenericImport) {
  const std::string category = data().categories.front().id;
  const auto make = [&](std::string id, std::string title, std::string template_id,
                        RecordFields fields, std::vector<std::string> tags) {
    Record record;
    record.id = std::move(id);
    record.title = std::move(title);
    record.category_id = category;
    record.template_id = std::move(template_id);
    record.project_id = "project-1";
    record.fields = std::move(fields);
    record.tags = std::move(tags);
    return record;
  };
  auto& records = data().records;
  // Commas, quotes and a line break test the CSV quoting. The second password under login_password
  // must return under its own key, while empty_one and the old import_ keys are expected to
  // disappear.
  records.push_back(make("r-mail", "Mail, home", template_of_type("website").id,
                         {{"title", "Mail, home"},
                          {"url", "https://mail.example/login"},
                          {"username", "me@example.com"},
                          {"password", "pw, \"quoted\""},
                          {"login_password", "older"},
                          {"notes", "line 1\nline 2"},
                          {"E-Mail 2", "alt@example.com"},
                          {"security_question", "'=x"},
                          {"empty_one", ""},
                          {"import_source", "Chrome CSV"},
                          {"import_source_id", "row:3"},
                          {"import_file_hash", std::string(64, 'a')}},
                         {"work", "邮件"}));
  records.push_back(make("r-box", "Build box", template_of_type("server").id,
                         {{"host", "10.0.0.1"},
                          {"username", "root"},
                          {"password", "s3cret"},
                          {"port", "22"},
                          {"notes", "机房 A"}},
                         {"ops"}));
  // Has no url, username, password or notes key. Its panel_url, account_email and api_secret must
  // come back under those same names, not under the names of the file's columns.
  records.push_back(make("r-api", "API", template_of_type("server").id,
                         {{"panel_url", "https://panel.example"},
                          {"account_email", "ops@example.com"},
                          {"api_secret", "@token"},
                          {"region", "=eu-west"}},
                         {}));
  // Spreadsheets can take text that starts with such characters for a formula. Whatever the export
  // does about that, the import must undo exactly: "'=x" keeps its own apostrophe and "-5" gains
  // none.
  const std::vector<std::string> formulas = {"=SUM(A1)", "'=x", "'", "-5", " =x", "\t=1", "\r=1"};
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    const std::string& value = formulas[i];
    // Titles are compared after trimming, so a value with outer white space cannot serve as one. "
    // =x" at index 4 gives the title "Formula 4", while "-5" is used as it is.
    const bool plain_title = value == trim_white_space(value);
    records.push_back(make("r-f" + std::to_string(i),
                           plain_title ? value : "Formula " + std::to_string(i),
                           template_of_type("website").id,
                           {{"url", value + "/f" + std::to_string(i)},
                            {"username", value},
                            {"password", value},
                            {"notes", value},
                            {"formula", value}},
                           {std::string(trim_white_space(value)) + "tag"}));
  }
  // A copy, because the vault's own records are cleared before the import and the comparison at
  // the end needs them.
  const std::vector<Record> originals = records;

  const fs::path file = out_ / "export.csv";
  auto exported = export_csv(file.string());
  ASSERT_TRUE(exported.resolved) << exported.json;
  (**app().vault.session.lock())->data.records.clear();

  // The vault's records have just been cleared, so whatever is found after the import came from
  // the file.
  auto preview =
      invoke_on(app(), "prepare_import_preview",
                nlohmann::json{{"source", "generic_csv"}, {"filePath", file.string()}}.dump());
  ASSERT_TRUE(preview.resolved) << preview.json;
  const auto previewed = nlohmann::json::parse(preview.json);
  EXPECT_EQ(previewed["original_count"], originals.size());
  EXPECT_EQ(previewed["invalid_count"], 0);
  // The import is tied to the preview by the session_id it answered, so the preview has to succeed
  // first.
  auto imported =
      invoke_on(app(), "execute_import",
                nlohmann::json{{"request", {{"session_id", previewed["session_id"]}}}}.dump());
  ASSERT_TRUE(imported.resolved) << imported.json;
  EXPECT_EQ(nlohmann::json::parse(imported.json)["success_count"], originals.size());

  const auto& back = (**app().vault.session.lock())->data.records;
  // Must stop the test on a mismatch, because the loop reads back by the index of the originals.
  // Pairing by position also requires the export and the import to keep the record order.
  ASSERT_EQ(back.size(), originals.size());
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const Record& was = originals[i];
    const Record& now = back[i];
    SCOPED_TRACE(was.id);
    EXPECT_EQ(now.title, was.title);
    EXPECT_EQ(record_url_value(now), record_url_value(was));
    EXPECT_EQ(record_username_value(now), record_username_value(was));
    EXPECT_EQ(record_password_value(now), record_password_value(was));
    // Missing notes and empty notes count as equal, as r-api has none.
    EXPECT_EQ(now.fields.contains("notes") ? now.fields.at("notes") : "",
              was.fields.contains("notes") ? was.fields.at("notes") : "");
    EXPECT_EQ(now.tags, was.tags);
    // Leaves out the new import's provenance keys and compares the rest as a whole, so an extra
    // key fails just as a lost one does.
    RecordFields own;
    for (const auto& [key, value] : now.fields) {
      if (!key.starts_with("import_")) own[key] = value;
    }
    EXPECT_EQ(own, export_round_trip_fields(was));
    EXPECT_EQ(now.template_id, was.template_id);
    // The loop above skips everything under import_, so leftovers there would go unseen. These
    // names are checked directly; the last is what r-mail's old import_source would become if it
    // were prefixed a second time.
    EXPECT_FALSE(now.fields.contains("import_password"));
    EXPECT_FALSE(now.fields.contains("import_custom_fields_json"));
    EXPECT_FALSE(now.fields.contains("import_import_source"));
  }
}

}  // namespace
}  // namespace quillmar::testing
