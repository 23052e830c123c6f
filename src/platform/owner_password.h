// The login password of the user this program runs as, checked by PAM under
// the service "quillmar" (without /etc/pam.d/quillmar PAM takes the system's
// "other" rules). Toolkit-free, so that it is tested without a display.
#pragma once

#include <cstdint>
#include <optional>

#include "common/secret.h"

namespace quillmar::platform {

// The PAM service name.
inline constexpr const char* kOwnerPamService = "quillmar";

// The prompt's error code for a PAM status; nothing for PAM_SUCCESS, and
// never nothing for any other status:
//   -1 the password or the account was refused;
//   -8 too many attempts (PAM_MAXTRIES);
//   -6 the system could not check (configuration, module or system errors).
std::optional<std::int64_t> owner_password_error(int pam_status);

// Checks `password` for the current user (getpwuid(geteuid())): PAM
// authentication, then the account check. Nothing on success, else the
// error code above. Blocks (modules may delay a refusal): never call it on
// the toolkit's thread. An empty password is refused without asking PAM.
std::optional<std::int64_t> check_owner_password(const SecretString& password);

}  // namespace quillmar::platform
