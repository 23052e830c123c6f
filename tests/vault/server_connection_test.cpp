// The connection checks, the exact SSH argument vector handed to the terminal
// launcher, and the script text of a scripted terminal.
#include "vault/server_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal_launcher.h"

namespace quillmar {
namespace {

// Records what would be started; starts nothing.
class RecordingLauncher final : public platform::TerminalLauncher {
 public:
  // Notes each path asked about and answers from the flag, so the tests do not depend on what is
  // installed on the machine.
  bool regular_file_exists(const std::string& path) override {
    checked.push_back(path);
    return ssh_present;
  }
  // Keeps the argument vector exactly as passed, so a test can compare element by element and
  // catch a joined or split argument.
  platform::TerminalStart open_in_terminal(const std::vector<std::string>& command) override {
    started.push_back(command);
    return outcome;
  }

  bool ssh_present = true;
  platform::TerminalStart outcome = platform::TerminalStart::kOpened;
  std::vector<std::string> checked;
  std::vector<std::vector<std::string>> started;
};

class ServerConnectionTest : public ::testing::Test {
 protected:
  RecordingLauncher launcher_;
  // Declared after launcher_ because members are built in declaration order and destroyed in
  // reverse: the launcher exists before it is put in place and outlives its use.
  platform::ScopedTerminalLauncher use_launcher_{launcher_};
};

using Argv = std::vector<std::string>;

// The input's members are, in order, protocol, host, port and user name. For a refused input the
// vector stays empty and is not compared, since nothing may start.
struct Case {
  ServerConnectionInput input;
  const char* error;  // nullptr: started
  Argv argv;          // what the terminal runs
};

// When several things could be wrong, one code is reported. The rdp rows fix part of that order: a
// bad port, host or user name is reported ahead of "rdp_not_available_on_macos", which is the
// answer only for otherwise valid input.
TEST_F(ServerConnectionTest, InputTableGivesTheExactArgumentVectorOrTheFirstFailure) {
  // Four labels of 63 bytes: 255 bytes; one byte more with short labels: 256.
  const std::string label63(63, 'h');
  const std::string host255 = label63 + "." + label63 + "." + label63 + "." + label63;
  // Counts to 2 + 3 * 64 + 62 = 256 bytes. Each label is within its own limit, so only the total
  // length can cause the refusal.
  const std::string host256 =
      "a." + label63 + "." + label63 + "." + label63 + "." + std::string(62, 'h');
  // The longest user name accepted; a row further down adds one letter and is refused.
  const std::string user128(128, 'u');
  const Case cases[] = {
      // Protocols.
      {{"ssh", "example.com", "", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", "example.com"}},
      {{" SFTP ", "example.com", "", "admin"},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "admin@example.com"}},
      {{"MSTSC", "example.com", "", ""}, "rdp_not_available_on_macos", {}},
      {{"rdp", "example.com", "3389", "admin"}, "rdp_not_available_on_macos", {}},
      {{"FTP", "example.com", "", ""}, "unsupported_connection_protocol", {}},
      {{"HTTPS", "example.com", "", ""}, "unsupported_connection_protocol", {}},
      {{"其他", "example.com", "", ""}, "unsupported_connection_protocol", {}},
      {{"", "example.com", "", ""}, "unsupported_connection_protocol", {}},
      {{"ＳＳＨ", "example.com", "", ""}, "unsupported_connection_protocol", {}},
      // Ports.
      {{"ssh", "h", "+22", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", "h"}},
      {{"ssh", "h", "0022", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", "h"}},
      {{"ssh", "h", " 22 ", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", "h"}},
      {{"ssh", "h", " \u3000", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", "h"}},
      {{"ssh", "h", "65535", ""}, nullptr, {"/usr/bin/ssh", "-p", "65535", "--", "h"}},
      {{"ssh", "h", "0", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "00", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "65536", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "99999999999999999999", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "-1", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "+", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "-", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "++22", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "22a", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "2 2", ""}, "invalid_connection_port", {}},
      {{"ssh", "h", "２２", ""}, "invalid_connection_port", {}},
      {{"rdp", "h", "0", ""}, "invalid_connection_port", {}},
      // Hosts: a name of RFC 1123 labels or an IP address, nothing else.
      {{"ssh", host255, "", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", host255}},
      {{"ssh", host256, "", ""}, "invalid_connection_host", {}},
      {{"ssh", label63 + ".example", "", ""},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", label63 + ".example"}},
      {{"ssh", label63 + "a.example", "", ""}, "invalid_connection_host", {}},
      {{"ssh", " Db-1.Example.COM. ", "", ""},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "Db-1.Example.COM."}},
      {{"ssh", "10.0.0.7", "", "root"},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "root@10.0.0.7"}},
      {{"ssh", "::1", "", ""}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", "::1"}},
      {{"ssh", "2001:db8::8:800:200c:417a", "", "ops"},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "ops@2001:db8::8:800:200c:417a"}},
      {{"ssh", "::ffff:192.0.2.1", "", ""},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "::ffff:192.0.2.1"}},
      {{"ssh", "", "", ""}, "invalid_connection_host", {}},
      {{"ssh", " \t", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "-oProxyCommand=x", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "-oProxyCommand=sh -c id", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h -oProxyCommand=x", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "-h", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h-", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a..b", "", ""}, "invalid_connection_host", {}},
      {{"ssh", ".h", "", ""}, "invalid_connection_host", {}},
      {{"ssh", ".", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h_1", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h;reboot", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h&&reboot", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h|sh", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "h>x", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "$(id)", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "${IFS}", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a b", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a\tb", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a\nb", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a\u3000b", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a\u0085b", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a\u007fb", "", ""}, "invalid_connection_host", {}},
      {{"ssh", std::string("10.0.0.7\0;id", 12), "", ""}, "invalid_connection_host", {}},
      {{"ssh", "o'host", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a\"b", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "a`id`", "", ""}, "invalid_connection_host", {}},
      // Internationalised names reach the client in their ASCII form.
      {{"ssh", "bücher.example", "", ""},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "xn--bcher-kva.example"}},
      {{"ssh", "运维.中国", "", "ops"},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "ops@xn--6o0a585a.xn--fiqs8s"}},
      {{"ssh", "bücher.example;id", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "bü cher", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "-bücher", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "jump@host", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "[::1]", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "fe80::1%eth0", "", ""}, "invalid_connection_host", {}},
      {{"ssh", "1.2.3.4:22", "", ""}, "invalid_connection_host", {}},
      {{"rdp", "bad host", "", ""}, "invalid_connection_host", {}},
      // User names: a login name's characters, never a leading '-'.
      {{"ssh", "h", "", user128}, nullptr, {"/usr/bin/ssh", "-p", "22", "--", user128 + "@h"}},
      {{"ssh", "h", "", user128 + "u"}, "invalid_connection_username", {}},
      {{"ssh", "h", "2222", " \t "}, nullptr, {"/usr/bin/ssh", "-p", "2222", "--", "h"}},
      {{"ssh", "h", "", "Deploy.bot_1-x"},
       nullptr,
       {"/usr/bin/ssh", "-p", "22", "--", "Deploy.bot_1-x@h"}},
      {{"ssh", "h", "", "-oProxyCommand=x"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "-root"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "a@b"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "a b"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "a;id"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "$(id)"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "o'neil"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "a`b"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "a\nb"}, "invalid_connection_username", {}},
      {{"ssh", "h", "", std::string("a\0b", 3)}, "invalid_connection_username", {}},
      {{"ssh", "h", "", "运维"}, "invalid_connection_username", {}},
      {{"rdp", "h", "", "a@b"}, "invalid_connection_username", {}},
  };
  for (const Case& c : cases) {
    // All four inputs go into the trace, since many rows differ in a single character.
    SCOPED_TRACE(c.input.protocol + " | " + c.input.host + " | " + c.input.port + " | " +
                 c.input.username);
    // The launcher is shared by all rows, so an earlier start would otherwise be counted against
    // this one.
    launcher_.started.clear();
    auto answer = launch_server_connection(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, "ssh_terminal_opened");
      // Exactly one start is required, so a second terminal window would fail the row even if its
      // arguments were right.
      ASSERT_EQ(launcher_.started.size(), 1u);
      EXPECT_EQ(launcher_.started[0], c.argv);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_TRUE(launcher_.started.empty()) << "nothing starts on a refusal";
    }
  }
}

TEST_F(ServerConnectionTest, LauncherOutcomesMapToTheAnswerCodes) {
  const ServerConnectionInput input{"ssh", "h", "", ""};
  // The client is looked for before anything starts: the path is checked once and the launcher is
  // never asked to open a terminal.
  launcher_.ssh_present = false;
  EXPECT_EQ(launch_server_connection(input).error(), "ssh_client_unavailable");
  EXPECT_EQ(launcher_.checked, std::vector<std::string>{"/usr/bin/ssh"});
  EXPECT_TRUE(launcher_.started.empty());

  launcher_.ssh_present = true;
  // A missing terminal gives the same code as a missing ssh client, while a terminal that is there
  // but fails to open has a code of its own. The caller can therefore not tell the first two
  // apart.
  launcher_.outcome = platform::TerminalStart::kUnavailable;
  EXPECT_EQ(launch_server_connection(input).error(), "ssh_client_unavailable");
  launcher_.outcome = platform::TerminalStart::kFailed;
  EXPECT_EQ(launch_server_connection(input).error(), "ssh_terminal_open_failed");
}

// The text passes through two readers, so it is quoted twice: first for the shell, then for the
// string literal inside the script. The helpers are called directly with characters that the input
// checks refuse, because otherwise the quoting of quotes and backslashes could not be reached.
TEST(ServerConnectionScript, QuotesForTheShellThenForTheScriptString) {
  // "exec" makes ssh take the place of the shell, so no shell is left waiting once the connection
  // ends.
  EXPECT_EQ(ssh_shell_command_line("example.com", "22", "admin"),
            "exec /usr/bin/ssh -p '22' -- 'admin@example.com'");
  EXPECT_EQ(ssh_terminal_script("example.com", "22", "admin"),
            "tell application \"Terminal\"\n"
            "activate\n"
            "do script \"exec /usr/bin/ssh -p '22' -- 'admin@example.com'\"\n"
            "end tell");
  // A single quote cannot be escaped inside single quotes. The quoted part is closed, an escaped
  // quote is added and a new part is opened, so it's becomes 'it'\''s'. An empty user name leaves
  // out the "@" as well.
  EXPECT_EQ(ssh_shell_command_line("it's", "22", ""), R"(exec /usr/bin/ssh -p '22' -- 'it'\''s')");
  // The host is a, backslash, double quote, b. Single quotes keep all four unchanged for the
  // shell; the script string then doubles the backslash and puts another before the quote, which
  // gives a\\\"b. Quoting in the other order would hand the shell different text.
  EXPECT_EQ(ssh_terminal_script("a\\\"b", "22", ""),
            "tell application \"Terminal\"\nactivate\n"
            R"(do script "exec /usr/bin/ssh -p '22' -- 'a\\\"b'")"
            "\nend tell");
}

// A terminal started this way receives ssh's arguments as separate elements after "-e", not as one
// command line, so none of the shell quoting above appears in them. The user name and host are
// already joined as "root@h" by ssh_command_arguments.
TEST(ServerConnectionScript, TerminalRunsTheVectorAfterItsExecuteOption) {
  EXPECT_EQ(
      platform::terminal_arguments("/usr/bin/xterm", ssh_command_arguments("h", "22", "root")),
      (Argv{"/usr/bin/xterm", "-e", "/usr/bin/ssh", "-p", "22", "--", "root@h"}));
}

}  // namespace
}  // namespace quillmar
