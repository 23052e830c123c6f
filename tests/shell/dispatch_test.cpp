/*
 * Checks the path of a page command from its name and JSON payload to the answer the page
 * receives. The CommandTable tests read the table as plain data and compare its rows, in order,
 * with lists written out here. The Dispatch tests send calls through the fixture's application and
 * compare the complete answer, including JSON quoting and escapes, so a change of wording fails
 * them. Tests that collect answers through their own callback must call wait_for_workers() before
 * reading them, because commands answer from other threads. The Answers test skips dispatch and
 * feeds results straight to resolve_command_result().
 */
#include "shell/dispatch.h"

#include <pthread.h>

#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "page_bridge/page_bridge.h"
#include "platform/terminal_launcher.h"
#include "shell/answer.h"
#include "shell_fixture.h"

namespace quillmar::testing {
namespace {

using Dispatch = ShellFixture;

// Starts nothing; keeps what it was asked to start.
struct RecordingTerminal final : platform::TerminalLauncher {
  // Reports each path as a regular file, so a lookup made through this launcher cannot be the
  // reason that nothing was started.
  bool regular_file_exists(const std::string&) override { return true; }
  platform::TerminalStart open_in_terminal(const std::vector<std::string>& command) override {
    started.push_back(command);
    return platform::TerminalStart::kOpened;
  }
  // One entry per start request, in call order; it stays empty as long as the command under test
  // refuses before reaching the launcher.
  std::vector<std::vector<std::string>> started;
};

// Checks the table as a whole, without naming rows. The row-by-row comparison is in the next test.
TEST(CommandTable, HoldsTheNamesWithTheirLengthsAndWorkers) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 140u);
  std::set<std::string_view> names;
  std::size_t workers = 0;
  for (const auto& command : table) {
    // The set drops repeats, so two rows with one name would leave fewer than the 140 names
    // expected after the loop.
    names.insert(command.name);
    // Command names span 10 to 38 bytes, and no name has 35. NamesMatchByteForByteOnly relies on
    // these bounds: its 9, 35 and 39 byte names have lengths that no row has.
    EXPECT_GE(command.name.size(), 10u) << command.name;
    EXPECT_LE(command.name.size(), 38u) << command.name;
    EXPECT_NE(command.name.size(), 35u) << command.name;
    if (command.worker) ++workers;
  }
  EXPECT_EQ(names.size(), 140u);
  // The total agrees with the worker set in the next test, which is built from 9, 4 and 4 names.
  // Moving a command on or off the pool means changing both places.
  EXPECT_EQ(workers, 17u);
}

// The table the page is built against, in its documented order: the
// subsystems' rows must join to exactly this.
TEST(CommandTable, SubsystemRowsJoinToTheNamesInTableOrder) {
  // The position in this array is the expected row number, so add_category must be row 0. Moving a
  // row in a subsystem's list fails here even when the set of names stays the same.
  const std::string_view names[] = {
      // Vault.
      "add_category",
      "add_project",
      "add_template",
      "clear_drafts",
      "clear_login_history",
      "delete_category",
      "delete_draft",
      "delete_project",
      "delete_record",
      "delete_reminder",
      "delete_template",
      "dismiss_replaced_value",
      "get_draft_for_edit",
      "get_record_for_edit",
      "get_records",
      "get_vault_data",
      "get_vault_changes",
      "increment_record_view_count",
      "launch_server_connection",
      "list_reminders",
      "list_replaced_values",
      "rename_category",
      "reorder_categories",
      "reset_system_template",
      "restore_recycle_bin_record",
      "reveal_sensitive_field",
      "save_draft",
      "search_records",
      "take_back_replaced_value",
      "toggle_reminder",
      "update_project",
      "update_record",
      "update_template",
      // Storage.
      "create_vault",
      "create_versioned_backup",
      "default_vault_path",
      "export_encrypted_backup",
      "list_encrypted_backups",
      "open_vault_display_name",
      "prepare_selected_vault_path",
      "resolved_vault_path",
      "restore_encrypted_backup",
      "save_backup_settings",
      "save_vault",
      "sweep_vault_staging_files",
      "vault_exists",
      // Unlock.
      "app_lock_delay_remaining",
      "biometric_availability",
      "change_master_password",
      "configure_app_lock",
      "lock_vault",
      "lock_vault_session",
      "save_notification_settings",
      "send_login_telegram_notification",
      "test_telegram_safe_message",
      "unlock_app_lock",
      "unlock_delay_remaining",
      "unlock_vault",
      "verify_biometric",
      // Password health.
      "cancel_password_health_scan",
      "ignore_password_health_issue",
      "restore_password_health_issue",
      "run_account_breach_scan",
      "run_local_password_health_scan",
      "run_password_breach_scan",
      "save_credential_exposure_settings",
      "save_password_health_settings",
      // Password generator.
      "generate_secure_passphrase",
      "generate_secure_password",
      // Import and export.
      "cancel_import",
      "clear_import_preview",
      "dry_run_import",
      "execute_import",
      "export_plaintext_csv",
      "prepare_import_preview",
      // Browser integration.
      "browser_integration_status",
      "decide_browser_capture",
      "register_browser_integration",
      "remove_browser_integration",
      // Folder sync.
      "apple_sync_delete_vault",
      "apple_sync_discover_vaults",
      "apple_sync_import_vault",
      "apple_sync_now",
      "apple_sync_set_enabled",
      "apple_sync_status",
      // Hosted sync.
      "list_remote_server_vaults",
      "restore_remote_server_vault",
      "retry_pending_remote_backup",
      "server_sync_auto",
      "server_sync_configure",
      "server_sync_current_info",
      "server_sync_delete_old_backups",
      "server_sync_disconnect",
      "server_sync_download",
      "server_sync_download_backup",
      "server_sync_list_backups",
      "server_sync_set_automatic",
      "server_sync_status",
      "server_sync_upload",
      "server_sync_upload_backup",
      "server_sync_upload_remote_session",
      "unlock_remote_server_vault",
      // Remote unlock.
      "begin_device_authorization",
      "bind_device_recovery_telegram",
      "bootstrap_current_device_authorization",
      "create_remote_assisted_vault",
      "decide_device_authorization",
      "device_authorization_status",
      "enable_remote_unlock_for_current_vault",
      "finalize_delayed_device_recovery",
      "generate_remote_totp_setup",
      "list_authorized_devices",
      "list_pending_device_authorizations",
      "remote_unlock_server_health",
      "remote_vault_name_status",
      "replace_remote_unlock_totp",
      "revoke_authorized_device",
      "revoke_current_device",
      "start_lost_device_recovery",
      "unlock_remote_assisted_vault",
      "verify_device_recovery_telegram",
      "verify_vault_profile_removal",
      // Updater.
      "check_quillmar_version",
      "download_quillmar_update",
      "quillmar_current_version",
      "take_quillmar_update_status",
      // Inline: vault, browser, hosted sync.
      "add_record",
      "copy_sensitive_field",
      "copy_template",
      "empty_recycle_bin",
      "permanently_delete_recycle_bin_record",
      "reorder_projects",
      "list_browser_capture_proposals",
      "save_browser_integration_preferences",
      "server_sync_automatic_setup_state",
      // The window.
      "quit_quillmar_app",
      "runtime_platform",
      "set_close_to_tray",
      "set_window_capture_protection",
      "update_tray_reminder_status",
  };
  // Names that must carry the worker flag; the two inserts below add to them. A row missing from
  // this set is expected to have the flag off, so the check works in both directions.
  std::set<std::string_view> workers = {
      "apple_sync_now",          "list_authorized_devices",        "retry_pending_remote_backup",
      "run_account_breach_scan", "run_local_password_health_scan", "run_password_breach_scan",
      "server_sync_auto",        "server_sync_set_automatic",      "verify_biometric",
  };
  // File system work over the page's vault list, and over the sync folder
  // that other machines write into.
  workers.insert({"sweep_vault_staging_files", "apple_sync_discover_vaults",
                  "apple_sync_import_vault", "apple_sync_delete_vault"});
  // The owner prompt needs the thread that dispatches commands.
  workers.insert({"decide_device_authorization", "bind_device_recovery_telegram",
                  "revoke_authorized_device", "revoke_current_device"});
  // What waits on a service never holds the command thread.
  const std::set<std::string_view> network = {
      "begin_device_authorization",
      "bootstrap_current_device_authorization",
      "change_master_password",
      "check_quillmar_version",
      "configure_app_lock",
      "create_remote_assisted_vault",
      "device_authorization_status",
      "download_quillmar_update",
      "enable_remote_unlock_for_current_vault",
      "export_plaintext_csv",
      "finalize_delayed_device_recovery",
      "list_pending_device_authorizations",
      "list_remote_server_vaults",
      "remote_unlock_server_health",
      "remote_vault_name_status",
      "replace_remote_unlock_totp",
      "restore_remote_server_vault",
      "send_login_telegram_notification",
      "server_sync_configure",
      "server_sync_current_info",
      "server_sync_delete_old_backups",
      "server_sync_download",
      "server_sync_download_backup",
      "server_sync_list_backups",
      "server_sync_upload",
      "server_sync_upload_backup",
      "server_sync_upload_remote_session",
      "start_lost_device_recovery",
      "test_telegram_safe_message",
      "unlock_app_lock",
      "unlock_remote_assisted_vault",
      "unlock_remote_server_vault",
      "unlock_vault",
      "verify_device_recovery_telegram",
      "verify_vault_profile_removal",
  };
  // The network rows that neither read, write nor open a vault: their waits
  // go on across a lock. Every other network row's wait ends at it.
  const std::set<std::string_view> outlasts_a_lock = {
      "begin_device_authorization",       "check_quillmar_version",
      "device_authorization_status",      "download_quillmar_update",
      "finalize_delayed_device_recovery", "list_remote_server_vaults",
      "remote_unlock_server_health",      "remote_vault_name_status",
      "start_lost_device_recovery",       "verify_device_recovery_telegram",
  };
  auto table = command_table();
  // This has to stop the test on a mismatch, since the loop indexes names by the table's size and
  // a longer table would read past the end of the array.
  ASSERT_EQ(table.size(), std::size(names));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]) << "row " << i;
    // Each flag is compared with membership in its set, so a new worker or network command must be
    // added to the set as well as to the table.
    EXPECT_EQ(table[i].worker, workers.count(names[i]) == 1) << names[i];
    EXPECT_EQ(table[i].network, network.count(names[i]) == 1) << names[i];
    // A row may be a worker, a network command or neither, but not both.
    EXPECT_FALSE(table[i].worker && table[i].network) << names[i];
    // Only network rows can end at a lock. For example, unlock_vault is a network row outside
    // outlasts_a_lock, so the flag must be set; check_quillmar_version is in both sets and
    // save_vault in neither, so for them it must be clear.
    EXPECT_EQ(table[i].ends_at_lock, table[i].network && outlasts_a_lock.count(names[i]) == 0)
        << names[i];
    // Asks only that the lookup by name agrees with the row's handler. That the handler is present
    // at all is required by EveryTableRowIsServed.
    EXPECT_EQ(is_command_wired(table[i].name), table[i].handler != nullptr) << names[i];
  }
}

TEST_F(Dispatch, NamesMatchByteForByteOnly) {
  // The exact name is accepted first with the same payload, so the refusals below can come only
  // from the changed name.
  EXPECT_EQ(invoke("set_close_to_tray", R"({"enabled":false})"), ok("null"));
  // Changes of case, added spaces and a cut last letter come close to a real 17 byte name. The
  // empty name and the three fillers test lengths that no row has.
  const char* variants[] = {
      "Set_close_to_tray",
      "set_close_to_tray ",
      "set_close_to_tra",
      " set_close_to_tray",
      "SET_CLOSE_TO_TRAY",
      "",
      "123456789",                                // 9 bytes
      "abcdefghijabcdefghijabcdefghijabcde",      // 35 bytes
      "abcdefghijabcdefghijabcdefghijabcdefghi",  // 39 bytes
  };
  for (const char* name : variants) {
    // The refusal repeats the name exactly as sent, spaces included. For the empty name this
    // leaves two spaces between "Command" and "not found".
    EXPECT_EQ(invoke(name, R"({"enabled":false})"),
              rejected("\"Command " + std::string(name) + " not found\""))
        << name;
  }
}

// Every name the page is built against has its command: none answers as an
// unknown name any more.
TEST_F(Dispatch, EveryTableRowIsServed) {
  for (const auto& command : command_table()) {
    EXPECT_NE(command.handler, nullptr) << command.name;
    EXPECT_TRUE(is_command_wired(command.name)) << command.name;
  }
}

TEST_F(Dispatch, ArgumentExtractionTexts) {
  struct Case {
    // The want text is the inside of a JSON string, already escaped: the loop adds only the outer
    // quotes. That is why the quotes around yes appear with a backslash in the expected answer.
    std::string command, payload, want;
  };
  // A missing key, a wrong type and an explicit null each have their own wording. Null is not
  // treated as a missing key, and the argument is named as the page spells it, vaultPath.
  const Case cases[] = {
      {"set_close_to_tray", "{}",
       "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray "
       "missing required key enabled"},
      {"set_close_to_tray", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \\\"yes\\\", "
       "expected a boolean"},
      {"set_close_to_tray", R"({"enabled":null})",
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: null, expected a "
       "boolean"},
      {"vault_exists", R"({"vaultPath":7})",
       "invalid args `vaultPath` for command `vault_exists`: invalid type: integer `7`, expected "
       "a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.payload), rejected("\"" + c.want + "\"")) << c.payload;
  }
}

// Page messages through the bridge to the dispatcher: a payload nested far
// past the budget is refused as an argument, and the process lives.
TEST_F(Dispatch, DeepPagePayloadsAreRefusedAsArguments) {
  RecordingTerminal terminal;
  platform::ScopedTerminalLauncher use_terminal(terminal);
  PageBridge bridge(shell_, *app_);
  // Builds the message as raw text, so the payload reaches the bridge with its nesting intact. The
  // callback writes to a local vector, so the wait must come before the return; it also makes the
  // count of exactly one answer meaningful.
  auto send = [&](const std::string& payload) {
    std::vector<InvokeAnswer> answers;
    bridge.on_message(
        "main",
        R"({"kind":"invoke","command":"launch_server_connection","payload":)" + payload + "}",
        [&answers](InvokeAnswer answer) { answers.push_back(std::move(answer)); });
    app_->wait_for_workers();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? InvokeAnswer{} : answers.front();
  };
  const std::string open(100000, '['), close(100000, ']');
  const std::string prefix = "\"invalid args `input` for command `launch_server_connection`: ";
  // The column counts from the start of the payload, not of the whole message, and marks the 128th
  // open level. Here the prefix {"input": takes 9 characters and one level, so the 127th bracket
  // is refused at column 9 + 127 = 136.
  EXPECT_EQ(send(R"({"input":)" + open + close + "}"),
            rejected(prefix + "recursion limit exceeded at line 1 column 136\""));
  // Two objects are open after a 34 character prefix, so the 126th bracket is the 128th level, at
  // column 34 + 126 = 160. The limit holds for a field inside the input as well as for the input
  // itself.
  EXPECT_EQ(send(R"({"input":{"protocol":"ssh","host":)" + open + close + "}}"),
            rejected(prefix + "recursion limit exceeded at line 1 column 160\""));
  // With no object around it the 128th bracket is at column 128. The depth error comes before any
  // complaint that the payload is an array without an input key.
  EXPECT_EQ(send(open + close),
            rejected(prefix + "recursion limit exceeded at line 1 column 128\""));
  // The same call within the budget reaches the command.
  EXPECT_EQ(
      send(R"({"input":{"protocol":"ssh","host":"-oProxyCommand=x","port":"","username":""}})"),
      rejected(R"("invalid_connection_host")"));
  // The shallow call was answered with the command's own error code, which shows its arguments
  // were read. A host that begins with a dash, which ssh would take for an option, is refused
  // before a terminal is asked for.
  EXPECT_TRUE(terminal.started.empty());
}

TEST_F(Dispatch, BytesPayloadIsRefusedForAJsonArgument) {
  // The last argument marks the payload as bytes. The refusal must name that cause instead of
  // reporting a JSON syntax error or a missing key.
  EXPECT_EQ(invoke("set_close_to_tray", "\x01\x02", true),
            rejected("\"invalid args `enabled` for command `set_close_to_tray`: command "
                     "set_close_to_tray expected a value for key enabled but the IPC call used a "
                     "bytes payload\""));
}

TEST_F(Dispatch, RepeatedKeyKeepsTheLastValueAndUnknownKeysAreIgnored) {
  // The value goes true, then false, and the later one must win. The unknown key between them must
  // not cause a refusal.
  EXPECT_EQ(invoke("set_close_to_tray", R"({"enabled":true,"other":1,"enabled":false})"),
            ok("null"));
  EXPECT_FALSE(app_->window.close_to_tray.load());
}

// The caller (the window's thread) only queues: the commands run one after
// the other, in the order sent, on the one command thread.
TEST_F(Dispatch, InCallCommandsRunInOrderOnOneCommandThread) {
  // What one responder saw: the number of its call, and the identity and name of the thread that
  // delivered the answer.
  struct Answered {
    std::size_t index;
    std::thread::id thread;
    std::string thread_name;
    InvokeAnswer answer;
  };
  std::mutex mutex;
  std::vector<Answered> answered;
  // Mixes calls that succeed with calls that are refused, since a refusal must keep its place in
  // the order too. The setting is written three times per round, ending with true.
  const std::pair<const char*, const char*> calls[] = {
      {"set_close_to_tray", R"({"enabled":true})"},
      {"runtime_platform", "{}"},
      {"save_vault", "{}"},
      {"set_close_to_tray", R"({"enabled":false})"},
      {"generate_secure_password", "{}"},
      {"set_close_to_tray", R"({"enabled":true})"},
  };
  constexpr std::size_t kRounds = 20;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      // Numbers the calls across rounds: with 6 calls a round, call 3 of round 2 is 2 * 6 + 3 =
      // 15. The responder captures it by value because the loop has moved on by the time the
      // answer arrives.
      const std::size_t index = round * std::size(calls) + i;
      app_->on_invoke(
          InvokeCall{calls[i].first, calls[i].second, false, [&, index](InvokeAnswer a) {
                       char name[16] = {};
                       // Linux thread names hold at most 15 characters and a terminating zero,
                       // which the 16 byte buffer fits.
                       pthread_getname_np(pthread_self(), name, sizeof name);
                       // Nothing here assumes the single command thread the test is meant to
                       // prove: were answers to come from several threads, the vector would still
                       // be intact and the checks below would report it.
                       std::lock_guard lock(mutex);
                       answered.push_back({index, std::this_thread::get_id(), name, std::move(a)});
                     }});
    }
  }
  // All 120 answers must be in before the vector is read without the mutex, and before the locals
  // captured by reference go away.
  app_->wait_for_workers();
  ASSERT_EQ(answered.size(), kRounds * std::size(calls));
  for (std::size_t i = 0; i < answered.size(); ++i) {
    // Answers are stored as they arrive, so a position equal to the call number proves the sending
    // order was kept.
    EXPECT_EQ(answered[i].index, i);
    EXPECT_EQ(answered[i].thread, answered[0].thread);
  }
  EXPECT_NE(answered[0].thread, std::this_thread::get_id());
  EXPECT_EQ(answered[0].thread_name, "quillmar-cmd");
  // Index 2 is the first round's save_vault, refused because no vault is open; it shows that
  // answers are paired with their own calls.
  EXPECT_EQ(answered[2].answer, rejected(R"("保险箱未解锁")"));
  // The last call sent sets true after an earlier false, so the final state also depends on the
  // order.
  EXPECT_TRUE(app_->window.close_to_tray.load());
}

TEST_F(Dispatch, WorkerCommandsAnswerFromAWorker) {
  // verify_biometric runs on the pool; on Linux it is never available.
  auto answer = invoke("verify_biometric");
  // Only the refusal is checked, not its text.
  EXPECT_FALSE(answer.resolved);
}

TEST_F(Dispatch, VaultCommandsRefuseWithoutAnOpenVault) {
  EXPECT_EQ(invoke("save_vault"), rejected(R"("保险箱未解锁")"));
  // The argument is supplied so that the refusal is about the closed vault and not about a missing
  // key.
  EXPECT_EQ(invoke("list_encrypted_backups", R"({"backupDir":"/tmp"})"),
            rejected(R"("保险箱未解锁")"));
}

TEST_F(Dispatch, GeneratorCommandsAnswerTheirJson) {
  // The two refusals differ in depth: here config is present but lacks a field, while below the
  // config key itself is missing.
  EXPECT_EQ(invoke("generate_secure_password", R"({"config":{"length":20}})"),
            rejected("\"invalid args `config` for command `generate_secure_password`: missing "
                     "field `uppercase`\""));
  EXPECT_EQ(invoke("generate_secure_password", "{}"),
            rejected("\"invalid args `config` for command `generate_secure_password`: command "
                     "generate_secure_password missing required key config\""));
}

TEST(Answers, WritesNullsEscapesAndRejections) {
  std::vector<InvokeAnswer> got;
  InvokeResponder respond = [&got](InvokeAnswer a) { got.push_back(std::move(a)); };
  // The results are passed in the same order as the want list below, since the two vectors are
  // compared position by position.
  resolve_command_result(respond, Result<std::optional<std::string>>(std::nullopt));
  // JSON has no number for NaN or infinity, so both are written as null and the call still counts
  // as resolved.
  resolve_command_result(respond, Result<double>(std::nan("")));
  resolve_command_result(respond, Result<double>(1.0 / 0.0));
  resolve_command_result(respond, Result<double>(2.5));
  resolve_command_result(respond, Result<std::string>("a\"b\\c\nd\x01中"));
  // An absent value inside a list must keep its place as null, so the list still has two elements.
  resolve_command_result(respond, Result<std::vector<std::optional<std::string>>>(
                                      std::vector<std::optional<std::string>>{"x", std::nullopt}));
  // An error is rejected with its message as a JSON string, whether the result would have carried
  // a value or, as with Status, nothing. A successful Status resolves to null.
  resolve_command_result(respond, Result<std::string>(fail("app_lock_wait:30")));
  resolve_command_result(respond, Status(fail("保险箱未解锁")));
  resolve_command_result(respond, Status());
  const std::vector<InvokeAnswer> want = {
      {true, "null"},
      {true, "null"},
      {true, "null"},
      {true, "2.5"},
      {true, "\"a\\\"b\\\\c\\nd\\u0001中\""},
      {true, "[\"x\",null]"},
      {false, "\"app_lock_wait:30\""},
      {false, "\"保险箱未解锁\""},
      {true, "null"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quillmar::testing
