// Browser integration's commands: the rows and the argument reading; the
// bodies live in browser_integration.
#include "browser_integration/capture/capture_decisions.h"
#include "browser_integration/capture/captures.h"
#include "browser_integration/registration/commands.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "shell/shell_commands.h"

namespace quillmar {
namespace {

// Reads what the page sends for the browser integration, hands it to the integration's own
// functions and answers with what they return. A handler with arguments reads them in order and
// answers the first failed read, so the work starts only with the full set. The status, the
// proposals and the decisions also share app.browser. No row here is a worker or network row, so
// handle_invoke runs each call to its answer on the command thread.
const BrowserPaths& browser_paths_of(const Application& app) { return app.options().paths.browser; }

void handle_register_browser_integration(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  // Taken as given: the body's checks see exactly what the page sent.
  auto chrome = args.text("chromeExtensionId");
  if (!chrome) return respond(rejected_answer(chrome.error()));
  auto edge = args.text("edgeExtensionId");
  if (!edge) return respond(rejected_answer(edge.error()));
  resolve_command_result(respond,
                         register_browser_integration(browser_paths_of(app), *chrome, *edge));
}

void handle_remove_browser_integration(Application& app, const CommandArgs&,
                                       const InvokeResponder& respond) {
  resolve_command_result(respond, remove_browser_integration(browser_paths_of(app)));
}

void handle_browser_integration_status(Application& app, const CommandArgs&,
                                       const InvokeResponder& respond) {
  respond(answer_of(browser_integration_status(browser_paths_of(app), app.browser)));
}

void handle_list_browser_capture_proposals(Application& app, const CommandArgs&,
                                           const InvokeResponder& respond) {
  respond(answer_of(list_browser_capture_proposals(app.browser, app.now_seconds())));
}

void handle_decide_browser_capture(Application& app, const CommandArgs& args,
                                   const InvokeResponder& respond) {
  auto capture_id = args.text("captureId");
  if (!capture_id) return respond(rejected_answer(capture_id.error()));
  auto approve = args.boolean("approve");
  // An unreadable flag is refused, not counted as a no, so a malformed call decides no capture.
  if (!approve) return respond(rejected_answer(approve.error()));
  // The context is a local that borrows the vault and the bridge by address and app by reference,
  // so it holds for this call only. The clock is a callback, where the listing above passes a time
  // already read.
  CaptureDecisionContext context;
  context.vault = &app.vault;
  context.bridge = &app.browser;
  context.paths = browser_paths_of(app);
  context.now_seconds = [&app] { return app.now_seconds(); };
  resolve_command_result(respond, decide_browser_capture(context, *capture_id, *approve));
}

void handle_save_browser_integration_preferences(Application& app, const CommandArgs& args,
                                                 const InvokeResponder& respond) {
  auto preferences = args.structured<BrowserPreferences>("preferences");
  if (!preferences) return respond(rejected_answer(preferences.error()));
  resolve_command_result(respond,
                         save_browser_integration_preferences(browser_paths_of(app), *preferences));
}

// A name must pass find_command's length check before its bytes are compared: the status and the
// removal both have 26 bytes, so only the byte comparison tells them apart.
constexpr CommandRow kRows[] = {
    {"browser_integration_status", false, &handle_browser_integration_status},
    {"decide_browser_capture", false, &handle_decide_browser_capture},
    {"register_browser_integration", false, &handle_register_browser_integration},
    {"remove_browser_integration", false, &handle_remove_browser_integration},
};

// These run just as the rows above do; the separate list gives them their own place in join_rows,
// after the vault's inline rows.
constexpr CommandRow kInlineRows[] = {
    {"list_browser_capture_proposals", false, &handle_list_browser_capture_proposals},
    {"save_browser_integration_preferences", false, &handle_save_browser_integration_preferences},
};

}  // namespace

CommandRows browser_command_rows() { return kRows; }
CommandRows browser_inline_command_rows() { return kInlineRows; }

}  // namespace quillmar
