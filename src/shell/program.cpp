#include "shell/program.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple_sync/icloud_container.h"
#include "browser_integration/native_host.h"
#include "common/allocator.h"
#include "platform/local_authentication.h"
#include "platform/process.h"
#include "platform/scripted_confirmation.h"
#include "shell/bridge_link.h"
#include "shell/threads.h"
#include "storage/app_dir_move.h"
#include "storage/app_dirs.h"
#include "storage/durable_write.h"
#include "updater/update_cleanup.h"
#include "updater/update_helper.h"

namespace quillmar {

ProgramModes default_program_modes(int argc, char** argv) {
  ProgramModes modes;
  const std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  modes.is_native_host_process = [argv0] { return is_native_host_process(argv0); };
  modes.run_native_host = [argc, argv] { return run_native_host(argc, argv); };
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) args.emplace_back(argv[i]);
  }
  modes.run_update_helper_if_requested = [args] { return run_update_helper_if_requested(args); };
  // Every argument counts, the program path included.
  modes.exit_update_smoke_if_requested = [args] { return exit_update_smoke_if_requested(args); };
  modes.schedule_update_cleanup = [] { schedule_update_cleanup(); };
  return modes;
}

namespace {

// Why WebKit's processes could not be made undumpable; only the desktop mode
// starts them, so only it refuses to run on this.
int child_hardening_error = 0;

void report_child_hardening_error(int error) {
  const char* why = error == ENOENT
                        ? "libquillmar-undumpable.so is missing beside the program (the "
                          "installation is incomplete; install it again)"
                    : error == EINVAL ? "no folder for the preload link whose path holds "
                                        "neither a colon nor a space"
                    : error == EPERM  ? "the preload link's folder is not this user's alone"
                                      : std::strerror(error);
  std::fprintf(stderr, "Quillmar cannot start: undumpable child processes: %s\n", why);
}

}  // namespace

void prepare_process(int argc, char** argv) {
  // The same guard as the browser host's, for both of this program's modes.
  if (platform::hold_closed_standard_streams() != 0) std::abort();
  // The master password and record fields pass through this process.
  if (platform::harden_process() != 0) std::abort();
  // And through WebKit's processes, which the page's secrets reach too; the
  // host's mode starts none, and nothing of it may reach the browser but its
  // reply.
  const std::string_view argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (!is_native_host_process(argv0)) child_hardening_error = platform::harden_child_processes();
  ::signal(SIGPIPE, SIG_IGN);
  set_current_thread_name("main");
  keep_large_blocks_in_heap();
}

int run_desktop_app(int argc, char** argv, DesktopShellFactory& factory,
                    const EmbeddedAssets* assets, AppOptions options,
                    const std::function<Result<AppContext>(const EmbeddedAssets*)>& build) {
  auto shortcut = parse_shortcut(kEmergencyLockShortcut);
  if (!shortcut) {
    std::fprintf(stderr, "register Quillmar emergency lock shortcut: %s\n",
                 shortcut.error().c_str());
    return 101;
  }

  auto scripted = platform::scripted_owner_confirmation(argc, argv);
  if (!scripted) {
    std::fprintf(stderr, "%s\n", scripted.error().c_str());
    return 101;
  }
  // Declared before the application so the script outlives its workers.
  std::optional<platform::FakeLocalAuthenticator> scripted_authenticator;
  std::optional<platform::ScopedLocalAuthenticator> use_scripted;
  if (!scripted->empty()) {
    scripted_authenticator.emplace().set_prompts(std::move(*scripted));
    use_scripted.emplace(*scripted_authenticator);
  }

  std::optional<Result<AppContext>> context;
  auto thread = run_on_thread_with_stack("quillmar-config", kConfigThreadStack,
                                         [&] { context.emplace(build(assets)); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!context || !*context) {
    std::fprintf(stderr, "failed to create the generated configuration: %s\n",
                 context ? (*context).error().c_str() : "no result");
    return 101;
  }

  auto shell = factory.create(**context, argc, argv);
  if (!shell) {
    std::fprintf(stderr, "error while building the application: %s\n", shell.error().c_str());
    return 101;
  }
  if (auto registered = (*shell)->register_global_shortcut(*shortcut); !registered) {
    std::fprintf(stderr, "register Quillmar emergency lock shortcut: %s\n",
                 registered.error().c_str());
    return 101;
  }
  Application app(**shell, std::move(options));
  // Writes cut short by a kill leave their staging files behind; the sync
  // client would copy the folder's to every machine.
  app.run_in_worker([] {
    sweep_stale_staging_files(local_vault_dir());
    sweep_stale_folder_staging_files();
  });
  const int code = (*shell)->run(app);
  app.wait_for_workers();
  return app.setup_failed() ? 101 : code;
}

int run_program(int argc, char** argv, DesktopShellFactory& factory, const EmbeddedAssets* assets,
                const ProgramModes& modes, const std::function<AppOptions()>& options) {
  if (modes.is_native_host_process()) {
    // The host's error text is dropped: nothing may reach the browser's pipe.
    return modes.run_native_host() ? 0 : 1;
  }
  if (modes.run_update_helper_if_requested()) return 0;
  if (modes.exit_update_smoke_if_requested()) return 0;
  // Without it WebKit's processes would be readable: the window does not
  // open rather than run so.
  if (child_hardening_error != 0) {
    report_child_hardening_error(child_hardening_error);
    return 1;
  }
  if (!options) {
    // The directories depend on a usable home directory; without one the
    // program cannot start.
    if (auto home = home_dir(); !home) {
      std::fprintf(stderr, "%s\n", home.error().c_str());
      return 101;
    }
    // Before anything reads or creates them. Starting without the move would
    // create the new folders and hide the user's vaults behind them.
    if (auto moved = move_legacy_app_dirs(); !moved) {
      std::fprintf(stderr, "quillmar: %s\n", moved.error().c_str());
      return 101;
    }
  }
  modes.schedule_update_cleanup();
  AppOptions chosen = options ? options() : AppOptions{default_app_paths()};
  // The real program serves the browser bridge; callers that choose the
  // options (tests) get one only when they ask.
  if (!options) chosen.bridge_server = serve_application_bridge;
  return run_desktop_app(argc, argv, factory, assets, std::move(chosen));
}

int run_program(int argc, char** argv, DesktopShellFactory& factory, const EmbeddedAssets* assets) {
  return run_program(argc, argv, factory, assets, default_program_modes(argc, argv));
}

}  // namespace quillmar
