// Unlock's commands: unlocking and locking, the master password, the app
// lock, the fingerprint check and the login alerts.
#include <string>
#include <utility>

#include "common/json/writer.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_rows.h"
#include "unlock/app_lock.h"
#include "unlock/biometric.h"
#include "unlock/master_password_change.h"
#include "unlock/notification_commands.h"
#include "unlock/throttle.h"
#include "unlock/unlock_commands.h"
#include "vault/login_history.h"

namespace quillmar {
namespace {

// Connects the page's unlocking, locking, app lock, biometric and login alert commands to the
// functions that carry them out. Arguments are decoded one after another, and the first failure is
// answered at once. Passwords are read as secret text and moved onward, not copied. Handlers that
// need the vault pass app.vault whole instead of entering in_session as the storage commands do,
// so taking the session is left to the functions they call. The two unlocking commands have their
// reply written straight into the answer text.
void handle_app_lock_delay_remaining(Application& app, const CommandArgs&,
                                     const InvokeResponder& respond) {
  resolve_command_result(respond, app_lock_delay_remaining(app.vault));
}

void handle_biometric_availability(Application&, const CommandArgs&,
                                   const InvokeResponder& respond) {
  // The availability is answered as a value, so the page reads a state here; verify_biometric
  // below is the one whose outcome may come back as a rejection.
  respond(answer_of(biometric_availability()));
}

void handle_change_master_password(Application& app, const CommandArgs& args,
                                   const InvokeResponder& respond) {
  auto current = args.secret_text("currentPassword");
  if (!current) return respond(rejected_answer(current.error()));
  auto next = args.secret_text("newPassword");
  if (!next) return respond(rejected_answer(next.error()));
  // Read as optional here, while configure_app_lock reads the same argument name with text: the
  // two commands share the name but not the rule for it.
  auto totp = args.optional_secret_text("remoteTotpCode");
  if (!totp) return respond(rejected_answer(totp.error()));
  auto changed =
      change_master_password(app.vault, std::move(*current), std::move(*next), std::move(*totp));
  resolve_command_result(respond, std::move(changed));
}

// All four arguments are decoded whatever enabled says, so a request to turn the lock off is still
// rejected when newAppPassword cannot be read.
void handle_configure_app_lock(Application& app, const CommandArgs& args,
                               const InvokeResponder& respond) {
  auto enabled = args.boolean("enabled");
  if (!enabled) return respond(rejected_answer(enabled.error()));
  auto current = args.secret_text("currentPassword");
  if (!current) return respond(rejected_answer(current.error()));
  auto next = args.secret_text("newAppPassword");
  if (!next) return respond(rejected_answer(next.error()));
  auto totp = args.text("remoteTotpCode");
  if (!totp) return respond(rejected_answer(totp.error()));
  auto settings =
      configure_app_lock(app.vault, *enabled, std::move(*current), std::move(*next), *totp);
  resolve_command_result(respond, std::move(settings));
}

void handle_lock_vault(Application& app, const CommandArgs&, const InvokeResponder& respond) {
  // Passes the same kWhenAsked as lock_vault_session, for the reason noted there; keep the two
  // alike so that both ways of locking are counted the same.
  resolve_command_result(respond, lock_vault(app.vault, LockCounted::kWhenAsked));
}

void handle_lock_vault_session(Application& app, const CommandArgs&,
                               const InvokeResponder& respond) {
  // The dispatcher counted the lock when the page sent it.
  auto required = lock_vault_session(app.vault, LockCounted::kWhenAsked);
  // required is a result around a bool: this test asks whether the locking worked, and *required
  // is the answer itself. Mixing them up would report true for a vault that needs no app lock.
  if (!required) return respond(rejected_answer(required.error()));
  // Builds the object by hand, for example {"app_lock_required":true}. JsonText marks the text as
  // finished JSON, so it is not quoted again as a string.
  std::string out = "{\"app_lock_required\":";
  json::write_bool(out, *required);
  out += '}';
  respond(answer_of(JsonText{std::move(out)}));
}

void handle_save_notification_settings(Application& app, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  auto settings = args.structured<NotificationSettings>("settings");
  if (!settings) return respond(rejected_answer(settings.error()));
  resolve_command_result(respond, save_notification_settings(app.vault, std::move(*settings)));
}

void handle_send_login_telegram_notification(Application& app, const CommandArgs&,
                                             const InvokeResponder& respond) {
  resolve_command_result(respond, send_login_telegram_notification(app.vault, local_device_name()));
}

void handle_test_telegram_safe_message(Application& app, const CommandArgs& args,
                                       const InvokeResponder& respond) {
  // The settings tested are the ones in the call, not ones this handler reads from the vault, so
  // the page can try values before it saves them.
  auto settings = args.structured<NotificationSettings>("settings");
  if (!settings) return respond(rejected_answer(settings.error()));
  auto message = args.text("message");
  if (!message) return respond(rejected_answer(message.error()));
  resolve_command_result(respond, test_telegram_safe_message(app.vault, *settings, *message));
}

void handle_unlock_app_lock(Application& app, const CommandArgs& args,
                            const InvokeResponder& respond) {
  auto password = args.secret_text("appPassword");
  if (!password) return respond(rejected_answer(password.error()));
  // The answer starts as a success with empty text, and unlock_app_lock fills the text by
  // reference. On failure this object is dropped and a rejected answer is sent instead, so
  // half-written text does not reach the page.
  InvokeAnswer answer{true, {}};
  auto unlocked = unlock_app_lock(app.vault, std::move(*password), answer.json);
  if (!unlocked) return respond(rejected_answer(unlocked.error()));
  respond(std::move(answer));
}

void handle_unlock_delay_remaining(Application& app, const CommandArgs&,
                                   const InvokeResponder& respond) {
  resolve_command_result(respond, unlock_delay_remaining(app.vault));
}

void handle_unlock_vault(Application& app, const CommandArgs& args,
                         const InvokeResponder& respond) {
  auto password = args.secret_text("password");
  if (!password) return respond(rejected_answer(password.error()));
  auto path = args.text("vaultPath");
  if (!path) return respond(rejected_answer(path.error()));
  // Works as in unlock_app_lock: the success flag is set in advance, which is right only because
  // the failure path returns before this answer is sent.
  InvokeAnswer answer{true, {}};
  auto unlocked = unlock_vault_answer(app.vault, std::move(*password), *path, answer.json);
  if (!unlocked) return respond(rejected_answer(unlocked.error()));
  respond(std::move(answer));
}

void handle_verify_biometric(Application&, const CommandArgs&, const InvokeResponder& respond) {
  resolve_command_result(respond, verify_biometric());
}

// Some rows are built by vault_network_row and the rest are written out with their flag. The array
// is constexpr, so the helper must stay usable in a constant expression. verify_biometric is the
// only written-out row whose flag is true.
constexpr CommandRow kRows[] = {
    {"app_lock_delay_remaining", false, &handle_app_lock_delay_remaining},
    {"biometric_availability", false, &handle_biometric_availability},
    vault_network_row("change_master_password", &handle_change_master_password),
    vault_network_row("configure_app_lock", &handle_configure_app_lock),
    {"lock_vault", false, &handle_lock_vault},
    {"lock_vault_session", false, &handle_lock_vault_session},
    {"save_notification_settings", false, &handle_save_notification_settings},
    vault_network_row("send_login_telegram_notification", &handle_send_login_telegram_notification),
    vault_network_row("test_telegram_safe_message", &handle_test_telegram_safe_message),
    vault_network_row("unlock_app_lock", &handle_unlock_app_lock),
    {"unlock_delay_remaining", false, &handle_unlock_delay_remaining},
    vault_network_row("unlock_vault", &handle_unlock_vault),
    {"verify_biometric", true, &handle_verify_biometric},
};

}  // namespace

CommandRows unlock_command_rows() { return kRows; }

}  // namespace quillmar
