// corvantel-vault: the desktop application on the GTK shell.
#include "assets/asset_table.h"
#include "platform_gtk/desktop_shell_gtk.h"
#include "shell/program.h"

int main(int argc, char** argv) {
  quillmar::prepare_process(argc, argv);
  quillmar::GtkDesktopShellFactory factory;
  return quillmar::run_program(argc, argv, factory, &quillmar::embedded_assets());
}
