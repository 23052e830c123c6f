// Remote-assisted unlock's commands: unlocking with the service's key share,
// the profile-removal check, making a vault remote-assisted, the first
// device's bootstrap, the authenticator's setup and replacement, the
// service's health and the name check, a new device's request to join a
// vault and its recovery routes, and the trusted side of device
// authorisation: the device list, decisions, the recovery chat, revocation.
// Commands that ask for the owner's confirmation are worker rows: the dialog
// needs the thread that dispatches commands.
#include <string>
#include <utility>

#include "remote_unlock/authorized_devices.h"
#include "remote_unlock/device_authorization.h"
#include "remote_unlock/device_bootstrap.h"
#include "remote_unlock/device_recovery.h"
#include "remote_unlock/device_revocation.h"
#include "remote_unlock/pending_decisions.h"
#include "remote_unlock/remote_unlock_commands.h"
#include "remote_unlock/remote_vault_setup.h"
#include "remote_unlock/service_health.h"
#include "remote_unlock/totp_replacement.h"
#include "remote_unlock/totp_setup.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

// All arguments are read before the vault or the service is touched, so a call that does not
// decode is rejected with nothing changed. Each path through the handler ends in one answer: the
// rejection of an argument, the rejection of the unlock, or the document the unlock wrote.
void handle_unlock_remote_assisted_vault(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  RemoteUnlockInput input;
  // Each entry ties a name the page sends to the field it fills, so "vaultPath" lands in
  // input.vault_path. The password and the code go through secret_arg and the plain identifiers
  // through text_arg; a new field must be given the reader that fits what it holds. If the read
  // fails, whatever was already filled goes away with input on return.
  if (auto read = read_arguments(
          args, {secret_arg("password", input.password), text_arg("vaultPath", input.vault_path),
                 text_arg("serverUrl", input.server_url), text_arg("accountId", input.account_id),
                 text_arg("vaultId", input.vault_id), secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  // The answer starts out as a success with empty JSON, and the unlock writes its document
  // straight into it. That is why it must exist before the call.
  InvokeAnswer answer{true, {}};
  // The input is moved in with its password and code, so nothing below this call may read it.
  auto unlocked = unlock_remote_assisted_vault(app.vault, std::move(input), answer.json);
  // A failure leaves answer unsent, so a document that was only partly written does not reach the
  // page. The rejection is built from the error alone.
  if (!unlocked) return respond(rejected_answer(unlocked.error()));
  respond(std::move(answer));
}

// The arguments are read in two groups, and the second is read only if the first succeeds. With
// both a bad password argument and a bad accountId, for example, the page hears about the
// password. Merging the groups or swapping them could change which error is reported.
void handle_verify_vault_profile_removal(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  ProfileRemovalInput input;
  if (auto read = read_arguments(
          args, {secret_arg("password", input.password), text_arg("vaultPath", input.vault_path)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  // The page's vault profile holds this flag as a JSON bool.
  if (auto read = read_arguments(
          args, {flag_arg("remoteUnlockEnabled", input.remote_unlock_enabled),
                 text_arg("accountId", input.account_id), text_arg("vaultId", input.vault_id),
                 secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  // No document is built here: resolve_command_result takes the check's result and answers for
  // both success and failure.
  resolve_command_result(respond, verify_vault_profile_removal(app.vault, std::move(input)));
}

// Works from its two arguments alone, which is why the application is left unnamed. The label is
// read before the issuer, so when neither decodes the label's error is the one answered.
void handle_generate_remote_totp_setup(Application&, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  auto label = args.text("accountLabel");
  if (!label) return respond(rejected_answer(label.error()));
  auto issuer = args.text("issuer");
  if (!issuer) return respond(rejected_answer(issuer.error()));
  // Both results were checked above, so they can be dereferenced here. The same check must come
  // before each use of a result in these handlers, because a failed one holds an error and no
  // value.
  auto setup = generate_remote_totp_setup(*label, *issuer);
  if (!setup) return respond(rejected_answer(setup.error()));
  // The answer carries the secret; the shell wipes it once handed over.
  InvokeAnswer answer{true, {}};
  // The setup writes its own JSON into the answer, so no further copy of the secret is made in
  // this handler before the answer is moved out.
  setup->write_json(answer.json);
  respond(std::move(answer));
}

// Answers the masked document a body appended to `answer`, or its failure.
void respond_with_document(const InvokeResponder& respond, Status done, InvokeAnswer answer) {
  // For the handlers whose body returns a bare status and writes its document on the side. On
  // failure the answer, with anything already written to it, is destroyed here and only the error
  // goes out.
  if (!done) return respond(rejected_answer(done.error()));
  respond(std::move(answer));
}

// The authenticator's secret and a code are both taken from the page, along with the password for
// the new vault. All three are read as secrets, while the path, the address and the account name
// are plain text.
void handle_create_remote_assisted_vault(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  RemoteVaultCreateInput input;
  if (auto read = read_arguments(
          args,
          {secret_arg("password", input.password), text_arg("vaultPath", input.vault_path),
           text_arg("serverUrl", input.server_url), text_arg("accountId", input.account_id),
           secret_arg("totpSecret", input.totp_secret), secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  InvokeAnswer answer{true, {}};
  // The body runs in a statement of its own, before the answer is handed on. Written inside the
  // next call's argument list it would break: C++ does not fix the order in which arguments are
  // evaluated, so answer could be moved away before the body had written to answer.json.
  auto done = create_remote_assisted_vault(app.vault, std::move(input), answer.json);
  respond_with_document(respond, std::move(done), std::move(answer));
}

// Works on the vault held in app.vault, so no path is among its arguments. The page's name for the
// password is "currentPassword" here and "password" in the create command; the two are not
// interchangeable, since arguments are looked up by name.
void handle_enable_remote_unlock_for_current_vault(Application& app, const CommandArgs& args,
                                                   const InvokeResponder& respond) {
  RemoteUnlockEnableInput input;
  if (auto read = read_arguments(
          args,
          {secret_arg("currentPassword", input.current_password),
           text_arg("serverUrl", input.server_url), text_arg("accountId", input.account_id),
           secret_arg("totpSecret", input.totp_secret), secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  InvokeAnswer answer{true, {}};
  // As with creation, the status is kept in a variable first, so that answer.json is complete
  // before the answer is moved.
  auto done = enable_remote_unlock_for_current_vault(app.vault, std::move(input), answer.json);
  respond_with_document(respond, std::move(done), std::move(answer));
}

void handle_bootstrap_current_device_authorization(Application& app, const CommandArgs& args,
                                                   const InvokeResponder& respond) {
  // A single secret is read directly and needs no input structure. It stays in its secret type and
  // is moved on to the bootstrap, so code is spent after the call below.
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  resolve_command_result(respond,
                         bootstrap_current_device_authorization(app.vault, std::move(*code)));
}

// Two codes travel in one call: currentTotpCode for the authenticator in use, and newTotpCode for
// the one that newTotpSecret describes. Their fields sit side by side and are read the same way,
// so a mix-up here would still compile.
void handle_replace_remote_unlock_totp(Application& app, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  TotpReplaceInput input;
  if (auto read = read_arguments(args, {text_arg("serverUrl", input.server_url),
                                        secret_arg("currentTotpCode", input.current_totp_code),
                                        secret_arg("newTotpSecret", input.new_totp_secret),
                                        secret_arg("newTotpCode", input.new_totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  InvokeAnswer answer{true, {}};
  auto done = replace_remote_unlock_totp(app.vault, std::move(input), answer.json);
  respond_with_document(respond, std::move(done), std::move(answer));
}

// The argument still has to decode, even though its value goes nowhere: a call without a readable
// serverUrl is rejected before the service is asked. The page must therefore keep sending it.
void handle_remote_unlock_server_health(Application&, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  // Decoded and not used: the built-in service is asked.
  auto server_url = args.text("serverUrl");
  if (!server_url) return respond(rejected_answer(server_url.error()));
  auto health = remote_unlock_server_health();
  if (!health) return respond(rejected_answer(health.error()));
  InvokeAnswer answer{true, {}};
  // The JSON is written only once the health result is known to be good, so this answer never
  // starts from a failed request.
  health->write_json(answer.json);
  respond(std::move(answer));
}

// Needs only the account name and no vault, so the page can ask before a vault exists.
void handle_remote_vault_name_status(Application&, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  auto account_id = args.text("accountId");
  if (!account_id) return respond(rejected_answer(account_id.error()));
  auto status = remote_vault_name_status(*account_id);
  if (!status) return respond(rejected_answer(status.error()));
  InvokeAnswer answer{true, {}};
  status->write_json(answer.json);
  respond(std::move(answer));
}

// Takes no arguments, so the parameter is unnamed and there is nothing to reject before the call.
// The list comes back as a value and is turned into JSON here, unlike the list of authorised
// devices, whose body writes the JSON itself.
void handle_list_pending_device_authorizations(Application& app, const CommandArgs&,
                                               const InvokeResponder& respond) {
  auto list = list_pending_device_authorizations(app.vault);
  if (!list) return respond(rejected_answer(list.error()));
  InvokeAnswer answer{true, {}};
  write_pending_device_authorizations(answer.json, *list);
  respond(std::move(answer));
}

// This and the binding are worker rows: the owner's dialog is shown by the
// thread that dispatches commands, which therefore must not wait for it.
void handle_decide_device_authorization(Application& app, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  // The decision and the selected number are passed on as the text the page sent. This handler
  // does not compare them with any permitted values.
  DeviceDecisionInput input;
  if (auto read = read_arguments(
          args, {text_arg("requestId", input.request_id), text_arg("decision", input.decision),
                 text_arg("selectedNumber", input.selected_number)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  // The input is lent and not moved, unlike in the handlers around it: none of its three fields is
  // a secret.
  resolve_command_result(respond, decide_device_authorization(app.vault, input));
}

void handle_bind_device_recovery_telegram(Application& app, const CommandArgs& args,
                                          const InvokeResponder& respond) {
  // The chat's identifier is read as a secret just like the bot's token and the code, so it should
  // not be treated as plain text further on.
  RecoveryTelegramInput input;
  if (auto read = read_arguments(
          args, {secret_arg("botToken", input.bot_token), secret_arg("chatId", input.chat_id),
                 secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  resolve_command_result(respond, bind_device_recovery_telegram(app.vault, std::move(input)));
}

// Runs on a worker (its row says so): up to two requests to the service.
void handle_list_authorized_devices(Application& app, const CommandArgs&,
                                    const InvokeResponder& respond) {
  // The body gets the JSON buffer directly. If it fails after writing some of the list, the early
  // return below drops that part with the answer.
  InvokeAnswer answer{true, {}};
  auto listed = list_authorized_devices(app.vault, answer.json);
  if (!listed) return respond(rejected_answer(listed.error()));
  respond(std::move(answer));
}

// Names the device to revoke and carries both the master password and a code. The neighbouring
// command for the current device fills the same structure but takes no target.
void handle_revoke_authorized_device(Application& app, const CommandArgs& args,
                                     const InvokeResponder& respond) {
  DeviceRevocationInput input;
  if (auto read = read_arguments(args, {text_arg("targetDeviceId", input.target_device_id),
                                        secret_arg("masterPassword", input.master_password),
                                        secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  resolve_command_result(respond, revoke_authorized_device(app.vault, std::move(input)));
}

void handle_revoke_current_device(Application& app, const CommandArgs& args,
                                  const InvokeResponder& respond) {
  // target_device_id is left at its initial value, because this command has no such argument. Code
  // that shares DeviceRevocationInput must not expect a target when it is reached from here.
  DeviceRevocationInput input;
  if (auto read = read_arguments(args, {secret_arg("masterPassword", input.master_password),
                                        secret_arg("totpCode", input.totp_code)});
      !read) {
    return respond(rejected_answer(read.error()));
  }
  resolve_command_result(respond, revoke_current_device(app.vault, std::move(input)));
}

// A new device's request and its recovery need no open vault and take no
// lock of the vault state.
void handle_begin_device_authorization(Application&, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  // Arguments are read one at a time and the first failure ends the command, so a call lacking
  // both accountId and vaultId is answered with the error for accountId.
  auto server_url = args.text("serverUrl");
  if (!server_url) return respond(rejected_answer(server_url.error()));
  auto account_id = args.text("accountId");
  if (!account_id) return respond(rejected_answer(account_id.error()));
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  resolve_command_result(respond, begin_device_authorization(*server_url, *account_id, *vault_id));
}

// The vault's identifier is the only thing the page supplies; the server address and account given
// when the request began are not asked for again.
void handle_device_authorization_status(Application&, const CommandArgs& args,
                                        const InvokeResponder& respond) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  resolve_command_result(respond, device_authorization_status(*vault_id));
}

void handle_start_lost_device_recovery(Application&, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  // The recovery method is passed on as text, with no choice made between methods in this handler.
  auto method = args.text("method");
  if (!method) return respond(rejected_answer(method.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  // The identifiers are lent, while the code is moved out and must not be used afterwards.
  resolve_command_result(respond, start_lost_device_recovery(*vault_id, *method, std::move(*code)));
}

void handle_verify_device_recovery_telegram(Application&, const CommandArgs& args,
                                            const InvokeResponder& respond) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  // This argument is called "code" and not "totpCode" as in the other recovery commands. The
  // lookup goes by name, so the two cannot be swapped.
  auto code = args.secret_text("code");
  if (!code) return respond(rejected_answer(code.error()));
  resolve_command_result(respond, verify_device_recovery_telegram(*vault_id, std::move(*code)));
}

// Takes a code again, separately from the one given when recovery was started, because no handler
// here keeps a code between commands.
void handle_finalize_delayed_device_recovery(Application&, const CommandArgs& args,
                                             const InvokeResponder& respond) {
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  resolve_command_result(respond, finalize_delayed_device_recovery(*vault_id, std::move(*code)));
}

// Ties each command name the page uses to its handler. A bare row's second value says whether it
// runs on a worker: true for the two that ask the owner and for the device list and revocations,
// false for the authenticator setup. Handlers under network_row ignore the application, while
// those under vault_network_row use app.vault, so a handler that starts using the vault needs its
// row looked at too. The names are kept in alphabetical order.
constexpr CommandRow kRows[] = {
    network_row("begin_device_authorization", &handle_begin_device_authorization),
    {"bind_device_recovery_telegram", true, &handle_bind_device_recovery_telegram},
    vault_network_row("bootstrap_current_device_authorization",
                      &handle_bootstrap_current_device_authorization),
    vault_network_row("create_remote_assisted_vault", &handle_create_remote_assisted_vault),
    {"decide_device_authorization", true, &handle_decide_device_authorization},
    network_row("device_authorization_status", &handle_device_authorization_status),
    vault_network_row("enable_remote_unlock_for_current_vault",
                      &handle_enable_remote_unlock_for_current_vault),
    network_row("finalize_delayed_device_recovery", &handle_finalize_delayed_device_recovery),
    {"generate_remote_totp_setup", false, &handle_generate_remote_totp_setup},
    {"list_authorized_devices", true, &handle_list_authorized_devices},
    vault_network_row("list_pending_device_authorizations",
                      &handle_list_pending_device_authorizations),
    network_row("remote_unlock_server_health", &handle_remote_unlock_server_health),
    network_row("remote_vault_name_status", &handle_remote_vault_name_status),
    vault_network_row("replace_remote_unlock_totp", &handle_replace_remote_unlock_totp),
    {"revoke_authorized_device", true, &handle_revoke_authorized_device},
    {"revoke_current_device", true, &handle_revoke_current_device},
    network_row("start_lost_device_recovery", &handle_start_lost_device_recovery),
    vault_network_row("unlock_remote_assisted_vault", &handle_unlock_remote_assisted_vault),
    network_row("verify_device_recovery_telegram", &handle_verify_device_recovery_telegram),
    vault_network_row("verify_vault_profile_removal", &handle_verify_vault_profile_removal),
};

}  // namespace

// The span only points at kRows and copies nothing. That is sound because the table is a
// namespace-scope constant and lives as long as the program.
CommandRows remote_unlock_command_rows() { return kRows; }

}  // namespace quillmar
