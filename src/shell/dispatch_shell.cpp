// The window's own commands: capture protection, platform, tray tooltip,
// quit and close-to-tray.
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "shell/shell_commands.h"

namespace quillmar {
namespace {

// Answers the page's window-level commands. A handler reads its named arguments, calls the
// matching window or tray function and gives one answer to the responder. An argument that cannot
// be decoded is answered with its own error, and the handler returns before it changes anything.
// Outcomes that may be errors go through resolve_command_result, while plain values are wrapped by
// answer_of. The table at the end pairs the command names with their handlers.
void handle_quit_quillmar_app(Application& app, const CommandArgs&,
                              const InvokeResponder& respond) {
  resolve_command_result(respond, quit_quillmar_app(app));
}

void handle_runtime_platform(Application&, const CommandArgs&, const InvokeResponder& respond) {
  respond(answer_of(runtime_platform()));
}

void handle_set_close_to_tray(Application& app, const CommandArgs& args,
                              const InvokeResponder& respond) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  // No outcome is looked at here, so once the flag is read the reply is a bare null.
  set_close_to_tray(app.window, *enabled);
  respond(answer_of(NullAnswer{}));
}

void handle_set_window_capture_protection(Application& app, const CommandArgs& args,
                                          const InvokeResponder& respond) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  resolve_command_result(respond, set_window_capture_protection(app.shell(), *enabled));
}

void handle_update_tray_reminder_status(Application& app, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  auto status = args.structured<TrayReminderStatusInput>("status");
  if (!status) return respond(rejected_answer(status.error()));
  resolve_command_result(respond, update_tray_reminder_status(app.tray, *status));
}

// The handlers have internal linkage, so a new one stays out of reach until it gets a row here.
constexpr CommandRow kRows[] = {
    {"quit_quillmar_app", false, &handle_quit_quillmar_app},
    {"runtime_platform", false, &handle_runtime_platform},
    {"set_close_to_tray", false, &handle_set_close_to_tray},
    {"set_window_capture_protection", false, &handle_set_window_capture_protection},
    {"update_tray_reminder_status", false, &handle_update_tray_reminder_status},
};

}  // namespace

CommandRows shell_command_rows() { return kRows; }

}  // namespace quillmar
