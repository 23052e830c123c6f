// Registering, removing and reporting the browser integration through the
// dispatcher, against a scratch home, data directory and executable folder
// and an in-memory secure store.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "browser_integration/bridge_token.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/value.h"
#include "file_support.h"
#include "platform/secure_store.h"
#include "shell_fixture.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Both ids are 32 letters within a-p, the form the refusal texts below ask for. Their letters
// differ so that a mix-up of the two browsers shows in a manifest or status.
const std::string kIntegrationChromeId(32, 'c');
const std::string kIntegrationEdgeId(32, 'e');

// The line break and four spaces come first, so joining the results with a bare comma gives the
// indented array of the written file.
std::string integration_origin(const std::string& id) {
  return "\n    \"chrome-extension://" + id + "/\"";
}

// A manifest as the writer makes it, for `ids` and the host path.
std::string integration_manifest(const std::vector<std::string>& ids, const fs::path& host) {
  std::string origins;
  // The comma goes before every origin but the first. For two ids the text is origin, comma,
  // origin, in the order of `ids`; since tests compare whole files, that order matters.
  for (const auto& id : ids) origins += (origins.empty() ? "" : ",") + integration_origin(id);
  return "{\n  \"allowed_origins\": [" + origins +
         "\n  ],\n  \"description\": \"Quillmar authenticated browser bridge\",\n"
         "  \"name\": \"com.quillmar.browser\",\n  \"path\": \"" +
         host.string() + "\",\n  \"type\": \"stdio\"\n}";
}

// The preferences are fixed at their defaults, such as 30 seconds for the clipboard, so this text
// fits only while no other preferences have been saved. An empty id is written as an empty string,
// not left out.
std::string integration_registration_file(const std::string& chrome, const std::string& edge) {
  return "{\n  \"chrome_extension_id\": \"" + chrome + "\",\n  \"edge_extension_id\": \"" + edge +
         "\",\n  \"preferences\": {\n    \"allow_save_new_login\": true,\n"
         "    \"allow_password_update\": true,\n    \"default_match_mode\": \"exact_host\",\n"
         "    \"clipboard_clear_seconds\": 30\n  }\n}";
}

// Poisons one part of the bridge state, as a holder that unwound would.
template <class T>
void poison_integration_part(Guarded<T>& part) {
  // The exception must leave the block while `held` is still alive: unwinding destroys the guard
  // before the handler runs, and that marks the part as poisoned. Catching the int keeps the test
  // itself going.
  try {
    auto held = part.lock();
    throw 0;
  } catch (int) {
  }
}

// Builds the application twice: the base fixture makes one, which is dropped and replaced by one
// whose browser paths lead to a host program under the scratch root. The helpers compute each path
// from the application's own options, so expectations follow the paths the commands use.
class BrowserIntegrationCommands : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The application again, now with an executable whose folder holds the
    // host program.
    app_.reset();
    AppOptions options;
    options.paths = temp_app_paths(root_);
    // No file of this name is created. The tests need only its folder, where the host program is
    // found.
    options.paths.browser.executable = root_ / "app" / "corvantel-vault";
    options.now_seconds = [this] { return now_; };
    fs::create_directories(root_ / "app");
    host_ = root_ / "app" / "quillmar-browser-host";
    // The content is never run. What counts is that the file exists and, after the chmod, can be
    // executed; the status then reports `pathValid` as true.
    write_file(host_, "#!/bin/sh\n");
    ::chmod(host_.c_str(), 0755);
    app_ = std::make_unique<Application>(shell_, std::move(options));
    store_scope_.emplace(store_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the scope that was opened last ends first, before the base fixture
    // takes down the rest.
    store_scope_.reset();
    ShellFixture::TearDown();
  }

  const BrowserPaths& paths() { return app_->options().paths.browser; }
  fs::path folder() { return browser_integration_dir(paths()); }
  fs::path registration() { return registration_config_path(paths()); }
  fs::path chrome() { return native_host_manifest_path(paths(), "chrome"); }
  fs::path edge() { return native_host_manifest_path(paths(), "edge"); }

  // The ids are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  InvokeAnswer register_ids(const std::string& chrome_id, const std::string& edge_id) {
    return invoke(
        "register_browser_integration",
        R"({"chromeExtensionId":")" + chrome_id + R"(","edgeExtensionId":")" + edge_id + R"("})");
  }
  // Gives nothing both when the item is absent and when the read fails, but a failed read also
  // fails the test through the EXPECT. An empty result in a passing test therefore means that no
  // token is stored.
  std::optional<std::vector<unsigned char>> token() {
    auto item = store_.read(kBridgeTokenItem);
    EXPECT_TRUE(item);
    if (!item || !item->has_value()) return std::nullopt;
    return std::vector<unsigned char>((*item)->begin(), (*item)->end());
  }

  // The compact status the three commands answer.
  std::string status_json(bool chrome_registered, bool edge_registered,
                          const std::string& chrome_id, const std::string& edge_id) {
    // The answer is compared as text, so key order counts. Here `chromeRegistered` leads and
    // `allow_save_new_login` precedes `allow_password_update`, whereas
    // `browser_integration_status` sorts its keys. The host path and preferences are the same in
    // each call, so this fits only default preferences.
    return std::string(R"({"chromeRegistered":)") + (chrome_registered ? "true" : "false") +
           R"(,"edgeRegistered":)" + (edge_registered ? "true" : "false") +
           R"(,"hostVersion":"0.1.89","protocolVersion":1,"hostPath":")" + host_.string() +
           R"(","manifestPath":")" + chrome().string() + " | " + edge().string() +
           R"(","chromeExtensionId":")" + chrome_id + R"(","edgeExtensionId":")" + edge_id +
           R"(","pathValid":true,"preferences":{"allow_save_new_login":true,)"
           R"("allow_password_update":true,"default_match_mode":"exact_host",)"
           R"("clipboard_clear_seconds":30}})";
  }

  // Declared before the scope that is built on it, so that even without TearDown the scope would
  // be destroyed first.
  platform::FakeSecureStore store_;
  std::optional<platform::ScopedSecureStore> store_scope_;
  fs::path host_;
};

TEST_F(BrowserIntegrationCommands, RegisterRefusesBeforeTouchingAnything) {
  // The answer is a JSON string, hence the opening quote here; each row that uses this prefix adds
  // the argument's name, the rest of the message and the closing quote.
  const std::string args = "\"invalid args `";
  const std::string chrome_msg = R"("Chrome 扩展 ID 必须是 32 位 a-p 字符")";
  const std::string edge_msg = R"("Edge 扩展 ID 必须是 32 位 a-p 字符")";
  // Right length with one capital at the end, so only the letter check can refuse it; `short_id`
  // has good letters and fails on length alone.
  const std::string upper = std::string(31, 'c') + "C";
  const std::string short_id(31, 'c');
  struct Case {
    std::string payload;
    std::string rejection;
  } cases[] = {
      // Chrome's text first, even when both are wrong.
      {R"({"chromeExtensionId":")" + upper + R"(","edgeExtensionId":")" + short_id + R"("})",
       chrome_msg},
      {R"({"chromeExtensionId":")" + short_id + R"(","edgeExtensionId":""})", chrome_msg},
      // Not trimmed, not lowered.
      {R"({"chromeExtensionId":" )" + std::string(32, 'c') + R"(","edgeExtensionId":""})",
       chrome_msg},
      {R"({"chromeExtensionId":"","edgeExtensionId":""})", R"("至少填写一个扩展 ID")"},
      // Both empty is told before a bad Edge id could be.
      {R"({"chromeExtensionId":"","edgeExtensionId":")" + upper + R"("})", edge_msg},
      {R"({"chromeExtensionId":")" + kIntegrationChromeId + R"(","edgeExtensionId":")" + short_id +
           R"("})",
       edge_msg},
      {R"({"chromeExtensionId":")" + kIntegrationChromeId + R"(","edgeExtensionId":")" +
           std::string(32, 'E') + R"("})",
       edge_msg},
      {R"({"chromeExtensionId":""})",
       args + "edgeExtensionId` for command `register_browser_integration`: command "
              "register_browser_integration missing required key edgeExtensionId\""},
      {R"({"chromeExtensionId":7,"edgeExtensionId":""})",
       args + "chromeExtensionId` for command `register_browser_integration`: invalid type: "
              "integer `7`, expected a string\""},
      {R"({"chromeExtensionId":"","edgeExtensionId":null})",
       args + "edgeExtensionId` for command `register_browser_integration`: invalid type: null, "
              "expected a string\""},
  };
  // All rows run against the same application, so the checks after the loop prove that no row left
  // a folder, a manifest or a token behind.
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("register_browser_integration", c.payload), rejected(c.rejection))
        << c.payload;
  }
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(paths().home / ".config"));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(BrowserIntegrationCommands, RegisterWritesBothManifestsTheSettingsAndANewToken) {
  // The default id belongs to the Chrome list alone and comes first in it; the Edge list holds
  // just the id that was given.
  const std::string def(default_browser_extension_id());
  EXPECT_EQ(register_ids(kIntegrationChromeId, kIntegrationEdgeId),
            ok(status_json(true, true, kIntegrationChromeId, kIntegrationEdgeId)));
  EXPECT_EQ(read_file(chrome()), integration_manifest({def, kIntegrationChromeId}, host_));
  EXPECT_EQ(read_file(edge()), integration_manifest({kIntegrationEdgeId}, host_));
  EXPECT_EQ(read_file(registration()),
            integration_registration_file(kIntegrationChromeId, kIntegrationEdgeId));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(registration()), 0600u);
  auto first = token();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);

  // Again: a new token each time; the settings keep the stored preferences.
  ASSERT_TRUE(invoke("save_browser_integration_preferences",
                     R"({"preferences":{"clipboard_clear_seconds":60}})")
                  .resolved);
  // Registers the default id itself for Chrome and nothing for Edge, which exercises the removal
  // of duplicates and the emptying of a stored id in one call.
  ASSERT_TRUE(register_ids(def, "").resolved);
  auto second = token();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 32u);
  EXPECT_NE(*second, *first);
  // The result holds an optional: the first test catches a failed read, the second an absent file.
  auto stored = read_registration_config(paths());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->edge_extension_id, "");
  // The 60 saved between the two registrations must survive; a registration that wrote fresh
  // defaults would bring back 30.
  EXPECT_EQ((*stored)->preferences.clipboard_clear_seconds, 60);
  // The Chrome list holds the default id once.
  EXPECT_EQ(read_file(chrome()), integration_manifest({def}, host_));
  // The Edge manifest is left as it was, and no longer matches the empty id.
  EXPECT_EQ(read_file(edge()), integration_manifest({kIntegrationEdgeId}, host_));
}

TEST_F(BrowserIntegrationCommands, OnlyEdgeLeavesTheChromeManifestAndStoresAnEmptyChromeId) {
  fs::create_directories(chrome().parent_path());
  write_file(chrome(), "a manifest of someone else");
  // The status names the default Chrome id although the file stores an empty one. Chrome counts as
  // unregistered even though a file lies at its path, because the content of that file does not
  // match.
  EXPECT_EQ(register_ids("", kIntegrationEdgeId),
            ok(status_json(false, true, std::string(default_browser_extension_id()),
                           kIntegrationEdgeId)));
  EXPECT_EQ(read_file(chrome()), "a manifest of someone else");
  // Replacing a file leaves a `.previous` copy, as the removal test shows, so its absence means
  // that the Chrome manifest was not even rewritten with the same text.
  EXPECT_FALSE(fs::exists(chrome().string() + ".previous"));
  EXPECT_EQ(read_file(registration()), integration_registration_file("", kIntegrationEdgeId));
  EXPECT_TRUE(token());
}

TEST_F(BrowserIntegrationCommands, MissingHostIsFoundAfterTheFolderAndBeforeAnyManifest) {
  // The folder check below shows how far the command gets: the private folder exists, while
  // manifests, settings and token, which come later, do not.
  fs::remove(host_);
  EXPECT_EQ(register_ids(kIntegrationChromeId, kIntegrationEdgeId),
            rejected(R"("browser_host_missing_from_app_bundle")"));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_FALSE(fs::exists(paths().home / ".config"));
  EXPECT_FALSE(fs::exists(registration()));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(BrowserIntegrationCommands, RegisteringRepairsADamagedSettingsFile) {
  fs::create_directories(folder());
  // The doubled comma makes the file invalid JSON. Registration must replace it with default
  // preferences rather than refuse because the old ones cannot be read.
  write_file(registration(), R"({"chrome_extension_id": "x",,})");
  ASSERT_TRUE(register_ids("", kIntegrationEdgeId).resolved);
  EXPECT_EQ(read_file(registration()), integration_registration_file("", kIntegrationEdgeId));
}

TEST_F(BrowserIntegrationCommands, TokenFailuresPassThroughAfterTheFilesAreWritten) {
  // The token comes last, so this failure finds the manifest and settings already written, and
  // they are not rolled back: a refused registration can leave files without a token.
  store_.fail_next(-5);
  EXPECT_EQ(register_ids(kIntegrationChromeId, ""), rejected(R"("browser_token_write_failed")"));
  EXPECT_TRUE(fs::exists(chrome()));
  EXPECT_EQ(read_file(registration()), integration_registration_file(kIntegrationChromeId, ""));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(BrowserIntegrationCommands, RemoveDeletesManifestsSettingsAndToken) {
  ASSERT_TRUE(register_ids(kIntegrationChromeId, kIntegrationEdgeId).resolved);
  // The second registration replaces files that already exist, which creates the `.previous`
  // copies checked below. After a single one there would be none.
  ASSERT_TRUE(register_ids(kIntegrationChromeId, kIntegrationEdgeId).resolved);
  const std::string def(default_browser_extension_id());
  // With the settings gone, the Chrome id falls back to the default and the Edge id to an empty
  // string.
  EXPECT_EQ(invoke("remove_browser_integration"), ok(status_json(false, false, def, "")));
  EXPECT_FALSE(fs::exists(chrome()));
  EXPECT_FALSE(fs::exists(edge()));
  EXPECT_FALSE(fs::exists(registration()));
  EXPECT_EQ(store_.size(), 0u);
  // The copies of the former files and the folder stay.
  EXPECT_TRUE(fs::exists(chrome().string() + ".previous"));
  EXPECT_TRUE(fs::exists(edge().string() + ".previous"));
  EXPECT_TRUE(fs::exists(registration().string() + ".previous"));
  EXPECT_EQ(mode_of(folder()), 0700u);

  // Nothing installed: still a success.
  EXPECT_EQ(invoke("remove_browser_integration"), ok(status_json(false, false, def, "")));
}

TEST_F(BrowserIntegrationCommands, RemoveStopsAtTheFirstFailure) {
  enum class Breaks { kChromeManifest, kSettings, kStore };
  struct Case {
    const char* name;
    Breaks breaks;
    std::string rejection;
    // What is expected at the two paths after the refusal. In the settings row `settings_left` is
    // true because the blocking folder itself still stands there; in the chrome manifest row the
    // command stops before it reaches the settings.
    bool edge_left, settings_left;
  } cases[] = {
      // The first pass over the manifests has removed Edge's already.
      {"chrome manifest", Breaks::kChromeManifest, R"("browser_integration_remove_failed")", false,
       true},
      {"settings", Breaks::kSettings, R"("browser_integration_remove_failed")", false, true},
      {"token", Breaks::kStore, R"("browser_token_remove_failed")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a full registration, because the row before it has removed some of the
    // files.
    ASSERT_TRUE(register_ids(kIntegrationChromeId, kIntegrationEdgeId).resolved);
    // A folder with something in it cannot be deleted as a file.
    auto block = [](const fs::path& path) {
      fs::remove(path);
      fs::create_directories(path / "inside");
    };
    switch (c.breaks) {
      case Breaks::kChromeManifest:
        block(chrome());
        break;
      case Breaks::kSettings:
        block(registration());
        break;
      case Breaks::kStore:
        // The failure is used up by the removal, so the read in `token()` further down succeeds
        // and can show that the token is still there.
        store_.fail_next(-7);
        break;
    }
    EXPECT_EQ(invoke("remove_browser_integration"), rejected(c.rejection));
    EXPECT_EQ(fs::exists(edge()), c.edge_left);
    EXPECT_EQ(fs::exists(registration()), c.settings_left);
    if (c.breaks != Breaks::kChromeManifest) EXPECT_FALSE(fs::exists(chrome()));
    EXPECT_TRUE(token()) << "the token outlives every failure";
    // The path may now be a folder with content, which a plain remove could not delete. Left in
    // place, it would block the registration of the next row.
    fs::remove_all(chrome());
    fs::remove_all(registration());
  }
}

TEST_F(BrowserIntegrationCommands, StatusAtStartIsSortedAtEveryLevel) {
  const std::string def(default_browser_extension_id());
  EXPECT_EQ(
      invoke("browser_integration_status"),
      ok(R"({"events":[],"lastConnectedAt":null,"registration":{"chromeExtensionId":")" + def +
         R"(","chromeRegistered":false,"edgeExtensionId":"","edgeRegistered":false,"hostPath":")" +
         host_.string() + R"(","hostVersion":"0.1.89","manifestPath":")" + chrome().string() +
         " | " + edge().string() +
         R"(","pathValid":true,"preferences":{"allow_password_update":true,)"
         R"("allow_save_new_login":true,"clipboard_clear_seconds":30,)"
         R"("default_match_mode":"exact_host"},"protocolVersion":1}})"));
}

TEST_F(BrowserIntegrationCommands, StatusListsTheTwentyNewestEventsNewestFirst) {
  BrowserRequest request;
  request.extension_id = kIntegrationChromeId;
  request.normalized_url = "https://example.com";
  for (int i = 0; i < 100; ++i) {
    request.message_type = "op-" + std::to_string(i);
    // Even numbers succeed and odd ones are denied, so the newest event, op-99, is a denied one;
    // the text built below relies on that.
    record_security_event(app_->browser, request, i % 2 == 0, i % 2 == 0 ? "ok" : "denied");
  }
  record_last_connection(app_->browser);
  auto answer = invoke("browser_integration_status");
  ASSERT_TRUE(answer.resolved) << answer.json;
  auto tree = json::parse(answer.json);
  ASSERT_TRUE(tree) << tree.error();
  const auto& events = (*tree)["events"];
  ASSERT_EQ(events.size(), 20u);
  for (std::size_t k = 0; k < events.size(); ++k) {
    // Index 0 must be op-99 and index 19 op-80, which fixes both the order and which twenty of the
    // hundred are kept.
    EXPECT_EQ(events[k]["operation"], "op-" + std::to_string(99 - k)) << k;
  }
  const std::string last = (*tree)["lastConnectedAt"].get<std::string>();
  // The time must be written with a numeric UTC offset, not with a Z.
  EXPECT_EQ(last.substr(last.size() - 6), "+00:00");
  // Each event's members in byte order of their keys.
  const std::string first =
      R"({"browser":"chrome","extensionId":")" + kIntegrationChromeId + R"(","occurredAt":")" +
      events[0]["occurredAt"].get<std::string>() + R"(","operation":"op-99","originDigest":")" +
      origin_digest("https://example.com") + R"(","reason":"denied","success":false})";
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The comma at the end requires a second event to follow. The time is taken from the answer
  // itself, as it is not known beforehand.
  EXPECT_EQ(answer.json.rfind(R"({"events":[)" + first + ",", 0), 0u) << answer.json;
}

TEST_F(BrowserIntegrationCommands, StatusWithPoisonedPartsAnswersNoActivity) {
  BrowserRequest request;
  // Both parts are filled before they are poisoned; otherwise the empty list and the null could
  // simply mean that nothing had been recorded.
  record_security_event(app_->browser, request, true, "ok");
  record_last_connection(app_->browser);
  poison_integration_part(app_->browser.security_events);
  poison_integration_part(app_->browser.last_connected_at);
  auto answer = invoke("browser_integration_status");
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(answer.json.rfind(R"({"events":[],"lastConnectedAt":null,"registration":{)", 0), 0u)
      << answer.json;
}

}  // namespace
}  // namespace quillmar::testing
