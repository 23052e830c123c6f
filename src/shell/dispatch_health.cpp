// Password health's commands: the local scan, the two paged breach checks,
// their cancel, ignored findings, the stale-password age and the exposure
// settings.
#include <utility>

#include "password_health/breach_scan.h"
#include "password_health/exposure_settings.h"
#include "password_health/ignore_rules.h"
#include "password_health/scan_flow.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

// Starts, cancels and answers the password health scans and stores their settings and ignored
// findings. The three scans are worker rows and the other commands run on the command thread, so a
// cancel can be handled while a scan is still running. They meet in app.health: a scan is given
// its begin and finish as the two callbacks built here, and the cancel handler calls cancel on the
// same object. The callbacks hold app by reference, so app must outlive the scan. Arguments are
// read in order, and the first failed read is the answer.
HealthScanRegistration registration_of(Application& app) {
  return {[&app] { return app.health.begin(); },
          [&app](const HealthCancelFlag& flag) { app.health.finish(flag); }};
}

void handle_cancel_password_health_scan(Application& app, const CommandArgs&,
                                        const InvokeResponder& respond) {
  // Asks for the stop and answers null at once, whether or not a scan was running. The scan's own
  // call still gets its answer from its worker, through its own responder.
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
  // The five texts fill the input by position and share one type, so two swapped by mistake would
  // still compile and store the wrong finding. Keep them in the order of the struct's fields.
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
  // Three texts of the same type again, passed by position: the compiler would not notice a swap.
  resolve_command_result(
      respond, restore_password_health_issue(app.vault, *record_id, *field_key, *issue_type));
}

// A worker row: the analysis runs on the worker pool; the session lock is
// held only for the snapshot and the store.
void handle_run_local_password_health_scan(Application& app, const CommandArgs&,
                                           const InvokeResponder& respond) {
  auto answer = run_local_health_scan(app.vault, registration_of(app));
  if (!answer) return respond(rejected_answer(answer.error()));
  // The scan returns finished JSON text, so it is wrapped in JsonText instead of being passed on
  // as an ordinary string.
  respond(answer_of(JsonText{std::move(*answer)}));
}

// Progress goes to the page from the worker; a failed send is ignored.
BreachScanContext breach_context_of(Application& app) {
  BreachScanContext context;
  // Captures app and not the local context, so the callback stays valid once the context is
  // returned to the caller.
  context.progress = [&app](const std::string& payload) {
    (void)app.shell().emit_event(kHealthProgressEvent, payload);
  };
  context.sleep = breach_sleeper();
  return context;
}

void handle_run_password_breach_scan(Application& app, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto request = args.structured<BreachScanRequest>("request");
  if (!request) return respond(rejected_answer(request.error()));
  // Reached only with a readable request, so a malformed one never registers with app.health. The
  // registration and the context are temporaries that live until this call returns, which covers
  // the whole scan.
  auto answer =
      run_password_breach_scan(app.vault, registration_of(app), *request, breach_context_of(app));
  if (!answer) return respond(rejected_answer(answer.error()));
  respond(answer_of(JsonText{std::move(*answer)}));
}

void handle_run_account_breach_scan(Application& app, const CommandArgs& args,
                                    const InvokeResponder& respond) {
  auto request = args.structured<AccountBreachScanRequest>("request");
  if (!request) return respond(rejected_answer(request.error()));
  // The same frame as the password scan with another request type; both use the one app.health, so
  // the cancel command serves either.
  auto answer =
      run_account_breach_scan(app.vault, registration_of(app), *request, breach_context_of(app));
  if (!answer) return respond(rejected_answer(answer.error()));
  respond(answer_of(JsonText{std::move(*answer)}));
}

// The thirteen arguments in their order; the first that cannot be read is
// the rejection.
Result<CredentialExposureSettingsInput> exposure_settings_of(const CommandArgs& args) {
  CredentialExposureSettingsInput input;
  // The two readers write to their target only when the read succeeds, and otherwise pass the
  // read's error on as a Status.
  auto read_flag = [&](std::string_view key, bool& out) -> Status {
    auto value = args.boolean(key);
    if (!value) return Err{std::move(value).error()};
    out = *value;
    return {};
  };
  auto read_text = [&](std::string_view key, std::string& out) -> Status {
    auto value = args.text(key);
    if (!value) return Err{std::move(value).error()};
    out = std::move(*value);
    return {};
  };
  // Each failed read leaves the function at once, so the later keys are not looked at. If
  // remindEveryDays is unreadable, the five values read before it are dropped with the input and
  // nothing is saved.
  if (auto s = read_flag("enabled", input.enabled); !s) return Err{s.error()};
  if (auto s = read_text("provider", input.provider); !s) return Err{s.error()};
  // The API key does not go through read_text: that helper fills a plain string, while secret_text
  // returns a wiping buffer. It is moved into the input, not copied.
  auto key = args.secret_text("hibpApiKey");
  if (!key) return Err{std::move(key).error()};
  input.hibp_api_key = std::move(*key);
  if (auto s = read_flag("clearHibpApiKey", input.clear_hibp_api_key); !s) return Err{s.error()};
  if (auto s = read_flag("remindAfterUnlock", input.remind_after_unlock); !s) {
    return Err{s.error()};
  }
  // No range is checked here beyond what fits a u32, so a 0 is passed on to the save like any
  // other number.
  auto days = args.u32("remindEveryDays");
  if (!days) return Err{std::move(days).error()};
  input.remind_every_days = *days;
  if (auto s = read_flag("checkChangedOnly", input.check_changed_only); !s) return Err{s.error()};
  if (auto s = read_flag("stealerEnabled", input.stealer_enabled); !s) return Err{s.error()};
  if (auto s = read_text("stealerProvider", input.stealer_provider); !s) return Err{s.error()};
  if (auto s = read_text("stealerVerifiedDomain", input.stealer_verified_domain); !s) {
    return Err{s.error()};
  }
  // This flag and the two after it must be readable like the rest: a failed read refuses the whole
  // call instead of counting as false.
  if (auto s = read_flag("stealerExplicitConsent", input.stealer_explicit_consent); !s) {
    return Err{s.error()};
  }
  if (auto s = read_flag("stealerSubscriptionConfirmed", input.stealer_subscription_confirmed);
      !s) {
    return Err{s.error()};
  }
  if (auto s = read_flag("stealerFullEmailAuthorized", input.stealer_full_email_authorized); !s) {
    return Err{s.error()};
  }
  return input;
}

void handle_save_credential_exposure_settings(Application& app, const CommandArgs& args,
                                              const InvokeResponder& respond) {
  // The settings are saved from a complete input or not at all, since a rejection returns before
  // the vault is touched.
  auto input = exposure_settings_of(args);
  if (!input) return respond(rejected_answer(input.error()));
  resolve_command_result(respond, save_credential_exposure_settings(app.vault, *input));
}

void handle_save_password_health_settings(Application& app, const CommandArgs& args,
                                          const InvokeResponder& respond) {
  auto days = args.u32("stalePasswordDays");
  if (!days) return respond(rejected_answer(days.error()));
  resolve_command_result(respond, save_password_health_settings(app.vault, *days));
}

// The second value puts the three scans on worker tasks; on the command thread they would hold up
// the cancel meant for them. They need no ends_at_lock, because handle_invoke reads that field
// only for network rows and sets the lock's cancel scope for every worker row itself.
constexpr CommandRow kRows[] = {
    {"cancel_password_health_scan", false, &handle_cancel_password_health_scan},
    {"ignore_password_health_issue", false, &handle_ignore_password_health_issue},
    {"restore_password_health_issue", false, &handle_restore_password_health_issue},
    {"run_account_breach_scan", true, &handle_run_account_breach_scan},
    {"run_local_password_health_scan", true, &handle_run_local_password_health_scan},
    {"run_password_breach_scan", true, &handle_run_password_breach_scan},
    {"save_credential_exposure_settings", false, &handle_save_credential_exposure_settings},
    {"save_password_health_settings", false, &handle_save_password_health_settings},
};

}  // namespace

CommandRows health_command_rows() { return kRows; }

}  // namespace quillmar
