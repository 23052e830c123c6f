#include "shell/application.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "browser_integration/autofill/fill_copy.h"
#include "browser_integration/registration/registration_config.h"
#include "common/text.h"
#include "common/time.h"
#include "remote_unlock/remote_unlock_services.h"
#include "shell/answer.h"
#include "shell/app_config.h"
#include "shell/bridge_link.h"
#include "shell/dispatch.h"
#include "shell/test_device_sync.h"
#include "shell/threads.h"
#include "storage/app_dirs.h"
#include "storage/vault_guard.h"
#include "unlock/unlock_commands.h"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWindowTitle = "Quillmar";
constexpr std::string_view kIdleTooltip = "Quillmar - 已锁定或暂无到期提醒";
constexpr std::string_view kCommandThreadName = "quillmar-cmd";
constexpr std::string_view kNetworkThreadName = "quillmar-net";

// Creates `dir` with its missing parents (default mode), then narrows it to 0700.
Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create directory {}: {}", dir.string(), ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("set permissions of {}: {}", dir.string(),
                            std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

}  // namespace

AppPaths default_app_paths() {
  AppPaths paths;
  paths.data_dir = app_data_dir();
  paths.cache_dir = app_cache_dir();
  paths.logs_dir = app_logs_dir();
  paths.browser = default_browser_paths();
  return paths;
}

std::string tray_tooltip_text(std::uint32_t due_count, std::string_view next_at) {
  if (due_count > 0) return fmt::format("Quillmar - {} 个提醒已到期", due_count);
  std::string_view trimmed = trim_white_space(next_at);
  if (!trimmed.empty()) return fmt::format("Quillmar - 下一个提醒 {}", trimmed);
  return std::string(kIdleTooltip);
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string token = ascii_lowercase(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    const bool last = plus == std::string_view::npos;
    if (token.empty()) return fail(fmt::format("empty part in shortcut `{}`", text));
    if (token == "command" || token == "cmd" || token == "super" || token == "meta") {
      shortcut.super = true;
    } else if (token == "shift") {
      shortcut.shift = true;
    } else if (token == "control" || token == "ctrl") {
      shortcut.control = true;
    } else if (token == "alt" || token == "option") {
      shortcut.alt = true;
    } else if (last && token.size() == 1 &&
               ((token[0] >= 'a' && token[0] <= 'z') || (token[0] >= '0' && token[0] <= '9'))) {
      shortcut.key = token[0];
    } else {
      return fail(fmt::format("unknown key `{}`", token));
    }
    if (last) break;
    start = plus + 1;
  }
  if (shortcut.key == 0) return fail(fmt::format("shortcut `{}` has no key", text));
  return shortcut;
}

Application::Application(DesktopShell& shell, AppOptions options)
    : shell_(shell),
      options_(std::move(options)),
      workers_(std::make_unique<WorkerPool>(options_.worker_threads)),
      network_(std::make_unique<WorkerPool>(options_.network_threads, kNetworkThreadName)),
      commands_(std::make_unique<WorkerPool>(1, kCommandThreadName)),
      locks_(std::make_unique<WorkerPool>(1, "quillmar-lock")),
      bridge_link_(std::make_shared<ApplicationBridgeLink>(*this)) {
  // Every lock also forgets this application's bridge state and stops its scan.
  vault.lock_steps = {
      .drop_import_session =
          [this] {
            if (auto pending = import_session.lock()) (*pending)->reset();
          },
      .clear_bridge_state =
          [this] {
            clear_bridge_state(browser);
            take_back_page_copy();
          },
      .cancel_health_scan = [this] { health.cancel(); },
  };
  vault.remote_unlock = std::make_unique<RemoteUnlockServices>();
#ifdef QUILLMAR_TEST_HOOKS
  // Window tests sync with device tokens a file hands out.
  if (auto stand_in = test_device_sync_from_environment()) {
    vault.remote_unlock = std::move(stand_in);
  }
#endif
  // Sessions opened from `vault` save through the sync libraries' steps.
  vault.save_steps = &save_steps_;
}

Application::~Application() {
  // The bridge threads wait for nothing of the application from here on,
  // and the server's ends before anything it was handed goes.
  bridge_link_->close();
  if (bridge_thread_.joinable()) bridge_thread_.join();
  bridge_link_->join_tasks();
}

std::int64_t Application::now_seconds() const {
  return options_.now_seconds ? options_.now_seconds() : now_unix_seconds();
}

void Application::run_in_worker(std::function<void()> task) { workers_->submit(std::move(task)); }

void Application::run_in_network(std::function<void()> task) { network_->submit(std::move(task)); }

void Application::run_in_command_thread(std::function<void()> task) {
  commands_->submit(std::move(task));
}

void Application::wait_for_workers() {
  // A command may hand a worker its task and a worker may send a command:
  // idle only when both are, one after the other.
  do {
    commands_->wait_idle();
    network_->wait_idle();
    workers_->wait_idle();
  } while (!commands_->idle() || !network_->idle());
  locks_->wait_idle();
}

Status Application::create_main_window() {
  WindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  spec.page = "index.html";
  spec.title = std::string(kWindowTitle);
  spec.width = 1200;
  spec.height = 760;
  spec.min_width = 920;
  spec.min_height = 640;
  spec.resizable = true;
  spec.maximizable = true;
  spec.devtools = false;
  spec.data_directory = (options_.paths.cache_dir / "webview").string();
  if (auto created = shell_.create_window(spec); !created) return created;
  if (!options_.icon_png.empty()) {
    (void)shell_.set_window_icon(kMainWindowLabel, options_.icon_png);
  }
  return {};
}

void Application::show_main_window() {
  if (!shell_.has_window(kMainWindowLabel) && !create_main_window()) return;
  (void)shell_.show_window(kMainWindowLabel);
  (void)shell_.unminimize_window(kMainWindowLabel);
  (void)shell_.set_skip_taskbar(kMainWindowLabel, false);
  (void)shell_.set_always_on_top(kMainWindowLabel, true);
  (void)shell_.focus_window(kMainWindowLabel);
  (void)shell_.set_always_on_top(kMainWindowLabel, false);
}

void Application::emergency_lock() {
  // Off the window's thread: a command may hold the session, and the window
  // must keep painting until it lets go. A thread of its own: long work may
  // fill every worker. Counted when pressed: the vault commands' waits on a
  // service end at once, and no call the page sent before opens anything.
  note_lock_asked(vault);
  locks_->submit([this] {
    // Import preview, session, bridge state and scan (vault.lock_steps).
    quillmar::emergency_lock(vault, LockCounted::kWhenAsked);
    (void)shell_.emit_event(kEmergencyLockEvent, "null");
  });
}

void Application::hold_page_copy(std::shared_ptr<ClipboardCopy> copy) {
  std::shared_ptr<ClipboardCopy> older;
  {
    std::lock_guard lock(page_copy_mutex_);
    older = std::exchange(page_copy_, std::move(copy));
  }
  // The clipboard holds the newer copy now: the older one has nothing left
  // to take back, and its clearing task must not keep it.
  if (older) older->forget();
}

void Application::take_back_page_copy() {
  std::shared_ptr<ClipboardCopy> copy;
  {
    std::lock_guard lock(page_copy_mutex_);
    copy = std::move(page_copy_);
  }
  if (!copy) return;
  (void)copy->try_take_back(*bridge_link_);
  copy->forget();
}

void Application::quit(int code) {
  if (!shell_.request_exit(code)) std::exit(code);
}

Status Application::setup_app() {
  const AppPaths& paths = options_.paths;
  const fs::path private_dirs[] = {
      paths.data_dir,
      paths.cache_dir,
      paths.cache_dir / "webview",
      paths.data_dir / "config",
      paths.data_dir / "vaults",
      paths.data_dir / "workdb",
      paths.logs_dir,
  };
  for (const auto& dir : private_dirs) {
    if (auto made = make_private_dir(dir); !made) return made;
  }
  for (const auto& dir :
       {paths.data_dir / "config", paths.data_dir / "vaults", paths.data_dir / "workdb"}) {
    if (auto narrowed = restrict_permissions_recursively(dir); !narrowed) return narrowed;
  }

  refresh_installed_native_host_manifests(paths.browser);

  if (options_.bridge_server && !bridge_thread_.joinable()) {
    try {
      bridge_thread_ = std::thread([server = options_.bridge_server, link = bridge_link_] {
        set_current_thread_name("quillmar-browser-bridge");
        server(link);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the application runs without the bridge, as it
      // did when a detached one could not start.
    }
  }

  if (auto window = create_main_window(); !window) return window;

  TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = std::string(kIdleTooltip);
  spec.items = {{"show", "显示保险箱", true},
                {"emergency-lock", "紧急锁定（⌘⇧L）", true},
                {"quit", "退出", true}};
  spec.icon_png = options_.icon_png;
  auto icon = shell_.create_tray_icon(spec);
  if (!icon) return Err{std::move(icon).error()};
  if (auto held = tray.icon.lock()) **held = std::move(*icon);

  show_main_window();
  return {};
}

Status Application::on_setup() {
  auto setup = setup_app();
  if (!setup) {
    setup_failed_ = true;
    std::fprintf(stderr, "setup failed: %s\n", setup.error().c_str());
    (void)shell_.request_exit(101);
  }
  return setup;
}

void Application::on_invoke(InvokeCall call) {
  InvokeResponder respond = call.respond;
  std::string command = call.command;
  if (!handle_invoke(*this, std::move(call))) respond(command_not_found(command));
}

void Application::on_second_instance(std::vector<std::string>, std::string) { show_main_window(); }

void Application::on_global_shortcut(const Shortcut& shortcut, bool pressed) {
  if (pressed && shortcut.super && shortcut.shift && !shortcut.control && !shortcut.alt &&
      shortcut.key == 'l') {
    emergency_lock();
  }
}

bool Application::on_close_requested(std::string_view window_label) {
  if (!window.close_to_tray.load(std::memory_order_relaxed)) return false;
  (void)shell_.hide_window(window_label);
  return true;
}

void Application::on_reopen() { show_main_window(); }

void Application::on_tray_menu(std::string_view item_id) {
  if (item_id == "emergency-lock") {
    emergency_lock();
  } else if (item_id == "show") {
    show_main_window();
  } else if (item_id == "quit") {
    quit(0);
  }
}

void Application::on_tray_icon(TrayClick click) {
  if (click == TrayClick::left_release) show_main_window();
}

}  // namespace quillmar
