// Remote-assisted unlock's commands: device authorisation and recovery.
// Not built yet: the names answer as unknown ones.
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

constexpr CommandRow kRows[] = {
    {"begin_device_authorization", false, nullptr},
    {"bind_device_recovery_telegram", false, nullptr},
    {"bootstrap_current_device_authorization", false, nullptr},
    {"create_remote_assisted_vault", false, nullptr},
    {"decide_device_authorization", false, nullptr},
    {"device_authorization_status", false, nullptr},
    {"enable_remote_unlock_for_current_vault", false, nullptr},
    {"finalize_delayed_device_recovery", false, nullptr},
    {"generate_remote_totp_setup", false, nullptr},
    {"list_authorized_devices", true, nullptr},
    {"list_pending_device_authorizations", false, nullptr},
    {"remote_unlock_server_health", false, nullptr},
    {"remote_vault_name_status", false, nullptr},
    {"replace_remote_unlock_totp", false, nullptr},
    {"revoke_authorized_device", false, nullptr},
    {"revoke_current_device", false, nullptr},
    {"start_lost_device_recovery", false, nullptr},
    {"unlock_remote_assisted_vault", false, nullptr},
    {"verify_device_recovery_telegram", false, nullptr},
    {"verify_vault_profile_removal", false, nullptr},
};

}  // namespace

CommandRows remote_unlock_command_rows() { return kRows; }

}  // namespace quillmar
