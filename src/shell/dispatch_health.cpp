// Password health's commands: the local and breach scans, ignored issues and
// their settings. Not built yet: the names answer as unknown ones.
#include "shell/dispatch_rows.h"

namespace quillmar {
namespace {

constexpr CommandRow kRows[] = {
    {"cancel_password_health_scan", false, nullptr},
    {"ignore_password_health_issue", false, nullptr},
    {"restore_password_health_issue", false, nullptr},
    {"run_account_breach_scan", true, nullptr},
    {"run_local_password_health_scan", true, nullptr},
    {"run_password_breach_scan", true, nullptr},
    {"save_credential_exposure_settings", false, nullptr},
    {"save_password_health_settings", false, nullptr},
};

}  // namespace

CommandRows health_command_rows() { return kRows; }

}  // namespace quillmar
