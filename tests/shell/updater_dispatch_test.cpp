// The updater's four commands through the dispatcher: arguments, answers as
// JSON and failures as the page's rejections.
#include <filesystem>
#include <string>

#include "file_support.h"
#include "http_stand_in.h"
#include "shell_fixture.h"
#include "updater/version_check.h"

namespace quillmar::testing {
namespace {

using test_support::HttpStandIn;

class UpdaterDispatch : public ShellFixture {
 protected:
  void TearDown() override {
    clear_version_endpoints_for_testing();
    ShellFixture::TearDown();
  }
};

TEST_F(UpdaterDispatch, VersionAndLastUpdateStatus) {
  // The status is looked up under HOME, so the variable must point into root_ before the first
  // call.
  ScopedEnv home("HOME", (root_ / "home").string());
  EXPECT_EQ(invoke("quillmar_current_version"), ok("\"0.1.89\""));
  EXPECT_EQ(invoke("take_quillmar_update_status"), ok("null"));
  const auto updates = root_ / "home/.local/share/Quillmar/updates";
  std::filesystem::create_directories(updates);
  write_file(updates / "update-error.txt", "更新助手位置无效\n");
  // The answer puts a fixed sentence before the file's text and drops its trailing newline. Taking
  // the status uses it up, so the same call then answers null.
  EXPECT_EQ(invoke("take_quillmar_update_status"),
            ok("\"上次自动更新失败，已恢复原版本：更新助手位置无效\""));
  EXPECT_EQ(invoke("take_quillmar_update_status"), ok("null"));
}

TEST_F(UpdaterDispatch, DownloadDecodesItsArgumentsThenRefuses) {
  struct Case {
    std::string payload;
    std::string rejection;
  };
  // The first two payloads fail in decoding, on a missing key and on a number where a string
  // belongs. The third decodes, with an empty URL and 64 hash characters, and so reaches the
  // command's own refusal.
  const Case cases[] = {
      {"{}",
       "\"invalid args `downloadUrl` for command `download_quillmar_update`: command "
       "download_quillmar_update missing required key downloadUrl\""},
      {R"({"downloadUrl":"https://x","expectedSha256":7})",
       "\"invalid args `expectedSha256` for command `download_quillmar_update`: invalid type: "
       "integer `7`, expected a string\""},
      {R"({"downloadUrl":"","expectedSha256":")" + std::string(64, 'a') + "\"}",
       "\"macos_auto_update_not_available_in_batch_m1\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke("download_quillmar_update", c.payload), rejected(c.rejection)) << c.payload;
  }
}

TEST_F(UpdaterDispatch, VersionCheckAnswersTheRecordOrTheFailure) {
  HttpStandIn primary;
  HttpStandIn secondary;
  ASSERT_TRUE(primary.started() && secondary.started());
  set_version_endpoints_for_testing(
      {primary.base_url() + "/api/version", secondary.base_url() + "/api/version"});
  // The body has an unknown key and starts with force_update; the answer drops the former and
  // moves the latter to its own fixed place.
  primary.answer({200,
                  R"({"force_update":false,"app":"quillmar","platform":"linux",)"
                  R"("latest_version":"0.2.0","min_supported_version":"0.1.0","download_url":"d",)"
                  R"("sha256":"s","release_notes_url":"r","message":"m","extra":1})"});
  EXPECT_EQ(invoke("check_quillmar_version"),
            ok(R"({"app":"quillmar","platform":"linux","latest_version":"0.2.0",)"
               R"("min_supported_version":"0.1.0","download_url":"d","sha256":"s",)"
               R"("release_notes_url":"r","force_update":false,"message":"m"})"));
  // With both endpoints failing, the rejection reports the second one's 404, not the first one's
  // 500.
  primary.answer({500, ""});
  secondary.answer({404, ""});
  EXPECT_EQ(invoke("check_quillmar_version"),
            rejected("\"version_server_unavailable: 404 Not Found\""));
}

}  // namespace
}  // namespace quillmar::testing
