// Folder sync's commands: the switch, the sync pass and the folder's vaults.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apple_sync/apple_sync_commands.h"
#include "apple_sync/background.h"
#include "apple_sync/icloud_container.h"
#include "apple_sync/vault_import.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

// Runs a command on the folder's copies on its worker task; one that throws
// still answers the page.
template <class Work>
void answer_folder_work(const InvokeResponder& respond, Work work) {
  std::optional<decltype(work())> outcome;
  try {
    outcome.emplace(work());
  } catch (...) {
    return respond(rejected_answer(std::string(kIcloudFolderUnreadable)));
  }
  resolve_command_result(respond, std::move(*outcome));
}

// Import, delete and the listing run on worker tasks: they wait (boundedly)
// on files other programs hold, which must not hold the page's other calls.
void handle_apple_sync_delete_vault(Application&, const CommandArgs& args,
                                    const InvokeResponder& respond) {
  auto id = args.text("vaultId");
  if (!id) return respond(rejected_answer(id.error()));
  answer_folder_work(respond, [&] { return apple_sync_delete_vault(*id); });
}

// The page lists the folder every 10 s.
void handle_apple_sync_discover_vaults(Application&, const CommandArgs&,
                                       const InvokeResponder& respond) {
  answer_folder_work(respond, [] { return apple_sync_discover_vaults(); });
}

void handle_apple_sync_import_vault(Application&, const CommandArgs& args,
                                    const InvokeResponder& respond) {
  auto id = args.text("vaultId");
  if (!id) return respond(rejected_answer(id.error()));
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  auto known = args.text_list("knownVaultPaths");
  if (!known) return respond(rejected_answer(known.error()));
  answer_folder_work(respond, [&] { return apple_sync_import_vault(*id, *path, *known); });
}

// Runs on a worker task; a pass that throws still answers the page.
void handle_apple_sync_now(Application& app, const CommandArgs& args,
                           const InvokeResponder& respond) {
  auto name = args.optional_text("displayName");
  if (!name) return respond(rejected_answer(name.error()));
  std::optional<Result<AppleSyncStatus>> outcome;
  try {
    outcome.emplace(apple_sync_background(app.vault, *name));
  } catch (...) {
    return respond(rejected_answer("apple_sync_worker_failed"));
  }
  resolve_command_result(respond, std::move(*outcome));
}

void handle_apple_sync_set_enabled(Application& app, const CommandArgs& args,
                                   const InvokeResponder& respond) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  auto name = args.optional_text("displayName");
  if (!name) return respond(rejected_answer(name.error()));
  resolve_command_result(respond, apple_sync_set_enabled(app.vault, *enabled, *name));
}

void handle_apple_sync_status(Application& app, const CommandArgs&,
                              const InvokeResponder& respond) {
  resolve_command_result(respond, apple_sync_status(app.vault));
}

constexpr CommandRow kRows[] = {
    {"apple_sync_delete_vault", true, &handle_apple_sync_delete_vault},
    {"apple_sync_discover_vaults", true, &handle_apple_sync_discover_vaults},
    {"apple_sync_import_vault", true, &handle_apple_sync_import_vault},
    {"apple_sync_now", true, &handle_apple_sync_now},
    {"apple_sync_set_enabled", false, &handle_apple_sync_set_enabled},
    {"apple_sync_status", false, &handle_apple_sync_status},
};

}  // namespace

CommandRows apple_sync_command_rows() { return kRows; }

}  // namespace quillmar
