// The desktop web-view shell as the application core sees it: one window
// with the page, a tray icon, a global shortcut, events to the page, the
// clipboard, file panels, the opener and the single-instance guard.
//
// The core (src/shell) drives the shell only through these classes, so it is
// tested against a recording fake (platform/testing/fake_desktop_shell.h) and
// the GTK/WebKitGTK implementation stays the only code that knows a toolkit.
// No toolkit type may appear here. Additions must be additive.
//
// Threads: unless a method says otherwise it is called on the main thread
// (the thread that runs `DesktopShell::run`). Methods marked "any thread" may
// be called from the command thread and workers and do their own hand-over
// to the main thread; a hand-over that fails has changed nothing and will
// not change anything later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

// ---- Calls from the page -------------------------------------------------

// One answer to one page call. `json` is compact JSON text: the value the
// promise resolves with, or (rejected) the JSON string it rejects with.
struct InvokeAnswer {
  bool resolved = false;
  std::string json;
};

// Answers a call exactly once. Any thread; the shell delivers it to the page
// on the main thread.
using InvokeResponder = std::function<void(InvokeAnswer)>;

// A named command call from the page ("window.quillmar.invoke(name, args)").
struct InvokeCall {
  std::string command;         // compared byte for byte
  std::string payload;         // the argument object as JSON text ("{}" when none)
  bool bytes_payload = false;  // the call carried raw bytes instead of JSON
  InvokeResponder respond;
};

// ---- Window, tray, shortcut ----------------------------------------------

struct WindowSpec {
  std::string label;  // "main"
  std::string page;   // asset path of the page, "index.html"
  std::string title;
  double width = 0, height = 0;  // inner size, logical points
  double min_width = 0, min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool devtools = false;
  std::string data_directory;  // the web view's own storage folder
};

struct TrayMenuItem {
  std::string id;  // reported back through on_tray_menu
  std::string label;
  bool enabled = true;
};

struct TrayIconSpec {
  std::string id;  // "main-tray"
  std::string tooltip;
  std::vector<TrayMenuItem> items;     // in menu order
  std::vector<std::uint8_t> icon_png;  // empty: the shell's default icon
};

// A live tray icon. Lives as long as the last handle to it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Any thread: applies the tooltip on the main thread (at once when called
  // there, otherwise hands it over and waits). An error when the hand-over or
  // the change fails.
  virtual Status set_tooltip(std::string_view text) = 0;
};

// A global key combination. `key` is one lowercase letter or digit.
struct Shortcut {
  bool super = false;  // Command on the Mac keyboard, Super elsewhere
  bool shift = false;
  bool control = false;
  bool alt = false;
  char key = 0;
};

enum class TrayClick { left_release, other };

// What the page may ask about its own window.
struct WindowState {
  bool focused = false;
  bool visible = false;
  bool minimized = false;
};

// ---- Dialogs ---------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open panel: choose folders
  bool multiple = false;   // open panel: several selections
};

enum class MessageLevel { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::info;
  MessageButtons buttons = MessageButtons::ok;
};

// ---- What the shell calls in the core ------------------------------------

// Implemented by the core (shell::Application). Every method runs on the main
// thread, called by the event loop.
class DesktopShellHandlers {
 public:
  virtual ~DesktopShellHandlers() = default;
  // Once, after the loop has started. An error ends the loop: `run` returns
  // 101 after writing "setup failed: <error>" to standard error.
  virtual Status on_setup() = 0;
  // Every command call of the page. Answers it exactly once, also for an
  // unknown name (then "Command <name> not found"); the shell adds nothing.
  virtual void on_invoke(InvokeCall call) = 0;
  // A later launch of the program handed over to this running instance.
  virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // The registered global shortcut; `pressed` false for the key release.
  virtual void on_global_shortcut(const Shortcut& shortcut, bool pressed) = 0;
  // The user asked to close a window. True: the shell keeps it open.
  virtual bool on_close_requested(std::string_view window_label) = 0;
  // The user activated the already running application.
  virtual void on_reopen() = 0;
  virtual void on_tray_menu(std::string_view item_id) = 0;
  virtual void on_tray_icon(TrayClick click) = 0;
};

// ---- The shell ---------------------------------------------------------------

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Before `run`: the one global shortcut; the shell binds it when the loop
  // starts and reports it through on_global_shortcut.
  virtual Status register_global_shortcut(const Shortcut& shortcut) = 0;

  // Runs the event loop on the calling (main) thread and returns its exit
  // code. When another instance already holds the single-instance guard,
  // hands this launch's arguments and working directory to it and returns 0
  // without calling any handler.
  virtual int run(DesktopShellHandlers& handlers) = 0;
  // Ends the loop; `run` then returns `code`. Any thread.
  virtual Status request_exit(int code) = 0;

  // True on the thread running the loop. Any thread.
  virtual bool on_main_thread() const = 0;
  // Queues `task` to run on the main thread. Any thread.
  virtual Status post_to_main_thread(std::function<void()> task) = 0;

  // Sends an event to the page ("quillmar://…") with a JSON payload. Any thread.
  virtual Status emit_event(std::string_view name, std::string_view payload_json) = 0;

  // Windows, by label. All but create_window and set_window_icon: any
  // thread; from another one the question or change is handed over.
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual Status set_window_icon(std::string_view label, const std::vector<std::uint8_t>& png) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status set_skip_taskbar(std::string_view label, bool skip) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  // Keeps the window out of screen captures. Fails where the platform cannot
  // do it (Linux): never report protection that is not applied.
  virtual Status set_content_protection(std::string_view label, bool enabled) = 0;
  virtual Result<WindowState> window_state(std::string_view label) = 0;
  // Closes the window at once, asking no one: the page letting a close the
  // user asked for go ahead (page_bridge/page_bridge.h).
  virtual Status destroy_window(std::string_view label) = 0;
  // Ends the window's page with the process it ran in and loads it anew, so
  // that nothing the page held stays in memory; the new page reads `state`
  // ("unlock" or "app_locked") and `status` from its address's query. The
  // page's answer goes out first. Main thread.
  virtual Status renew_page(std::string_view label, std::string_view state,
                            std::string_view status) {
    (void)label;
    (void)state;
    (void)status;
    return fail("not supported");
  }

  // The tray icon with its menu.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec& spec) = 0;

  // Clipboard text. Any thread.
  virtual Status write_clipboard_text(std::string_view text) = 0;
  virtual Result<std::optional<std::string>> read_clipboard_text() = 0;
  // The same without waiting: `done` runs on the main thread with the text
  // (nullopt when there is none). For the page's calls, which must not run a
  // nested loop.
  virtual void request_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;

  // Panels and message boxes: non-blocking, `done` runs on the main thread
  // with the choice (nullopt / false when cancelled).
  virtual void show_open_panel(
      const FileDialogOptions& options,
      std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void show_save_panel(const FileDialogOptions& options,
                               std::function<void(std::optional<std::string>)> done) = 0;
  virtual void show_message_dialog(const MessageDialogOptions& options,
                                   std::function<void(bool confirmed)> done) = 0;

  // Opens a URL with the system. The caller checks it against the opener
  // scope (page_bridge/page_bridge.h `opener_url_allowed`) first.
  virtual Status open_url(std::string_view url) = 0;
};

class AppContext;

// Makes the shell for one process from the embedded configuration, after the
// core has built that configuration. An error aborts start-up (exit 101).
class DesktopShellFactory {
 public:
  virtual ~DesktopShellFactory() = default;
  virtual Result<std::unique_ptr<DesktopShell>> create(const AppContext& context, int argc,
                                                       char** argv) = 0;
};

}  // namespace quillmar
