// The plaintext CSV export through the dispatcher, on an open vault whose
// master password is checked for real: the answer, the file, the refusals.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "file_support.h"
#include "import_export/plaintext_export.h"
#include "shell_fixture.h"
#include "vault/command_support.h"

namespace quillmar::testing {
namespace {

class ExportDispatch : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    app_.reset();
    VaultCommandTest::TearDown();
  }

  // The application over the fixture's vault as it stands.
  Application& app() {
    if (!app_) {
      AppOptions options;
      options.paths = temp_app_paths(dir_ / "app");
      app_ = std::make_unique<Application>(shell_, std::move(options));
      **app_->vault.session.lock() = std::move(slot_);
    }
    return *app_;
  }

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
  const auto json = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "record_count", "size_bytes", "created_at"}));
  EXPECT_EQ(json["path"], target.string());
  EXPECT_EQ(json["record_count"], 0);
  EXPECT_EQ(json["size_bytes"], 108);
  EXPECT_TRUE(std::regex_match(json["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(read_file(target), kPlaintextExportHeader);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"vault.csv"});
}

TEST_F(ExportDispatch, RefusalsLeaveTheFilesUntouched) {
  write_file(out_ / "taken.csv", "");
  struct Case {
    std::string path;
    std::string password;
    bool confirmed;
    std::string error;
  };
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
    EXPECT_EQ(names_in(out_), std::vector<std::string>{"taken.csv"});
    EXPECT_EQ(read_file(out_ / "taken.csv"), "");
  }
  auto missing = invoke_on(app(), "export_plaintext_csv",
                           R"({"exportPath":"x","currentPassword":"p","remoteTotpCode":""})");
  EXPECT_EQ(missing, (InvokeAnswer{false, nlohmann::json("invalid args `confirmExportAll` for "
                                                         "command `export_plaintext_csv`: command "
                                                         "export_plaintext_csv missing required "
                                                         "key confirmExportAll")
                                              .dump()}));
}

TEST_F(ExportDispatch, RefusedWhileTheAppLockIsUp) {
  slot_->ui_locked = true;
  EXPECT_EQ(export_csv((out_ / "a.csv").string()),
            (InvokeAnswer{false, nlohmann::json("应用界面已锁定").dump()}));
  EXPECT_TRUE(names_in(out_).empty());
}

}  // namespace
}  // namespace quillmar::testing
