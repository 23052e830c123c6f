// Replacing the authenticator of the open remote-assisted vault: the
// service is shown a current code of the old secret and a first code of the
// new one, then the vault records the change, rebinds hosted sync and is
// saved.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kTotpReplaceFailed = "remote_unlock_totp_replace_failed";
// The service took the new secret but the vault could not be saved: the new
// authenticator is the one that works, and the change is still in memory.
inline constexpr std::string_view kTotpReplacedNotSaved = "remote_unlock_totp_replaced_not_saved";

struct TotpReplaceInput {
  std::string server_url;  // taken and not used
  SecretString current_totp_code;
  SecretString new_totp_secret;
  SecretString new_totp_code;
};

// replace_remote_unlock_totp: the masked document's compact JSON appended
// to `answer`. The service and the hosted binding are asked without the
// session lock; the change is then recorded in the document as it is by
// then. Every failure before the service took the new secret is
// "remote_unlock_totp_replace_failed"; after it, a vault locked or replaced
// meanwhile or a failed save is "remote_unlock_totp_replaced_not_saved". A
// hosted rebind that fails leaves hosted sync waiting for it
// ("totp_bind_required") and does not fail the command.
Status replace_remote_unlock_totp(VaultState& state, TotpReplaceInput input, std::string& answer);

}  // namespace quillmar
