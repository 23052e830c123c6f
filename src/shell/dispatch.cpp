#include "shell/dispatch.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "apple_sync/apple_sync_commands.h"
#include "apple_sync/background.h"
#include "apple_sync/vault_import.h"
#include "common/secret.h"
#include "password_generator/generator_commands.h"
#include "server_sync/device_sync_credentials.h"
#include "server_sync/device_sync_state.h"
#include "shell/answer.h"
#include "shell/application.h"
#include "shell/arguments.h"
#include "shell/dispatch_frame.h"
#include "shell/shell_commands.h"
#include "storage/app_dirs.h"
#include "storage/backup_commands.h"
#include "storage/create_vault.h"
#include "storage/save.h"
#include "unlock/app_lock.h"
#include "unlock/biometric.h"
#include "unlock/master_password_change.h"
#include "unlock/notification_commands.h"
#include "unlock/throttle.h"
#include "unlock/unlock_commands.h"
#include "vault/drafts.h"
#include "vault/login_history.h"
#include "vault/organisation_commands.h"
#include "vault/record_commands.h"
#include "vault/record_usage.h"
#include "vault/record_view_commands.h"
#include "vault/recycle_bin_commands.h"
#include "vault/reminders.h"
#include "vault/server_connection.h"
#include "vault/template_commands.h"

namespace quillmar {
namespace {

constexpr CommandName kCommands[] = {
    {"add_category", false},
    {"add_project", false},
    {"add_template", false},
    {"clear_drafts", false},
    {"clear_login_history", false},
    {"delete_category", false},
    {"delete_draft", false},
    {"delete_project", false},
    {"delete_record", false},
    {"delete_reminder", false},
    {"delete_template", false},
    {"get_draft_for_edit", false},
    {"get_record_for_edit", false},
    {"get_records", false},
    {"get_vault_data", false},
    {"increment_record_view_count", false},
    {"launch_server_connection", false},
    {"list_reminders", false},
    {"rename_category", false},
    {"reorder_categories", false},
    {"reset_system_template", false},
    {"restore_recycle_bin_record", false},
    {"reveal_sensitive_field", false},
    {"save_draft", false},
    {"search_records", false},
    {"toggle_reminder", false},
    {"update_project", false},
    {"update_record", false},
    {"update_template", false},
    {"create_vault", false},
    {"create_versioned_backup", false},
    {"default_vault_path", false},
    {"export_encrypted_backup", false},
    {"list_encrypted_backups", false},
    {"prepare_selected_vault_path", false},
    {"resolved_vault_path", false},
    {"restore_encrypted_backup", false},
    {"save_backup_settings", false},
    {"save_vault", false},
    {"vault_exists", false},
    {"app_lock_delay_remaining", false},
    {"biometric_availability", false},
    {"change_master_password", false},
    {"configure_app_lock", false},
    {"lock_vault", false},
    {"lock_vault_session", false},
    {"save_notification_settings", false},
    {"send_login_telegram_notification", false},
    {"test_telegram_safe_message", false},
    {"unlock_app_lock", false},
    {"unlock_delay_remaining", false},
    {"unlock_vault", false},
    {"verify_biometric", true},
    {"cancel_password_health_scan", false},
    {"ignore_password_health_issue", false},
    {"restore_password_health_issue", false},
    {"run_account_breach_scan", true},
    {"run_local_password_health_scan", true},
    {"run_password_breach_scan", true},
    {"save_credential_exposure_settings", false},
    {"save_password_health_settings", false},
    {"generate_secure_passphrase", false},
    {"generate_secure_password", false},
    {"clear_import_preview", false},
    {"dry_run_import", false},
    {"execute_import", false},
    {"export_plaintext_csv", false},
    {"prepare_import_preview", false},
    {"browser_integration_status", false},
    {"decide_browser_capture", false},
    {"register_browser_integration", false},
    {"remove_browser_integration", false},
    {"apple_sync_delete_vault", false},
    {"apple_sync_discover_vaults", false},
    {"apple_sync_import_vault", false},
    {"apple_sync_now", true},
    {"apple_sync_set_enabled", false},
    {"apple_sync_status", false},
    {"list_remote_server_vaults", false},
    {"restore_remote_server_vault", false},
    {"retry_pending_remote_backup", true},
    {"server_sync_auto", true},
    {"server_sync_configure", false},
    {"server_sync_current_info", false},
    {"server_sync_delete_old_backups", false},
    {"server_sync_disconnect", false},
    {"server_sync_download", false},
    {"server_sync_download_backup", false},
    {"server_sync_list_backups", false},
    {"server_sync_set_automatic", true},
    {"server_sync_status", false},
    {"server_sync_upload", false},
    {"server_sync_upload_backup", false},
    {"server_sync_upload_remote_session", false},
    {"unlock_remote_server_vault", false},
    {"begin_device_authorization", false},
    {"bind_device_recovery_telegram", false},
    {"bootstrap_current_device_authorization", false},
    {"create_remote_assisted_vault", false},
    {"decide_device_authorization", false},
    {"device_authorization_status", false},
    {"enable_remote_unlock_for_current_vault", false},
    {"finalize_delayed_device_recovery", false},
    {"generate_remote_totp_setup", false},
    {"list_authorized_devices", true},
    {"list_pending_device_authorizations", false},
    {"remote_unlock_server_health", false},
    {"remote_vault_name_status", false},
    {"replace_remote_unlock_totp", false},
    {"revoke_authorized_device", false},
    {"revoke_current_device", false},
    {"start_lost_device_recovery", false},
    {"unlock_remote_assisted_vault", false},
    {"verify_device_recovery_telegram", false},
    {"verify_vault_profile_removal", false},
    {"check_quillmar_version", false},
    {"download_quillmar_update", false},
    {"quillmar_current_version", false},
    {"take_quillmar_update_status", false},
    {"add_record", false},
    {"copy_sensitive_field", false},
    {"copy_template", false},
    {"empty_recycle_bin", false},
    {"permanently_delete_recycle_bin_record", false},
    {"reorder_projects", false},
    {"list_browser_capture_proposals", false},
    {"save_browser_integration_preferences", false},
    {"server_sync_automatic_setup_state", false},
    {"quit_quillmar_app", false},
    {"runtime_platform", false},
    {"set_close_to_tray", false},
    {"set_window_capture_protection", false},
    {"update_tray_reminder_status", false},
};

using Handler = void (*)(Application&, const CommandArgs&, const InvokeResponder&);

// Declares `var` from an argument read, answering the rejection on failure.
#define QUILLMAR_ARG(var, read) \
  auto var = (read);            \
  if (!var) return respond(rejected_answer(var.error()))

#define QUILLMAR_HANDLER                                                           \
  []([[maybe_unused]] Application & app, [[maybe_unused]] const CommandArgs& args, \
     const InvokeResponder& respond) -> void

// Bodies that read the whole argument object themselves and answer JSON text.
void answer_json_text(const CommandArgs& args, const InvokeResponder& respond,
                      Result<std::string> (*body)(const json::Value&)) {
  if (args.payload() == nullptr) {
    QUILLMAR_ARG(config, args.required("config"));
  }
  auto text = body(*args.payload());
  if (!text) return respond(rejected_answer(text.error()));
  respond(answer_of(JsonText{std::move(*text)}));
}

// The device-local reads of the automatic-sync setup state. This device's
// remote-unlock credential belongs to remote unlock, which is not built yet:
// it counts as absent.
SyncSetupReaders device_sync_readers() {
  return SyncSetupReaders{
      [](std::string_view vault_id) -> Result<std::optional<DeviceSyncFlags>> {
        auto state = load_device_sync_state(vault_id);
        if (!state) return Err{std::move(state).error()};
        if (!*state) return std::optional<DeviceSyncFlags>();
        return std::optional<DeviceSyncFlags>(DeviceSyncFlags{(*state)->automatic_user_disabled,
                                                              (*state)->automatic_enable_pending,
                                                              (*state)->automatic_enable_prompt});
      },
      [](std::string_view vault_id) -> Result<bool> {
        auto credentials = load_device_sync_credentials(vault_id);
        if (!credentials) return Err{std::move(credentials).error()};
        return credentials->has_value();
      },
      [](std::string_view) -> Result<bool> { return false; },
  };
}

// clang-format off
const std::map<std::string_view, Handler>& handlers() {
  static const std::map<std::string_view, Handler> table = {
      // Storage: locations, save and backups.
      {"vault_exists", QUILLMAR_HANDLER {
         QUILLMAR_ARG(path, args.text("vaultPath"));
         respond(answer_of(vault_exists(*path)));
       }},
      {"resolved_vault_path", QUILLMAR_HANDLER {
         QUILLMAR_ARG(path, args.text("vaultPath"));
         respond(answer_of(resolved_vault_path(*path)));
       }},
      {"prepare_selected_vault_path", QUILLMAR_HANDLER {
         QUILLMAR_ARG(path, args.text("vaultPath"));
         respond(answer_of(prepare_selected_vault_path(*path)));
       }},
      {"default_vault_path", QUILLMAR_HANDLER {
         resolve_command_result(respond, default_vault_path());
       }},
      {"save_vault", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return save_vault(s); });
       }},
      {"save_backup_settings", QUILLMAR_HANDLER {
         QUILLMAR_ARG(settings, args.structured<BackupAutomationSettings>("settings"));
         in_session(app, respond, [&](SessionSlot& s) {
           return save_backup_settings(s, std::move(*settings));
         });
       }},
      {"export_encrypted_backup", QUILLMAR_HANDLER {
         QUILLMAR_ARG(path, args.text("backupPath"));
         in_session(app, respond, [&](SessionSlot& s) {
           return export_encrypted_backup(s, *path);
         });
       }},
      {"create_versioned_backup", QUILLMAR_HANDLER {
         QUILLMAR_ARG(dir, args.text("backupDir"));
         in_session(app, respond, [&](SessionSlot& s) {
           return create_versioned_backup(s, *dir);
         });
       }},
      {"list_encrypted_backups", QUILLMAR_HANDLER {
         QUILLMAR_ARG(dir, args.text("backupDir"));
         in_session(app, respond, [&](SessionSlot& s) {
           return list_encrypted_backups(s, *dir);
         });
       }},
      {"restore_encrypted_backup", QUILLMAR_HANDLER {
         QUILLMAR_ARG(backup, args.text("backupPath"));
         QUILLMAR_ARG(vault, args.text("vaultPath"));
         in_session(app, respond, [&](SessionSlot& s) {
           return restore_encrypted_backup(s, *backup, *vault);
         });
       }},

      // Unlock: notifications and the fingerprint check.
      {"save_notification_settings", QUILLMAR_HANDLER {
         QUILLMAR_ARG(settings, args.structured<NotificationSettings>("settings"));
         resolve_command_result(respond,
                                save_notification_settings(app.vault, std::move(*settings)));
       }},
      {"test_telegram_safe_message", QUILLMAR_HANDLER {
         QUILLMAR_ARG(settings, args.structured<NotificationSettings>("settings"));
         QUILLMAR_ARG(message, args.text("message"));
         resolve_command_result(respond,
                                test_telegram_safe_message(app.vault, *settings, *message));
       }},
      {"send_login_telegram_notification", QUILLMAR_HANDLER {
         resolve_command_result(respond,
                                send_login_telegram_notification(app.vault, local_device_name()));
       }},
      {"biometric_availability", QUILLMAR_HANDLER {
         respond(answer_of(biometric_availability()));
       }},
      {"verify_biometric", QUILLMAR_HANDLER {
         resolve_command_result(respond, verify_biometric());
       }},

      // Password generator.
      {"generate_secure_password", QUILLMAR_HANDLER {
         answer_json_text(args, respond, &generate_secure_password_command);
       }},
      {"generate_secure_passphrase", QUILLMAR_HANDLER {
         answer_json_text(args, respond, &generate_secure_passphrase_command);
       }},

      // Vault records, catalogue, drafts, reminders.
      {"add_category", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<CategoryInput>("category"));
         element_in_session(app, respond, [&](SessionSlot& s) { return add_category(s, *input); });
       }},
      {"add_project", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<ProjectInput>("project"));
         element_in_session(app, respond, [&](SessionSlot& s) { return add_project(s, *input); });
       }},
      {"add_template", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<TemplateInput>("template"));
         element_in_session(app, respond, [&](SessionSlot& s) { return add_template(s, *input); });
       }},
      {"clear_drafts", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return clear_drafts(s); });
       }},
      {"clear_login_history", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return clear_login_history(s); });
       }},
      {"delete_category", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("categoryId"));
         in_session(app, respond, [&](SessionSlot& s) { return delete_category(s, *id); });
       }},
      {"delete_draft", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("draftId"));
         in_session(app, respond, [&](SessionSlot& s) { return delete_draft(s, *id); });
       }},
      {"delete_project", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("projectId"));
         in_session(app, respond, [&](SessionSlot& s) { return delete_project(s, *id); });
       }},
      {"delete_record", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("recordId"));
         in_session(app, respond, [&](SessionSlot& s) { return delete_record(s, *id); });
       }},
      {"delete_reminder", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("reminderId"));
         in_session(app, respond, [&](SessionSlot& s) { return delete_reminder(s, *id); });
       }},
      {"delete_template", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("templateId"));
         in_session(app, respond, [&](SessionSlot& s) { return delete_template(s, *id); });
       }},
      {"get_draft_for_edit", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("draftId"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return get_draft_for_edit(s, *id);
         });
       }},
      {"get_record_for_edit", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("recordId"));
         in_session(app, respond, [&](SessionSlot& s) { return get_record_for_edit(s, *id); });
       }},
      {"get_records", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return get_records(s); });
       }},
      {"get_vault_data", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return get_vault_data(s); });
       }},
      {"increment_record_view_count", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("recordId"));
         resolve_command_result(respond, increment_record_view_count(app.vault.session, *id));
       }},
      {"launch_server_connection", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<ServerConnectionInput>("input"));
         resolve_command_result(respond, launch_server_connection(*input));
       }},
      {"list_reminders", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return list_reminders(s); });
       }},
      {"rename_category", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<RenameCategoryInput>("category"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return rename_category(s, *input);
         });
       }},
      {"reorder_categories", QUILLMAR_HANDLER {
         QUILLMAR_ARG(ids, args.text_list("categoryIds"));
         in_session(app, respond, [&](SessionSlot& s) { return reorder_categories(s, *ids); });
       }},
      {"reset_system_template", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("templateId"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return reset_system_template(s, *id);
         });
       }},
      {"restore_recycle_bin_record", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("entryId"));
         in_session(app, respond, [&](SessionSlot& s) {
           return restore_recycle_bin_record(s, *id);
         });
       }},
      {"reveal_sensitive_field", QUILLMAR_HANDLER {
         QUILLMAR_ARG(record, args.text("recordId"));
         QUILLMAR_ARG(field, args.text("fieldKey"));
         in_session(app, respond, [&](SessionSlot& s) {
           return reveal_sensitive_field(s, *record, *field);
         });
       }},
      {"save_draft", QUILLMAR_HANDLER {
         QUILLMAR_ARG(draft, args.element<VaultDraft>("draft"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return save_draft(s, std::move(*draft));
         });
       }},
      {"search_records", QUILLMAR_HANDLER {
         QUILLMAR_ARG(keyword, args.text("keyword"));
         in_session(app, respond, [&](SessionSlot& s) { return search_records(s, *keyword); });
       }},
      {"toggle_reminder", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("reminderId"));
         QUILLMAR_ARG(enabled, args.boolean("enabled"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return toggle_reminder(s, *id, *enabled);
         });
       }},
      {"update_project", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<ProjectUpdateInput>("project"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return update_project(s, *input);
         });
       }},
      {"update_record", QUILLMAR_HANDLER {
         QUILLMAR_ARG(record, args.structured<Record>("record"));
         in_session(app, respond, [&](SessionSlot& s) {
           return update_record(s, std::move(*record));
         });
       }},
      {"update_template", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<TemplateUpdateInput>("template"));
         element_in_session(app, respond, [&](SessionSlot& s) {
           return update_template(s, *input);
         });
       }},

      // Vault commands whose bodies the dispatcher serves.
      {"add_record", QUILLMAR_HANDLER {
         QUILLMAR_ARG(input, args.structured<RecordInput>("record"));
         in_session(app, respond, [&](SessionSlot& s) { return add_record(s, std::move(*input)); });
       }},
      {"copy_template", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("templateId"));
         element_in_session(app, respond, [&](SessionSlot& s) { return copy_template(s, *id); });
       }},
      {"reorder_projects", QUILLMAR_HANDLER {
         QUILLMAR_ARG(ids, args.text_list("projectIds"));
         in_session(app, respond, [&](SessionSlot& s) { return reorder_projects(s, *ids); });
       }},
      {"empty_recycle_bin", QUILLMAR_HANDLER {
         in_session(app, respond, [](SessionSlot& s) { return empty_recycle_bin(s); });
       }},
      {"permanently_delete_recycle_bin_record", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("entryId"));
         in_session(app, respond, [&](SessionSlot& s) {
           return permanently_delete_recycle_bin_record(s, *id);
         });
       }},
      {"copy_sensitive_field", QUILLMAR_HANDLER {
         QUILLMAR_ARG(record, args.text("recordId"));
         QUILLMAR_ARG(field, args.text("fieldKey"));
         in_session(app, respond, [&](SessionSlot& s) {
           return copy_sensitive_field(s, *record, *field);
         });
       }},

      // Creating, unlocking and locking; master password and app lock.
      {"create_vault", QUILLMAR_HANDLER {
         QUILLMAR_ARG(password, args.secret_text("password"));
         QUILLMAR_ARG(path, args.text("vaultPath"));
         QUILLMAR_ARG(name, args.optional_text("vaultName"));
         resolve_command_result(respond,
                                create_vault(std::move(*password), *path, name->value_or("")));
       }},
      {"unlock_vault", QUILLMAR_HANDLER {
         QUILLMAR_ARG(password, args.secret_text("password"));
         QUILLMAR_ARG(path, args.text("vaultPath"));
         resolve_command_result(respond, unlock_vault(app.vault, std::move(*password), *path));
       }},
      {"lock_vault", QUILLMAR_HANDLER {
         resolve_command_result(respond, lock_vault(app.vault));
       }},
      {"lock_vault_session", QUILLMAR_HANDLER {
         auto required = lock_vault_session(app.vault);
         if (!required) return respond(rejected_answer(required.error()));
         std::string out = "{\"app_lock_required\":";
         json::write_bool(out, *required);
         out += '}';
         respond(answer_of(JsonText{std::move(out)}));
       }},
      {"unlock_delay_remaining", QUILLMAR_HANDLER {
         resolve_command_result(respond, unlock_delay_remaining(app.vault));
       }},
      {"app_lock_delay_remaining", QUILLMAR_HANDLER {
         resolve_command_result(respond, app_lock_delay_remaining(app.vault));
       }},
      {"change_master_password", QUILLMAR_HANDLER {
         QUILLMAR_ARG(current, args.secret_text("currentPassword"));
         QUILLMAR_ARG(next, args.secret_text("newPassword"));
         QUILLMAR_ARG(totp, args.optional_secret_text("remoteTotpCode"));
         auto changed = change_master_password(app.vault, std::move(*current), std::move(*next),
                                               std::move(*totp));
         resolve_command_result(respond, std::move(changed));
       }},
      {"configure_app_lock", QUILLMAR_HANDLER {
         QUILLMAR_ARG(enabled, args.boolean("enabled"));
         QUILLMAR_ARG(current, args.secret_text("currentPassword"));
         QUILLMAR_ARG(next, args.secret_text("newAppPassword"));
         QUILLMAR_ARG(totp, args.text("remoteTotpCode"));
         auto settings = configure_app_lock(app.vault, *enabled, std::move(*current),
                                            std::move(*next), *totp);
         resolve_command_result(respond, std::move(settings));
       }},
      {"unlock_app_lock", QUILLMAR_HANDLER {
         QUILLMAR_ARG(password, args.secret_text("appPassword"));
         resolve_command_result(respond, unlock_app_lock(app.vault, std::move(*password)));
       }},

      // Hosted sync: the automatic-sync setup state served here.
      {"server_sync_automatic_setup_state", QUILLMAR_HANDLER {
         static const SyncSetupReaders readers = device_sync_readers();
         resolve_command_result(respond, with_session(app, [](SessionSlot& s) {
                                  return server_sync_automatic_setup_state(s, readers);
                                }));
       }},

      // Folder sync (the cloud-drive container).
      {"apple_sync_set_enabled", QUILLMAR_HANDLER {
         QUILLMAR_ARG(enabled, args.boolean("enabled"));
         QUILLMAR_ARG(name, args.optional_text("displayName"));
         resolve_command_result(respond, apple_sync_set_enabled(app.vault, *enabled, *name));
       }},
      {"apple_sync_status", QUILLMAR_HANDLER {
         resolve_command_result(respond, apple_sync_status(app.vault));
       }},
      {"apple_sync_now", QUILLMAR_HANDLER {
         QUILLMAR_ARG(name, args.optional_text("displayName"));
         std::optional<Result<AppleSyncStatus>> outcome;
         try {
           outcome.emplace(apple_sync_background(app.vault, *name));
         } catch (...) {
           return respond(rejected_answer("apple_sync_worker_failed"));
         }
         resolve_command_result(respond, std::move(*outcome));
       }},
      {"apple_sync_discover_vaults", QUILLMAR_HANDLER {
         resolve_command_result(respond, apple_sync_discover_vaults());
       }},
      {"apple_sync_import_vault", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("vaultId"));
         QUILLMAR_ARG(path, args.text("vaultPath"));
         QUILLMAR_ARG(known, args.text_list("knownVaultPaths"));
         resolve_command_result(respond, apple_sync_import_vault(app.vault, *id, *path, *known));
       }},
      {"apple_sync_delete_vault", QUILLMAR_HANDLER {
         QUILLMAR_ARG(id, args.text("vaultId"));
         resolve_command_result(respond, apple_sync_delete_vault(*id));
       }},

      // Browser commands served here.
      {"list_browser_capture_proposals", QUILLMAR_HANDLER {
         respond(answer_of(list_browser_capture_proposals(app.browser, app.now_seconds())));
       }},
      {"save_browser_integration_preferences", QUILLMAR_HANDLER {
         QUILLMAR_ARG(preferences, args.structured<BrowserPreferences>("preferences"));
         resolve_command_result(respond, save_browser_integration_preferences(
                                             app.options().paths.browser, *preferences));
       }},

      // Shell commands.
      {"set_window_capture_protection", QUILLMAR_HANDLER {
         QUILLMAR_ARG(enabled, args.boolean("enabled"));
         resolve_command_result(respond, set_window_capture_protection(app.shell(), *enabled));
       }},
      {"runtime_platform", QUILLMAR_HANDLER {
         respond(answer_of(runtime_platform()));
       }},
      {"update_tray_reminder_status", QUILLMAR_HANDLER {
         QUILLMAR_ARG(status, args.structured<TrayReminderStatusInput>("status"));
         resolve_command_result(respond, update_tray_reminder_status(app.tray, *status));
       }},
      {"quit_quillmar_app", QUILLMAR_HANDLER {
         resolve_command_result(respond, quit_quillmar_app(app));
       }},
      {"set_close_to_tray", QUILLMAR_HANDLER {
         QUILLMAR_ARG(enabled, args.boolean("enabled"));
         set_close_to_tray(app.window, *enabled);
         respond(answer_of(NullAnswer{}));
       }},
  };
  return table;
}
// clang-format on

#undef QUILLMAR_HANDLER
#undef QUILLMAR_ARG

const CommandName* find_command(std::string_view name) {
  // Names are 10 to 38 bytes and none has 35; skip the search for the rest.
  if (name.size() < 10 || name.size() > 38 || name.size() == 35) return nullptr;
  for (const auto& command : kCommands) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

std::span<const CommandName> command_table() { return kCommands; }

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool is_command_wired(std::string_view name) {
  return is_command_name(name) && handlers().count(name) != 0;
}

bool handle_invoke(Application& app, InvokeCall call) {
  const CommandName* command = find_command(call.command);
  if (command == nullptr) return false;
  auto handler = handlers().find(command->name);
  if (handler == handlers().end()) return false;
  Handler run = handler->second;
  if (command->worker) {
    app.run_in_worker([&app, run, call = std::move(call)]() mutable {
      CommandArgs args(call.command, call.payload, call.bytes_payload);
      wipe(call.payload);
      run(app, args, call.respond);
    });
    return true;
  }
  CommandArgs args(call.command, call.payload, call.bytes_payload);
  wipe(call.payload);
  run(app, args, call.respond);
  return true;
}

}  // namespace quillmar
