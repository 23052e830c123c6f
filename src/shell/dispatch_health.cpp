// Password health's commands: the local scan, its cancel, ignored findings
// and the stale-password age. The breach scans and the exposure settings are
// not built yet: their names answer as unknown ones.
#include <utility>

#include "password_health/ignore_rules.h"
#include "password_health/scan_flow.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

HealthScanRegistration registration_of(Application& app) {
  return {[&app] { return app.health.begin(); },
          [&app](const HealthCancelFlag& flag) { app.health.finish(flag); }};
}

void handle_cancel_password_health_scan(Application& app, const CommandArgs&,
                                        const InvokeResponder& respond) {
  app.health.cancel();
  respond(answer_of(NullAnswer{}));
}

void handle_ignore_password_health_issue(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  auto record_id = args.text("recordId");
  if (!record_id) return respond(rejected_answer(record_id.error()));
  auto field_key = args.text("fieldKey");
  if (!field_key) return respond(rejected_answer(field_key.error()));
  auto issue_type = args.text("issueType");
  if (!issue_type) return respond(rejected_answer(issue_type.error()));
  auto ignored_until = args.text("ignoredUntil");
  if (!ignored_until) return respond(rejected_answer(ignored_until.error()));
  auto reason = args.text("reason");
  if (!reason) return respond(rejected_answer(reason.error()));
  resolve_command_result(
      respond, ignore_password_health_issue(
                   app.vault, {*record_id, *field_key, *issue_type, *ignored_until, *reason}));
}

void handle_restore_password_health_issue(Application& app, const CommandArgs& args,
                                          const InvokeResponder& respond) {
  auto record_id = args.text("recordId");
  if (!record_id) return respond(rejected_answer(record_id.error()));
  auto field_key = args.text("fieldKey");
  if (!field_key) return respond(rejected_answer(field_key.error()));
  auto issue_type = args.text("issueType");
  if (!issue_type) return respond(rejected_answer(issue_type.error()));
  resolve_command_result(
      respond, restore_password_health_issue(app.vault, *record_id, *field_key, *issue_type));
}

// A worker row: the analysis runs on the worker pool; the session lock is
// held only for the snapshot and the store.
void handle_run_local_password_health_scan(Application& app, const CommandArgs&,
                                           const InvokeResponder& respond) {
  auto answer = run_local_health_scan(app.vault, registration_of(app));
  if (!answer) return respond(rejected_answer(answer.error()));
  respond(answer_of(JsonText{std::move(*answer)}));
}

void handle_save_password_health_settings(Application& app, const CommandArgs& args,
                                          const InvokeResponder& respond) {
  auto days = args.u32("stalePasswordDays");
  if (!days) return respond(rejected_answer(days.error()));
  resolve_command_result(respond, save_password_health_settings(app.vault, *days));
}

constexpr CommandRow kRows[] = {
    {"cancel_password_health_scan", false, &handle_cancel_password_health_scan},
    {"ignore_password_health_issue", false, &handle_ignore_password_health_issue},
    {"restore_password_health_issue", false, &handle_restore_password_health_issue},
    {"run_account_breach_scan", true, nullptr},
    {"run_local_password_health_scan", true, &handle_run_local_password_health_scan},
    {"run_password_breach_scan", true, nullptr},
    {"save_credential_exposure_settings", false, nullptr},
    {"save_password_health_settings", false, &handle_save_password_health_settings},
};

}  // namespace

CommandRows health_command_rows() { return kRows; }

}  // namespace quillmar
