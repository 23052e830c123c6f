// Remote-assisted unlock's commands: unlocking with the service's key share,
// the profile-removal check, a new authenticator secret, and (not built yet:
// they answer as unknown names) device authorisation and recovery.
#include <string>
#include <utility>

#include "remote_unlock/remote_unlock_commands.h"
#include "remote_unlock/totp_setup.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

void handle_unlock_remote_assisted_vault(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  RemoteUnlockInput input;
  auto password = args.secret_text("password");
  if (!password) return respond(rejected_answer(password.error()));
  input.password = std::move(*password);
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  input.vault_path = std::move(*path);
  auto server_url = args.text("serverUrl");
  if (!server_url) return respond(rejected_answer(server_url.error()));
  input.server_url = std::move(*server_url);
  auto account_id = args.text("accountId");
  if (!account_id) return respond(rejected_answer(account_id.error()));
  input.account_id = std::move(*account_id);
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  input.vault_id = std::move(*vault_id);
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  input.totp_code = std::move(*code);
  InvokeAnswer answer{true, {}};
  auto unlocked = unlock_remote_assisted_vault(app.vault, std::move(input), answer.json);
  if (!unlocked) return respond(rejected_answer(unlocked.error()));
  respond(std::move(answer));
}

void handle_verify_vault_profile_removal(Application& app, const CommandArgs& args,
                                         const InvokeResponder& respond) {
  ProfileRemovalInput input;
  auto password = args.secret_text("password");
  if (!password) return respond(rejected_answer(password.error()));
  input.password = std::move(*password);
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  input.vault_path = std::move(*path);
  // The page's vault profile holds this flag as a JSON bool.
  auto enabled = args.boolean("remoteUnlockEnabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  input.remote_unlock_enabled = *enabled;
  auto account_id = args.text("accountId");
  if (!account_id) return respond(rejected_answer(account_id.error()));
  input.account_id = std::move(*account_id);
  auto vault_id = args.text("vaultId");
  if (!vault_id) return respond(rejected_answer(vault_id.error()));
  input.vault_id = std::move(*vault_id);
  auto code = args.secret_text("totpCode");
  if (!code) return respond(rejected_answer(code.error()));
  input.totp_code = std::move(*code);
  resolve_command_result(respond, verify_vault_profile_removal(app.vault, std::move(input)));
}

void handle_generate_remote_totp_setup(Application&, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  auto label = args.text("accountLabel");
  if (!label) return respond(rejected_answer(label.error()));
  auto issuer = args.text("issuer");
  if (!issuer) return respond(rejected_answer(issuer.error()));
  auto setup = generate_remote_totp_setup(*label, *issuer);
  if (!setup) return respond(rejected_answer(setup.error()));
  // The answer carries the secret; the shell wipes it once handed over.
  InvokeAnswer answer{true, {}};
  setup->write_json(answer.json);
  respond(std::move(answer));
}

constexpr CommandRow kRows[] = {
    {"begin_device_authorization", false, nullptr},
    {"bind_device_recovery_telegram", false, nullptr},
    {"bootstrap_current_device_authorization", false, nullptr},
    {"create_remote_assisted_vault", false, nullptr},
    {"decide_device_authorization", false, nullptr},
    {"device_authorization_status", false, nullptr},
    {"enable_remote_unlock_for_current_vault", false, nullptr},
    {"finalize_delayed_device_recovery", false, nullptr},
    {"generate_remote_totp_setup", false, &handle_generate_remote_totp_setup},
    {"list_authorized_devices", true, nullptr},
    {"list_pending_device_authorizations", false, nullptr},
    {"remote_unlock_server_health", false, nullptr},
    {"remote_vault_name_status", false, nullptr},
    {"replace_remote_unlock_totp", false, nullptr},
    {"revoke_authorized_device", false, nullptr},
    {"revoke_current_device", false, nullptr},
    {"start_lost_device_recovery", false, nullptr},
    {"unlock_remote_assisted_vault", false, &handle_unlock_remote_assisted_vault},
    {"verify_device_recovery_telegram", false, nullptr},
    {"verify_vault_profile_removal", false, &handle_verify_vault_profile_removal},
};

}  // namespace

CommandRows remote_unlock_command_rows() { return kRows; }

}  // namespace quillmar
