// The remote-assisted unlock and the credential checks that repeat it: the
// profile-removal check of a vault named by path.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"

namespace quillmar {

struct RemoteUnlockInput {
  SecretString password;
  std::string vault_path;
  std::string server_url;  // taken and not used: the built-in service answers
  std::string account_id;
  std::string vault_id;
  SecretString totp_code;
};

// unlock_remote_assisted_vault: installs the session and appends the masked
// document's compact JSON to `answer`; else the classified failure text, or
// "请等待 {N} 秒后再试" while the unlock delay runs. The password is wiped on
// every path. A version-1 file is rewritten as version 2
// with `migration_params`.
Status unlock_remote_assisted_vault(VaultState& state, RemoteUnlockInput input, std::string& answer,
                                    const KdfParams& migration_params = kNewVaultKdfParams);

struct ProfileRemovalInput {
  SecretString password;
  std::string vault_path;
  bool remote_unlock_enabled = false;
  std::string account_id;
  std::string vault_id;
  SecretString totp_code;
};

// The check's answer when the service could not release the share (no
// answer, a failed or unreadable one, its rate limit): nothing was decided
// about the password or the code.
inline constexpr std::string_view kProfileRemovalServiceUnavailable = "remote_unlock_unavailable";

// Whether the credentials open the vault file (locally, or with the key
// share). Only a wrong password or the service's refusal of the code counts
// toward the unlock throttle; a service failure answers
// kProfileRemovalServiceUnavailable. Refused while the unlock delay runs,
// before the file is read: each try is a password guess.
Status authenticate_vault_profile_removal(VaultState& state, const ProfileRemovalInput& input);

// verify_vault_profile_removal: success, kProfileRemovalServiceUnavailable,
// or "vault_profile_removal_auth_failed".
Status verify_vault_profile_removal(VaultState& state, ProfileRemovalInput input);

}  // namespace quillmar
