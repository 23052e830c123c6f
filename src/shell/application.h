// The running desktop application: its shared state, the handlers the shell
// calls (setup, commands, tray, shortcut, window close, second launch) and
// the window and tray operations of the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser_integration/registration/manifest.h"
#include "browser_integration/state/bridge_state.h"
#include "common/result.h"
#include "import_export/preview.h"
#include "platform/desktop_shell.h"
#include "shell/state.h"
#include "shell/sync_save_steps.h"
#include "shell/threads.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kEmergencyLockEvent = "quillmar://emergency-lock";
inline constexpr std::string_view kEmergencyLockShortcut = "command+shift+l";

// The directories setup makes private, in order of treatment after the data
// directory itself.
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path logs_dir;
  BrowserPaths browser;
};
// From the home directory (application/storage rules). Call only after
// home_dir() has succeeded.
AppPaths default_app_paths();

class ApplicationBridgeLink;
class ClipboardCopy;

struct AppOptions {
  AppPaths paths;
  // The bridge socket server, run on a thread of its own by setup with the
  // application's link (shell/bridge_link.h), which the application closes
  // and then joins as it ends: the server returns once the link is closed.
  // The real program sets serve_application_bridge, tests none unless they
  // ask.
  std::function<void(std::shared_ptr<ApplicationBridgeLink>)> bridge_server;
  // Seconds since the Unix epoch (0 before it); injectable for tests.
  std::function<std::int64_t()> now_seconds;
  // The application icon (512 x 512 PNG); empty: the shell's default.
  std::vector<std::uint8_t> icon_png;
  std::size_t worker_threads = 4;
  // Commands waiting on services at once; more wait for one of them.
  std::size_t network_threads = 6;
};

// "Quillmar - 3 个提醒已到期", "Quillmar - 下一个提醒 <next_at trimmed>" or
// "Quillmar - 已锁定或暂无到期提醒".
std::string tray_tooltip_text(std::uint32_t due_count, std::string_view next_at);

// "command+shift+l" style text: modifiers and one letter or digit.
Result<Shortcut> parse_shortcut(std::string_view text);

class Application : public DesktopShellHandlers {
 public:
  Application(DesktopShell& shell, AppOptions options);
  ~Application() override;

  DesktopShell& shell() { return shell_; }
  // What the bridge threads reach the application through.
  const std::shared_ptr<ApplicationBridgeLink>& bridge_link() const { return bridge_link_; }
  const AppOptions& options() const { return options_; }
  std::int64_t now_seconds() const;

  // Shared state, registered once for the life of the process. The
  // constructor wires `vault` to the rest of the application.
  VaultState vault;
  // The import preview waiting for its plan; every lock drops it.
  ImportSessionSlot import_session;
  // Set as soon as the page sends cancel_import (not when the command thread
  // reaches it): the running import stops before it writes; cleared once it ends.
  std::atomic<bool> import_cancel_asked{false};
  BrowserBridgeState browser;
  HealthScanRuntime health;
  TrayState tray;
  WindowBehaviorState window;

  // Blocking work of the asynchronous commands.
  void run_in_worker(std::function<void()> task);
  // The commands that wait on a service or the network, beside the command
  // thread and the workers.
  void run_in_network(std::function<void()> task);
  // The page's commands, one at a time in the order given, on the command
  // thread: never on the window's thread, which must keep painting.
  void run_in_command_thread(std::function<void()> task);
  // Waits until no command, worker, network or lock task is queued or running (tests,
  // shutdown). Not from the command thread or a worker.
  void wait_for_workers();

  // Shows, un-minimises and focuses "main", creating it when missing; every
  // failure inside is ignored.
  void show_main_window();
  Status create_main_window();
  // Locks everything: import preview, session, browser state, running scan;
  // then tells the page. The window is left as it is. Returns at once: the
  // lock runs on a thread of its own; a vault command waiting on a service
  // stops that wait for it.
  void emergency_lock();
  // The page's copied secret, held until its clearing or a lock takes it
  // back; a newer copy replaces (and wipes) the older one.
  void hold_page_copy(std::shared_ptr<ClipboardCopy> copy);
  // Ends the loop with `code`; exits the process at once when that fails.
  void quit(int code);

  // The setup step alone (directories, browser refresh, bridge thread,
  // window, tray); on_setup adds the failure handling.
  Status setup_app();
  bool setup_failed() const { return setup_failed_; }

  // DesktopShellHandlers.
  Status on_setup() override;
  void on_invoke(InvokeCall call) override;
  void on_second_instance(std::vector<std::string> args, std::string cwd) override;
  void on_global_shortcut(const Shortcut& shortcut, bool pressed) override;
  bool on_close_requested(std::string_view window_label) override;
  void on_reopen() override;
  void on_tray_menu(std::string_view item_id) override;
  void on_tray_icon(TrayClick click) override;

 private:
  DesktopShell& shell_;
  AppOptions options_;
  bool setup_failed_ = false;
  // The steps of every save of a session opened from `vault`. Declared
  // before the workers, so it outlives every task that saves.
  SyncSaveSteps save_steps_;
  std::unique_ptr<WorkerPool> workers_;
  // The network rows' threads: a service that holds its answer holds one
  // of them, never the command thread or a worker.
  std::unique_ptr<WorkerPool> network_;
  // Declared after the workers and the network threads: it stops first, as
  // it may still hand them work.
  std::unique_ptr<WorkerPool> commands_;
  // The emergency lock's thread: never queued behind a command or a worker.
  std::unique_ptr<WorkerPool> locks_;
  // Every lock takes the page's copied secret back from the clipboard.
  void take_back_page_copy();
  std::mutex page_copy_mutex_;
  std::shared_ptr<ClipboardCopy> page_copy_;
  // The bridge threads' way in; closed first thing in the destructor.
  std::shared_ptr<ApplicationBridgeLink> bridge_link_;
  // The bridge server's thread, joined once the link is closed.
  std::thread bridge_thread_;
};

}  // namespace quillmar
