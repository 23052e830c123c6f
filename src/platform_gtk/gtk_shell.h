// The GTK shell's own declarations, shared by its three parts: the window and
// lifecycle (desktop_shell_gtk.cpp), the page's URI scheme and request policy
// (page_scheme_gtk.cpp), the tray (tray_gtk.cpp) and the owner prompt's
// dialog (owner_dialog_gtk.cpp). Only those include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_bridge/page_bridge.h"
#include "page_bridge/page_channel.h"
#include "page_bridge/page_load.h"
#include "platform/app_context.h"
#include "platform/desktop_shell.h"
#include "platform/local_authentication.h"
#include "platform_gtk/desktop_shell_gtk.h"

namespace quillmar::gtk_shell {

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// The message of `error`, which it frees.
std::string take_error(GError* error);

// True for a document of the app's own origin.
bool is_own_page(const char* uri);

// The owner prompt's login-password dialogs (owner_dialog_gtk.cpp). The
// authenticator asks from any thread; the dialogs live on the main thread.
// The shell opens it for its loop and closes it once the loop has ended.
class OwnerDialogs : public std::enable_shared_from_this<OwnerDialogs> {
 public:
  // `parent` gives the main window, or null, on the main thread.
  explicit OwnerDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  // Any thread: shows a dialog with `reason` once the loop gets to it.
  void request(std::string reason, platform::OwnerPasswordDone done);
  // Main thread, after the loop: every queued and open prompt ends without
  // an outcome, and later requests too.
  void close();

 private:
  struct Pending {
    std::string reason;
    platform::OwnerPasswordDone done;
  };
  void show_next();
  void show(Pending pending);

  std::function<GtkWindow*()> parent_;
  std::mutex mutex_;
  bool open_ = true;
  std::vector<Pending> queued_;
  std::vector<GtkWidget*> shown_;  // main thread only
};

// One open web-view window.
struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK while the window lives
  WebKitWebView* view = nullptr;
  // The calls of the page load now in the view: its sealed channel, once
  // its page asked, and the ids taken.
  PageLoadCalls calls;
};

class GtkShell final : public DesktopShell {
 public:
  GtkShell(const AppContext& context, int argc, char** argv, bool automation)
      : context_(context), argc_(argc), argv_(argv), automation_(automation) {}
  ~GtkShell() override;

  Status register_global_shortcut(const Shortcut& shortcut) override;
  int run(DesktopShellHandlers& handlers) override;
  Status request_exit(int code) override;
  bool on_main_thread() const override;
  Status post_to_main_thread(std::function<void()> task) override;
  Status emit_event(std::string_view name, std::string_view payload_json) override;

  bool has_window(std::string_view label) const override;
  Status create_window(const WindowSpec& spec) override;
  Status set_window_icon(std::string_view label, const std::vector<std::uint8_t>& png) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status set_skip_taskbar(std::string_view label, bool skip) override;
  Status set_always_on_top(std::string_view label, bool on_top) override;
  Status focus_window(std::string_view label) override;
  Status set_content_protection(std::string_view label, bool enabled) override;
  Result<WindowState> window_state(std::string_view label) override;
  Status destroy_window(std::string_view label) override;
  Status renew_page(std::string_view label, std::string_view state,
                    std::string_view status) override;

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec& spec) override;

  Status write_clipboard_text(std::string_view text) override;
  Result<std::optional<std::string>> read_clipboard_text() override;
  void request_clipboard_text(std::function<void(std::optional<std::string>)> done) override;

  void show_open_panel(const FileDialogOptions& options,
                       std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void show_save_panel(const FileDialogOptions& options,
                       std::function<void(std::optional<std::string>)> done) override;
  void show_message_dialog(const MessageDialogOptions& options,
                           std::function<void(bool)> done) override;

  Status open_url(std::string_view url) override;

  // Runs `task` on the main thread and waits for its result.
  Status run_on_main(std::function<Status()> task);

 private:
  // ---- window and lifecycle (desktop_shell_gtk.cpp)
  void on_startup();
  int on_command_line(GApplicationCommandLine* line);
  void run_setup();
  gboolean on_delete_event(GtkWindow* gtk_window);
  ShellWindow* find_window(std::string_view label);
  GtkWindow* main_gtk_window();
  template <class F>
  Status with_window(std::string_view label, F change);
  void evaluate_in_pages(const std::string& script);
  // The shell's default icon: the application icon among the embedded files.
  std::vector<std::uint8_t> default_icon_png() const;
  GtkFileChooserNative* new_chooser(const FileDialogOptions& options, GtkFileChooserAction action,
                                    const char* accept);

  // ---- the page's scheme and requests (page_scheme_gtk.cpp)
  WebKitWebContext* web_context(const std::string& data_directory);
  static void serve_page_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer);
  void on_script_message(WebKitUserContentManager* manager, JSCValue* value);
  // Hands the page in window `label` the answer of its call `id`, when the
  // page load that holds `channel` is still the window's; with a `count`,
  // `text` is piece `index` of that many.
  void settle_page_call(const std::string& label, const std::string& id, bool resolved,
                        std::shared_ptr<const PageChannel> channel, std::string text,
                        std::size_t index = 0, std::size_t count = 0);
  // The same with pieces [begin, end) of the answer sealed in shared memory,
  // which the page's extension hands it; as script text when the page's
  // process has none. Called for each run of pieces in turn.
  void send_page_pieces(const std::string& label, const std::string& id, bool resolved,
                        std::shared_ptr<const PageChannel> channel,
                        std::shared_ptr<SharedSealed> sealed, std::size_t begin, std::size_t end);
  // The view of window `label` while the page load that holds `channel` is
  // still its own, or null.
  WebKitWebView* asking_view(const std::string& label,
                             const std::shared_ptr<const PageChannel>& channel);
  // A new document starts in `view`: the last one's channel and ids go.
  void on_page_load_started(WebKitWebView* view);
  // Hooks the bridge script and its message channel into a new window's view.
  WebKitUserContentManager* new_content_manager();

  // ---- tray (tray_gtk.cpp)
  void tray_menu_activated(const std::string& id);

  const AppContext& context_;
  int argc_;
  char** argv_;
  bool automation_;
  DesktopShellHandlers* handlers_ = nullptr;
  std::optional<PageBridge> bridge_;  // from `run` on
  std::thread::id main_thread_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, ShellWindow> windows_;
  std::map<std::string, std::shared_ptr<const std::string>> page_cache_;
  std::optional<Shortcut> shortcut_;
  bool primary_ = false;
  bool setup_done_ = false;
  std::shared_ptr<OwnerDialogs> owner_dialogs_;  // while `run` runs
  std::mutex exit_mutex_;
  int exit_code_ = 0;
};

}  // namespace quillmar::gtk_shell
