// The program's entry: which of its four purposes this process serves, and
// the desktop application's run. app/main.cpp calls, in this order:
//
//   quillmar::prepare_process(argc, argv);
//   return quillmar::run_program(argc, argv, factory, &assets);
//
// Exit codes: 0 normal end and second launch; 1 failed browser-host run;
// 101 any aborted start-up (configuration, shell, shortcut, setup).
#pragma once

#include <functional>

#include "common/result.h"
#include "platform/desktop_shell.h"
#include "shell/app_config.h"
#include "shell/application.h"

namespace quillmar {

// The other modes of the executable (the browser host's and the updater's)
// and the updater's clean-up, replaceable so that tests can watch the order.
struct ProgramModes {
  std::function<bool()> is_native_host_process;
  std::function<Status()> run_native_host;
  std::function<bool()> run_update_helper_if_requested;
  std::function<bool()> exit_update_smoke_if_requested;
  std::function<void()> schedule_update_cleanup;
};
// Host mode when argv[0]'s file stem is "quillmar-browser-host", running the
// browser host's exchange; the update-apply mode on "--quillmar-apply-update";
// the smoke test on "--quillmar-update-smoke-exit" anywhere, argv[0] included;
// then the post-update clean-up.
ProgramModes default_program_modes(int argc, char** argv);

// Before anything else: closed descriptors 0-2 reopened on /dev/null, the
// process undumpable with no core file (and, but in the host's mode, the
// processes it starts), SIGPIPE ignored, the thread named "main", large
// blocks kept in the heap (common/allocator.h).
void prepare_process(int argc, char** argv);

// Decides the mode, then runs the desktop application.
int run_program(int argc, char** argv, DesktopShellFactory& factory, const EmbeddedAssets* assets);
int run_program(int argc, char** argv, DesktopShellFactory& factory, const EmbeddedAssets* assets,
                const ProgramModes& modes, const std::function<AppOptions()>& options = nullptr);

// The desktop application: configuration on an 8 MiB thread, the shell, the
// shortcut, the shared state, then the event loop. Returns the exit code.
// A testing build's owner confirmation script (platform/scripted_confirmation.h)
// answers the prompts for the whole run; a malformed one ends start-up (101).
int run_desktop_app(
    int argc, char** argv, DesktopShellFactory& factory, const EmbeddedAssets* assets,
    AppOptions options,
    const std::function<Result<AppContext>(const EmbeddedAssets*)>& build = build_app_context);

}  // namespace quillmar
