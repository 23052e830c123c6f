// Import and export's commands: the preview, the dry run, the import and the
// plaintext export.
#include <optional>
#include <string>
#include <utility>

#include "import_export/execute.h"
#include "import_export/model.h"
#include "import_export/plaintext_export.h"
#include "import_export/plan.h"
#include "import_export/preview.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "unlock/app_lock.h"

namespace quillmar {
namespace {

void handle_clear_import_preview(Application& app, const CommandArgs&,
                                 const InvokeResponder& respond) {
  resolve_command_result(respond, clear_import_preview(app.import_session));
}

// The typed password and code live in wiping buffers that are dropped once
// the export is done. The user is confirmed on a copy without the session:
// for a remote-assisted vault the service checks the code meanwhile.
void handle_export_plaintext_csv(Application& app, const CommandArgs& args,
                                 const InvokeResponder& respond) {
  auto path = args.text("exportPath");
  if (!path) return respond(rejected_answer(path.error()));
  auto password = args.secret_text("currentPassword");
  if (!password) return respond(rejected_answer(password.error()));
  auto code = args.secret_text("remoteTotpCode");
  if (!code) return respond(rejected_answer(code.error()));
  auto confirmed = args.boolean("confirmExportAll");
  if (!confirmed) return respond(rejected_answer(confirmed.error()));
  std::optional<SensitiveActionCopy> copy;
  Status checked;
  if (*confirmed) {
    auto read = copy_for_sensitive_action(app.vault);
    if (!read) return respond(rejected_answer(read.error()));
    copy = std::move(*read);
    checked = verify_sensitive_action_credentials(app.vault, *copy, password->view(), code->view());
  }
  // The export's own order of refusals stays: the check's answer is given
  // where it ran before, and only for the vault it was made for.
  auto exported =
      export_plaintext_csv(app.vault.session, *path, *confirmed, [&](const UnlockedVault& session) {
        if (auto held = copy->guard.holds_for(session); !held) return held;
        return checked;
      });
  resolve_command_result(respond, std::move(exported));
}

// The shared state is taken before `request` is read.
void handle_dry_run_import(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto& vault = app.vault;
  auto request = args.structured<ImportPlanRequest>("request");
  if (!request) return respond(rejected_answer(request.error()));
  auto answer = dry_run_import(vault.session, app.import_session, *request);
  if (!answer) return respond(rejected_answer(answer.error()));
  respond(answer_of(JsonText{std::move(*answer)}));
}

void handle_prepare_import_preview(Application& app, const CommandArgs& args,
                                   const InvokeResponder& respond) {
  auto source = args.structured<ImportSourceFormat>("source");
  if (!source) return respond(rejected_answer(source.error()));
  auto path = args.text("filePath");
  if (!path) return respond(rejected_answer(path.error()));
  auto answer = prepare_import_preview(app.vault.session, app.import_session, *source, *path);
  if (!answer) return respond(rejected_answer(answer.error()));
  respond(answer_of(JsonText{std::move(*answer)}));
}

void handle_execute_import(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto request = args.structured<ImportPlanRequest>("request");
  if (!request) return respond(rejected_answer(request.error()));
  auto outcome = execute_import(app.vault.session, app.import_session, *request);
  if (!outcome) return respond(rejected_answer(outcome.error()));
  std::string out;
  outcome->write_json(out);
  respond(answer_of(JsonText{std::move(out)}));
}

constexpr CommandRow kRows[] = {
    {"clear_import_preview", false, &handle_clear_import_preview},
    {"dry_run_import", false, &handle_dry_run_import},
    {"execute_import", false, &handle_execute_import},
    vault_network_row("export_plaintext_csv", &handle_export_plaintext_csv),
    {"prepare_import_preview", false, &handle_prepare_import_preview},
};

}  // namespace

CommandRows import_export_command_rows() { return kRows; }

}  // namespace quillmar
