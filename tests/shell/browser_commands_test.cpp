/*
 * Checks how the shell saves browser preferences and how it decides whether automatic server sync
 * setup should prompt, retry or require TOTP. The preference tests send JSON through the command
 * of the fixture's application, then compare the answer with the registration file on disk;
 * refused input must leave that file as it was. The sync tests need no application: they call the
 * decision function directly with a session slot built in memory and reader callbacks that return
 * canned results.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shell/shell_commands.h"
#include "shell_fixture.h"
#include "storage/vault_state.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparisons. A file that cannot be opened yields an empty
// string rather than an error, so a missing file and an empty one look alike here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Paths come from the running application's own options, so the tests inspect the same file the
// command writes.
class BrowserPreferencesCommand : public ShellFixture {
 protected:
  const BrowserPaths& paths() { return app_->options().paths.browser; }
  fs::path registration() { return registration_config_path(paths()); }
  // The text is spliced in as raw JSON, without quoting or escaping. That lets a caller pass an
  // object, an array or a bare string, but a string must bring its own quotes, as `"x"` does
  // below.
  InvokeAnswer save(const std::string& preferences) {
    return invoke("save_browser_integration_preferences", R"({"preferences":)" + preferences + "}");
  }
};

TEST_F(BrowserPreferencesCommand, EmptyObjectStoresTheDefaultsInAPrivateFolder) {
  auto answer = save("{}");
  ASSERT_TRUE(answer.resolved) << answer.json;
  // The host version is spelled out, so this expectation has to change together with the version
  // the application reports.
  EXPECT_NE(answer.json.find(R"("hostVersion":"0.1.89","protocolVersion":1,)"), std::string::npos);
  EXPECT_NE(answer.json.find(R"("preferences":{"allow_save_new_login":true,)"
                             R"("allow_password_update":true,"default_match_mode":"exact_host",)"
                             R"("clipboard_clear_seconds":30}})"),
            std::string::npos)
      << answer.json;
  // Compared byte for byte: two-space indentation, fixed key order and no newline at the end. With
  // no earlier registration, the Chrome id is filled with the default one and the Edge id stays
  // empty.
  EXPECT_EQ(read_file(registration()),
            "{\n  \"chrome_extension_id\": \"" + std::string(default_browser_extension_id()) +
                "\",\n  \"edge_extension_id\": \"\",\n  \"preferences\": {\n"
                "    \"allow_save_new_login\": true,\n    \"allow_password_update\": true,\n"
                "    \"default_match_mode\": \"exact_host\",\n"
                "    \"clipboard_clear_seconds\": 30\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat(browser_integration_dir(paths()).c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit fails the check as surely as group or world access.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(registration().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(BrowserPreferencesCommand, ValueChecksAndMalformedArguments) {
  // A rejection is itself a JSON string. This prefix holds its opening quote and each row that
  // uses it adds the closing one, which is why quotes inside the message appear escaped.
  const std::string prefix =
      "\"invalid args `preferences` for command `save_browser_integration_preferences`: ";
  struct Case {
    std::string preferences;
    InvokeAnswer answer;
  };
  // Two kinds of refusal are covered. 45 fits a u16 and fails the value check with a short code,
  // while 70000 exceeds 65535 and fails earlier, while the argument is parsed. The row with both
  // mode `x` and 15 seconds expects the mode error, which fixes the order of the value checks.
  const Case cases[] = {
      {R"({"clipboard_clear_seconds":15})",
       rejected(R"("browser_clipboard_clear_seconds_invalid")")},
      {R"({"clipboard_clear_seconds":0})",
       rejected(R"("browser_clipboard_clear_seconds_invalid")")},
      {R"({"clipboard_clear_seconds":45})",
       rejected(R"("browser_clipboard_clear_seconds_invalid")")},
      {R"({"default_match_mode":"Exact_Host"})", rejected(R"("browser_match_mode_invalid")")},
      // Modes of records, but not a default for new ones.
      {R"({"default_match_mode":"equivalent_domain"})",
       rejected(R"("browser_match_mode_invalid")")},
      {R"({"default_match_mode":"never_match"})", rejected(R"("browser_match_mode_invalid")")},
      {R"({"default_match_mode":"exact_host "})", rejected(R"("browser_match_mode_invalid")")},
      {R"({"default_match_mode":"x","clipboard_clear_seconds":15})",
       rejected(R"("browser_match_mode_invalid")")},
      {R"({"clipboard_clear_seconds":70000})",
       rejected(prefix + "invalid value: integer `70000`, expected u16\"")},
      {R"({"allow_save_new_login":"yes"})",
       rejected(prefix + "invalid type: string \\\"yes\\\", expected a boolean\"")},
      {R"("x")",
       rejected(prefix + "invalid type: string \\\"x\\\", expected struct BrowserPreferences\"")},
      {R"([true,true,"exact_host",30,1])",
       rejected(prefix + "invalid length 5, expected fewer elements in array\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.preferences), c.answer) << c.preferences;
  }
  // No refused row may have created the file. The fixture starts without one, so this must come
  // before the successful save below.
  EXPECT_FALSE(fs::exists(registration()));
  // The positional form is accepted too, with exactly four elements here; the table's five-element
  // array is refused for its length.
  EXPECT_TRUE(save(R"([false,true,"base_domain",60])").resolved);
}

TEST_F(BrowserPreferencesCommand, KeepsTheRegisteredIds) {
  fs::create_directories(browser_integration_dir(paths()));
  const std::string edge(32, 'b');
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the command reads it. It has no `preferences` key, which a registration may lack.
  std::ofstream(registration()) << R"({"chrome_extension_id":")" << std::string(32, 'c')
                                << R"(","edge_extension_id":")" << edge << R"("})";
  auto answer = save(R"({"clipboard_clear_seconds":10})");
  ASSERT_TRUE(answer.resolved) << answer.json;
  auto stored = read_registration_config(paths());
  // The outer test covers the read itself and the inner one the presence of a registration; both
  // must hold before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->chrome_extension_id, std::string(32, 'c'));
  EXPECT_EQ((*stored)->edge_extension_id, edge);
  EXPECT_EQ((*stored)->preferences.clipboard_clear_seconds, 10);
}

TEST_F(BrowserPreferencesCommand, DamagedRegistrationIsLeftAloneAndRefused) {
  fs::create_directories(browser_integration_dir(paths()));
  // Three kinds of damage: JSON cut off midway, a duplicated key, and a null where the preferences
  // object belongs. Saving over any of them would lose the stored ids, so the bytes must survive.
  for (std::string damaged : {std::string("{\"chrome_extension_id\": "),
                              std::string(R"({"edge_extension_id":"a","edge_extension_id":"b"})"),
                              std::string(R"({"preferences":null})")}) {
    std::ofstream(registration(), std::ios::trunc) << damaged;
    EXPECT_EQ(save("{}"), rejected(R"("browser_config_invalid")")) << damaged;
    EXPECT_EQ(read_file(registration()), damaged);
    // The lenient reader behind the status still falls back to defaults.
    EXPECT_EQ(load_registration_config(paths()), RegistrationConfig{});
  }
  // One that cannot be read at all is refused the same way.
  fs::remove(registration());
  // A directory now stands at the file's path. Its child makes it non-empty, so a plain remove
  // could not clear it away, and its survival shows that nothing was replaced.
  fs::create_directories(registration() / "inside");
  EXPECT_EQ(save("{}"), rejected(R"("browser_config_invalid")"));
  EXPECT_TRUE(fs::is_directory(registration() / "inside"));
}

// ---- server_sync_automatic_setup_state ----------------------------------------

struct SyncCase {
  // Rows fill these fields by position, and neighbouring booleans would swap without a compile
  // error, so keep the order in step with the table. `state`, `credentials` and `device` are what
  // the readers return; the fields before them, apart from `name`, go into the vault.
  const char* name;
  bool enabled, totp_bound, remote_unlock, automatic, icloud;
  std::string vault_id;
  std::optional<DeviceSyncFlags> state;
  bool credentials, device;
  AutomaticSetupState want;
};

TEST(AutomaticSetupState, Table) {
  const DeviceSyncFlags prompt{false, false, true};
  // Carries the prompt flag as well, so its row proves that a user's refusal outweighs a prompt
  // still on record.
  const DeviceSyncFlags disabled{true, false, true};
  const DeviceSyncFlags pending{false, true, false};
  // Rows are best read against the first. Turning iCloud on changes only `should_prompt`, from
  // true to false. In the last row the id is two spaces: although the flags say pending and both
  // readers answer true, the result is no retry and TOTP required, so a blank id makes the stored
  // answers irrelevant.
  const SyncCase cases[] = {
      {"eligible, nothing stored",
       true,
       true,
       false,
       false,
       false,
       "v1",
       std::nullopt,
       false,
       false,
       {true, false, true}},
      {"iCloud on",
       true,
       true,
       false,
       false,
       true,
       "v1",
       std::nullopt,
       false,
       false,
       {false, false, true}},
      {"remote unlock instead of totp",
       true,
       false,
       true,
       false,
       false,
       "v1",
       std::nullopt,
       true,
       false,
       {true, false, false}},
      {"not eligible",
       true,
       false,
       false,
       false,
       false,
       "v1",
       std::nullopt,
       false,
       true,
       {false, false, false}},
      {"automatic on with prompt flag",
       true,
       true,
       false,
       true,
       false,
       "v1",
       prompt,
       false,
       false,
       {true, false, true}},
      {"user disabled",
       true,
       true,
       false,
       true,
       false,
       "v1",
       disabled,
       false,
       false,
       {false, false, true}},
      {"retry pending",
       true,
       true,
       false,
       true,
       false,
       "v1",
       pending,
       true,
       true,
       {false, true, false}},
      {"blank vault id",
       true,
       true,
       false,
       true,
       false,
       "  ",
       pending,
       true,
       true,
       {false, false, true}},
  };
  for (const auto& c : cases) {
    // A fresh slot for each row keeps settings from leaking into the next.
    SessionSlot slot = UnlockedVault{};
    auto& data = slot->data;
    data.server_sync.enabled = c.enabled;
    data.server_sync.totp_bound = c.totp_bound;
    data.server_sync.automatic = c.automatic;
    data.server_sync.vault_id = c.vault_id;
    data.remote_unlock.enabled = c.remote_unlock;
    data.apple_sync.enabled = c.icloud;
    // The callbacks ignore their argument and capture the row by reference, which is fine because
    // they are used only within this iteration.
    SyncSetupReaders readers{
        [&c](std::string_view) { return Result<std::optional<DeviceSyncFlags>>(c.state); },
        [&c](std::string_view) { return Result<bool>(c.credentials); },
        [&c](std::string_view) { return Result<bool>(c.device); },
    };
    auto got = server_sync_automatic_setup_state(slot, readers);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->should_prompt, c.want.should_prompt) << c.name;
    EXPECT_EQ(got->retry_pending, c.want.retry_pending) << c.name;
    EXPECT_EQ(got->requires_totp, c.want.requires_totp) << c.name;
  }
}

TEST(AutomaticSetupState, RefusalsAndReadFailures) {
  // A default slot holds no vault. The same failing reader serves all three calls, so the first
  // two errors show that the session checks take precedence over a store failure.
  SessionSlot none;
  SyncSetupReaders readers{
      [](std::string_view) { return Result<std::optional<DeviceSyncFlags>>(fail("store_failed")); },
      [](std::string_view) { return Result<bool>(false); },
      [](std::string_view) { return Result<bool>(false); },
  };
  EXPECT_EQ(server_sync_automatic_setup_state(none, readers).error(), "保险箱未解锁");
  SessionSlot locked = UnlockedVault{};
  // The vault is open here and only the interface is locked, which is refused with a message of
  // its own.
  locked->ui_locked = true;
  EXPECT_EQ(server_sync_automatic_setup_state(locked, readers).error(), "应用界面已锁定");
  SessionSlot open = UnlockedVault{};
  // The id must not be blank, since the stored flags have no bearing on the result for a blank
  // one. With it set, the reader's error comes back unchanged.
  open->data.server_sync.vault_id = "v";
  EXPECT_EQ(server_sync_automatic_setup_state(open, readers).error(), "store_failed");
  std::string out;
  AutomaticSetupState{true, false, true}.write_json(out);
  EXPECT_EQ(out, R"({"should_prompt":true,"retry_pending":false,"requires_totp":true})");
}

}  // namespace
}  // namespace quillmar::testing
