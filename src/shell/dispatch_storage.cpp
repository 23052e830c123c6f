// Storage's commands: creating a vault, its location, saving and backups.
#include <utility>

#include "shell/answer.h"
#include "shell/arguments.h"
#include "shell/dispatch_frame.h"
#include "shell/dispatch_rows.h"
#include "storage/app_dirs.h"
#include "storage/backup_commands.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "storage/session.h"

namespace quillmar {
namespace {

// Decodes the arguments of the vault file and backup commands and hands them to storage. Commands
// that work on the open session go through in_session, which supplies the SessionSlot and takes
// over the responder, so their handlers must not respond again. The others answer directly.
// Arguments are read before the session is entered, so a bad one is rejected without touching it.
// The callbacks capture those arguments by reference, which holds only because in_session runs
// them before it returns.
void handle_create_vault(Application&, const CommandArgs& args, const InvokeResponder& respond) {
  auto password = args.secret_text("password");
  if (!password) return respond(rejected_answer(password.error()));
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  auto name = args.optional_text("vaultName");
  if (!name) return respond(rejected_answer(name.error()));
  // name wraps an optional inside a result: the check above catches a failed decode, and an
  // optional without a value becomes "" here. The password is moved, so it must not be used after
  // this line.
  resolve_command_result(respond, create_vault(std::move(*password), *path, name->value_or("")));
}

void handle_create_versioned_backup(Application& app, const CommandArgs& args,
                                    const InvokeResponder& respond) {
  auto dir = args.text("backupDir");
  if (!dir) return respond(rejected_answer(dir.error()));
  in_session(app, respond, [&](SessionSlot& s) { return create_versioned_backup(s, *dir); });
}

void handle_default_vault_path(Application&, const CommandArgs&, const InvokeResponder& respond) {
  // Finding the default path can itself fail, so this goes through resolve_command_result even
  // though there are no arguments to reject.
  resolve_command_result(respond, default_vault_path());
}

void handle_export_encrypted_backup(Application& app, const CommandArgs& args,
                                    const InvokeResponder& respond) {
  auto path = args.text("backupPath");
  if (!path) return respond(rejected_answer(path.error()));
  in_session(app, respond, [&](SessionSlot& s) { return export_encrypted_backup(s, *path); });
}

void handle_list_encrypted_backups(Application& app, const CommandArgs& args,
                                   const InvokeResponder& respond) {
  auto dir = args.text("backupDir");
  if (!dir) return respond(rejected_answer(dir.error()));
  in_session(app, respond, [&](SessionSlot& s) { return list_encrypted_backups(s, *dir); });
}

// The open vault's name as its file's header holds it ("" when it has none):
// a vault restored or found elsewhere is named by it, not by its account.
void handle_open_vault_display_name(Application& app, const CommandArgs&,
                                    const InvokeResponder& respond) {
  // The result type is spelled out because the two returns differ, one an Err and the other a
  // string, and a lambda cannot deduce a common type from them.
  in_session(app, respond, [](SessionSlot& slot) -> Result<std::string> {
    auto open = visible_session(slot);
    // open holds a session, not a string, so its error has to be moved out and wrapped again for
    // this callback's own result type.
    if (!open) return Err{std::move(open).error()};
    return (*open)->vault_file.display_name;
  });
}

void handle_prepare_selected_vault_path(Application&, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  // The returned path is answered as it stands, so a bad argument is the only thing this handler
  // rejects.
  respond(answer_of(prepare_selected_vault_path(*path)));
}

void handle_resolved_vault_path(Application&, const CommandArgs& args,
                                const InvokeResponder& respond) {
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  respond(answer_of(resolved_vault_path(*path)));
}

// Both paths are decoded before the session is entered. If both are bad, the page hears only about
// backupPath, because the first failure returns.
void handle_restore_encrypted_backup(Application& app, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto backup = args.text("backupPath");
  if (!backup) return respond(rejected_answer(backup.error()));
  auto vault = args.text("vaultPath");
  if (!vault) return respond(rejected_answer(vault.error()));
  in_session(app, respond,
             [&](SessionSlot& s) { return restore_encrypted_backup(s, *backup, *vault); });
}

void handle_save_backup_settings(Application& app, const CommandArgs& args,
                                 const InvokeResponder& respond) {
  auto settings = args.structured<BackupAutomationSettings>("settings");
  if (!settings) return respond(rejected_answer(settings.error()));
  // The settings are moved out inside the callback, so it may run only once; a second run would
  // save a moved-from object.
  in_session(app, respond,
             [&](SessionSlot& s) { return save_backup_settings(s, std::move(*settings)); });
}

void handle_save_vault(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  in_session(app, respond, [](SessionSlot& s) { return save_vault(s); });
}

// The page's vault list at start: stale staging files beside each vault
// (the program's own sweep knows only the default and the sync folders).
void handle_sweep_vault_staging_files(Application&, const CommandArgs& args,
                                      const InvokeResponder& respond) {
  auto paths = args.text_list("vaultPaths");
  if (!paths) return respond(rejected_answer(paths.error()));
  sweep_vault_staging_files(*paths);
  // The sweep's outcome is not looked at: a default Status goes back whatever it found, so the
  // page learns only that the call was carried out.
  resolve_command_result(respond, Status{});
}

void handle_vault_exists(Application&, const CommandArgs& args, const InvokeResponder& respond) {
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  respond(answer_of(vault_exists(*path)));
}

// The quoted text is the command's name and is separate from the C++ name, so renaming a handler
// leaves the page's calls unchanged. The sweep is the one row here whose flag is true; keep that
// when editing the table.
constexpr CommandRow kRows[] = {
    {"create_vault", false, &handle_create_vault},
    {"create_versioned_backup", false, &handle_create_versioned_backup},
    {"default_vault_path", false, &handle_default_vault_path},
    {"export_encrypted_backup", false, &handle_export_encrypted_backup},
    {"list_encrypted_backups", false, &handle_list_encrypted_backups},
    {"open_vault_display_name", false, &handle_open_vault_display_name},
    {"prepare_selected_vault_path", false, &handle_prepare_selected_vault_path},
    {"resolved_vault_path", false, &handle_resolved_vault_path},
    {"restore_encrypted_backup", false, &handle_restore_encrypted_backup},
    {"save_backup_settings", false, &handle_save_backup_settings},
    {"save_vault", false, &handle_save_vault},
    {"sweep_vault_staging_files", true, &handle_sweep_vault_staging_files},
    {"vault_exists", false, &handle_vault_exists},
};

}  // namespace

CommandRows storage_command_rows() { return kRows; }

}  // namespace quillmar
