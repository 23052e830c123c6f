/*
 * Drives the native host manifest functions directly, without the application or its dispatcher,
 * on a scratch folder that holds a small executable host file. Manifests are written, checked and
 * refreshed through one set of browser paths, and the results are compared with the files on disk.
 * Whether a manifest counts as current depends on its ids, their order and the host's execute bit,
 * so the tests change one of these at a time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shell/browser_registration.h"
#include "shell_fixture.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so absence has to be checked separately.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class BrowserManifests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; a folder left by an
    // earlier run under the same name is cleared next.
    root_ = fs::temp_directory_path() /
            ("quillmar-manifest-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    paths_ = temp_app_paths(root_).browser;
    fs::create_directories(root_ / "app");
    host_ = root_ / "app" / "quillmar-browser-host";
    std::ofstream(host_) << "#!/bin/sh\n";
    ::chmod(host_.c_str(), 0755);
    paths_.host_binary = host_;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path host_;
  BrowserPaths paths_;
};

TEST_F(BrowserManifests, WriteVerifyAndStatus) {
  const std::vector<std::string> ids = allowed_extension_ids(std::string(32, 'c'));
  auto written = write_native_host_manifest(paths_, "chrome", ids, host_);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written,
            root_ / "home/.config/google-chrome/NativeMessagingHosts/com.quillmar.browser.json");
  EXPECT_TRUE(verify_native_host_manifest_written(paths_, "chrome", *written));
  // The path is the Chrome one, so asking for Edge must fail even though the file exists.
  EXPECT_FALSE(verify_native_host_manifest_written(paths_, "edge", *written));
  EXPECT_EQ(slurp(*written),
            "{\n  \"allowed_origins\": [\n    \"chrome-extension://" +
                std::string(kDefaultBrowserExtensionId) + "/\",\n    \"chrome-extension://" +
                std::string(32, 'c') +
                "/\"\n  ],\n  \"description\": \"Quillmar authenticated browser bridge\",\n"
                "  \"name\": \"com.quillmar.browser\",\n  \"path\": \"" +
                host_.string() + "\",\n  \"type\": \"stdio\"\n}");
  EXPECT_TRUE(native_host_manifest_is_current(paths_, "chrome", ids, host_));
  // The same two ids in reverse order do not count as current: the list is compared in order.
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "chrome", {ids[1], ids[0]}, host_));

  // The status reads the registered Chrome id from registration.json.
  ASSERT_TRUE(ensure_browser_integration_dir(paths_));
  RegistrationConfig config;
  config.chrome_extension_id = std::string(32, 'c');
  // The folder has to exist before this write. Only the Chrome id is set, which is why the status
  // reports Edge as not registered.
  ASSERT_TRUE(
      write_browser_file_atomic(registration_config_path(paths_), config.write_json_pretty(), "x"));
  auto status = browser_integration_status_snapshot(paths_);
  EXPECT_TRUE(status.chrome_registered);
  EXPECT_FALSE(status.edge_registered);
  EXPECT_TRUE(status.path_valid);
  EXPECT_EQ(status.host_path, host_.string());

  ::chmod(host_.c_str(), 0644);  // no execute bit: no longer current
  EXPECT_FALSE(native_host_manifest_is_current(paths_, "chrome", ids, host_));
}

TEST_F(BrowserManifests, WriterRefusals) {
  EXPECT_EQ(write_native_host_manifest(paths_, "chrome", {}, host_).error(),
            "browser_manifest_invalid");
  EXPECT_EQ(write_native_host_manifest(paths_, "chrome", {"ABC"}, host_).error(),
            "browser_manifest_invalid");
  ::chmod(host_.c_str(), 0644);
  // Both the host and the id are bad here, and the answer names the host: it is checked before the
  // ids.
  EXPECT_EQ(write_native_host_manifest(paths_, "chrome", {"ABC"}, host_).error(),
            "browser_host_path_failed");
  EXPECT_FALSE(fs::exists(native_host_manifest_path(paths_, "chrome")));
}

TEST_F(BrowserManifests, RefreshRewritesOnlyInstalledManifests) {
  const fs::path chrome = native_host_manifest_path(paths_, "chrome");
  const fs::path edge = native_host_manifest_path(paths_, "edge");
  fs::create_directories(edge.parent_path());
  std::ofstream(edge) << "old edge";
  // No Edge id registered (not valid): Edge stays as it was.
  refresh_installed_native_host_manifests(paths_);
  EXPECT_EQ(slurp(edge), "old edge");
  EXPECT_FALSE(fs::exists(chrome));
  // The folder is created even though no manifest was rewritten.
  EXPECT_TRUE(fs::is_directory(browser_integration_dir(paths_)));

  fs::create_directories(chrome.parent_path());
  std::ofstream(chrome) << "old chrome";
  fs::remove(host_);  // host missing: nothing rewritten
  refresh_installed_native_host_manifests(paths_);
  EXPECT_EQ(slurp(chrome), "old chrome");
}

}  // namespace
}  // namespace quillmar::testing
