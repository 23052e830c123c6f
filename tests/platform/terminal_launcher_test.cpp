// The detached start: the program runs on its own, nothing is left to reap,
// the caller's descriptors stay behind, and a failed exec is reported.
#include "platform/terminal_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace quillmar::platform {
namespace {
namespace fs = std::filesystem;

// Starts small shell programs through start_detached and looks names up through find_program, each
// test in a temporary directory of its own. A detached program cannot be waited for, so the
// scripts write what they see about themselves to a ".tmp" file and rename it, and wait_for polls
// for the final name. What the launcher leaves behind is checked from the other side, by asking
// waitpid whether the test process still has children.
class TerminalLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillmar-terminal-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array, and dir_ is
    // taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file's text once it is complete (the writer renames it into place).
  static std::string wait_for(const fs::path& path) {
    // Gives up after 1000 waits of 10 ms, about ten seconds; the open then fails and the caller
    // gets an empty text.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void make_program(const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  fs::path dir_;
};

TEST_F(TerminalLauncherTest, StartsDetachedInANewSessionWithoutInheritedDescriptors) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  // Numbers 0 to 2 are the standard streams, which the shell may have open itself, so only a
  // higher one can prove a leak.
  ASSERT_GE(inherited, 3);
  const fs::path out = dir_ / "out";
  // $$ stays the shell's own pid inside the braces, so ls lists the shell's descriptors and not
  // its own. The first word of the output is the session id, or "none" when ps fails; the rest are
  // descriptor numbers.
  const std::string script = "{ ps -o sid= -p $$ 2>/dev/null || echo none; ls /proc/$$/fd; } > '" +
                             out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" +
                             out.string() + "'";
  EXPECT_EQ(start_detached({"/bin/sh", "-c", script}), TerminalStart::kOpened);
  const std::string text = wait_for(out);
  ::close(inherited);
  ASSERT_FALSE(text.empty());

  std::istringstream lines(text);
  std::string sid;
  lines >> sid;
  if (sid != "none") {
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  }
  std::string fd;
  while (lines >> fd) EXPECT_NE(fd, std::to_string(inherited)) << "descriptor leaked";

  // The intermediate process was reaped and the program is not our child.
  errno = 0;
  // ECHILD means no child at all. A child still running would give 0, and a zombie its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The user's terminal is not one of the vault's processes: started from a
// hardened process whose children are made undumpable, it gets the core
// limit and the LD_PRELOAD the process found.
TEST_F(TerminalLauncherTest, GetsNoneOfTheHardening) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  // Without privilege a process cannot raise its hard limit, so the child could not set up the
  // unlimited limit it has to find.
  if (core.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the core limit is capped here";
  const fs::path program = dir_ / "My Apps" / "corvantel-vault";
  fs::create_directories(program.parent_path());
  fs::create_directories(dir_ / "run");
  fs::copy_file(QUILLMAR_UNDUMPABLE_LIBRARY, program.parent_path() / "libquillmar-undumpable.so");
  const fs::path out = dir_ / "out";
  // Hardening changes the limits and environment of the whole process, so it happens in a fork and
  // the test runner keeps its own.
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit found{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &found);
    ::setenv("LD_PRELOAD", "", 1);
    ::unsetenv("QUILLMAR_TEST_KEEP_DUMPABLE");
    // The exit codes tell the failing step apart: 2 for the hardening, 3 for the start. _exit
    // skips the exit handlers and stdio buffers copied from the test runner.
    if (harden_process() != 0 || harden_child_processes(program, dir_ / "run") != 0) ::_exit(2);
    // "${LD_PRELOAD-unset}" falls back only when the variable is absent, so a launcher that merely
    // removed it would show as "[unset]".
    const std::string script = "{ ulimit -c; echo \"[${LD_PRELOAD-unset}]\"; } > '" + out.string() +
                               ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'";
    ::_exit(start_detached({"/bin/sh", "-c", script}) == TerminalStart::kOpened ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(wait_for(out), "unlimited\n[]\n");
}

TEST_F(TerminalLauncherTest, FailedExecIsUnavailable) {
  EXPECT_EQ(start_detached({(dir_ / "missing").string()}), TerminalStart::kUnavailable);
  make_program(dir_ / "not-executable", false);
  EXPECT_EQ(start_detached({(dir_ / "not-executable").string()}), TerminalStart::kUnavailable);
  EXPECT_EQ(start_detached({}), TerminalStart::kUnavailable);
  // Failed starts must not leave a zombie either.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(TerminalLauncherTest, FindsTheFirstExecutableNameAlongThePath) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  make_program(a / "x-terminal-emulator", false);
  make_program(b / "x-terminal-emulator", true);
  make_program(a / "xterm", true);
  fs::create_directories(a / "dir-named-like-a-program");
  // The empty entries must not end the search. The order of names outranks the order of
  // directories: a/xterm comes earlier on the path, but b holds an executable file of the first
  // name.
  const std::string path = ":" + a.string() + "::" + b.string();
  EXPECT_EQ(find_program({"x-terminal-emulator", "xterm"}, path),
            (b / "x-terminal-emulator").string());
  EXPECT_EQ(find_program({"xterm"}, path), (a / "xterm").string());
  // Directories normally carry execute bits too, so a check of the permissions alone would accept
  // this one.
  EXPECT_EQ(find_program({"dir-named-like-a-program"}, path), "");
  EXPECT_EQ(find_program({"xterm"}, ""), "");
}

}  // namespace
}  // namespace quillmar::platform
