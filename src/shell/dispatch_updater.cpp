// The updater's commands: the version check, the running version, the last
// update's outcome and the download this build refuses.
#include "shell/answer.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "updater/update_status.h"
#include "updater/version_check.h"

namespace quillmar {
namespace {

// Answers the commands about the running version and its updates. The handlers use neither the
// application object nor a session; they call the updater and pass on what it returns. The version
// check and the download give results that may be errors, while the current version and the last
// update's status are plain values.
void handle_check_quillmar_version(Application&, const CommandArgs&,
                                   const InvokeResponder& respond) {
  resolve_command_result(respond, check_quillmar_version());
}

// Both arguments are decoded, then neither is looked at.
void handle_download_quillmar_update(Application&, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto url = args.text("downloadUrl");
  if (!url) return respond(rejected_answer(url.error()));
  auto sha256 = args.text("expectedSha256");
  if (!sha256) return respond(rejected_answer(sha256.error()));
  // The refusal arrives as an ordinary result. A call with an unreadable argument has already been
  // answered with a decoding error and does not get this far.
  resolve_command_result(respond, download_quillmar_update(*url, *sha256));
}

void handle_quillmar_current_version(Application&, const CommandArgs&,
                                     const InvokeResponder& respond) {
  respond(answer_of(quillmar_current_version()));
}

void handle_take_quillmar_update_status(Application&, const CommandArgs&,
                                        const InvokeResponder& respond) {
  respond(answer_of(take_quillmar_update_status()));
}

// Uses network_row, not unlock's vault_network_row, which fits handlers that leave the vault
// alone.
constexpr CommandRow kRows[] = {
    network_row("check_quillmar_version", &handle_check_quillmar_version),
    network_row("download_quillmar_update", &handle_download_quillmar_update),
    {"quillmar_current_version", false, &handle_quillmar_current_version},
    {"take_quillmar_update_status", false, &handle_take_quillmar_update_status},
};

}  // namespace

CommandRows updater_command_rows() { return kRows; }

}  // namespace quillmar
