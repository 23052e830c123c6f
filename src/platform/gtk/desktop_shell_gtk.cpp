/*
 * Runs the desktop shell on GTK, WebKitGTK and an Ayatana app indicator. run starts a
 * GtkApplication whose signals bind the shortcut, schedule the core's setup and pass later
 * launches on. create_window connects a web view to the embedded assets, served under the app's
 * own scheme, and to a script message channel. A page message goes through on_script_message and
 * on_page_call to the core or to on_shell_operation, and its answer returns on the main thread.
 * Work from other threads reaches that thread through post_to_main_thread, which needs the loop to
 * be running.
 */
#include "platform/gtk/desktop_shell_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib's macro would shadow our Status type.
#undef Status
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets/asset_table.h"
#include "platform/app_context.h"
#include "platform/page_bridge.h"

namespace quillmar {
namespace {

using json = nlohmann::json;

// How long a worker waits for the main thread to apply a change it handed over.
constexpr auto kHandOverTimeout = std::chrono::seconds(5);
// A page message larger than this is refused before parsing.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// Lets a unique_ptr give up one GObject reference. The pointer takes over a reference that the
// caller already owns and adds none.
template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Consumes `error`: its message is copied before the GError is freed, so the caller must not touch
// the pointer afterwards. Null gives the fallback text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& value) {
  // -1 asks for no line breaks or indentation, and `false` leaves non-ASCII characters as they are
  // instead of escaping them.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The added slash closes the origin. Without it, an address whose host merely begins with the same
// characters would match as well. A view that has loaded nothing yet gives null, which does not
// count as the app's page.
bool is_own_page(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string(kPageOrigin) + "/");
}

// Declared ahead because the tray icon holds a reference to the shell; the tray methods that need
// the whole class are defined after it.
class GtkShell;

// One open web-view window.
struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK while the window lives
  WebKitWebView* view = nullptr;
  int page_close_listeners = 0;        // the page's onCloseRequested handlers
  bool close_pending_in_page = false;  // a close request is waiting for the page
};

// Owns one reference to the indicator and one to the menu, which the destructor gives back. The
// shell is held by plain reference and must outlive the handle, because both the destructor and
// set_tooltip call into it.
class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(GtkShell& shell, AppIndicator* indicator, GtkWidget* menu)
      : shell_(shell), indicator_(indicator), menu_(menu) {}
  ~GtkTrayIcon() override;
  Status set_tooltip(std::string_view text) override;

 private:
  GtkShell& shell_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
};

// GTK callbacks receive this object as a raw pointer, so it must stay in place until the loop has
// ended. The exit code has a mutex because request_exit stores it on the calling thread; the
// window map and the page cache rely on being used from the main thread.
class GtkShell final : public DesktopShell {
 public:
  GtkShell(const AppContext& context, int argc, char** argv, bool automation)
      : context_(context), argc_(argc), argv_(argv), automation_(automation) {}
  // Either pointer can still be null here: the context without a window having been created, the
  // application without a call of run.
  ~GtkShell() override {
    if (web_context_ != nullptr) g_object_unref(web_context_);
    if (app_ != nullptr) g_object_unref(app_);
  }

  Status register_global_shortcut(const Shortcut& shortcut) override {
    // Zero is the default of Shortcut::key and means that none was chosen. The combination is only
    // stored here; on_startup binds it, so one that is already taken shows up on standard error
    // there and not in this result.
    if (shortcut.key == 0) return fail("empty shortcut");
    shortcut_ = shortcut;
    return {};
  }

  int run(DesktopShellHandlers& handlers) override {
    handlers_ = &handlers;
    // Recorded before the loop starts, because on_main_thread compares with it. While it is unset,
    // that test is false on every thread, and run_on_main would queue a task and then wait for it
    // on the thread meant to run it.
    main_thread_ = std::this_thread::get_id();
    // With this flag GApplication sends the command line of a later launch to the process that
    // already owns the identifier, where it arrives as a "command-line" signal. The
    // single-instance guard therefore rests on the identifier.
    app_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                       return static_cast<GtkShell*>(self)->on_command_line(line);
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       // An activation that comes before setup has finished is dropped, so the
                       // core does not see it ahead of on_setup.
                       if (shell->setup_done_) shell->handlers_->on_reopen();
                     }),
                     this);
    const int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
    // GApplication emits "startup" only in the process that owns the identifier, and on_startup
    // sets this flag. Without it the status of g_application_run counts, and exit_code_ was not
    // used.
    if (!primary_) return status;  // handed over to the running instance
    std::lock_guard lock(exit_mutex_);
    return exit_code_;
  }

  Status request_exit(int code) override {
    {
      // The code is stored before the quit is queued, so run finds it as soon as the loop returns.
      // The lock is released before posting.
      std::lock_guard lock(exit_mutex_);
      exit_code_ = code;
    }
    return post_to_main_thread([this] {
      // Windows go first so the page gets no more calls while the loop ends;
      // each one leaves the map as it is destroyed.
      std::vector<GtkWidget*> open;
      // Collected first because destroying a window erases its entry from windows_, which would
      // invalidate the iterator of a loop over the map itself.
      for (auto& [label, window] : windows_) open.push_back(GTK_WIDGET(window.window));
      for (GtkWidget* window : open) gtk_widget_destroy(window);
      g_application_quit(G_APPLICATION(app_));
    });
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  Status post_to_main_thread(std::function<void()> task) override {
    // The task outlives this call, so it moves to the heap. GLib calls the second lambda when it
    // drops the source, which frees the task also when it was removed without having run.
    auto* heap = new std::function<void()>(std::move(task));
    // G_PRIORITY_DEFAULT ranks above the usual idle priority, so a busy loop that is redrawing
    // does not hold handed-over work back.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }

  // Runs `task` on the main thread and waits for its result.
  Status run_on_main(std::function<Status()> task) {
    // Queueing and then waiting on this thread would block the very loop that has to run the task,
    // so the task runs in place.
    if (on_main_thread()) return task();
    // The waiter and the queued task share the promise, so the task still has a valid place for
    // its result when the waiter has already given up.
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    auto posted =
        post_to_main_thread([promise, task = std::move(task)] { promise->set_value(task()); });
    if (!posted) return posted;
    if (future.wait_for(kHandOverTimeout) != std::future_status::ready) {
      return fail("main thread did not answer");
    }
    return future.get();
  }

  Status emit_event(std::string_view name, std::string_view payload_json) override {
    // Re-encoded so that only data, never code, reaches the script text.
    json payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return fail("event payload is not JSON");
    // The leading test makes the call do nothing in a page without the bridge function. For the
    // name x and the payload {"a":1} the call reads window.__quillmarEmit("x",{"a":1}).
    std::string script = "window.__quillmarEmit && window.__quillmarEmit(" +
                         dump(json(std::string(name))) + "," + dump(payload) + ")";
    return post_to_main_thread([this, script = std::move(script)] { evaluate_in_pages(script); });
  }

  bool has_window(std::string_view label) const override {
    return windows_.find(std::string(label)) != windows_.end();
  }

  Status create_window(const WindowSpec& spec) override;

  Status set_window_icon(std::string_view label, const std::vector<std::uint8_t>& png) override {
    ShellWindow* window = find_window(label);
    if (window == nullptr) return fail("window not found");
    GObjectPtr<GdkPixbuf> pixbuf(decode_png(png));
    if (!pixbuf) return fail("icon image cannot be decoded");
    // The window takes its own reference to the image, so the local one can go at the end of the
    // scope.
    gtk_window_set_icon(window->window, pixbuf.get());
    return {};
  }

  Status show_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Status unminimize_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status set_skip_taskbar(std::string_view label, bool skip) override {
    return with_window(label, [skip](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, skip); });
  }
  Status set_always_on_top(std::string_view label, bool on_top) override {
    return with_window(label, [on_top](GtkWindow* w) { gtk_window_set_keep_above(w, on_top); });
  }
  Status focus_window(std::string_view label) override {
    return with_window(label,
                       [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
  }
  // Asking to turn protection off succeeds, because there is nothing to undo here; asking to turn
  // it on is reported as a failure so that the caller does not rely on it.
  Status set_content_protection(std::string_view label, bool enabled) override {
    if (find_window(label) == nullptr) return fail("window not found");
    // X11 and Wayland offer no way to keep a window out of screen captures.
    if (enabled) return fail("content protection is not available on Linux");
    return {};
  }

  Result<WindowState> window_state(std::string_view label) override {
    ShellWindow* window = find_window(label);
    if (window == nullptr) return fail("window not found");
    // The GdkWindow exists once the widget is realized. Before that the pointer is null, and the
    // window counts as not minimized.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
    WindowState state;
    state.focused = gtk_window_is_active(window->window);
    state.visible = gtk_widget_get_visible(GTK_WIDGET(window->window));
    state.minimized =
        gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
    return state;
  }
  // Destroying the widget directly sends no "delete-event", so neither the core nor the page is
  // asked. The "destroy" handler connected in create_window then removes the record.
  Status destroy_window(std::string_view label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  }

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec& spec) override;

  Status write_clipboard_text(std::string_view text) override {
    // The task owns a copy of the text, because the caller's view may be gone by the time a
    // delayed hand-over runs.
    return run_on_main([text = std::string(text)]() -> Status {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // Not handed to a clipboard manager: copied secrets must not outlive
      // the page's clearing in some history.
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      return {};
    });
  }

  Result<std::optional<std::string>> read_clipboard_text() override {
    // Shared: a hand-over that timed out may still run later.
    auto text = std::make_shared<std::optional<std::string>>();
    auto status = run_on_main([text]() -> Status {
      // This GTK call runs the loop recursively until the clipboard's owner answers, so other
      // callbacks can run before it returns. The returned text belongs to this code and is freed
      // below.
      gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      if (value != nullptr) {
        *text = std::string(value);
        g_free(value);
      }
      return {};
    });
    if (!status) return Err{status.error()};
    return *text;
  }

  void request_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    using Done = std::function<void(std::optional<std::string>)>;
    // `done` lives on the heap until GTK calls back. That happens once, with null when there is no
    // text, and the callback then deletes it. The text itself stays GTK's and is copied.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          auto* done = static_cast<Done*>(data);
          (*done)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
          delete done;
        },
        new Done(std::move(done)));
  }

  void show_open_panel(const FileDialogOptions& options,
                       std::function<void(std::optional<std::vector<std::string>>)> done) override {
    GtkFileChooserNative* chooser = new_chooser(
        options,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Open");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    // `done` moves into the callback, since this method returns while the panel is still open.
    run_chooser(chooser, [done = std::move(done)](GtkFileChooser* picked, bool accepted) {
      if (!accepted) return done(std::nullopt);
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(picked);
      for (GSList* node = files; node != nullptr; node = node->next) {
        paths.emplace_back(static_cast<char*>(node->data));
      }
      g_slist_free_full(files, g_free);
      // Files without a local path are left out by GTK, so an accepted panel can yield nothing.
      // That is reported like a cancel, which lets callers take the first entry of a list they do
      // receive.
      if (paths.empty()) return done(std::nullopt);
      done(std::move(paths));
    });
  }

  void show_save_panel(const FileDialogOptions& options,
                       std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserNative* chooser = new_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    // The default is split into folder and name: "/tmp/notes.txt" opens /tmp and proposes
    // notes.txt. A bare "notes.txt" has the folder ".", which is not absolute, so just the name is
    // set.
    if (!options.default_path.empty()) {
      gchar* folder = g_path_get_dirname(options.default_path.c_str());
      gchar* name = g_path_get_basename(options.default_path.c_str());
      if (g_path_is_absolute(folder))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
      g_free(folder);
      g_free(name);
    }
    run_chooser(chooser, [done = std::move(done)](GtkFileChooser* picked, bool accepted) {
      // A cancelled panel and an accepted one without a local path both give null and end as
      // nullopt.
      gchar* path = accepted ? gtk_file_chooser_get_filename(picked) : nullptr;
      if (path == nullptr) return done(std::nullopt);
      std::string chosen(path);
      g_free(path);
      done(std::move(chosen));
    });
  }

  void show_message_dialog(const MessageDialogOptions& options,
                           std::function<void(bool)> done) override {
    const GtkMessageType type = options.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                                : options.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
    const GtkButtonsType buttons = options.buttons == MessageButtons::ok ? GTK_BUTTONS_OK
                                   : options.buttons == MessageButtons::yes_no
                                       ? GTK_BUTTONS_YES_NO
                                       : GTK_BUTTONS_OK_CANCEL;
    // The message is passed through "%s" so that a percent sign in it is not read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(main_gtk_window(), GTK_DIALOG_MODAL, type, buttons,
                                               "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                       auto* done = static_cast<std::function<void(bool)>*>(data);
                       // The dialog goes first, so a callback that opens another one does not
                       // stack it on this one. `response` and `data` do not belong to the dialog
                       // and stay usable. Closing the dialog by its frame gives another response
                       // code and so counts as not confirmed.
                       gtk_widget_destroy(GTK_WIDGET(self));
                       (*done)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                       delete done;
                     }),
                     callback);
    gtk_widget_show(dialog);
  }

  Status open_url(std::string_view url) override {
    // Only schemes the system hands to a browser, mail or phone program.
    static constexpr std::string_view kSchemes[] = {"https://", "http://", "mailto:", "tel:"};
    bool allowed = false;
    for (std::string_view scheme : kSchemes) allowed = allowed || starts_with(url, scheme);
    if (!allowed) return fail("URL scheme not allowed");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
      return fail(take_error(error));
    }
    return {};
  }

  // ---- used by the tray icon ----
  void tray_menu_activated(const std::string& id) { handlers_->on_tray_menu(id); }

 private:
  void on_startup();
  int on_command_line(GApplicationCommandLine* line);
  void run_setup();

  // The pointer leads into a std::map node. It stays valid while other windows come and go, and it
  // dangles once this window is destroyed, because the "destroy" handler erases the entry.
  ShellWindow* find_window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }
  ShellWindow* window_of_view(WebKitWebView* view) {
    for (auto& [label, window] : windows_) {
      if (window.view == view) return &window;
    }
    return nullptr;
  }
  // Null when there is no main window; dialogs then open without a parent.
  GtkWindow* main_gtk_window() {
    ShellWindow* window = find_window(kMainWindowLabel);
    return window != nullptr ? window->window : nullptr;
  }

  template <class F>
  Status with_window(std::string_view label, F change) {
    ShellWindow* window = find_window(label);
    if (window == nullptr) return fail("window not found");
    // `change` may destroy the window, which erases the record, so nothing reads `window` after
    // this call.
    change(window->window);
    return {};
  }

  void evaluate_in_pages(const std::string& script) {
    for (auto& [label, window] : windows_) {
      // A view that has no page yet, or shows one from elsewhere, is passed over, so events do not
      // reach foreign content.
      if (window.view == nullptr || !is_own_page(webkit_web_view_get_uri(window.view))) continue;
      // No completion callback is given, so the script's value and any script error are dropped.
      webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  // The shell's default icon: the application icon among the embedded files.
  std::vector<std::uint8_t> default_icon_png() const {
    const EmbeddedAsset* icon = context_.assets != nullptr
                                    ? context_.assets->find("/brand/quillmar-app-icon.png")
                                    : nullptr;
    // An empty result means that there is no icon. decode_png turns it into null, and the tray
    // falls back to a themed icon.
    if (icon == nullptr) return {};
    auto bytes = decompress_asset(*icon);
    if (!bytes) return {};
    return {bytes->begin(), bytes->end()};
  }

  // Returns a reference that the caller must release, or null for empty or undecodable data.
  static GdkPixbuf* decode_png(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the image and would take it along when released below; the extra reference
      // keeps it for the caller.
      if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  // The returned chooser carries one reference, which run_chooser gives up after the response. It
  // therefore has to be passed there.
  GtkFileChooserNative* new_chooser(const FileDialogOptions& options, GtkFileChooserAction action,
                                    const char* accept) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                    main_gtk_window(), action, accept, "_Cancel");
    for (const FileFilter& filter : options.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const std::string& extension : filter.extensions) {
        // "pdf" becomes the pattern "*.pdf", while "*" stays "*" and so also matches names without
        // a dot.
        gtk_file_filter_add_pattern(gtk_filter,
                                    (extension == "*" ? "*" : "*." + extension).c_str());
      }
      // The chooser takes over the new filter, so it needs no release here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
    }
    return chooser;
  }

  // Shows the panel and returns at once. No parent widget owns a native chooser, so the reference
  // from new_chooser is what keeps it alive until the user has answered.
  static void run_chooser(GtkFileChooserNative* chooser,
                          std::function<void(GtkFileChooser*, bool)> done) {
    auto* callback = new std::function<void(GtkFileChooser*, bool)>(std::move(done));
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                       auto* done = static_cast<std::function<void(GtkFileChooser*, bool)>*>(data);
                       (*done)(GTK_FILE_CHOOSER(self), response == GTK_RESPONSE_ACCEPT);
                       delete done;
                       // Released after `done`, which still reads the chosen names from the
                       // chooser.
                       g_object_unref(self);
                     }),
                     callback);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  WebKitWebContext* web_context(const std::string& data_directory);
  static void serve_page_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer);
  gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply);
  void on_page_call(ShellWindow& window, const json& message,
                    std::function<void(bool, std::string)> answer);
  void on_shell_operation(ShellWindow& window, const std::string& op, const json& args,
                          std::function<void(bool, std::string)> answer);
  gboolean on_delete_event(GtkWindow* gtk_window);

  // Kept by reference and read again while pages are served, so the context must outlive the
  // shell.
  const AppContext& context_;
  int argc_;
  char** argv_;
  // True only in test builds started with "--automation"; see the factory at the end.
  bool automation_;
  DesktopShellHandlers* handlers_ = nullptr;
  std::thread::id main_thread_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, ShellWindow> windows_;
  // Decompressed assets by request path. Entries are added and not removed, because response
  // streams point into these strings.
  std::map<std::string, std::shared_ptr<const std::string>> page_cache_;
  std::optional<Shortcut> shortcut_;
  // Tells run whether this process ran the loop itself or passed its launch on.
  bool primary_ = false;
  // Holds shortcut presses, activations and later launches back until on_setup has returned.
  bool setup_done_ = false;
  // Guards exit_code_, which a worker may set through request_exit while the main thread reads or
  // writes it.
  std::mutex exit_mutex_;
  int exit_code_ = 0;
};

// ---- start-up, single instance, shortcut ----------------------------------

void GtkShell::on_startup() {
  // Set before the shortcut is tried, so a binding that fails does not change how run reads the
  // result.
  primary_ = true;
#ifdef GDK_WINDOWING_X11
  // The key grab works through X11. A build can support X11 and still run on a Wayland display, so
  // the display's type is tested at run time as well.
  if (shortcut_ && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    keybinder_init();
    // Spells the combination in GTK's accelerator syntax: super and shift with the key k give
    // "<Super><Shift>k".
    std::string accelerator;
    if (shortcut_->super) accelerator += "<Super>";
    if (shortcut_->control) accelerator += "<Control>";
    if (shortcut_->alt) accelerator += "<Alt>";
    if (shortcut_->shift) accelerator += "<Shift>";
    accelerator += shortcut_->key;
    const bool bound = keybinder_bind(
        accelerator.c_str(),
        +[](const char*, void* self) {
          auto* shell = static_cast<GtkShell*>(self);
          // The key grab reports presses only.
          if (shell->setup_done_) shell->handlers_->on_global_shortcut(*shell->shortcut_, true);
        },
        this);
    // A combination that cannot be bound is reported, and start-up goes on without it.
    if (!bound)
      std::fprintf(stderr, "global shortcut %s is taken by another program\n", accelerator.c_str());
  } else if (shortcut_) {
    std::fprintf(stderr, "global shortcuts need an X11 session\n");
  }
#endif
}

int GtkShell::on_command_line(GApplicationCommandLine* line) {
  // The signal arrives here both for this process's own launch and for later ones; the remote flag
  // tells them apart.
  if (!g_application_command_line_get_is_remote(line)) {
    // This process's own launch: set up once the loop runs.
    g_application_hold(G_APPLICATION(app_));
    // Setup runs from the loop, after this handler has returned. The hold above keeps the loop
    // going while there is no window yet, and run_setup gives it back.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->run_setup();
          return G_SOURCE_REMOVE;
        },
        this);
    return 0;
  }
  gint argc = 0;
  // Returns a new array, with the program's name as its first entry, so it is copied into strings
  // and then freed.
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  // Null when the sending process gave no directory; the core then gets an empty string.
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (setup_done_) handlers_->on_second_instance(std::move(args), cwd != nullptr ? cwd : "");
  return 0;  // the later launch ends with status 0
}

void GtkShell::run_setup() {
  auto status = handlers_->on_setup();
  if (!status) {
    std::fprintf(stderr, "setup failed: %s\n", status.error().c_str());
    {
      // Stored before quitting, so that run returns 101 after the loop has ended.
      std::lock_guard lock(exit_mutex_);
      exit_code_ = 101;
    }
    g_application_quit(G_APPLICATION(app_));
  }
  setup_done_ = true;
  // Balances the hold taken in on_command_line. From here on the windows, which are created with
  // the application, keep the loop running.
  g_application_release(G_APPLICATION(app_));
}

// ---- windows and the page --------------------------------------------------

WebKitWebContext* GtkShell::web_context(const std::string& data_directory) {
  // One context serves every window. The first window's folder decides where it stores data; a
  // different folder given for a later window has no effect.
  if (web_context_ != nullptr) return web_context_;
  WebKitWebsiteDataManager* data =
      data_directory.empty() ? webkit_website_data_manager_new(nullptr)
                             : webkit_website_data_manager_new(
                                   "base-data-directory", data_directory.c_str(),
                                   "base-cache-directory", data_directory.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context has its own reference to the data manager.
  g_object_unref(data);
  // This model gives up web caching to use less memory. The page's files come out of the program
  // itself, so a cache would gain little.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page speaks Chinese: its date and time pickers follow the context's
  // languages, not the page's lang attribute.
  const gchar* const languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(web_context_, languages);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(),
                                         &GtkShell::serve_page_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Pages of the scheme are treated like https ones, so features limited to secure origins work in
  // them. The mark after it lets the scheme's addresses be requested under CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef QUILLMAR_TESTING
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* shell = static_cast<GtkShell*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, shell->context_.product_name.c_str());
          webkit_application_info_set_version(info, shell->context_.version.major,
                                              shell->context_.version.minor,
                                              shell->context_.version.patch);
          // The session keeps its own reference to the info, so the local one is dropped right
          // after.
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          // The driver gets the one page window, never a new one.
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                ShellWindow* main = static_cast<GtkShell*>(self)->find_window(kMainWindowLabel);
                return main != nullptr ? main->view : nullptr;
              }),
              self);
        }),
        this);
  }
#endif
  return web_context_;
}

void GtkShell::serve_page_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve(request);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // A request for another host under the same scheme gets an empty path, finds no asset and ends
  // in the not-found answer below.
  if (!is_own_page(uri)) path.clear();
  if (path == "/") path = "/index.html";
  const EmbeddedAsset* asset =
      path.empty() || context_.assets == nullptr ? nullptr : context_.assets->find(path);
  std::shared_ptr<const std::string> body;
  if (asset != nullptr) {
    // The first request for an asset decompresses it, and later ones share the stored string. When
    // decompression fails, `body` stays null, nothing is cached and the answer is the same as for
    // an unknown path.
    auto cached = page_cache_.find(path);
    if (cached != page_cache_.end()) {
      body = cached->second;
    } else if (auto bytes = decompress_asset(*asset)) {
      body = std::make_shared<const std::string>(*std::move(bytes));
      page_cache_.emplace(path, body);
    }
  }
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    // WebKit copies the error, so it is freed here. The request has to be finished on this path
    // too, or the page would wait for it.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream borrows the cached bytes, which live as long as the shell.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      body->data(), static_cast<gssize>(body->size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(asset->mime_type).c_str());
  // The response takes over these headers when they are set below, which is why they are not
  // released here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime_type).c_str());
  // The policy goes out with every asset that is served, not just with the HTML page.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              context_.content_security_policy().c_str());
  // Keeps the web engine from guessing a type other than the one stated.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves decisions about responses to WebKit's default. TRUE, returned below, means that
  // the decision has been settled here by `use` or `ignore`.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // New windows never open; documents come only from the app's own scheme.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_own_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

Status GtkShell::create_window(const WindowSpec& spec) {
  // The label is the key of windows_, so a second window under it would replace the first one's
  // record while that window stays open.
  if (has_window(spec.label)) return fail("a window labelled " + spec.label + " exists");
  WebKitWebContext* context = web_context(spec.data_directory);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string_view script = injected_script();
  // The pattern limits the bridge script to the app's scheme, and the top-frame setting keeps it
  // out of embedded frames. It is injected at document start, so it runs before the page's own
  // scripts, which can rely on it.
  const char* own_pages[] = {"quillmar://*/*", nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmar",
                                                                         nullptr);
  // The part after "::" is the handler name registered above. The two must stay the same, or page
  // messages would reach no one.
  g_signal_connect(content, "script-message-with-reply-received::quillmar",
                   G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_script_message(manager, value, reply);
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  // The spec's flag counts in test builds only. Elsewhere this stays false, which turns the
  // inspector off and also connects the context-menu filter below.
  bool devtools = false;
#ifdef QUILLMAR_TESTING
  devtools = spec.devtools;
#endif
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The context, the content manager and the automation flag can be set only while the view is
  // being built, hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", static_cast<gboolean>(automation_), nullptr));
  // The view holds its own references to both objects.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
  // A driver closing its browsing context asks like the user's close button;
  // the page itself may not close the window.
  if (automation_) {
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer self) {
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                       // on_delete_event answers TRUE when the core or the page holds the close
                       // back. The window is destroyed only on FALSE, just as GTK does after a
                       // click on the close button.
                       if (GTK_IS_WINDOW(top) &&
                           !static_cast<GtkShell*>(self)->on_delete_event(GTK_WINDOW(top))) {
                         gtk_widget_destroy(top);
                       }
                     }),
                     this);
  }
  // Null tells WebKit that no view is made for a window the page asks for, in addition to
  // decide_policy refusing new-window requests.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  if (!devtools) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       // Keep editing entries; drop reload, navigation and inspect.
                       GList* items = g_list_copy(webkit_context_menu_get_items(menu));
                       // The loop walks a copy of the list, because removing an entry changes the
                       // menu's own one.
                       for (GList* node = items; node != nullptr; node = node->next) {
                         auto* item = static_cast<WebKitContextMenuItem*>(node->data);
                         switch (webkit_context_menu_item_get_stock_action(item)) {
                           case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                           case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                           case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                           case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                           case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
                           case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
                           case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
                           case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
                           case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
                             break;
                           default:
                             webkit_context_menu_remove(menu, item);
                         }
                       }
                       g_list_free(items);
                       // TRUE keeps the menu from opening, so a spot with no editing entries shows
                       // no empty menu.
                       return webkit_context_menu_get_n_items(menu) == 0;
                     }),
                     nullptr);
  }

  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(spec.width),
                              static_cast<gint>(spec.height));
  GdkGeometry geometry{};
  // A minimum of 0, the default in WindowSpec, sets no real lower bound.
  geometry.min_width = static_cast<gint>(spec.min_width);
  geometry.min_height = static_cast<gint>(spec.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  if (GObjectPtr<GdkPixbuf> icon{decode_png(default_icon_png())})
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  // The window takes over the view's floating reference, so the view lives and goes with the
  // window.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Just the view is made visible. The window itself stays hidden until show_window is called.
  gtk_widget_show(GTK_WIDGET(view));

  ShellWindow record;
  record.label = spec.label;
  record.window = GTK_WINDOW(window);
  record.view = view;
  // Entered before the handlers are connected and the page is loaded, so callbacks and page
  // messages find the window's record.
  windows_[spec.label] = record;

  // Callbacks receive the GtkWindow and not its key in windows_, so a copy of the label travels
  // with the widget and is freed with it.
  g_object_set_data_full(G_OBJECT(window), "quillmar-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_delete_event(GTK_WINDOW(widget));
                   }),
                   this);
  // Removing the record while the widget goes keeps windows_ free of dead windows, whether the
  // user, the core or the page ended it.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     auto* label = static_cast<const char*>(
                         g_object_get_data(G_OBJECT(widget), "quillmar-label"));
                     if (label != nullptr) static_cast<GtkShell*>(self)->windows_.erase(label);
                   }),
                   this);
  g_signal_connect(
      window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        const bool active = gtk_window_is_active(GTK_WINDOW(object));
        // The event goes to the pages of all open windows, not just to the one whose focus
        // changed.
        shell->evaluate_in_pages(std::string("window.__quillmarEmit && window.__quillmarEmit("
                                             "'window:focus-changed',") +
                                 (active ? "true" : "false") + ")");
      }),
      this);

  std::string page = spec.page;
  // "index.html" and "/index.html" therefore lead to the same address.
  if (!starts_with(page, "/")) page.insert(page.begin(), '/');
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + page).c_str());
  return {};
}

// Returns TRUE to keep the window and FALSE to let GTK destroy it. The core is asked first, then
// the page if it has registered listeners; with no objection from either, the close goes ahead.
gboolean GtkShell::on_delete_event(GtkWindow* gtk_window) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_window), "quillmar-label"));
  ShellWindow* window = label != nullptr ? find_window(label) : nullptr;
  if (window == nullptr) return FALSE;
  if (handlers_->on_close_requested(window->label)) return TRUE;
  if (window->page_close_listeners > 0) {
    // The page decides; it finishes the close through "window.destroy".
    window->close_pending_in_page = true;
    // The flag above is set before the event goes out, because "window.destroy" is refused while
    // it is off.
    evaluate_in_pages(
        "window.__quillmarEmit && window.__quillmarEmit('window:close-requested', null)");
    return TRUE;
  }
  return FALSE;
}

// ---- calls from the page ---------------------------------------------------

// Holds one reference to the reply, and to the message's own script context
// that the answer is made in, until the answer is out. Not copyable: a copy
// would release the references twice and free the reply under WebKit. The
// last holder may be a worker thread: the references go back on the main loop.
struct PendingReply {
  // Built while the message is being handled, when the reply and its context are certainly alive.
  // One reference is taken to each, and the destructor returns exactly those.
  PendingReply(WebKitScriptMessageReply* held, JSCContext* message_context)
      : reply(webkit_script_message_reply_ref(held)),
        context(JSC_CONTEXT(g_object_ref(message_context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The callbacks get the raw pointers and not this object, which is already gone when they run.
    g_idle_add(
        +[](gpointer r) -> gboolean {
          webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(r));
          return G_SOURCE_REMOVE;
        },
        reply);
    g_idle_add(
        +[](gpointer c) -> gboolean {
          g_object_unref(c);
          return G_SOURCE_REMOVE;
        },
        context);
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean GtkShell::on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
  ShellWindow* window = nullptr;
  // The signal names just the content manager. create_window makes a separate one for each view,
  // so it identifies the window that sent the message.
  for (auto& [label, candidate] : windows_) {
    if (candidate.view != nullptr &&
        webkit_web_view_get_user_content_manager(candidate.view) == manager) {
      window = &candidate;
    }
  }
  // Only the app's own page may call; the bridge is injected into its top frame.
  if (window == nullptr || !is_own_page(webkit_web_view_get_uri(window->view)) ||
      !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    // TRUE tells WebKit that the reply is dealt with here, also when the answer itself comes
    // later.
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Answers once, on the main thread, whichever thread the core answers on.
  auto answer = [this, pending](bool resolved, std::string json_text) {
    // The first character carries the outcome and the rest is the JSON text: a resolved null
    // travels as 1null, a rejection with "not allowed" as 0"not allowed".
    auto deliver = [this, pending, text = (resolved ? "1" : "0") + std::move(json_text)] {
      // A value of another context corrupts WebKit's heap when the reply
      // crosses over: answer in the message's own, which `pending` keeps alive.
      JSCValue* result = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, result);
      g_object_unref(result);
    };
    if (on_main_thread()) {
      // Delivered at once on the main thread. "window.destroy" counts on this, because it answers
      // and then destroys the view.
      deliver();
    } else {
      (void)post_to_main_thread(std::move(deliver));
    }
  };

  gchar* text = jsc_value_to_string(value);
  const std::string_view message_text(text != nullptr ? text : "");
  // A text above the limit becomes the same discarded value that a syntax error gives, so both end
  // in the one rejection below.
  json message = message_text.size() <= kMaxMessageBytes ? json::parse(message_text, nullptr, false)
                                                         : json(json::value_t::discarded);
  // message_text is a view into this buffer, so it is freed only after parsing; the parsed value
  // holds its own copies.
  g_free(text);
  if (message.is_discarded() || !message.is_object()) {
    answer(false, dump("invalid message"));
    return TRUE;
  }
  on_page_call(*window, message, std::move(answer));
  return TRUE;
}

// Sorts messages by "kind": "invoke" goes to the core with a responder, "shell" is carried out
// here, and anything else is rejected so that the page's promise does not stay open.
void GtkShell::on_page_call(ShellWindow& window, const json& message,
                            std::function<void(bool, std::string)> answer) {
  const auto kind = message.find("kind");
  if (kind != message.end() && *kind == "invoke") {
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string())
      return answer(false, dump("invalid message"));
    const auto payload = message.find("payload");
    InvokeCall call;
    call.command = command->get<std::string>();
    // A missing payload becomes "{}"; one that is present is encoded again as compact JSON,
    // whatever its type.
    call.payload = payload == message.end() ? "{}" : dump(*payload);
    // std::function copies its captures, so the state is shared: an answer through one copy of the
    // responder also uses up the others.
    auto once = std::make_shared<std::function<void(bool, std::string)>>(std::move(answer));
    call.respond = [once](InvokeAnswer result) {
      if (*once) {
        // The first answer takes the target out and leaves it empty, so later ones are dropped.
        // This also lets go of the pending reply when the core keeps the responder longer.
        auto deliver = std::move(*once);
        *once = nullptr;
        deliver(result.resolved, std::move(result.json));
      }
    };
    handlers_->on_invoke(std::move(call));
    return;
  }
  if (kind != message.end() && *kind == "shell") {
    const auto op = message.find("op");
    const auto args = message.find("args");
    if (op == message.end() || !op->is_string()) return answer(false, dump("invalid message"));
    // Missing or non-object arguments become an empty object, so the operations can look up keys
    // without testing the type again.
    return on_shell_operation(window, op->get<std::string>(),
                              args != message.end() && args->is_object() ? *args : json::object(),
                              std::move(answer));
  }
  answer(false, dump("invalid message"));
}

// Leaves out what does not fit instead of rejecting the call. A list that is not an array gives no
// filters, and the extensions ["pdf", 3] keep just "pdf".
std::vector<FileFilter> read_filters(const json& args) {
  std::vector<FileFilter> filters;
  const auto list = args.find("filters");
  if (list == args.end() || !list->is_array()) return filters;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    FileFilter filter;
    filter.name = item.value("name", std::string());
    const auto extensions = item.find("extensions");
    if (extensions != item.end() && extensions->is_array()) {
      for (const json& extension : *extensions) {
        if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// A key that is missing or of another type falls back to empty text or false: {"multiple": 1}
// leaves `multiple` off, because 1 is not a JSON boolean.
FileDialogOptions read_dialog_options(const json& args) {
  FileDialogOptions options;
  auto text = [&](const char* key) {
    const auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    const auto found = args.find(key);
    return found != args.end() && found->is_boolean() && found->get<bool>();
  };
  options.title = text("title");
  options.default_path = text("defaultPath");
  options.directory = flag("directory");
  options.multiple = flag("multiple");
  options.filters = read_filters(args);
  return options;
}

void GtkShell::on_shell_operation(ShellWindow& window, const std::string& op, const json& args,
                                  std::function<void(bool, std::string)> answer) {
  // Closing is not a page operation: the page may only let a close the user
  // asked for go ahead.
  if (op == "window.destroy") {
    // on_delete_event sets the flag when it asks the page, and it is used up here. A page that
    // calls this without such a request is refused.
    if (!window.close_pending_in_page) return answer(false, dump("not allowed"));
    window.close_pending_in_page = false;
    // Answered first, while the page and its script context still exist. Destroying the window
    // erases the record that `window` refers to, so nothing may use it afterwards.
    answer(true, "null");
    gtk_widget_destroy(GTK_WIDGET(window.window));
    return;
  }
  if (op == "window.close_listeners") {
    const auto count = args.find("count");
    // Without a whole number the count becomes 0, and on_delete_event then closes the window
    // without asking the page.
    window.page_close_listeners =
        count != args.end() && count->is_number_integer() ? count->get<int>() : 0;
    return answer(true, "null");
  }
  // "window.is_focused" is checked as group "window" and operation "is_focused". A name without a
  // dot has no group and is refused.
  const auto dot = op.find('.');
  if (dot == std::string::npos ||
      !page_operation_allowed(window.label, op.substr(0, dot), op.substr(dot + 1))) {
    return answer(false, dump("not allowed"));
  }
  // Takes `answer` by reference, so it may be used only before this method returns. The panels
  // below, which answer later, copy it instead.
  auto status_answer = [&answer](const Status& status) {
    status ? answer(true, "null") : answer(false, dump(status.error()));
  };
  if (op == "clipboard.write_text") {
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return answer(false, dump("invalid text"));
    return status_answer(write_clipboard_text(text->get<std::string>()));
  }
  if (op == "clipboard.read_text") {
    // Asynchronous: waiting here would run a nested loop inside the page's call.
    auto* pending = new std::function<void(bool, std::string)>(std::move(answer));
    // The answer, and with it the pending reply, stays on the heap until GTK calls back. A
    // clipboard without text is answered with null and not with a rejection.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          auto* answer = static_cast<std::function<void(bool, std::string)>*>(data);
          (*answer)(true, text != nullptr ? dump(std::string(text)) : "null");
          delete answer;
        },
        pending);
    return;
  }
  if (op == "dialog.open") {
    const FileDialogOptions options = read_dialog_options(args);
    // `multiple` is copied because `options` is gone when the user chooses. With it on, the page
    // gets an array even for one file; otherwise it gets a plain string. show_open_panel passes no
    // empty list, so front() has an element.
    return show_open_panel(options, [answer, multiple = options.multiple](auto paths) {
      if (!paths) return answer(true, "null");
      answer(true, multiple ? dump(*paths) : dump(paths->front()));
    });
  }
  if (op == "dialog.save") {
    return show_save_panel(read_dialog_options(args),
                           [answer](auto path) { answer(true, path ? dump(*path) : "null"); });
  }
  if (op == "opener.open_url") {
    const auto url = args.find("url");
    // The address has to pass the opener scope here and then the scheme list in open_url.
    if (url == args.end() || !url->is_string() || !opener_url_allowed(url->get<std::string>())) {
      return answer(false, dump("not allowed"));
    }
    return status_answer(open_url(url->get<std::string>()));
  }
  GtkWindow* gtk_window = window.window;
  if (op == "window.hide") return status_answer(hide_window(window.label));
  if (op == "window.is_focused")
    return answer(true, gtk_window_is_active(gtk_window) ? "true" : "false");
  if (op == "window.is_visible")
    return answer(true, gtk_widget_get_visible(GTK_WIDGET(gtk_window)) ? "true" : "false");
  if (op == "window.is_minimized") {
    // The same rule as in window_state: a window that is not realized yet is not minimized.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
    const bool minimized =
        gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
    return answer(true, minimized ? "true" : "false");
  }
  // Reached when page_operation_allowed admits a name that has no branch above.
  answer(false, dump("not supported"));
}

// ---- tray --------------------------------------------------------------------

Result<std::shared_ptr<TrayIcon>> GtkShell::create_tray_icon(const TrayIconSpec& spec) {
  // The indicator takes icons by file: put ours in a private runtime folder.
  std::string icon_name = "quillmar";
  std::string icon_folder;
  // The icon from the spec comes first, then the embedded application icon. With neither, a themed
  // icon is used by name and no file is written.
  const std::vector<std::uint8_t> icon_png =
      spec.icon_png.empty() ? default_icon_png() : spec.icon_png;
  if (!icon_png.empty()) {
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), "quillmar-tray", nullptr);
    icon_folder = folder;
    g_free(folder);
    // The result is not looked at here: if the folder could not be made, writing the file below
    // fails and its error is returned.
    g_mkdir_with_parents(icon_folder.c_str(), 0700);
    gchar* file = g_build_filename(icon_folder.c_str(), (icon_name + ".png").c_str(), nullptr);
    GError* error = nullptr;
    // GLib writes a temporary file and renames it into place, so the tray host does not read a
    // half-written icon.
    const bool written = g_file_set_contents(file, reinterpret_cast<const gchar*>(icon_png.data()),
                                             static_cast<gssize>(icon_png.size()), &error);
    g_free(file);
    if (!written) return fail(take_error(error));
  } else {
    icon_name = "dialog-password";
  }
  // A full path is taken as the icon itself.
  const std::string icon = icon_folder.empty() ? icon_name : icon_folder + "/" + icon_name + ".png";
  AppIndicator* indicator =
      app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator protocol has no tooltip; its title is what hosts show instead.
  app_indicator_set_title(indicator, spec.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The entry keeps its own copy of the id, because `spec` belongs to the caller and may be gone
    // when the user clicks.
    g_object_set_data_full(G_OBJECT(entry), "quillmar-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer shell) {
                       const auto* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(self), "quillmar-id"));
                       static_cast<GtkShell*>(shell)->tray_menu_activated(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // Takes over the menu's floating reference, which ~GtkTrayIcon gives back.
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator starts out passive and hidden. It becomes active after its menu is attached,
  // because an indicator without a menu is not displayed.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The handle takes over the references to the indicator and the menu; the shell keeps none, so
  // the icon goes with the last handle.
  return std::shared_ptr<TrayIcon>(std::make_shared<GtkTrayIcon>(*this, indicator, menu));
}

GtkTrayIcon::~GtkTrayIcon() {
  AppIndicator* indicator = indicator_;
  GtkWidget* menu = menu_;
  // Captures the two pointers and not this object, which no longer exists when a queued release
  // runs.
  auto release = [indicator, menu] {
    g_object_unref(indicator);
    g_object_unref(menu);
  };
  // Dropping the last reference takes GTK objects apart, which has to happen on the main thread.
  if (shell_.on_main_thread()) {
    release();
  } else {
    (void)shell_.post_to_main_thread(release);
  }
}

Status GtkTrayIcon::set_tooltip(std::string_view text) {
  // The task holds its own reference: after a timed-out hand-over it may run
  // when this handle is gone.
  auto* indicator = static_cast<AppIndicator*>(g_object_ref(indicator_));
  // The extra reference goes back at the end of the task, on the main thread, after the title has
  // been changed.
  return shell_.run_on_main([indicator, text = std::string(text)]() -> Status {
    app_indicator_set_title(indicator, text.c_str());
    g_object_unref(indicator);
    return {};
  });
}

}  // namespace

Result<std::unique_ptr<DesktopShell>> GtkDesktopShellFactory::create(const AppContext& context,
                                                                     int argc, char** argv) {
  // Stays false outside test builds, where the switch is not even looked for.
  bool automation = false;
#ifdef QUILLMAR_TESTING
  for (int i = 1; i < argc; ++i)
    automation = automation || std::strcmp(argv[i], "--automation") == 0;
#endif
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an error. The null arguments leave the command line whole for g_application_run.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<DesktopShell>(std::make_unique<GtkShell>(context, argc, argv, automation));
}

}  // namespace quillmar
