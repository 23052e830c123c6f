#include "shell/dispatch.h"

#include <set>

#include "shell/answer.h"
#include "shell_fixture.h"

namespace quillmar::testing {
namespace {

using Dispatch = ShellFixture;

TEST(CommandTable, HoldsTheNamesWithTheirLengthsAndWorkers) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 133u);
  std::set<std::string_view> names;
  std::size_t workers = 0;
  for (const auto& command : table) {
    names.insert(command.name);
    EXPECT_GE(command.name.size(), 10u) << command.name;
    EXPECT_LE(command.name.size(), 38u) << command.name;
    EXPECT_NE(command.name.size(), 35u) << command.name;
    if (command.worker) ++workers;
  }
  EXPECT_EQ(names.size(), 133u);
  EXPECT_EQ(workers, 9u);
}

TEST_F(Dispatch, NamesMatchByteForByteOnly) {
  EXPECT_EQ(invoke("set_close_to_tray", R"({"enabled":false})"), ok("null"));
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
    EXPECT_EQ(invoke(name, R"({"enabled":false})"),
              rejected("\"Command " + std::string(name) + " not found\""))
        << name;
  }
}

TEST_F(Dispatch, TableNamesWithoutABuiltSubsystemAnswerAsUnknown) {
  ASSERT_TRUE(is_command_name("server_sync_status"));
  EXPECT_FALSE(is_command_wired("server_sync_status"));
  EXPECT_EQ(invoke("server_sync_status"), rejected(R"("Command server_sync_status not found")"));
}

TEST_F(Dispatch, ArgumentExtractionTexts) {
  struct Case {
    std::string command, payload, want;
  };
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

TEST_F(Dispatch, BytesPayloadIsRefusedForAJsonArgument) {
  EXPECT_EQ(invoke("set_close_to_tray", "\x01\x02", true),
            rejected("\"invalid args `enabled` for command `set_close_to_tray`: command "
                     "set_close_to_tray expected a value for key enabled but the IPC call used a "
                     "bytes payload\""));
}

TEST_F(Dispatch, RepeatedKeyKeepsTheLastValueAndUnknownKeysAreIgnored) {
  EXPECT_EQ(invoke("set_close_to_tray", R"({"enabled":true,"other":1,"enabled":false})"),
            ok("null"));
  EXPECT_FALSE(app_->window.close_to_tray.load());
}

TEST_F(Dispatch, WorkerCommandsAnswerFromAWorker) {
  // verify_biometric runs on the pool; on Linux it is never available.
  auto answer = invoke("verify_biometric");
  EXPECT_FALSE(answer.resolved);
}

TEST_F(Dispatch, VaultCommandsRefuseWithoutAnOpenVault) {
  EXPECT_EQ(invoke("save_vault"), rejected(R"("保险库未解锁")"));
  EXPECT_EQ(invoke("list_encrypted_backups", R"({"backupDir":"/tmp"})"),
            rejected(R"("保险库未解锁")"));
}

TEST_F(Dispatch, GeneratorCommandsAnswerTheirJson) {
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
  resolve_command_result(respond, Result<std::optional<std::string>>(std::nullopt));
  resolve_command_result(respond, Result<double>(std::nan("")));
  resolve_command_result(respond, Result<double>(1.0 / 0.0));
  resolve_command_result(respond, Result<double>(2.5));
  resolve_command_result(respond, Result<std::string>("a\"b\\c\nd\x01中"));
  resolve_command_result(respond, Result<std::vector<std::optional<std::string>>>(
                                      std::vector<std::optional<std::string>>{"x", std::nullopt}));
  resolve_command_result(respond, Result<std::string>(fail("app_lock_wait:30")));
  resolve_command_result(respond, Status(fail("保险库未解锁")));
  resolve_command_result(respond, Status());
  const std::vector<InvokeAnswer> want = {
      {true, "null"},
      {true, "null"},
      {true, "null"},
      {true, "2.5"},
      {true, "\"a\\\"b\\\\c\\nd\\u0001中\""},
      {true, "[\"x\",null]"},
      {false, "\"app_lock_wait:30\""},
      {false, "\"保险库未解锁\""},
      {true, "null"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quillmar::testing
