// "registration.json": the lenient reader and the pretty writer, the
// status snapshot, and the start-up refresh of installed manifests.
#include "browser_integration/registration/registration_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser_paths_support.h"
#include "file_support.h"
#include "storage/durable_write.h"

namespace quillmar {
namespace {
namespace fs = std::filesystem;
using quillmar::testing::BrowserPathsTest;
using quillmar::testing::mode_of;
using quillmar::testing::read_file;
using quillmar::testing::write_file;

// Checks how registration.json is read, written and applied. The fixture's store() and place() put
// raw bytes where the settings and manifests belong, so tests can start from contents the
// product's writers would not make. The strict reader tells missing, damaged and present apart;
// the lenient one turns the first two into full defaults. The status snapshot and the start-up
// refresh work from the lenient answer and compare or rewrite the manifests found on disk.
const std::string kRegistrationIdC(32, 'c');
const std::string kRegistrationIdE(32, 'e');

// Left out, preferences are the built-in ones: both flags true, "exact_host" and 30 seconds.
RegistrationConfig registration_config(std::string chrome, std::string edge,
                                       BrowserPreferences preferences = {}) {
  RegistrationConfig config;
  config.chrome_extension_id = std::move(chrome);
  config.edge_extension_id = std::move(edge);
  config.preferences = std::move(preferences);
  return config;
}

class RegistrationConfigTest : public BrowserPathsTest {
 protected:
  fs::path config_file() const { return registration_config_path(paths_); }
  fs::path chrome() const { return native_host_manifest_path(paths_, "chrome"); }
  fs::path edge() const { return native_host_manifest_path(paths_, "edge"); }
  // Bypasses the product's writer, so the bytes may be damaged JSON. The folder is made first
  // because nothing else in the reader tests makes it.
  void store(std::string_view bytes) {
    fs::create_directories(browser_integration_dir(paths_));
    write_file(config_file(), bytes);
  }
  // A file at this path is what counts as installed for the refresh; its contents need not be a
  // manifest, as "old chrome" shows.
  void place(const fs::path& manifest, std::string_view bytes) {
    fs::create_directories(manifest.parent_path());
    write_file(manifest, bytes);
  }
};

TEST_F(RegistrationConfigTest, Location) {
  EXPECT_EQ(config_file(), dir_ / "data" / "browser-integration" / "registration.json");
}

// Two rules meet here. JSON that decodes is taken field by field, with defaults for absent fields;
// one decoding failure anywhere discards the whole file. A Chrome id that is empty or all white
// space, Unicode spaces included, becomes the default id, while an Edge id is kept as stored,
// blank or not. An id with content is not trimmed: " a " stays " a ".
TEST_F(RegistrationConfigTest, LenientReader) {
  const std::string def(default_browser_extension_id());
  const RegistrationConfig defaults = registration_config(def, "");
  // Differs from the defaults in the seconds alone, so the flags and mode must be filled in around
  // the one stored value.
  BrowserPreferences sixty;
  sixty.clipboard_clear_seconds = 60;
  BrowserPreferences custom{false, true, "anything at all", 0};
  // Many failing rows carry the Edge id "e", so a partly kept result would show it instead of the
  // default "". For example, 65535 seconds is accepted but 70000 is not, and the answer then has
  // an empty Edge id and 30 seconds.
  const struct {
    const char* name;
    std::string bytes;
    RegistrationConfig want;
  } cases[] = {
      {"empty object", "{}", defaults},
      {"only the seconds",
       R"({"chrome_extension_id":")" + kRegistrationIdC + R"(","edge_extension_id":")" +
           kRegistrationIdE + R"(","preferences":{"clipboard_clear_seconds":60}})",
       registration_config(kRegistrationIdC, kRegistrationIdE, sixty)},
      {"any mode text, 0 seconds",
       R"({"preferences":{"allow_save_new_login":false,"default_match_mode":"anything at all",)"
       R"("clipboard_clear_seconds":0}})",
       registration_config(def, "", custom)},
      {"65535 seconds", R"({"preferences":{"clipboard_clear_seconds":65535}})",
       registration_config(def, "", {true, true, "exact_host", 65535})},
      {"blank Chrome id", R"({"chrome_extension_id":"   ","edge_extension_id":"x"})",
       registration_config(def, "x")},
      {"empty Chrome id", R"({"chrome_extension_id":"","edge_extension_id":""})", defaults},
      {"Unicode blank Chrome id", "{\"chrome_extension_id\":\"\\u3000\\u00a0\\t\"}", defaults},
      {"Chrome id with content kept as stored", R"({"chrome_extension_id":" a "})",
       registration_config(" a ", "")},
      {"blank Edge id kept", R"({"edge_extension_id":"  "})", registration_config(def, "  ")},
      {"unknown keys at both levels",
       R"({"extra":[1,{"a":null}],"edge_extension_id":"e","preferences":{"x":1,)"
       R"("allow_password_update":false}})",
       registration_config(def, "e", {true, false, "exact_host", 30})},
      {"array form", R"(["c", "e", [false, false, "base_domain", 10]])",
       registration_config("c", "e", {false, false, "base_domain", 10})},
      {"short array form", R"(["c"])", registration_config("c", "")},
      {"white space around", " \n{}\t\r\n", defaults},
      // Every decoding failure: the complete defaults, ids included.
      {"70000 seconds",
       R"({"edge_extension_id":"e","preferences":{"clipboard_clear_seconds":70000}})", defaults},
      {"-1 seconds", R"({"edge_extension_id":"e","preferences":{"clipboard_clear_seconds":-1}})",
       defaults},
      {"1.5 seconds", R"({"edge_extension_id":"e","preferences":{"clipboard_clear_seconds":1.5}})",
       defaults},
      {"null flag", R"({"edge_extension_id":"e","preferences":{"allow_save_new_login":null}})",
       defaults},
      {"text flag", R"({"edge_extension_id":"e","preferences":{"allow_save_new_login":"true"}})",
       defaults},
      {"null preferences", R"({"edge_extension_id":"e","preferences":null})", defaults},
      {"null id", R"({"edge_extension_id":null})", defaults},
      {"repeated key", R"({"edge_extension_id":"e","edge_extension_id":"e"})", defaults},
      {"repeated nested key",
       R"({"edge_extension_id":"e","preferences":{"allow_save_new_login":true,)"
       R"("allow_save_new_login":true}})",
       defaults},
      {"trailing comma", R"({"edge_extension_id":"e",})", defaults},
      {"text after the value", R"({"edge_extension_id":"e"} {})", defaults},
      {"too long an array", R"(["c","e",{},1])", defaults},
      {"not JSON", "edge_extension_id=e", defaults},
      {"a string", R"("e")", defaults},
      {"empty file", "", defaults},
      {"bad UTF-8", "{\"edge_extension_id\":\"\xff\"}", defaults},
  };
  for (const auto& c : cases) {
    store(c.bytes);
    EXPECT_EQ(load_registration_config(paths_), c.want) << c.name;
    // Callers that want just the preferences must see the same answer, including the fall back to
    // defaults on damage.
    EXPECT_EQ(load_browser_preferences(paths_), c.want.preferences) << c.name;
  }
}

// The strict reader has three answers: success without a value for no file, an error for one that
// cannot be read or decoded, and success with a value. load_registration_config gives defaults for
// the first two, so a caller who must tell them apart has to use the strict one.
TEST_F(RegistrationConfigTest, MissingIsToldFromDamaged) {
  const RegistrationConfig defaults;
  auto missing = read_registration_config(paths_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(load_registration_config(paths_), defaults);
  EXPECT_EQ(defaults.chrome_extension_id, default_browser_extension_id());
  EXPECT_EQ(defaults.edge_extension_id, "");
  EXPECT_EQ(defaults.preferences, (BrowserPreferences{true, true, "exact_host", 30}));

  store(R"({"edge_extension_id":"e",})");
  EXPECT_FALSE(read_registration_config(paths_));
  EXPECT_EQ(load_registration_config(paths_), defaults);

  // There but unreadable.
  fs::remove(config_file());
  // A directory under the file's name exists yet cannot be read as a file, whatever the user's
  // permissions. That must be an error, not a missing file.
  fs::create_directory(config_file());
  EXPECT_FALSE(read_registration_config(paths_));
  EXPECT_EQ(load_registration_config(paths_), defaults);

  fs::remove(config_file());
  store(R"({"chrome_extension_id":" ","edge_extension_id":"e"})");
  auto stored = read_registration_config(paths_);
  ASSERT_TRUE(stored && *stored);
  // The blank Chrome id is replaced by the strict reader too, not just by the lenient one.
  EXPECT_EQ(**stored, registration_config(std::string(default_browser_extension_id()), "e"));
}

TEST(RegistrationConfigWriter, ByteForByte) {
  EXPECT_EQ(RegistrationConfig{}.write_json_pretty(),
            "{\n"
            "  \"chrome_extension_id\": \"" +
                std::string(default_browser_extension_id()) +
                "\",\n"
                "  \"edge_extension_id\": \"\",\n"
                "  \"preferences\": {\n"
                "    \"allow_save_new_login\": true,\n"
                "    \"allow_password_update\": true,\n"
                "    \"default_match_mode\": \"exact_host\",\n"
                "    \"clipboard_clear_seconds\": 30\n"
                "  }\n"
                "}");
  EXPECT_EQ(registration_config("", "a\"b\\/\n\x01", {false, false, "base_domain", 65535})
                .write_json_pretty(),
            "{\n"
            "  \"chrome_extension_id\": \"\",\n"
            "  \"edge_extension_id\": \"a\\\"b\\\\/\\n\\u0001\",\n"
            "  \"preferences\": {\n"
            "    \"allow_save_new_login\": false,\n"
            "    \"allow_password_update\": false,\n"
            "    \"default_match_mode\": \"base_domain\",\n"
            "    \"clipboard_clear_seconds\": 65535\n"
            "  }\n"
            "}");
}

TEST_F(RegistrationConfigTest, WrittenFileReadsBackAndDropsUnknownKeys) {
  // Unknown keys at both levels load without error but have no place in RegistrationConfig, so the
  // next write drops them.
  store(R"({"edge_extension_id":"e","later":true,"preferences":{"future":1}})");
  const RegistrationConfig loaded = load_registration_config(paths_);
  ASSERT_TRUE(write_browser_file_atomic(config_file(), loaded.write_json_pretty(),
                                        "browser_config_write_failed"));
  EXPECT_EQ(read_file(config_file()), loaded.write_json_pretty());
  EXPECT_EQ(read_file(config_file()).find("later"), std::string::npos);
  EXPECT_EQ(load_registration_config(paths_), loaded);
  EXPECT_EQ(mode_of(config_file()), 0600u);
}

TEST_F(RegistrationConfigTest, FolderIsPrivate) {
  ASSERT_TRUE(ensure_browser_integration_dir(paths_));
  EXPECT_EQ(mode_of(browser_integration_dir(paths_)), 0700u);
  EXPECT_EQ(mode_of(paths_.data_dir), 0700u);
  ::chmod(browser_integration_dir(paths_).c_str(), 0777);
  // The folder exists now, with mode 0777. The call must still tighten it, so it cannot return
  // early on finding it there.
  ASSERT_TRUE(ensure_browser_integration_dir(paths_));
  EXPECT_EQ(mode_of(browser_integration_dir(paths_)), 0700u);

  // A file where the folder should be.
  fs::remove_all(paths_.data_dir);
  fs::create_directories(paths_.data_dir);
  write_file(browser_integration_dir(paths_), "x");
  EXPECT_EQ(ensure_browser_integration_dir(paths_).error(), "browser_integration_dir_failed");
}

// The status answer on its own keeps declared order, with camel-case keys outside and snake-case
// keys inside preferences. The same status within BrowserIntegrationActivity comes out sorted, so
// the two texts differ.
TEST(RegistrationStatusJson, CompactInDeclaredOrder) {
  BrowserIntegrationStatus status;
  status.chrome_registered = true;
  status.host_version = "0.1.89";
  status.host_path = "/opt/q/quillmar-browser-host";
  status.manifest_path = "/c | /e";
  status.chrome_extension_id = "c";
  status.edge_extension_id = "e\"";
  status.path_valid = true;
  std::string out;
  status.write_json(out);
  EXPECT_EQ(out, R"({"chromeRegistered":true,"edgeRegistered":false,"hostVersion":"0.1.89",)"
                 R"("protocolVersion":1,"hostPath":"/opt/q/quillmar-browser-host",)"
                 R"("manifestPath":"/c | /e","chromeExtensionId":"c","edgeExtensionId":"e\"",)"
                 R"("pathValid":true,"preferences":{"allow_save_new_login":true,)"
                 R"("allow_password_update":true,"default_match_mode":"exact_host",)"
                 R"("clipboard_clear_seconds":30}})");
}

// The snapshot is worked out from disk at each call, so the test changes one thing and asks again.
// The steps build on each other and their order matters: the later ones need the manifests and
// settings stored before.
TEST_F(RegistrationConfigTest, StatusSnapshot) {
  // Nothing registered yet.
  auto status = browser_integration_status_snapshot(paths_);
  EXPECT_FALSE(status.chrome_registered);
  EXPECT_FALSE(status.edge_registered);
  EXPECT_EQ(status.host_version, "0.1.89");
  EXPECT_EQ(status.protocol_version, 1u);
  EXPECT_EQ(status.host_path, host_.string());
  EXPECT_EQ(status.manifest_path, chrome().string() + " | " + edge().string());
  EXPECT_EQ(status.chrome_extension_id, default_browser_extension_id());
  EXPECT_EQ(status.edge_extension_id, "");
  EXPECT_TRUE(status.path_valid);
  EXPECT_EQ(status.preferences, BrowserPreferences{});

  // Registered for both browsers.
  store(registration_config(kRegistrationIdC, kRegistrationIdE, {false, true, "exact_url", 10})
            .write_json_pretty());
  ASSERT_TRUE(
      write_native_host_manifest(paths_, "chrome", allowed_extension_ids(kRegistrationIdC), host_));
  // Edge gets its configured id alone, whereas allowed_extension_ids puts the default id ahead of
  // the configured one for Chrome. The snapshot expects the same lists, so a manifest with other
  // origins would not count as registered.
  ASSERT_TRUE(write_native_host_manifest(paths_, "edge", {kRegistrationIdE}, host_));
  status = browser_integration_status_snapshot(paths_);
  EXPECT_TRUE(status.chrome_registered);
  EXPECT_TRUE(status.edge_registered);
  EXPECT_EQ(status.chrome_extension_id, kRegistrationIdC);
  EXPECT_EQ(status.edge_extension_id, kRegistrationIdE);
  EXPECT_EQ(status.preferences, (BrowserPreferences{false, true, "exact_url", 10}));

  // The Edge id changed in the file: that manifest is no longer current.
  store(registration_config(kRegistrationIdC, std::string(32, 'f')).write_json_pretty());
  // The manifest on disk still names the id of 32 e's while the settings ask for 32 f's. Chrome's
  // flag stays true, as each browser is judged by itself.
  status = browser_integration_status_snapshot(paths_);
  EXPECT_TRUE(status.chrome_registered);
  EXPECT_FALSE(status.edge_registered);

  // Without the execute bit the manifests are not current, but a file is there.
  ::chmod(host_.c_str(), 0644);
  status = browser_integration_status_snapshot(paths_);
  EXPECT_FALSE(status.chrome_registered);
  // path_valid asks for a host file to be there; the registered flags also ask that it can be
  // executed.
  EXPECT_TRUE(status.path_valid);

  fs::remove(host_);
  status = browser_integration_status_snapshot(paths_);
  EXPECT_FALSE(status.path_valid);
  // The path is derived from the executable's folder, so it is still reported after the file is
  // gone.
  EXPECT_EQ(status.host_path, host_.string());

  // The executable unknown: no host path at all.
  paths_.executable.clear();
  // Without the executable there is no folder to derive the host from. The manifest paths come
  // from the home folder and stay the same.
  status = browser_integration_status_snapshot(paths_);
  EXPECT_EQ(status.host_path, "");
  EXPECT_FALSE(status.path_valid);
  EXPECT_FALSE(status.chrome_registered);
  EXPECT_FALSE(status.edge_registered);
  EXPECT_EQ(status.manifest_path, chrome().string() + " | " + edge().string());
}

// With neither settings nor manifests the refresh must stop before it makes the private folder.
TEST_F(RegistrationConfigTest, RefreshWithNothingInstalledTouchesNothing) {
  refresh_installed_native_host_manifests(paths_);
  EXPECT_FALSE(fs::exists(paths_.data_dir));
  EXPECT_FALSE(fs::exists(paths_.home));
}

// A settings file is enough for the refresh to go on and tighten the folder from 0755, but it
// creates no manifest for a browser that has none, though both ids are configured.
TEST_F(RegistrationConfigTest, RefreshWithOnlyTheFileWritesNothing) {
  fs::create_directories(paths_.data_dir);
  store(registration_config(kRegistrationIdC, kRegistrationIdE).write_json_pretty());
  ::chmod(browser_integration_dir(paths_).c_str(), 0755);
  const std::string before = read_file(config_file());
  refresh_installed_native_host_manifests(paths_);
  EXPECT_EQ(mode_of(browser_integration_dir(paths_)), 0700u);
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_FALSE(fs::exists(paths_.home));
}

TEST_F(RegistrationConfigTest, RefreshRewritesInstalledManifests) {
  store(registration_config(kRegistrationIdC, kRegistrationIdE).write_json_pretty());
  const std::string config_before = read_file(config_file());
  place(chrome(), "old chrome");
  place(edge(), "old edge");
  refresh_installed_native_host_manifests(paths_);
  EXPECT_EQ(read_file(chrome()),
            native_host_manifest_document(allowed_extension_ids(kRegistrationIdC), host_.string()));
  EXPECT_EQ(read_file(edge()), native_host_manifest_document({kRegistrationIdE}, host_.string()));
  EXPECT_EQ(read_file(previous_copy_path(chrome())), "old chrome");
  EXPECT_EQ(read_file(previous_copy_path(edge())), "old edge");
  EXPECT_EQ(read_file(config_file()), config_before);

  // Current already: written again all the same.
  refresh_installed_native_host_manifests(paths_);
  // Had the second refresh skipped a current manifest, the previous copy would still say "old
  // chrome". Instead it holds the first refresh's document.
  EXPECT_EQ(read_file(previous_copy_path(chrome())), read_file(chrome()));
  EXPECT_TRUE(browser_integration_status_snapshot(paths_).chrome_registered);
  EXPECT_TRUE(browser_integration_status_snapshot(paths_).edge_registered);
}

// What is installed decides, not what is configured: Chrome's valid id does not bring a manifest
// into being.
TEST_F(RegistrationConfigTest, RefreshOnlyRewritesWhatIsThere) {
  store(registration_config(kRegistrationIdC, kRegistrationIdE).write_json_pretty());
  place(edge(), "old edge");
  refresh_installed_native_host_manifests(paths_);
  EXPECT_FALSE(fs::exists(chrome()));
  EXPECT_EQ(read_file(edge()), native_host_manifest_document({kRegistrationIdE}, host_.string()));
}

// No settings are stored here, so a manifest alone is enough to start the refresh.
TEST_F(RegistrationConfigTest, RefreshWithTheHostMissingLeavesTheManifest) {
  place(chrome(), "old chrome");
  fs::remove(host_);
  refresh_installed_native_host_manifests(paths_);
  EXPECT_EQ(read_file(chrome()), "old chrome");
  // The folder was made before the host was looked for.
  EXPECT_EQ(mode_of(browser_integration_dir(paths_)), 0700u);

  paths_.executable.clear();
  refresh_installed_native_host_manifests(paths_);
  EXPECT_EQ(read_file(chrome()), "old chrome");
}

// The trailing comma fails the whole file, so the refresh works from defaults and does not see
// either stored id. It reads the settings without writing them, which leaves the damaged bytes as
// they were.
TEST_F(RegistrationConfigTest, RefreshOverADamagedFile) {
  store(R"({"chrome_extension_id":")" + kRegistrationIdC + R"(","edge_extension_id":")" +
        kRegistrationIdE + R"(",})");
  const std::string damaged = read_file(config_file());
  place(chrome(), "old chrome");
  place(edge(), "old edge");
  refresh_installed_native_host_manifests(paths_);
  // Chrome for the default id alone; Edge's empty default id fails the syntax.
  EXPECT_EQ(
      read_file(chrome()),
      native_host_manifest_document({std::string(default_browser_extension_id())}, host_.string()));
  EXPECT_EQ(read_file(edge()), "old edge");
  EXPECT_EQ(read_file(config_file()), damaged);
}

// Edge's id and the host are valid, so Edge's manifest would have been rewritten had the refresh
// gone on. Its old text shows that Chrome comes first and that a failure there ends the run.
TEST_F(RegistrationConfigTest, RefreshStopsAtAChromeFailure) {
  store(registration_config(kRegistrationIdC, kRegistrationIdE).write_json_pretty());
  place(chrome(), "old chrome");
  place(edge(), "old edge");
  // The previous copy cannot take Chrome's old manifest: that write fails.
  fs::create_directories(previous_copy_path(chrome()) / "blocked");
  refresh_installed_native_host_manifests(paths_);
  // The previous copy is taken before the new file replaces the old one, so failing at the copy
  // leaves the installed manifest intact.
  EXPECT_EQ(read_file(chrome()), "old chrome");
  EXPECT_EQ(read_file(edge()), "old edge");
}

}  // namespace
}  // namespace quillmar
