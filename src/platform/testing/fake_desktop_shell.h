// A DesktopShell that records what the core asks of it, for tests. Each call
// appends one line to `journal` ("show_window main", "emit quillmar://x null");
// a name put into `failing` makes that call fail with "<name> failed".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"

namespace quillmar::testing {

// A tray icon without a desktop: set_tooltip stores the text that a tray would show. The fields
// are public so that a test can read them or set fail_tooltip, and whoever touches tooltip while
// other threads may update it should hold mutex, as set_tooltip does.
class FakeTrayIcon : public TrayIcon {
 public:
  Status set_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex);
    // Checked before the assignment, so a failing call leaves the earlier tooltip in place.
    if (fail_tooltip) return fail("set_tooltip failed");
    tooltip = std::string(text);
    return {};
  }
  std::mutex mutex;
  TrayIconSpec spec;
  std::string tooltip;
  bool fail_tooltip = false;
};

// Most overrides pass through step or window_step, which journal the call and decide whether it
// fails, and only then change the public state that tests inspect. mutex_ guards the journal and
// the events alone. The public fields have no lock, so a test has to set them before other threads
// use the shell.
class FakeDesktopShell : public DesktopShell {
 public:
  // What the shell calls have done to one window. No call here sets focused or minimized: a test
  // sets them to choose what window_state answers.
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool content_protection = false;
    bool has_icon = false;
    bool focused = false;
    bool minimized = false;
  };

  // Names of calls that fail ("create_window", "set_content_protection", ...).
  std::set<std::string> failing;
  // `run` calls on_setup, then this script, then returns the requested code
  // (or 0). Set `second_instance` to act as a later launch instead.
  std::function<void(DesktopShellHandlers&)> script;
  bool second_instance = false;

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // journalling.
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  // Name and payload of each event whose emit succeeded, in order. A failed emit shows up in the
  // journal only.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::map<std::string, Window, std::less<>> windows;
  std::vector<std::shared_ptr<FakeTrayIcon>> trays;
  std::optional<Shortcut> shortcut;
  // Empty until a request_exit succeeds, which lets run tell a requested 0 from no request, though
  // it returns 0 for both.
  std::optional<int> exit_code;
  std::string clipboard;
  std::vector<std::string> opened_urls;
  // What the panels answer: cancelled unless set.
  std::optional<std::vector<std::string>> open_panel_choice;
  std::optional<std::string> save_panel_choice;
  // Only what on_main_thread answers. It does not change where a posted task runs.
  bool main_thread = true;

  Status register_global_shortcut(const Shortcut& s) override {
    if (auto f = step("register_global_shortcut", "")) return *f;
    shortcut = s;
    return {};
  }
  // Stands in for the event loop without looping: it returns as soon as the script does. With
  // second_instance set, the handlers are never called and "run" is the one line journalled.
  int run(DesktopShellHandlers& handlers) override {
    record("run", "");
    if (second_instance) return 0;
    // A failed setup ends the run with 101 before the script, the same code that the GTK shell
    // sets when setup fails.
    if (Status setup = handlers.on_setup(); !setup) return 101;
    if (script) script(handlers);
    return exit_code.value_or(0);
  }
  Status request_exit(int code) override {
    if (auto f = step("request_exit", std::to_string(code))) return *f;
    exit_code = code;
    return {};
  }
  bool on_main_thread() const override { return main_thread; }
  Status post_to_main_thread(std::function<void()> task) override {
    if (auto f = step("post_to_main_thread", "")) return *f;
    // Runs the task at once on the calling thread, before this call returns. Lines journalled by
    // the task therefore follow "post_to_main_thread" directly.
    task();
    return {};
  }
  Status emit_event(std::string_view name, std::string_view payload) override {
    if (auto f = step("emit", std::string(name) + " " + std::string(payload))) return *f;
    // Locked only now because step has already taken and released mutex_ inside record. std::mutex
    // is not recursive, so holding it across step would deadlock.
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
    return {};
  }
  bool has_window(std::string_view label) const override { return windows.count(label) != 0; }
  Status create_window(const WindowSpec& spec) override {
    if (auto f = step("create_window", spec.label)) return *f;
    windows[spec.label] = Window{spec};
    return {};
  }
  Status set_window_icon(std::string_view label, const std::vector<std::uint8_t>&) override {
    if (auto f = window_step("set_window_icon", label)) return *f;
    windows.find(label)->second.has_icon = true;
    return {};
  }
  Status show_window(std::string_view label) override {
    if (auto f = window_step("show_window", label)) return *f;
    windows.find(label)->second.visible = true;
    return {};
  }
  Status hide_window(std::string_view label) override {
    if (auto f = window_step("hide_window", label)) return *f;
    windows.find(label)->second.visible = false;
    return {};
  }
  Status renew_page(std::string_view label, std::string_view state,
                    std::string_view status) override {
    // window_step yields a value only on failure, so value_or turns its empty answer into success.
    // With label "main", state "a" and status "b" the journal line is "renew_page main a b".
    return window_step("renew_page", label, std::string(state) + " " + std::string(status))
        .value_or(Status{});
  }
  Status unminimize_window(std::string_view label) override {
    return window_step("unminimize_window", label).value_or(Status{});
  }
  Status set_skip_taskbar(std::string_view label, bool skip) override {
    return window_flag_step("set_skip_taskbar", label, skip).value_or(Status{});
  }
  Status set_always_on_top(std::string_view label, bool on) override {
    return window_flag_step("set_always_on_top", label, on).value_or(Status{});
  }
  Status focus_window(std::string_view label) override {
    return window_step("focus_window", label).value_or(Status{});
  }
  Status set_content_protection(std::string_view label, bool enabled) override {
    // A failure returns here, so content_protection keeps the value that last succeeded.
    if (auto f = window_flag_step("set_content_protection", label, enabled)) return *f;
    windows.find(label)->second.content_protection = enabled;
    return {};
  }
  Result<WindowState> window_state(std::string_view label) override {
    // The failure arrives as a Status, and its text is moved into the error form that a Result
    // takes.
    if (auto f = window_step("window_state", label)) return Err{f->error()};
    const Window& window = windows.find(label)->second;
    return WindowState{window.focused, window.visible, window.minimized};
  }
  Status destroy_window(std::string_view label) override {
    if (auto f = window_step("destroy_window", label)) return *f;
    windows.erase(windows.find(label));
    return {};
  }
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec& spec) override {
    if (auto f = step("create_tray_icon", spec.id)) return Err{f->error()};
    auto tray = std::make_shared<FakeTrayIcon>();
    tray->spec = spec;
    tray->tooltip = spec.tooltip;
    // The same icon is kept here and handed to the caller, so a test sees later tooltip changes
    // through trays.
    trays.push_back(tray);
    return std::shared_ptr<TrayIcon>(tray);
  }
  Status write_clipboard_text(std::string_view text) override {
    if (auto f = step("write_clipboard_text", "")) return *f;
    clipboard = std::string(text);
    return {};
  }
  Result<std::optional<std::string>> read_clipboard_text() override {
    if (auto f = step("read_clipboard_text", "")) return Err{f->error()};
    // An untouched clipboard answers an empty string, not a missing text.
    return std::optional<std::string>(clipboard);
  }
  // A failing request finds no text.
  void request_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    record("request_clipboard_text", "");
    if (failing.count("request_clipboard_text") != 0) return done(std::nullopt);
    done(clipboard);
  }
  void show_open_panel(const FileDialogOptions&,
                       std::function<void(std::optional<std::vector<std::string>>)> done) override {
    record("show_open_panel", "");
    // Answered before the call returns, so the callback must not count on running later.
    done(open_panel_choice);
  }
  void show_save_panel(const FileDialogOptions&,
                       std::function<void(std::optional<std::string>)> done) override {
    record("show_save_panel", "");
    done(save_panel_choice);
  }
  void show_message_dialog(const MessageDialogOptions& options,
                           std::function<void(bool)> done) override {
    record("show_message_dialog", options.message);
    // Answers as if the user had declined, whatever buttons the options ask for.
    done(false);
  }
  Status open_url(std::string_view url) override {
    if (auto f = step("open_url", std::string(url))) return *f;
    opened_urls.emplace_back(url);
    return {};
  }

 private:
  void record(std::string_view name, std::string_view detail) {
    std::lock_guard lock(mutex_);
    // An empty detail adds no trailing space, so the line is the bare name, as in "run".
    journal_.push_back(detail.empty() ? std::string(name)
                                      : std::string(name) + " " + std::string(detail));
  }
  // Journals the call; the failure to return when it is in `failing`.
  std::optional<Status> step(std::string_view name, std::string_view detail) {
    // Recorded before the check for failure, so failed calls appear in the journal too.
    record(name, detail);
    if (failing.count(std::string(name)) != 0) return Status(fail(std::string(name) + " failed"));
    return std::nullopt;
  }
  // Like step, for calls on a window. A call on an unknown label is journalled first and then
  // fails with "no window <label>". An empty answer means that the window exists, which is why
  // callers dereference windows.find(label) without checking it.
  std::optional<Status> window_step(std::string_view name, std::string_view label,
                                    std::string_view detail = "") {
    if (auto f = step(name, detail.empty() ? std::string(label)
                                           : std::string(label) + " " + std::string(detail))) {
      return f;
    }
    if (!has_window(label)) return Status(fail("no window " + std::string(label)));
    return std::nullopt;
  }
  // Adds the flag as a word, for example "set_always_on_top main on".
  std::optional<Status> window_flag_step(std::string_view name, std::string_view label, bool flag) {
    return window_step(name, label, flag ? std::string_view("on") : std::string_view("off"));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace quillmar::testing
