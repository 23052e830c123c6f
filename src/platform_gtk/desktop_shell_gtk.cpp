// The GTK shell's window and lifecycle: the application and its single-instance
// guard, the global shortcut, the main-thread hand-over, windows with their
// web views, the clipboard, panels and the opener. The page's scheme and
// requests are in page_scheme_gtk.cpp, the tray in tray_gtk.cpp.
#include "platform_gtk/desktop_shell_gtk.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib's macro would shadow our Status type.
#undef Status
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "assets/asset_table.h"
#include "common/secret.h"
#include "platform/automation.h"
#include "platform/process.h"
#include "platform_gtk/gtk_shell.h"

namespace quillmar {
namespace gtk_shell {
namespace {

// How long a worker waits for the main thread to apply a change it handed over.
constexpr auto kHandOverTimeout = std::chrono::seconds(5);

// Returns a reference that the caller must release, or null for empty or undecodable data.
GdkPixbuf* decode_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf. Without this extra reference, the unref of the loader below
    // would free the image being returned.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write, or
    // gdk-pixbuf warns when it is finalized.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Shows the chooser and returns at once; the answer comes through done when the user responds.
// Takes over the caller's reference to chooser.
void run_chooser(GtkFileChooserNative* chooser, std::function<void(GtkFileChooser*, bool)> done) {
  // On the heap because this function has returned long before the response arrives. The response
  // handler deletes it.
  auto* callback = new std::function<void(GtkFileChooser*, bool)>(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                     auto* done = static_cast<std::function<void(GtkFileChooser*, bool)>*>(data);
                     (*done)(GTK_FILE_CHOOSER(self), response == GTK_RESPONSE_ACCEPT);
                     delete done;
                     // Drops the reference that new_chooser returned. The callback has run by
                     // then, so it could still read the picked files from the chooser.
                     g_object_unref(self);
                   }),
                   callback);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// substr stops at the end of text, so a text shorter than the prefix compares unequal: "tel" does
// not start with "tel:".
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Takes ownership of error and frees it, so the caller must not use it afterwards. A null error
// gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

bool is_own_page(const char* uri) {
  // The slash closes the origin. Without it, a longer origin that merely begins with the same
  // characters would match as well.
  return uri != nullptr && starts_with(uri, std::string(kPageOrigin) + "/");
}

// run creates app_, so a shell that never ran has no application to release.
GtkShell::~GtkShell() {
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (app_ != nullptr) g_object_unref(app_);
}

// Only remembers the shortcut; on_startup does the binding. It must therefore be called before
// run, and success does not mean that the key could be grabbed.
Status GtkShell::register_global_shortcut(const Shortcut& shortcut) {
  if (shortcut.key == 0) return fail("empty shortcut");
  shortcut_ = shortcut;
  return {};
}

// ---- the loop, single instance, shortcut ------------------------------------

int GtkShell::run(DesktopShellHandlers& handlers) {
  // The handlers, the bridge and the thread id are set before any signal is connected, because the
  // callbacks below use them as soon as the application runs.
  handlers_ = &handlers;
  bridge_.emplace(*this, handlers);
  // The thread that calls run counts as the main thread from here on; on_main_thread compares
  // against this id.
  main_thread_ = std::this_thread::get_id();
  // With this flag GApplication forwards a later launch's arguments to the running instance, so
  // on_command_line there sees both its own launch and the later ones.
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
                     // An activation that comes before setup has finished is dropped, since there
                     // is nothing to reopen yet.
                     if (shell->setup_done_) shell->handlers_->on_reopen();
                   }),
                   this);
  // The parent window is looked up through the callback when it is needed, because no window
  // exists at this point.
  owner_dialogs_ = std::make_shared<OwnerDialogs>([this] { return main_gtk_window(); });
  // The callback shares ownership of the dialogs, so a request in progress on another thread keeps
  // them alive.
  platform::set_owner_password_dialog(
      [dialogs = owner_dialogs_](const std::string& reason, platform::OwnerPasswordDone done) {
        dialogs->request(reason, std::move(done));
      });
  const int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
  // Unregistered before the dialogs are closed, so that no new request is sent to them once the
  // loop has ended.
  platform::set_owner_password_dialog(nullptr);
  owner_dialogs_->close();
  // Only on_startup sets primary_, and GApplication emits startup in the primary instance alone. A
  // later launch thus returns the status that the running instance gave it, which is 0.
  if (!primary_) return status;  // handed over to the running instance
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

// May be called from a worker. The code is stored before the quit is posted, so run finds it when
// the loop ends; a second request overwrites the first.
Status GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    exit_code_ = code;
  }
  return post_to_main_thread([this] {
    // Windows go first so the page gets no more calls while the loop ends;
    // each one leaves the map as it is destroyed.
    std::vector<GtkWidget*> open;
    // Collected first because destroying a window erases its entry from windows_, which would
    // invalidate this iteration.
    for (auto& [label, window] : windows_) open.push_back(GTK_WIDGET(window.window));
    // Destroying a window sends no delete-event, so the page is not asked whether it may close.
    for (GtkWidget* window : open) gtk_widget_destroy(window);
    g_application_quit(G_APPLICATION(app_));
  });
}

void GtkShell::on_startup() {
  primary_ = true;
#ifdef GDK_WINDOWING_X11
  // Checked at run time as well: a build with X11 support can still find itself on a Wayland
  // display, where keybinder cannot grab keys.
  if (shortcut_ && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    keybinder_init();
    // Builds the form that keybinder parses, modifiers first: super and shift with the key K
    // become "<Super><Shift>K".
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
    // Not fatal: the program goes on without its shortcut.
    if (!bound)
      std::fprintf(stderr, "global shortcut %s is taken by another program\n", accelerator.c_str());
  } else if (shortcut_) {
    std::fprintf(stderr, "global shortcuts need an X11 session\n");
  }
#endif
}

// Runs in the primary instance, for its own launch and for each later one. The return value
// becomes the exit status of the launch that sent the command line.
int GtkShell::on_command_line(GApplicationCommandLine* line) {
  if (!g_application_command_line_get_is_remote(line)) {
    // This process's own launch: set up once the loop runs.
    g_application_hold(G_APPLICATION(app_));
    // No window exists yet, so the hold keeps the application from ending before the idle callback
    // runs. run_setup releases it.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->run_setup();
          return G_SOURCE_REMOVE;
        },
        this);
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  // Copied before the array is freed; the handler takes the strings over.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  // A launch that arrives while setup is unfinished is not passed on. The working directory may be
  // null and is then given as an empty string.
  if (setup_done_) handlers_->on_second_instance(std::move(args), cwd != nullptr ? cwd : "");
  return 0;  // the later launch ends with status 0
}

// Called once, from the idle source queued by on_command_line, so setup runs inside the main loop
// and may create windows and post tasks.
void GtkShell::run_setup() {
  auto status = handlers_->on_setup();
  if (!status) {
    std::fprintf(stderr, "setup failed: %s\n", status.error().c_str());
    {
      std::lock_guard lock(exit_mutex_);
      exit_code_ = 101;
    }
    g_application_quit(G_APPLICATION(app_));
  }
  setup_done_ = true;
  // Matches the hold in on_command_line. From now on it is the application's open windows that
  // keep the loop running.
  g_application_release(G_APPLICATION(app_));
}

// ---- the main thread ------------------------------------------------------------

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Queues even when called on the main thread, so the task never runs inside this call. Success
// means queued, not done.
Status GtkShell::post_to_main_thread(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // At default priority the task goes ahead of ordinary idle work. The destroy notifier frees the
  // function whether the source ran or was removed without running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

namespace {

// One hand-over to the main thread. A waiter that gives up cancels a task
// that has not started, so a failure answered is a change never made; one
// already running is waited for and answers what it did.
struct HandOver {
  // A hand-over goes from queued to running to done, or from queued to cancelled. Each change is
  // made under mutex, so the task's start and the waiter's giving up cannot both win.
  enum class Stage { queued, running, done, cancelled };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::queued;
  // Meaningful once stage is done.
  Status outcome;
};

}  // namespace

// Runs task on the main thread and answers its outcome. A task that has not begun within 5 seconds
// is cancelled: if the loop is busy for 7, the caller gets a failure at 5 and the task returns
// unrun at 7. A task that begins at 4 and takes 3 is waited for, and its outcome is returned at 7.
Status GtkShell::run_on_main(std::function<Status()> task) {
  // Waiting here for a task that only this thread can run would block until the timeout.
  if (on_main_thread()) return task();
  // Shared because a waiter that gave up returns while the queued task still refers to it.
  auto hand_over = std::make_shared<HandOver>();
  auto posted = post_to_main_thread([hand_over, task = std::move(task)] {
    {
      std::lock_guard lock(hand_over->mutex);
      if (hand_over->stage == HandOver::Stage::cancelled) return;
      hand_over->stage = HandOver::Stage::running;
    }
    // Run without the lock, so that the waiter can wake at its timeout and see the running stage.
    Status outcome = task();
    std::lock_guard lock(hand_over->mutex);
    hand_over->outcome = std::move(outcome);
    hand_over->stage = HandOver::Stage::done;
    hand_over->changed.notify_all();
  });
  if (!posted) return posted;
  std::unique_lock lock(hand_over->mutex);
  using Stage = HandOver::Stage;
  if (!hand_over->changed.wait_for(lock, kHandOverTimeout,
                                   [&] { return hand_over->stage == Stage::done; })) {
    if (hand_over->stage == Stage::queued) {
      hand_over->stage = Stage::cancelled;
      return fail("main thread did not answer");
    }
    // Waits without a limit, since the change is already under way and a failure answered now
    // could be untrue.
    hand_over->changed.wait(lock, [&] { return hand_over->stage == Stage::done; });
  }
  return hand_over->outcome;
}

// Returns once the script is queued, so success does not tell whether a page received the event. A
// name or payload that cannot be made into a script fails here, before anything is posted.
Status GtkShell::emit_event(std::string_view name, std::string_view payload_json) {
  auto script = page_event_script(name, payload_json);
  if (!script) return fail(script.error());
  return post_to_main_thread([this, script = *std::move(script)] { evaluate_in_pages(script); });
}

// Must run on the main thread, like other uses of windows_ and the web views.
void GtkShell::evaluate_in_pages(const std::string& script) {
  for (auto& [label, window] : windows_) {
    // Events go only to the program's own pages. A view that has loaded nothing yet has a null
    // address, which is_own_page rejects.
    if (window.view == nullptr || !is_own_page(webkit_web_view_get_uri(window.view))) continue;
    // No callback is given, so the script's result and its errors are not reported.
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// ---- windows --------------------------------------------------------------------

ShellWindow* GtkShell::find_window(std::string_view label) {
  // The pointer returned leads into windows_ and is good only until that window is destroyed, so
  // it must not be kept across calls that may destroy it.
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : &it->second;
}

// Null when there is no main window; panels and dialogs then open without a parent.
GtkWindow* GtkShell::main_gtk_window() {
  ShellWindow* window = find_window(kMainWindowLabel);
  return window != nullptr ? window->window : nullptr;
}

// Common path of the simple window calls: from another thread it hands itself to the main thread,
// where the second call takes the direct way. The label is copied because the queued task may
// outlive the caller's view of it.
template <class F>
Status GtkShell::with_window(std::string_view label, F change) {
  if (!on_main_thread()) {
    return run_on_main(
        [this, label = std::string(label), change] { return with_window(label, change); });
  }
  ShellWindow* window = find_window(label);
  if (window == nullptr) return fail("window not found");
  // The record is not touched after this, since change may destroy the window and with it the
  // record.
  change(window->window);
  return {};
}

bool GtkShell::has_window(std::string_view label) const {
  if (!on_main_thread()) {
    // run_on_main is not const. The lookup itself changes nothing in the shell.
    auto* self = const_cast<GtkShell*>(this);
    auto found = std::make_shared<bool>(false);
    (void)self->run_on_main([self, found, label = std::string(label)]() -> Status {
      *found = self->has_window(label);
      return {};
    });
    // Still false when the main thread did not answer in time, so false can also mean that the
    // lookup never ran.
    return *found;
  }
  return windows_.find(std::string(label)) != windows_.end();
}

// Empty when there is no asset table, no such asset, or it cannot be decompressed. decode_png
// turns empty data into null, and create_window then leaves the icon unset.
std::vector<std::uint8_t> GtkShell::default_icon_png() const {
  const EmbeddedAsset* icon =
      context_.assets != nullptr ? context_.assets->find("/brand/quillmar-app-icon.png") : nullptr;
  if (icon == nullptr) return {};
  auto bytes = decompress_asset(*icon);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

// Builds the view, then its window, then the record, and loads the page last so that the handlers
// are connected before the first navigation. The window is left hidden until show_window.
Status GtkShell::create_window(const WindowSpec& spec) {
  // A second window under the same label would replace the first one's record and leave that
  // window unreachable.
  if (has_window(spec.label)) return fail("a window labelled " + spec.label + " exists");
  WebKitWebContext* context = web_context(spec.data_directory);
  WebKitUserContentManager* content = new_content_manager();

  WebKitSettings* settings = webkit_settings_new();
  // Stays false in builds without the test hooks, whatever the spec asks for.
  bool devtools = false;
#ifdef QUILLMAR_TEST_HOOKS
  devtools = spec.devtools;
#endif
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The web context, the content manager and the automation flag can be set only while the view is
  // constructed, hence g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", static_cast<gboolean>(automation_), nullptr));
  // The view holds its own references to both by now, so ours are dropped.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
  // Before the new document's first script: its hello is that load's first.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                     // The signal also reports redirects, the commit and the end of a load. Only
                     // the start concerns the shell.
                     if (event == WEBKIT_LOAD_STARTED) {
                       static_cast<GtkShell*>(self)->on_page_load_started(view);
                     }
                   }),
                   this);
  // A driver closing its browsing context asks like the user's close button;
  // the page itself may not close the window.
  if (automation_) {
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer self) {
                       // For a view outside any window this is the view itself or another plain
                       // widget, which the check below rules out.
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
                       if (GTK_IS_WINDOW(top) &&
                           !static_cast<GtkShell*>(self)->on_delete_event(GTK_WINDOW(top))) {
                         // on_delete_event answered FALSE, meaning nobody objects. GTK does this
                         // itself after a real delete-event, but here it has to be done by hand.
                         gtk_widget_destroy(top);
                       }
                     }),
                     this);
  }
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Null refuses the new view, so window.open and links that target a new
                     // window open nothing.
                     return nullptr;
                   }),
                   nullptr);
  if (!devtools) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean {
                       // Keep editing entries; drop reload, navigation and inspect.
                       GList* items = g_list_copy(webkit_context_menu_get_items(menu));
                       // Walks a copy of the list, because removing an item changes the menu's own
                       // list.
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
                           // Custom entries and separators match none of the kept actions, so they
                           // are removed too.
                           default:
                             webkit_context_menu_remove(menu, item);
                         }
                       }
                       g_list_free(items);
                       // TRUE keeps WebKit from showing the menu, so one left with no entries does
                       // not pop up empty.
                       return webkit_context_menu_get_n_items(menu) == 0;
                     }),
                     nullptr);
  }

  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(spec.width),
                              static_cast<gint>(spec.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<gint>(spec.min_width);
  geometry.min_height = static_cast<gint>(spec.min_height);
  // Only the minimum size hint is passed, so the other geometry fields are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  // A missing or broken icon does not stop the window from being created.
  if (GObjectPtr<GdkPixbuf> icon{decode_png(default_icon_png())})
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The view is made visible inside the hidden window, so show_window has only the window to show.
  gtk_widget_show(GTK_WIDGET(view));

  ShellWindow record;
  record.label = spec.label;
  record.window = GTK_WINDOW(window);
  record.view = view;
  windows_[spec.label] = record;

  // The window's own copy of its label, freed with it. The signal handlers get from the widget to
  // the record through this copy.
  g_object_set_data_full(G_OBJECT(window), "quillmar-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     // TRUE stops GTK from destroying the window; FALSE lets it go on.
                     return static_cast<GtkShell*>(self)->on_delete_event(GTK_WINDOW(widget));
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     auto* label = static_cast<const char*>(
                         g_object_get_data(G_OBJECT(widget), "quillmar-label"));
                     if (label == nullptr) return;
                     auto* shell = static_cast<GtkShell*>(self);
                     // The label comes from the widget and not from the record, so it is still
                     // readable for forget_window after the record is gone.
                     shell->windows_.erase(label);
                     shell->bridge_->forget_window(label);
                   }),
                   this);
  g_signal_connect(window, "notify::is-active",
                   G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer self) {
                     const bool active = gtk_window_is_active(GTK_WINDOW(object));
                     // Every window's page is told, not only the page of the window whose focus
                     // changed.
                     static_cast<GtkShell*>(self)->evaluate_in_pages(
                         *page_event_script("window:focus-changed", active ? "true" : "false"));
                   }),
                   this);

  std::string page = spec.page;
  // The origin has no trailing slash of its own: "settings" becomes "/settings" and an empty page
  // becomes "/".
  if (!starts_with(page, "/")) page.insert(page.begin(), '/');
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + page).c_str());
  return {};
}

// Asks the bridge about a close request; TRUE keeps the window open. The user's close button and,
// under automation, the driver's close both come through here.
gboolean GtkShell::on_delete_event(GtkWindow* gtk_window) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_window), "quillmar-label"));
  ShellWindow* window = label != nullptr ? find_window(label) : nullptr;
  // Without a record there is nobody to ask, so the close goes ahead.
  if (window == nullptr) return FALSE;
  return bridge_->on_close_requested(window->label) ? TRUE : FALSE;
}

Status GtkShell::set_window_icon(std::string_view label, const std::vector<std::uint8_t>& png) {
  ShellWindow* window = find_window(label);
  if (window == nullptr) return fail("window not found");
  // Holds our reference for this call only; the window takes its own.
  GObjectPtr<GdkPixbuf> pixbuf(decode_png(png));
  // Unlike the default icon in create_window, an icon asked for explicitly must decode. Empty data
  // fails here too.
  if (!pixbuf) return fail("icon image cannot be decoded");
  gtk_window_set_icon(window->window, pixbuf.get());
  return {};
}

Status GtkShell::show_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Status GtkShell::hide_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Status GtkShell::unminimize_window(std::string_view label) {
  // A request to the window manager: success means that it was sent, not that the window has been
  // restored.
  return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
Status GtkShell::set_skip_taskbar(std::string_view label, bool skip) {
  return with_window(label, [skip](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, skip); });
}
Status GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  return with_window(label, [on_top](GtkWindow* w) { gtk_window_set_keep_above(w, on_top); });
}
Status GtkShell::focus_window(std::string_view label) {
  return with_window(label,
                     [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}
// Does not use with_window because the outcome depends on enabled, and a change passed to
// with_window cannot report a failure.
Status GtkShell::set_content_protection(std::string_view label, bool enabled) {
  if (!on_main_thread()) {
    return run_on_main([this, label = std::string(label), enabled] {
      return set_content_protection(label, enabled);
    });
  }
  if (find_window(label) == nullptr) return fail("window not found");
  // X11 and Wayland offer no way to keep a window out of screen captures.
  if (enabled) return fail("content protection is not available on Linux");
  // Switching protection off succeeds, since it is never on.
  return {};
}

Result<WindowState> GtkShell::window_state(std::string_view label) {
  if (!on_main_thread()) {
    // Shared with the task, which fills it in on the main thread. Two failures can occur: status
    // tells that the hand-over failed, while *state carries a missing window.
    auto state = std::make_shared<Result<WindowState>>(fail("window not found"));
    auto status = run_on_main([this, state, label = std::string(label)]() -> Status {
      *state = window_state(label);
      return {};
    });
    if (!status) return Err{status.error()};
    return *state;
  }
  ShellWindow* window = find_window(label);
  if (window == nullptr) return fail("window not found");
  // Null until the window has been realized; it then counts as not minimized.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
  WindowState state;
  state.focused = gtk_window_is_active(window->window);
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window->window));
  state.minimized =
      gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
  return state;
}

Status GtkShell::destroy_window(std::string_view label) {
  // The "destroy" handler set in create_window erases the record. No delete-event is sent, so
  // on_close_requested is not asked.
  return with_window(label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

// ---- clipboard, panels, opener -------------------------------------------------

Status GtkShell::write_clipboard_text(std::string_view text) {
  // Copied text is mostly a password: every copy of the hand-over shares one
  // wiping buffer.
  auto held = std::make_shared<SecretString>(text);
  return run_on_main([held]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // As gtk_clipboard_set_text offers it, but the clipboard's own copy is a
    // wiping buffer, zeroed once the clipboard is cleared or taken over,
    // rather than a plain one freed as it is. Not handed to a clipboard
    // manager: copied secrets must not outlive the page's clearing in some
    // history.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    // Offers the text under each of the usual text formats, so that programs asking for different
    // ones can paste it.
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    // A second copy that belongs to the clipboard, since it has to live until the clipboard is
    // cleared or taken over, long after held is gone.
    auto* owned = new SecretString(held->view());
    const bool set = gtk_clipboard_set_with_data(
        clipboard, targets, static_cast<guint>(count),
        +[](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
          // Called for each paste, so the value must stay intact; GTK converts it to the format
          // asked for.
          const auto* value = static_cast<const SecretString*>(data);
          gtk_selection_data_set_text(selection, value->data(), static_cast<gint>(value->size()));
        },
        +[](GtkClipboard*, gpointer data) { delete static_cast<SecretString*>(data); }, owned);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    if (!set) {
      // GTK ignores both callbacks when the clipboard is not taken, so nothing else would free
      // this copy.
      delete owned;
      return fail("clipboard not taken");
    }
    return {};
  });
}

Result<std::optional<std::string>> GtkShell::read_clipboard_text() {
  // Shared: a hand-over that timed out may still run later. Whatever it
  // read (the copied password, when unchanged) is wiped with it.
  auto text = std::shared_ptr<std::optional<std::string>>(new std::optional<std::string>(),
                                                          [](std::optional<std::string>* read) {
                                                            if (*read) wipe(**read);
                                                            delete read;
                                                          });
  auto status = run_on_main([text]() -> Status {
    // Waits by running the main loop, so other events and posted tasks can be handled before it
    // returns.
    gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (value != nullptr) {
      *text = std::string(value);
      // Zeroed before the free, because g_free would leave the text in the released memory.
      secure_zero(value, std::strlen(value));
      g_free(value);
    }
    return {};
  });
  if (!status) return Err{status.error()};
  return std::move(*text);
}

// Returns without waiting, unlike read_clipboard_text; done is called later with the text, or with
// nothing when the clipboard holds none.
void GtkShell::request_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        auto* done = static_cast<Done*>(data);
        (*done)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
        delete done;
      },
      new Done(std::move(done)));
}

// Builds a panel but does not show it. The caller owns the reference, which run_chooser takes
// over.
GtkFileChooserNative* GtkShell::new_chooser(const FileDialogOptions& options,
                                            GtkFileChooserAction action, const char* accept) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                  main_gtk_window(), action, accept, "_Cancel");
  for (const FileFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // Turns extensions into patterns: "pdf" becomes "*.pdf", while "*" stays as it is and
      // matches all files.
      gtk_file_filter_add_pattern(gtk_filter, (extension == "*" ? "*" : "*." + extension).c_str());
    }
    // The chooser takes ownership of the filter, so it is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
  }
  return chooser;
}

#ifdef QUILLMAR_TEST_HOOKS
namespace {

// A driver cannot reach the toolkit's panels, so under automation the test answers them: the
// panel's title (the save panel's proposed path next) and filters go to "<file>.request", and the
// first line of <file> is the chosen path (no file or an empty line: cancelled). The open panel's
// file is named by QUILLMAR_TEST_OPEN_PANEL, the save panel's by QUILLMAR_TEST_SAVE_PANEL.
bool answer_panel_by_test(const char* variable, const FileDialogOptions& options, bool save,
                          std::optional<std::string>& chosen) {
  const char* answer_file = std::getenv(variable);
  // False means that the test has not taken this panel over, and the caller shows the real one.
  if (answer_file == nullptr || *answer_file == '\0') return false;
  // For a save panel titled "Export" with the path "/tmp/a.csv" and a filter CSV for csv, the
  // request reads "Export", "/tmp/a.csv" and "CSV: csv", each on its own line.
  std::string request = options.title + "\n";
  if (save) request += options.default_path + "\n";
  for (const FileFilter& filter : options.filters) {
    request += filter.name + ":";
    for (const std::string& extension : filter.extensions) request += " " + extension;
    request += "\n";
  }
  const std::string request_file = std::string(answer_file) + ".request";
  g_file_set_contents(request_file.c_str(), request.data(), static_cast<gssize>(request.size()),
                      nullptr);
  gchar* contents = nullptr;
  std::string answer;
  if (g_file_get_contents(answer_file, &contents, nullptr, nullptr)) {
    answer = contents;
    g_free(contents);
  }
  // Without a line break find gives npos, and substr keeps the whole text.
  answer = answer.substr(0, answer.find('\n'));
  if (!answer.empty()) chosen = std::move(answer);
  // True also when chosen is left empty: the panel was answered, and the answer was to cancel.
  return true;
}

}  // namespace
#endif

void GtkShell::show_open_panel(const FileDialogOptions& options,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
#ifdef QUILLMAR_TEST_HOOKS
  if (std::optional<std::string> chosen;
      automation_ && answer_panel_by_test("QUILLMAR_TEST_OPEN_PANEL", options, false, chosen)) {
    if (!chosen) return done(std::nullopt);
    // The test answer holds a single path, even when options.multiple is set.
    return done(std::vector<std::string>{std::move(*chosen)});
  }
#endif
  GtkFileChooserNative* chooser = new_chooser(
      options,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Open");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  run_chooser(chooser, [done = std::move(done)](GtkFileChooser* picked, bool accepted) {
    if (!accepted) return done(std::nullopt);
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(picked);
    for (GSList* node = files; node != nullptr; node = node->next) {
      paths.emplace_back(static_cast<char*>(node->data));
    }
    g_slist_free_full(files, g_free);
    // An accepted panel may still give no local path; that is reported like a cancelled one.
    if (paths.empty()) return done(std::nullopt);
    done(std::move(paths));
  });
}

void GtkShell::show_save_panel(const FileDialogOptions& options,
                               std::function<void(std::optional<std::string>)> done) {
#ifdef QUILLMAR_TEST_HOOKS
  if (std::optional<std::string> chosen;
      automation_ && answer_panel_by_test("QUILLMAR_TEST_SAVE_PANEL", options, true, chosen)) {
    return done(std::move(chosen));
  }
#endif
  GtkFileChooserNative* chooser = new_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  // The panel itself asks before an existing file is chosen, so done receives a path that the user
  // has confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (!options.default_path.empty()) {
    gchar* folder = g_path_get_dirname(options.default_path.c_str());
    gchar* name = g_path_get_basename(options.default_path.c_str());
    // For "/srv/out/report.csv" the panel opens in "/srv/out" with the name "report.csv". A bare
    // "report.csv" has the folder ".", which is not absolute, so only the name is proposed.
    if (g_path_is_absolute(folder))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
    g_free(folder);
    g_free(name);
  }
  run_chooser(chooser, [done = std::move(done)](GtkFileChooser* picked, bool accepted) {
    // Null as well when the chosen place has no local path, and then handled as cancelled.
    gchar* path = accepted ? gtk_file_chooser_get_filename(picked) : nullptr;
    if (path == nullptr) return done(std::nullopt);
    std::string chosen(path);
    g_free(path);
    done(std::move(chosen));
  });
}

void GtkShell::show_message_dialog(const MessageDialogOptions& options,
                                   std::function<void(bool)> done) {
  const GtkMessageType type = options.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                              : options.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = options.buttons == MessageButtons::ok ? GTK_BUTTONS_OK
                                 : options.buttons == MessageButtons::yes_no
                                     ? GTK_BUTTONS_YES_NO
                                     : GTK_BUTTONS_OK_CANCEL;
  // The message goes in as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(main_gtk_window(), GTK_DIALOG_MODAL, type, buttons,
                                             "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     auto* done = static_cast<std::function<void(bool)>*>(data);
                     // Closed before the callback runs, so the dialog is off the screen if done
                     // opens another.
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*done)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     // Closing the dialog with no button also sends a response, which counts as
                     // false, so the callback is still called and freed.
                     delete done;
                   }),
                   callback);
  gtk_widget_show(dialog);
}

// Opens the address in the user's default program for its scheme, after checking the scheme
// against a fixed list.
Status GtkShell::open_url(std::string_view url) {
  // Only schemes the system hands to a browser, mail or phone program.
  static constexpr std::string_view kSchemes[] = {"https://", "http://", "mailto:", "tel:"};
  bool allowed = false;
  for (std::string_view scheme : kSchemes) allowed = allowed || starts_with(url, scheme);
  if (!allowed) return fail("URL scheme not allowed");
  // The browser is the user's: none of what keeps WebKit's processes
  // undumpable (the preload, the lowered core limit) goes with it.
  GAppLaunchContext* context = g_app_launch_context_new();
  // Sets the preload meant for user programs, or removes the variable when there is none. Left
  // alone, the child would inherit this process's own value.
  if (const char* preload = platform::user_program_preload()) {
    g_app_launch_context_setenv(context, "LD_PRELOAD", preload);
  } else {
    g_app_launch_context_unsetenv(context, "LD_PRELOAD");
  }
  const std::string uri(url);
  GError* error = nullptr;
  bool launched = false;
  // The part before the first colon: "mailto" for "mailto:a@b".
  const std::string scheme = uri.substr(0, uri.find(':'));
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler != nullptr && G_IS_DESKTOP_APP_INFO(handler)) {
    // A one-element list on the stack; it and uri are needed only during the launch call.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    // This variant accepts a function to run in the child before the program starts, which is
    // where the user's core limit is restored.
    launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(handler), &uris, context, G_SPAWN_SEARCH_PATH,
        [](gpointer) { platform::restore_user_core_limit(); }, nullptr, nullptr, nullptr, &error);
  } else {
    // Used when there is no handler or it is not a desktop entry; GIO then chooses the program or
    // fills in error.
    launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  }
  if (handler != nullptr) g_object_unref(handler);
  g_object_unref(context);
  // take_error also frees error, which is set only when the launch failed.
  if (!launched) return fail(take_error(error));
  return {};
}

}  // namespace gtk_shell

// Makes the shell without starting it: the application and the windows come into being in run and
// after it.
Result<std::unique_ptr<DesktopShell>> GtkDesktopShellFactory::create(const AppContext& context,
                                                                     int argc, char** argv) {
  const bool automation = platform::automation_requested(argc, argv);
  // gtk_init would end the process when there is no display; this form lets the caller report the
  // failure. It gets no arguments, so argv reaches GApplication unchanged.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<DesktopShell>(
      std::make_unique<gtk_shell::GtkShell>(context, argc, argv, automation));
}

}  // namespace quillmar
