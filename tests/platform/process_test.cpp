// The host's process services: its own executable, the detached start of
// the application, standard descriptors held against reuse, and the sleep
// of its start wait, which signals must not shorten.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "file_support.h"

namespace quillmar::platform {
namespace {
namespace fs = std::filesystem;
using quillmar::testing::read_file;
using quillmar::testing::ScopedEnv;
using quillmar::testing::TempDirTest;
using quillmar::testing::write_file;

TEST(RunningExecutable, IsThisTestProgram) {
  const fs::path path = running_executable_path();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "test_platform");
  EXPECT_TRUE(fs::is_regular_file(path));
}

// The file's text once the script has renamed it into place.
std::string wait_for_process_output(const fs::path& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(path);
}

using DetachedStart = TempDirTest;

TEST_F(DetachedStart, OwnSessionNoArgumentsInheritedEnvironmentAndDirectory) {
  const fs::path script = dir_ / "app";
  // Argument count, session id, own pid, SIGPIPE ignored (0/1), working
  // directory; written whole, then renamed.
  write_file(script,
             "#!/bin/sh\n"
             "count=$#\n"
             "set -- $(cat /proc/$$/stat)\n"
             "ign=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status)\n"
             "pipe=$(( (0x$ign >> 12) & 1 ))\n"
             "echo \"$count $6 $$ $pipe $(pwd)\" > \"$QUILLMAR_PROCESS_TEST_OUT.tmp\"\n"
             "mv \"$QUILLMAR_PROCESS_TEST_OUT.tmp\" \"$QUILLMAR_PROCESS_TEST_OUT\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  const fs::path out = dir_ / "out";
  ScopedEnv env("QUILLMAR_PROCESS_TEST_OUT", out.string());
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // The host ignores SIGPIPE; the started program must not inherit that.
  auto* previous = ::signal(SIGPIPE, SIG_IGN);
  const int started = start_detached_program(script);
  ::signal(SIGPIPE, previous);
  fs::current_path(before);
  ASSERT_EQ(started, 0);

  std::istringstream fields(wait_for_process_output(out));
  int count = -1, pipe_ignored = -1;
  long session = 0, pid = -1;
  std::string cwd;
  fields >> count >> session >> pid >> pipe_ignored >> cwd;
  EXPECT_EQ(count, 0);
  EXPECT_EQ(session, pid);  // a session leader: it outlives us and our terminal
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_EQ(pipe_ignored, 0);
  EXPECT_EQ(fs::path(cwd), fs::canonical(dir_));
}

TEST_F(DetachedStart, ExecFailuresAreReported) {
  EXPECT_EQ(start_detached_program(dir_ / "missing"), ENOENT);
  write_file(dir_ / "not-executable", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir_ / "not-executable").c_str(), 0600), 0);
  EXPECT_EQ(start_detached_program(dir_ / "not-executable"), EACCES);
  EXPECT_EQ(start_detached_program(fs::path(std::string("/bin/a\0b", 8))), EINVAL);
}

TEST(StandardStreams, ClosedOnesAreHeldSoNoSocketTakesTheirNumber) {
  // In a child: closing our own standard output would blind the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(1);
    int code = hold_closed_standard_streams() == 0 ? 0 : 10;
    if (::fcntl(0, F_GETFD) == -1 || ::fcntl(1, F_GETFD) == -1) code |= 1;
    char byte;
    if (::read(0, &byte, 1) != 0) code |= 2;  // end of file, as on a closed pipe
    if (::write(1, "x", 1) != -1 || errno != EBADF) code |= 4;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd <= 2) code |= 8;
    if (hold_closed_standard_streams() != 0) code |= 16;  // nothing left to do
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

void on_alarm_for_process_test(int) {}

// The host's start wait sleeps with std::this_thread::sleep_for, counting on it
// to resume after a signal for the time that remains.
TEST(Sleep, AnInterruptedSleepContinuesForTheRest) {
  struct sigaction action {};
  action.sa_handler = on_alarm_for_process_test;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  timer.it_interval.tv_usec = 20000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto slept = std::chrono::steady_clock::now() - start;
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(200));
}

// What the forked `child` wrote to the pipe `out` (its write end still open
// here) until it ended, which must be with status 0.
std::string output_of(pid_t child, int out[2]) {
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

// What a forked child reads of itself after harden_process(), as one line:
// "<result> <dumpable> <core soft> <core hard> <limits line>".
std::string hardened_child_report(std::optional<std::string> keep_dumpable) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The child's own environment: the parent's stays as it was.
    if (keep_dumpable) {
      ::setenv("QUILLMAR_TEST_KEEP_DUMPABLE", keep_dumpable->c_str(), 1);
    } else {
      ::unsetenv("QUILLMAR_TEST_KEEP_DUMPABLE");
    }
    const int result = harden_process();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    std::string limits;
    std::istringstream lines(read_file("/proc/self/limits"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Max core file size")) limits = line;
    }
    std::ostringstream report;
    report << result << ' ' << ::prctl(PR_GET_DUMPABLE) << ' ' << core.rlim_cur << ' '
           << core.rlim_max << ' ' << limits;
    const std::string text = report.str();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  return output_of(child, out);
}

// No core file; the hard limit stays, for the programs started for the user.
TEST(HardenProcess, NoCoreFileAndNoDumpableMemory) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  const std::string report = hardened_child_report(std::nullopt);
  EXPECT_TRUE(report.starts_with("0 0 0 " + std::to_string(before.rlim_max) + " Max core file"))
      << report;
  std::istringstream limits(report.substr(report.find("size") + 4));
  std::string soft;
  limits >> soft;
  EXPECT_EQ(soft, "0") << report;
  // This test process itself keeps what it had.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

TEST(HardenProcess, OnlyTestBuildsKeepADumpableProcessWhenAsked) {
  // Any other value hardens as usual.
  EXPECT_TRUE(hardened_child_report("yes").starts_with("0 0 0 ")) << "yes";
#ifdef QUILLMAR_TEST_HOOKS
  EXPECT_TRUE(hardened_child_report("1").starts_with("0 1 ")) << hardened_child_report("1");
#else
  EXPECT_TRUE(hardened_child_report("1").starts_with("0 0 0 "));
#endif
}

TEST(HardenProcess, AnotherProcessOfTheUserCannotReadItsMemory) {
  if (::geteuid() == 0) GTEST_SKIP() << "privileged: may read any process";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::unsetenv("QUILLMAR_TEST_KEEP_DUMPABLE");
    const char result = harden_process() == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &result, 1);
    char wait = 0;
    (void)!::read(done[0], &wait, 1);
    ::_exit(0);
  }
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  EXPECT_EQ(result, 'y');
  const std::string mem = "/proc/" + std::to_string(child) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  for (int end : {ready[0], ready[1], done[0]}) ::close(end);
}

// What a program started after harden_child_processes() reads of itself,
// the program "installed" under `folder` with or without the library beside
// it: "<result>" when the call failed, else "<result> <LD_PRELOAD for a
// user's program: set or -> <the program's dumpable flag> <its LD_PRELOAD or
// ->".
std::string child_started_from(const fs::path& folder, bool with_library,
                               const fs::path& private_base) {
  fs::create_directories(folder);
  std::error_code ignored;
  fs::create_directories(private_base, ignored);
  if (with_library) {
    fs::copy_file(QUILLMAR_UNDUMPABLE_LIBRARY, folder / "libquillmar-undumpable.so",
                  fs::copy_options::overwrite_existing);
  }
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("QUILLMAR_TEST_KEEP_DUMPABLE");
    const int result = harden_child_processes(folder / "corvantel-vault", private_base);
    if (result != 0) {
      const std::string text = std::to_string(result);
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    bool user_preload = false;
    for (const std::string& variable : user_program_environment()) {
      user_preload = user_preload || variable.starts_with("LD_PRELOAD=");
    }
    const std::string head = user_preload ? "0 set " : "0 - ";
    (void)!::write(out[1], head.data(), head.size());
    ::dup2(out[1], 1);
    ::execl(QUILLMAR_DUMPABLE_PROBE, QUILLMAR_DUMPABLE_PROBE, nullptr);
    ::_exit(127);
  }
  return output_of(child, out);
}

using ChildProcesses = TempDirTest;

// Wherever the program lies, a colon or a space in its folder's path
// included, what it starts is undumpable, the library gone from its list
// again, and a program started for the user gets no preload at all.
TEST_F(ChildProcesses, AreUndumpableWhereverTheProgramIsInstalled) {
  for (const char* folder : {"plain", "My Apps", "opt:apps", "My Apps:2"}) {
    EXPECT_EQ(child_started_from(dir_ / folder / "bin", true, dir_ / "run"), "0 - 0 -") << folder;
  }
}

// A missing library is a broken installation: nothing is started readable.
TEST_F(ChildProcesses, WithoutTheLibraryTheCallFails) {
  EXPECT_EQ(child_started_from(dir_ / "My Apps", false, dir_ / "run"), std::to_string(ENOENT));
  EXPECT_EQ(child_started_from(dir_ / "plain", false, dir_ / "run"), std::to_string(ENOENT));
}

// The link's folder must be this user's alone, and its path listable.
TEST_F(ChildProcesses, TheLinkGoesOnlyIntoAPrivateFolder) {
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared / ("quillmar-preload-" + std::to_string(::getuid())));
  fs::permissions(shared / ("quillmar-preload-" + std::to_string(::getuid())),
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  EXPECT_EQ(child_started_from(dir_ / "My Apps", true, shared), std::to_string(EPERM));
  EXPECT_EQ(child_started_from(dir_ / "My Apps", true, dir_ / "no place"), std::to_string(EINVAL));
}

}  // namespace
}  // namespace quillmar::platform
