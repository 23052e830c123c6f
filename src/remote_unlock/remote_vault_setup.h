// Making a vault remote-assisted: a new vault file, or the open local vault
// converted. Both register a fresh server key share, the user's new
// authenticator secret and this device at the remote-unlock service, bind
// hosted sync, seal the document so that it opens only with the password and
// the share, and answer the masked document.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "storage/remote_unlock_access.h"
#include "storage/vault_crypt.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kRemoteInitUnavailable = "remote_unlock_unavailable";
inline constexpr std::string_view kRemoteInitTotpFailed = "remote_unlock_init_totp_failed";
inline constexpr std::string_view kRemoteInitAlreadySealed = "remote_unlock_init_already_sealed";
inline constexpr std::string_view kRemoteInitRejected = "remote_unlock_init_rejected";
inline constexpr std::string_view kRemoteUnlockAlreadyEnabled = "remote_unlock_already_enabled";
inline constexpr std::string_view kCurrentPasswordInvalid = "current_password_invalid";
inline constexpr std::string_view kV1MigrationAnchorFailed = "v1_migration_anchor_failed";
inline constexpr std::string_view kRemoteEphemeralReadOnly = "remote_ephemeral_read_only";
inline constexpr std::string_view kVaultStateUnavailable = "保险箱状态不可用";

// Registers the vault at the service ("/v1/vaults/init"): its account and
// vault ids, the share (standard base64), the authenticator secret and code
// and this device's identity. Any 2xx succeeds; "remote_unlock_unavailable"
// (no answer), "remote_unlock_init_totp_failed" (401, or a body naming
// "verification_failed"), "remote_unlock_init_already_sealed" (409, or
// "already_sealed"), "remote_unlock_init_rejected", or the address error.
Status init_remote_unlock_vault(std::string_view service_base, std::string_view account_id,
                                std::string_view vault_id, std::string_view server_key_share,
                                std::string_view totp_secret, std::string_view totp_code,
                                const LocalDeviceCredential& credential);

struct RemoteVaultCreateInput {
  SecretString password;
  std::string vault_path;
  std::string server_url;  // taken and not used: the built-in service answers
  std::string account_id;
  SecretString totp_secret;
  SecretString totp_code;
};

// create_remote_assisted_vault: the new vault becomes the session and its
// masked document's compact JSON is appended to `answer`; else the
// classified failure text. Secrets of the input are wiped on every path.
// `params` are the new file's Argon2id costs (tests pass small ones).
Status create_remote_assisted_vault(VaultState& state, RemoteVaultCreateInput input,
                                    std::string& answer,
                                    const KdfParams& params = kNewVaultKdfParams);

struct RemoteUnlockEnableInput {
  SecretString current_password;
  std::string server_url;  // taken and not used
  std::string account_id;
  SecretString totp_secret;
  SecretString totp_code;
};

// enable_remote_unlock_for_current_vault. A version-1 file is first
// rewritten as version 2 with `migration_params`. The service and the hosted
// binding are asked without the session lock; the conversion is then applied
// to the document as it is by then, and only while the same vault is open
// and unlocked: else "保险箱未解锁" / "应用界面已锁定", or "保险箱状态不可用" for
// another vault, and the credential saved for the service stays. Once the
// converted file is on disk the session follows it, even when its rollback
// anchor cannot be written (that failure is still the answer).
Status enable_remote_unlock_for_current_vault(
    VaultState& state, RemoteUnlockEnableInput input, std::string& answer,
    const KdfParams& migration_params = kNewVaultKdfParams);

}  // namespace quillmar
