// The owner prompt's dialog: the reason, a hidden entry for the login
// password, Cancel and Confirm. Confirm stays disabled while the entry is
// empty, so an empty password is never handed on.
#include <gtk/gtk.h>

#include <utility>

#include "platform_gtk/gtk_shell.h"

namespace quillmar::gtk_shell {
namespace {

constexpr const char* kOwnerDialogTitle = "Quillmar";
constexpr const char* kOwnerPasswordAsk = "请输入此电脑的登录密码以确认。";

// One open dialog's reply, freed with the dialog's response handler; when the
// dialog goes without a response the reply goes with it uncalled.
struct OwnerDialogReply {
  GtkEntry* entry = nullptr;
  platform::OwnerPasswordDone done;
};

void owner_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<OwnerDialogReply*>(data);
  if (!reply->done) return;
  std::optional<SecretString> password;
  if (response == GTK_RESPONSE_OK) {
    // Enter in an empty entry, or a response sent past the disabled button.
    if (gtk_entry_get_text_length(reply->entry) == 0) return;
    password.emplace(gtk_entry_get_text(reply->entry));
    // The entry's buffer zeroes the text it lets go of.
    gtk_entry_set_text(reply->entry, "");
  }
  auto done = std::exchange(reply->done, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  done(std::move(password));
}

}  // namespace

void OwnerDialogs::request(std::string reason, platform::OwnerPasswordDone done) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;  // `done` is dropped: no outcome
    queued_.push_back({std::move(reason), std::move(done)});
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<OwnerDialogs>*>(data))->show_next();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<OwnerDialogs>(shared_from_this()),
      +[](gpointer data) { delete static_cast<std::shared_ptr<OwnerDialogs>*>(data); });
}

void OwnerDialogs::show_next() {
  Pending next;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || queued_.empty()) return;
    next = std::move(queued_.front());
    queued_.erase(queued_.begin());
  }
  show(std::move(next));
}

void OwnerDialogs::show(Pending pending) {
  GtkWindow* parent = parent_();
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      kOwnerDialogTitle, parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "取消",
      GTK_RESPONSE_CANCEL, "确认", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* reason = gtk_label_new(pending.reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(reason), 40);
  gtk_label_set_xalign(GTK_LABEL(reason), 0);
  GtkWidget* ask = gtk_label_new(kOwnerPasswordAsk);
  gtk_label_set_xalign(GTK_LABEL(ask), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(box), reason, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), ask, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);

  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_OK, FALSE);
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer dialog) {
                     gtk_dialog_set_response_sensitive(
                         GTK_DIALOG(dialog), GTK_RESPONSE_OK,
                         gtk_entry_get_text_length(GTK_ENTRY(editable)) > 0);
                   }),
                   dialog);

  auto* reply = new OwnerDialogReply{GTK_ENTRY(entry), std::move(pending.done)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(owner_dialog_response), reply,
      +[](gpointer data, GClosure*) { delete static_cast<OwnerDialogReply*>(data); },
      static_cast<GConnectFlags>(0));
  shown_.push_back(dialog);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     auto& shown = static_cast<OwnerDialogs*>(self)->shown_;
                     std::erase(shown, widget);
                   }),
                   this);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
}

void OwnerDialogs::close() {
  std::vector<Pending> queued;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    queued.swap(queued_);
  }
  // Destroying a dialog drops its reply uncalled, as with the queued ones.
  std::vector<GtkWidget*> shown;
  shown.swap(shown_);
  for (GtkWidget* dialog : shown) gtk_widget_destroy(dialog);
}

}  // namespace quillmar::gtk_shell
