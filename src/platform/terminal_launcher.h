// Opening a command in a new terminal window, and the launcher the program
// currently uses. The command is an argument vector handed to exec: no shell
// ever reads it.
#pragma once

#include <string>
#include <vector>

namespace quillmar::platform {

enum class TerminalStart {
  kOpened,       // the terminal program was started
  kUnavailable,  // no terminal program, or it could not be started
  kFailed,       // the detached start itself failed
};

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Whether `path` names an existing regular file, links followed.
  virtual bool regular_file_exists(const std::string& path) = 0;
  // Starts `command` (program path first) in a new terminal window and
  // returns without waiting for it.
  virtual TerminalStart open_in_terminal(const std::vector<std::string>& command) = 0;
};

// "x-terminal-emulator" when on PATH, else "xterm"; started in its own
// session, orphaned at once so that no child is left to reap.
TerminalLauncher& system_terminal_launcher();

// The system launcher unless a ScopedTerminalLauncher is alive.
TerminalLauncher& current_terminal_launcher();

// Makes `launcher` current until destroyed, then restores the previous one.
class ScopedTerminalLauncher {
 public:
  explicit ScopedTerminalLauncher(TerminalLauncher& launcher);
  ~ScopedTerminalLauncher();
  ScopedTerminalLauncher(const ScopedTerminalLauncher&) = delete;
  ScopedTerminalLauncher& operator=(const ScopedTerminalLauncher&) = delete;

 private:
  TerminalLauncher* previous_;
};

// The terminal's argument vector: the terminal, "-e", then the command's
// arguments one by one (the form every x-terminal-emulator accepts).
std::vector<std::string> terminal_arguments(const std::string& terminal,
                                            const std::vector<std::string>& command);

// The first of `names` that is an executable regular file in one of the
// colon-separated `search_path` directories (empty entries skipped); empty
// when none is.
std::string find_program(const std::vector<std::string>& names, const std::string& search_path);

// Starts `argv` (program path first) detached: in a new session, as the child
// of a short-lived intermediate process that is reaped before returning.
// kUnavailable when exec fails, kFailed when the processes cannot be made.
TerminalStart start_detached(const std::vector<std::string>& argv);

}  // namespace quillmar::platform
