// Hosted sync's commands: the configuration commands, the account vault
// list, a server vault opened as a temporary session or restored to a new
// file, the hosted backup history (upload, listing, pruning, the background
// retry), the manual upload and download, and the automatic-sync setup state,
// an inline command.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "remote_unlock/remote_server_vault.h"
#include "server_sync/automatic_switch.h"
#include "server_sync/automatic_sync.h"
#include "server_sync/backup_retry.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/manual_sync.h"
#include "server_sync/remote_backups.h"
#include "server_sync/remote_vault_list.h"
#include "server_sync/server_copy_replace.h"
#include "server_sync/sync_configuration.h"
#include "shell/answer.h"
#include "shell/arguments.h"
#include "shell/dispatch_frame.h"
#include "shell/dispatch_rows.h"
#include "shell/shell_commands.h"
#include "storage/remote_unlock_access.h"

namespace quillmar {
namespace {

// The device-local reads of the automatic-sync setup state. This device's
// remote-unlock credential is remote unlock's to tell.
SyncSetupReaders device_sync_readers(RemoteUnlockAccess& remote_unlock) {
  // The readers are given by position: the sync flags, then whether sync credentials exist, then
  // whether a remote-unlock credential exists. The last two take the same argument and return the
  // same type, so their order has to be kept by hand.
  return SyncSetupReaders{
      [](std::string_view vault_id) -> Result<std::optional<DeviceSyncFlags>> {
        // There are three outcomes to keep apart: the load failed, the load worked but this device
        // has no state for the vault, and a state was found.
        auto state = load_device_sync_state(vault_id);
        if (!state) return Err{std::move(state).error()};
        // Having no stored state is a success holding an empty optional, not an error. The type is
        // spelled out so that the result holds "nothing stored".
        if (!*state) return std::optional<DeviceSyncFlags>();
        // Only these three values are copied out of the stored state, and by position, so their
        // order must follow the fields of DeviceSyncFlags.
        return std::optional<DeviceSyncFlags>(DeviceSyncFlags{(*state)->automatic_user_disabled,
                                                              (*state)->automatic_enable_pending,
                                                              (*state)->automatic_enable_prompt});
      },
      [](std::string_view vault_id) -> Result<bool> {
        auto credentials = load_device_sync_credentials(vault_id);
        if (!credentials) return Err{std::move(credentials).error()};
        // Reports only that credentials exist. The loaded credentials themselves end with this
        // lambda and are not passed to the caller.
        return credentials->has_value();
      },
      [&remote_unlock](std::string_view vault_id) -> Result<bool> {
        // This reader holds a reference to remote_unlock, so the returned readers must not outlive
        // the object passed to device_sync_readers.
        auto credential = remote_unlock.load_local_device_credential(vault_id);
        if (!credential) return Err{std::move(credential).error()};
        return credential->has_value();
      },
  };
}

void handle_server_sync_automatic_setup_state(Application& app, const CommandArgs&,
                                              const InvokeResponder& respond) {
  // The readers live on this handler's stack and the callback below captures them by reference.
  // The callback therefore has to run before the handler returns; it could not be queued for later
  // as it stands.
  const SyncSetupReaders readers = device_sync_readers(*app.vault.remote_unlock);
  in_session(app, respond,
             [&readers](SessionSlot& s) { return server_sync_automatic_setup_state(s, readers); });
}

// Needs no open vault: the account's vaults on the service, as a JSON array.
void handle_list_remote_server_vaults(Application&, const CommandArgs& args,
                                      const InvokeResponder& respond) {
  // The account is read before the code, so a call with neither is rejected for the account.
  auto account_id = args.text("accountId");
  if (!account_id) return respond(rejected_answer(account_id.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // Only a view of the code is lent. The text stays owned by code, which lives until the handler
  // returns and so outlasts the request.
  auto list = list_remote_server_vaults(*account_id, code->view());
  if (!list) return respond(rejected_answer(list.error()));
  // The list is already JSON text. JsonText marks it as such for answer_of, and the move saves
  // copying what may be a long array.
  respond(answer_of(JsonText{std::move(*list)}));
}

// A vault held only by the service, opened as a temporary session.
void handle_unlock_remote_server_vault(Application& app, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  // Carries two separate codes: syncTotpCode and remoteTotpCode. The remoteUnlockEnabled flag
  // travels with them in the same structure, and this handler does not check that the flag and the
  // second code agree.
  RemoteServerVaultInput input;
  if (auto read = read_arguments(
          args,
          {secret_arg("password", input.password), text_arg("serverUrl", input.server_url),
           secret_arg("syncToken", input.sync_token), text_arg("accountId", input.account_id),
           text_arg("vaultId", input.vault_id), secret_arg("syncTotpCode", input.sync_totp_code),
           flag_arg("remoteUnlockEnabled", input.remote_unlock_enabled),
           secret_arg("remoteTotpCode", input.remote_totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  InvokeAnswer answer{true, {}};
  // The body writes the opened session's document into answer.json and takes over the input with
  // its secrets. If it fails, the answer is dropped and only the error is sent.
  auto opened = unlock_remote_server_vault(app.vault, std::move(input), answer.json);
  if (!opened) return respond(rejected_answer(opened.error()));
  respond(std::move(answer));
}

// A server vault written to a new local file and opened.
void handle_restore_remote_server_vault(Application& app, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  // Differs from the temporary session in what it reads: there is a vaultPath for the new file,
  // and no server address, sync token or remote-unlock flag.
  RemoteRestoreInput input;
  if (auto read = read_arguments(
          args, {secret_arg("password", input.password), text_arg("vaultPath", input.vault_path),
                 text_arg("accountId", input.account_id), text_arg("vaultId", input.vault_id),
                 secret_arg("syncTotpCode", input.sync_totp_code),
                 secret_arg("remoteTotpCode", input.remote_totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  InvokeAnswer answer{true, {}};
  auto restored = restore_remote_server_vault(app.vault, std::move(input), answer.json);
  if (!restored) return respond(rejected_answer(restored.error()));
  respond(std::move(answer));
}

void handle_server_sync_status(Application& app, const CommandArgs&,
                               const InvokeResponder& respond) {
  // The work is done inside in_session, which supplies the session slot and the way to answer, so
  // the handler itself neither locks nor responds.
  in_session(app, respond, [](SessionSlot& s) { return server_sync_status(s); });
}

// The session is let go across the binding and enrolment requests.
void handle_server_sync_configure(Application& app, const CommandArgs& args,
                                  const InvokeResponder& respond) {
  // The configuration arrives as one structured argument under "config", not as separate fields,
  // so a failure to decode any of it rejects the whole command.
  auto config = args.structured<ServerSyncConfigInput>("config");
  if (!config) return respond(rejected_answer(config.error()));
  resolve_command_result(
      respond, server_sync_configure(app.vault.session, *app.vault.remote_unlock, *config));
}

// Uses the session slot through in_session like the status command, and its row likewise keeps it
// off the worker.
void handle_server_sync_disconnect(Application& app, const CommandArgs&,
                                   const InvokeResponder& respond) {
  in_session(app, respond, [](SessionSlot& s) { return server_sync_disconnect(s); });
}

void handle_server_sync_list_backups(Application& app, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  // The secret is held here for the whole call, and the listing below gets a view into it. The
  // view must not be kept past that call.
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // The session is let go while the service answers.
  resolve_command_result(respond, server_sync_list_backups(app.vault.session, code->view()));
}

void handle_server_sync_delete_old_backups(Application& app, const CommandArgs& args,
                                           const InvokeResponder& respond) {
  // The count is passed on as decoded, with no range applied in this handler. It is read before
  // the code, so its error is reported first.
  auto keep_latest = args.integer("keepLatest");
  if (!keep_latest) return respond(rejected_answer(keep_latest.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  resolve_command_result(
      respond, server_sync_delete_old_backups(app.vault.session, *keep_latest, code->view()));
}

// One exchange by hand under the vault's in-flight mark, answered once the
// mark is let go: a call the page sends on that answer never finds it held.
template <class F>
void exchange_by_hand(Application& app, const InvokeResponder& respond, F&& run) {
  // The outcome is declared outside the block because it must outlive the mark. It is an optional
  // so that it can start empty, whatever type run returns; decltype only names that type and does
  // not call run.
  std::optional<decltype(run())> outcome;
  {
    // The mark lasts until the closing brace of this block. If it cannot be taken, run is never
    // called and the caller gets the mark's error. Moving the answer inside the block would send
    // it while the mark is still held.
    auto mark = take_exchange_mark(app.vault);
    if (!mark) return respond(rejected_answer(mark.error()));
    outcome.emplace(run());
  }
  // The outcome is certain to hold a value here, since the one path to this line goes through
  // emplace.
  resolve_command_result(respond, std::move(*outcome));
}

// The code is read before the mark is asked for, so a call that does not decode never occupies the
// vault's exchange. The lambda may capture by reference because exchange_by_hand runs it before
// returning.
void handle_server_sync_upload_backup(Application& app, const CommandArgs& args,
                                      const InvokeResponder& respond) {
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // The session is let go while the service answers.
  exchange_by_hand(app, respond,
                   [&] { return server_sync_upload_backup(app.vault, code->view()); });
}

// The manual uploads let the session go while the service answers. Each
// exchange by hand holds the vault's in-flight mark to its answer.
void handle_server_sync_upload(Application& app, const CommandArgs& args,
                               const InvokeResponder& respond) {
  // "force" must be present and decode as a boolean. It has no default here, so leaving it out is
  // not the same as sending false.
  auto force = args.boolean("force");
  if (!force) return respond(rejected_answer(force.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  exchange_by_hand(app, respond,
                   [&] { return server_sync_upload(app.vault, *force, code->view()); });
}

// Follows the same steps as the ordinary upload, and takes the same mark, so the two cannot
// overlap on one vault. Only the function run under the mark differs.
void handle_server_sync_upload_remote_session(Application& app, const CommandArgs& args,
                                              const InvokeResponder& respond) {
  auto force = args.boolean("force");
  if (!force) return respond(rejected_answer(force.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  exchange_by_hand(app, respond, [&] {
    return server_sync_upload_remote_session(app.vault, *force, code->view());
  });
}

// Asks for information without taking the in-flight mark, unlike the uploads and downloads around
// it, so it is not refused because an exchange is running.
void handle_server_sync_current_info(Application& app, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // The session is let go while the service answers.
  resolve_command_result(respond, server_sync_current_info(app.vault.session, code->view()));
}

void handle_server_sync_download(Application& app, const CommandArgs& args,
                                 const InvokeResponder& respond) {
  auto force = args.boolean("force");
  if (!force) return respond(rejected_answer(force.error()));
  // The backup directory is passed on as text; nothing here checks that it exists. It is read
  // between force and the code, and the first of the three to fail decides the error.
  auto backup_dir = args.text("backupDir");
  if (!backup_dir) return respond(rejected_answer(backup_dir.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // The session is let go while the service answers.
  exchange_by_hand(app, respond, [&] {
    // The downloads are given the session slot, whereas the uploads get the whole vault state. The
    // captured arguments are locals of the handler and stay valid while the exchange runs.
    return server_sync_download(app.vault.session, *force, *backup_dir, code->view());
  });
}

void handle_server_sync_download_backup(Application& app, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  // Names one stored version to fetch. There is no force argument here, unlike in the plain
  // download.
  auto backup_id = args.text("backupId");
  if (!backup_id) return respond(rejected_answer(backup_id.error()));
  auto backup_dir = args.text("backupDir");
  if (!backup_dir) return respond(rejected_answer(backup_dir.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // The session is let go while the version arrives.
  exchange_by_hand(app, respond, [&] {
    return server_sync_download_backup(app.vault.session, *backup_id, *backup_dir, code->view());
  });
}

// Runs on a worker task; a retry that throws still answers the page.
void handle_retry_pending_remote_backup(Application& app, const CommandArgs&,
                                        const InvokeResponder& respond) {
  // Starts empty so that the result can be filled inside the try and answered after it.
  std::optional<Result<std::string>> outcome;
  try {
    // A retry that fails in the ordinary way returns its error in the result and does not reach
    // the catch, so the page still gets that specific error.
    outcome.emplace(retry_pending_remote_backup_background(app.vault));
  } catch (...) {
    return respond(rejected_answer("server_sync_worker_failed"));
  }
  // Answering stays outside the try on purpose of order: if it threw inside, the catch would send
  // a second answer to the same call.
  resolve_command_result(respond, std::move(*outcome));
}

// Runs on a worker task; an exchange that throws still answers the page.
void handle_server_sync_auto(Application& app, const CommandArgs& args,
                             const InvokeResponder& respond) {
  // Read before the try, so a bad argument is answered with its own error and not with the
  // worker's general one.
  auto backup_dir = args.text("backupDir");
  if (!backup_dir) return respond(rejected_answer(backup_dir.error()));
  std::optional<Result<ServerSyncResult>> outcome;
  try {
    // This handler takes no exchange mark itself, unlike the commands run through
    // exchange_by_hand.
    outcome.emplace(server_sync_auto_background(app.vault, *backup_dir));
  } catch (...) {
    // The catch takes any exception and sends one fixed error, so nothing of the exception's own
    // text reaches the page.
    return respond(rejected_answer(kServerSyncWorkerFailed));
  }
  resolve_command_result(respond, std::move(*outcome));
}

// Runs on a worker task; the switch wipes the code on every path, and a
// switch that throws still answers the page.
void handle_server_sync_set_automatic(Application& app, const CommandArgs& args,
                                      const InvokeResponder& respond) {
  // All three arguments are read before the switch starts. If backupDir does not decode, the code
  // already read is destroyed on return and the setting is left as it was.
  auto enabled = args.boolean("enabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  auto backup_dir = args.text("backupDir");
  if (!backup_dir) return respond(rejected_answer(backup_dir.error()));
  std::optional<Result<ServerSyncResult>> outcome;
  try {
    // The last argument is the same function that the server_sync_auto command runs, handed over
    // so that the switch can use it for an exchange. The code is moved in, so it must not be read
    // after this call, not even in the catch.
    outcome.emplace(server_sync_set_automatic(app.vault, *enabled, std::move(*code), *backup_dir,
                                              &server_sync_auto_background));
  } catch (...) {
    return respond(rejected_answer(kServerSyncWorkerFailed));
  }
  // Reached only when the switch returned, whether with a result or an error; the path through the
  // catch has already answered.
  resolve_command_result(respond, std::move(*outcome));
}

// The three commands that catch exceptions themselves carry true and run on a worker. Status and
// disconnect carry false, as they only work inside the session. The rest reach the service and use
// the network helpers, with the plain network_row for the one handler that ignores the
// application. Names are in alphabetical order.
constexpr CommandRow kRows[] = {
    network_row("list_remote_server_vaults", &handle_list_remote_server_vaults),
    vault_network_row("restore_remote_server_vault", &handle_restore_remote_server_vault),
    {"retry_pending_remote_backup", true, &handle_retry_pending_remote_backup},
    {"server_sync_auto", true, &handle_server_sync_auto},
    vault_network_row("server_sync_configure", &handle_server_sync_configure),
    vault_network_row("server_sync_current_info", &handle_server_sync_current_info),
    vault_network_row("server_sync_delete_old_backups", &handle_server_sync_delete_old_backups),
    {"server_sync_disconnect", false, &handle_server_sync_disconnect},
    vault_network_row("server_sync_download", &handle_server_sync_download),
    vault_network_row("server_sync_download_backup", &handle_server_sync_download_backup),
    vault_network_row("server_sync_list_backups", &handle_server_sync_list_backups),
    {"server_sync_set_automatic", true, &handle_server_sync_set_automatic},
    {"server_sync_status", false, &handle_server_sync_status},
    vault_network_row("server_sync_upload", &handle_server_sync_upload),
    vault_network_row("server_sync_upload_backup", &handle_server_sync_upload_backup),
    vault_network_row("server_sync_upload_remote_session",
                      &handle_server_sync_upload_remote_session),
    vault_network_row("unlock_remote_server_vault", &handle_unlock_remote_server_vault),
};

// Kept apart from kRows because the dispatcher's table places the inline commands after those of
// the feature subsystems; adding this row to kRows would move it.
constexpr CommandRow kInlineRows[] = {
    {"server_sync_automatic_setup_state", false, &handle_server_sync_automatic_setup_state},
};

}  // namespace

// Both functions return spans over constants of this file, which stay valid for the life of the
// program. A command belongs in one of the two tables, not both, since they end up joined.
CommandRows server_sync_command_rows() { return kRows; }
CommandRows server_sync_inline_command_rows() { return kInlineRows; }

}  // namespace quillmar
