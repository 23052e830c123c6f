// The integration commands' bodies: where a failure stops them and what it
// leaves, and the status answer's text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "browser_integration/bridge_token.h"
#include "browser_integration/registration/commands.h"
#include "file_support.h"
#include "platform/secure_store.h"

namespace quillmar {
namespace {
namespace fs = std::filesystem;
using quillmar::testing::mode_of;
using quillmar::testing::read_file;
using quillmar::testing::TempDirTest;
using quillmar::testing::write_file;

// Drives the register and save commands against a temporary folder tree and a fake secure store,
// and checks the text of the activity answer. The fixture lays out data, home and app paths with
// an executable host script, then puts the fake store in place. A failure test spoils one step,
// runs the command and compares the error code and what the earlier steps left behind. Together
// those leftovers pin the order of work: folder, manifests, settings file, token check.
const std::string kCommandsChromeId(32, 'c');
const std::string kCommandsEdgeId(32, 'e');

class RegistrationCommandsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.data_dir = dir_ / "data";
    paths_.home = dir_ / "home";
    paths_.executable = dir_ / "app" / "corvantel-vault";
    fs::create_directories(dir_ / "app");
    host_ = dir_ / "app" / "quillmar-browser-host";
    write_file(host_, "#!/bin/sh\n");
    ::chmod(host_.c_str(), 0755);
    scope_.emplace(store_);
  }
  void TearDown() override {
    // Undone in the reverse of SetUp, so the store's scope ends while the rest of the fixture
    // still stands.
    scope_.reset();
    TempDirTest::TearDown();
  }

  // Success becomes the text "ok", so one EXPECT_EQ serves both outcomes and error() is called
  // just on a failed result.
  std::string error_of(const Result<BrowserIntegrationStatus>& r) {
    return r ? std::string("ok") : r.error();
  }

  BrowserPaths paths_;
  fs::path host_;
  platform::FakeSecureStore store_;
  std::optional<platform::ScopedSecureStore> scope_;
};

TEST_F(RegistrationCommandsTest, AFolderThatCannotBeMadeStopsRegisterAndSave) {
  write_file(dir_ / "blocker", "a file where a folder must go");
  // A path below a regular file cannot become a folder whatever the user's rights, so the failure
  // holds even for root.
  paths_.data_dir = dir_ / "blocker" / "data";
  EXPECT_EQ(error_of(register_browser_integration(paths_, kCommandsChromeId, "")),
            "browser_integration_dir_failed");
  EXPECT_EQ(error_of(save_browser_integration_preferences(paths_, BrowserPreferences{})),
            "browser_integration_dir_failed");
  EXPECT_FALSE(fs::exists(paths_.home));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(RegistrationCommandsTest, AHostWithoutExecuteBitIsRefusedByTheManifestWriter) {
  ::chmod(host_.c_str(), 0644);
  // The host file is still there, so finding it is not what fails. That no settings file exists
  // afterwards shows that manifests come before settings.
  EXPECT_EQ(error_of(register_browser_integration(paths_, kCommandsChromeId, kCommandsEdgeId)),
            "browser_host_path_failed");
  EXPECT_FALSE(fs::exists(paths_.home));
  EXPECT_FALSE(fs::exists(registration_config_path(paths_)));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(RegistrationCommandsTest, AFailedEdgeWriteKeepsChromesManifestAndTheFormerSettings) {
  ASSERT_TRUE(register_browser_integration(paths_, kCommandsChromeId, ""));
  const std::string settings = read_file(registration_config_path(paths_));
  auto token = store_.read(kBridgeTokenItem);
  ASSERT_TRUE(token && token->has_value());
  const SecretBytes before = std::move(**token);
  // With the first manifest gone, one found at the end must come from the second call.
  fs::remove(native_host_manifest_path(paths_, "chrome"));

  // Edge's folder cannot be made: a file holds its place.
  const fs::path edge_folder = native_host_manifest_path(paths_, "edge").parent_path();
  fs::create_directories(edge_folder.parent_path());
  write_file(edge_folder, "not a folder");
  EXPECT_EQ(error_of(register_browser_integration(paths_, kCommandsChromeId, kCommandsEdgeId)),
            "browser_manifest_write_failed");
  // Chrome is written before Edge and is not rolled back. The settings keep the first call's
  // bytes, since they are written after both manifests.
  EXPECT_TRUE(fs::is_regular_file(native_host_manifest_path(paths_, "chrome")));
  EXPECT_EQ(read_file(registration_config_path(paths_)), settings);
  auto after = store_.read(kBridgeTokenItem);
  ASSERT_TRUE(after && after->has_value());
  // The four-iterator form compares lengths too, so a shorter or longer token also fails.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), (*after)->begin(), (*after)->end()));
}

TEST_F(RegistrationCommandsTest, ATokenThatReadsBackWrongIsReported) {
  // The store accepts the write, then fails the read-back.
  struct ReadFailingStore final : platform::SecureStore {
    // An error, not an empty optional: the store cannot answer, which differs from an item that is
    // absent.
    Result<std::optional<SecretBytes>, int> read(std::string_view) override { return Err<int>{-3}; }
    Result<void, int> write(std::string_view, std::span<const unsigned char>) override {
      return {};
    }
    Result<void, int> remove(std::string_view) override { return {}; }
  } failing;
  // Declared after failing, so it is destroyed first and the store outlives its scope.
  platform::ScopedSecureStore inner(failing);
  EXPECT_EQ(error_of(register_browser_integration(paths_, "", kCommandsEdgeId)),
            "browser_token_verify_failed");
  // Settings are written before the token is checked and stay on disk although the command answers
  // an error.
  EXPECT_TRUE(fs::exists(registration_config_path(paths_)));
}

// Keys are sorted by name at each level, so allow_password_update comes before
// allow_save_new_login, while the events array keeps the order of insertion. edgeRegistered and
// protocolVersion are not set here and show their defaults, false and 1.
TEST(RegistrationCommandsActivity, EveryObjectIsWrittenInKeyOrder) {
  BrowserIntegrationActivity activity;
  auto& r = activity.registration;
  r.chrome_registered = true;
  r.host_version = "0.1.89";
  r.host_path = "/opt/q/quillmar-browser-host";
  r.manifest_path = "/c | /e";
  r.chrome_extension_id = kCommandsChromeId;
  r.edge_extension_id = "\"quoted\"";
  r.path_valid = true;
  r.preferences = {false, true, "base_domain", 60};
  activity.last_connected_at = "2026-03-05T07:08:09.123+00:00";
  // The fields are given by position: time, browser, extension id, operation, origin digest,
  // success, reason. The text below has them in another order.
  activity.events.push_back(
      {"2026-03-05T07:08:09+00:00", "edge", "ext", "status", "0123456789abcdef", true, "ok"});
  activity.events.push_back(
      {"2026-03-05T07:08:08+00:00", "chrome", "", "bogus", "", false, "message_schema_invalid"});
  std::string out;
  activity.write_json(out);
  EXPECT_EQ(out,
            R"({"events":[)"
            R"({"browser":"edge","extensionId":"ext","occurredAt":"2026-03-05T07:08:09+00:00",)"
            R"("operation":"status","originDigest":"0123456789abcdef","reason":"ok",)"
            R"("success":true},)"
            R"({"browser":"chrome","extensionId":"","occurredAt":"2026-03-05T07:08:08+00:00",)"
            R"("operation":"bogus","originDigest":"","reason":"message_schema_invalid",)"
            R"("success":false}],)"
            R"("lastConnectedAt":"2026-03-05T07:08:09.123+00:00",)"
            R"("registration":{"chromeExtensionId":")" +
                kCommandsChromeId +
                R"(","chromeRegistered":true,"edgeExtensionId":"\"quoted\"",)"
                R"("edgeRegistered":false,"hostPath":"/opt/q/quillmar-browser-host",)"
                R"("hostVersion":"0.1.89","manifestPath":"/c | /e","pathValid":true,)"
                R"("preferences":{"allow_password_update":true,"allow_save_new_login":false,)"
                R"("clipboard_clear_seconds":60,"default_match_mode":"base_domain"},)"
                R"("protocolVersion":1}})");
}

}  // namespace
}  // namespace quillmar
