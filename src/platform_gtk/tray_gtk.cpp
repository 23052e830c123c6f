// The GTK shell's tray: an Ayatana indicator with its menu.
#include <libayatana-appindicator/app-indicator.h>

#include "platform_gtk/gtk_shell.h"

namespace quillmar::gtk_shell {
namespace {

// Holds one reference to the indicator and one to the menu, both given back in the destructor. The
// shell is borrowed by reference, so it has to outlive this object.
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

}  // namespace

void GtkShell::tray_menu_activated(const std::string& id) { handlers_->on_tray_menu(id); }

Result<std::shared_ptr<TrayIcon>> GtkShell::create_tray_icon(const TrayIconSpec& spec) {
  // The indicator takes icons by file: put ours in a private runtime folder.
  std::string icon_name = "quillmar";
  // Stays empty when there is no PNG; that is what later selects a themed icon name over a file
  // path.
  std::string icon_folder;
  const std::vector<std::uint8_t> icon_png =
      spec.icon_png.empty() ? default_icon_png() : spec.icon_png;
  if (!icon_png.empty()) {
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), "quillmar-tray", nullptr);
    icon_folder = folder;
    g_free(folder);
    g_mkdir_with_parents(icon_folder.c_str(), 0700);
    gchar* file = g_build_filename(icon_folder.c_str(), (icon_name + ".png").c_str(), nullptr);
    GError* error = nullptr;
    const bool written = g_file_set_contents(file, reinterpret_cast<const gchar*>(icon_png.data()),
                                             static_cast<gssize>(icon_png.size()), &error);
    // Freed before the result is checked, so the failure return does not leak the path.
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
    // The entry owns this copy of the id and frees it when it is destroyed; `spec` need not live
    // beyond this call.
    g_object_set_data_full(G_OBJECT(entry), "quillmar-id", g_strdup(item.id.c_str()), g_free);
    // The unary plus turns the captureless lambda into the plain function pointer GLib needs. The
    // shell travels as user data, so it must outlive the menu entries.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer shell) {
                       const auto* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(self), "quillmar-id"));
                       static_cast<GtkShell*>(shell)->tray_menu_activated(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // A new menu has a floating reference; sinking it makes it ours, to be matched by the unref in
  // the destructor.
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::shared_ptr<TrayIcon>(std::make_shared<GtkTrayIcon>(*this, indicator, menu));
}

GtkTrayIcon::~GtkTrayIcon() {
  AppIndicator* indicator = indicator_;
  GtkWidget* menu = menu_;
  // Captures the two pointers by value, not `this`, because a posted task can run after the object
  // is gone.
  auto release = [indicator, menu] {
    g_object_unref(indicator);
    g_object_unref(menu);
  };
  // GTK objects may be released only on the main thread, while the last shared_ptr can be dropped
  // on another one.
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
  // The text is copied into the task since the caller's view may end before the task runs.
  return shell_.run_on_main([indicator, text = std::string(text)]() -> Status {
    app_indicator_set_title(indicator, text.c_str());
    g_object_unref(indicator);
    return {};
  });
}

}  // namespace quillmar::gtk_shell
