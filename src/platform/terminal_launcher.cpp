/*
 * Opens a command in the user's terminal: find_program searches PATH for one, terminal_arguments
 * puts it before the command, and start_detached runs the result through two forks. A
 * close-on-exec pipe tells the caller whether exec worked. Callers get the launcher from
 * current_terminal_launcher, which a ScopedTerminalLauncher can override for its lifetime.
 */
#include "platform/terminal_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

namespace quillmar::platform {
namespace {

// Null means the system launcher.
std::atomic<TerminalLauncher*> g_current{nullptr};

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool is_regular(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class SystemTerminalLauncher final : public TerminalLauncher {
 public:
  bool regular_file_exists(const std::string& path) override { return is_regular(path); }

  TerminalStart open_in_terminal(const std::vector<std::string>& command) override {
    const char* path = std::getenv("PATH");
    const std::string search =
        path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultSearchPath);
    const std::string terminal = find_program({"x-terminal-emulator", "xterm"}, search);
    if (terminal.empty()) return TerminalStart::kUnavailable;
    return start_detached(terminal_arguments(terminal, command));
  }
};

// Only async-signal-safe calls from here on: the caller may have threads.
[[noreturn]] void exec_in_new_session(char* const* argv, char* const* envp, int report_fd) {
  ::setsid();
  // The user's terminal is not one of the vault's processes.
  restore_user_core_limit();
  // The signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the terminal.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
#ifdef CLOSE_RANGE_CLOEXEC
  // The vault's descriptors stay with the vault, whatever their flags.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  ::execve(argv[0], argv, envp);
  // Reached only when execve failed. The pipe's write end is still open then, since close-on-exec
  // acts only on success.
  const int error = errno;
  [[maybe_unused]] ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

TerminalLauncher& system_terminal_launcher() {
  static SystemTerminalLauncher launcher;
  return launcher;
}

TerminalLauncher& current_terminal_launcher() {
  TerminalLauncher* launcher = g_current.load(std::memory_order_acquire);
  return launcher != nullptr ? *launcher : system_terminal_launcher();
}

ScopedTerminalLauncher::ScopedTerminalLauncher(TerminalLauncher& launcher)
    : previous_(g_current.exchange(&launcher, std::memory_order_acq_rel)) {}

ScopedTerminalLauncher::~ScopedTerminalLauncher() {
  // Overrides must end in reverse order, or a launcher already gone could become current again.
  g_current.store(previous_, std::memory_order_release);
}

std::vector<std::string> terminal_arguments(const std::string& terminal,
                                            const std::vector<std::string>& command) {
  std::vector<std::string> argv{terminal, "-e"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string find_program(const std::vector<std::string>& names, const std::string& search_path) {
  const std::string_view dirs = search_path;
  // Names are the outer loop: the first name in any directory wins over the second name in an
  // earlier directory.
  for (const std::string& name : names) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = dirs.find(':', start);
      const std::string_view dir =
          dirs.substr(start, colon == std::string_view::npos ? colon : colon - start);
      // Empty entries are skipped, not taken as the working directory. In ":/bin" the first piece
      // is empty, start becomes 1, and the next candidate is "/bin/" plus the name.
      if (!dir.empty()) {
        std::string candidate(dir);
        candidate += '/';
        candidate += name;
        // Directories often carry the execute bit too, hence both tests.
        if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return {};
}

// The program is a grandchild: once the intermediate process exits, it is reparented, so the
// caller has only the intermediate one to reap.
TerminalStart start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return TerminalStart::kUnavailable;
  // Built before forking: the children may not allocate.
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // These pointers refer to the strings in argv, which must stay unchanged until the fork.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const std::vector<std::string> environment = user_program_environment();
  std::vector<char*> variables;
  variables.reserve(environment.size() + 1);
  for (const std::string& variable : environment) {
    variables.push_back(const_cast<char*>(variable.c_str()));
  }
  variables.push_back(nullptr);

  int report[2];
  // O_CLOEXEC is set at creation, so a program that another thread starts meanwhile does not keep
  // the write end open and stall the read below.
  if (::pipe2(report, O_CLOEXEC) != 0) return TerminalStart::kFailed;
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return TerminalStart::kFailed;
  }
  if (intermediate == 0) {
    ::close(report[0]);
    // If this second fork fails, the intermediate process exits with 1, which the caller reports
    // as kFailed.
    const pid_t program = ::fork();
    if (program == 0) exec_in_new_session(pointers.data(), variables.data(), report[1]);
    ::_exit(program < 0 ? 1 : 0);
  }
  ::close(report[1]);

  int status = 0;
  pid_t reaped;
  do {
    // A signal can interrupt the wait before the child is reaped, so EINTR means try again.
    reaped = ::waitpid(intermediate, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // The pipe closes at exec, or carries exec's errno when it failed.
  int exec_error = 0;
  // End of file comes only when every write end is closed, which is why the parent closed its own
  // copy before reading.
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  // Checked before the pipe's result: without a second child nobody writes, and the empty read
  // would look like a successful exec.
  if (reaped != intermediate || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return TerminalStart::kFailed;
  }
  // A whole int means exec failed, so the terminal could not be run. Zero bytes mean exec
  // succeeded, which says nothing about how the terminal fares afterwards.
  if (got == static_cast<ssize_t>(sizeof exec_error)) return TerminalStart::kUnavailable;
  return TerminalStart::kOpened;
}

}  // namespace quillmar::platform
