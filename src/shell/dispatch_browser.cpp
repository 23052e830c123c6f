// Browser integration's commands. The registration, status and capture
// decision commands come with the bridge; the two inline ones are served now.
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "shell/shell_commands.h"

namespace quillmar {
namespace {

void handle_list_browser_capture_proposals(Application& app, const CommandArgs&,
                                           const InvokeResponder& respond) {
  respond(answer_of(list_browser_capture_proposals(app.browser, app.now_seconds())));
}

void handle_save_browser_integration_preferences(Application& app, const CommandArgs& args,
                                                 const InvokeResponder& respond) {
  auto preferences = args.structured<BrowserPreferences>("preferences");
  if (!preferences) return respond(rejected_answer(preferences.error()));
  resolve_command_result(
      respond, save_browser_integration_preferences(app.options().paths.browser, *preferences));
}

constexpr CommandRow kRows[] = {
    {"browser_integration_status", false, nullptr},
    {"decide_browser_capture", false, nullptr},
    {"register_browser_integration", false, nullptr},
    {"remove_browser_integration", false, nullptr},
};

constexpr CommandRow kInlineRows[] = {
    {"list_browser_capture_proposals", false, &handle_list_browser_capture_proposals},
    {"save_browser_integration_preferences", false, &handle_save_browser_integration_preferences},
};

}  // namespace

CommandRows browser_command_rows() { return kRows; }
CommandRows browser_inline_command_rows() { return kInlineRows; }

}  // namespace quillmar
