// Import and export's commands: the preview, the dry run, the import and the
// plaintext export.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/writer.h"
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

constexpr std::string_view kImportProgressEvent = "quillmar://import-progress";

// The import's stages go to the page as they come ({stage, done, total}: counts
// only); a failed send is ignored.
class PageImportProgress final : public ImportProgress {
 public:
  explicit PageImportProgress(Application& app) : app_(app) {}
  ~PageImportProgress() override { app_.import_cancel_asked = false; }

  void stage(std::string_view stage, std::size_t done, std::size_t total) override {
    std::string payload = "{\"stage\":";
    json::write_string(payload, stage);
    payload += ",\"done\":";
    json::write_uint(payload, done);
    payload += ",\"total\":";
    json::write_uint(payload, total);
    payload += '}';
    (void)app_.shell().emit_event(kImportProgressEvent, payload);
  }
  bool cancel_asked() const override { return app_.import_cancel_asked.load(); }

 private:
  Application& app_;
};

void handle_execute_import(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto request = args.structured<ImportPlanRequest>("request");
  if (!request) return respond(rejected_answer(request.error()));
  PageImportProgress progress(app);
  auto outcome = execute_import(app.vault.session, app.import_session, *request,
                                system_import_disk_steps(), &progress);
  if (!outcome) return respond(rejected_answer(outcome.error()));
  std::string out;
  outcome->write_json(out);
  respond(answer_of(JsonText{std::move(out)}));
}

// The flag was set when the page sent the call (handle_invoke); by the time
// the command thread comes here the import it stopped, if any, has ended.
void handle_cancel_import(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  app.import_cancel_asked = false;
  resolve_command_result(respond, Status{});
}

constexpr CommandRow kRows[] = {
    {"cancel_import", false, &handle_cancel_import},
    {"clear_import_preview", false, &handle_clear_import_preview},
    {"dry_run_import", false, &handle_dry_run_import},
    {"execute_import", false, &handle_execute_import},
    vault_network_row("export_plaintext_csv", &handle_export_plaintext_csv),
    {"prepare_import_preview", false, &handle_prepare_import_preview},
};

}  // namespace

CommandRows import_export_command_rows() { return kRows; }

}  // namespace quillmar
