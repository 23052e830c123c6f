// The small pure rules remote unlock shares: input checks before a vault is
// made remote-assisted or a key share is asked for, the key share's
// decoding, and the two tables that turn failures into what the page shows.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

inline constexpr std::string_view kRemoteCreateInputInvalid = "remote_unlock_create_input_invalid";
inline constexpr std::string_view kRemoteTotpSecretInvalid = "remote_unlock_totp_secret_invalid";
inline constexpr std::string_view kRemoteReleaseInputInvalid =
    "remote_unlock_release_input_invalid";
inline constexpr std::string_view kServerKeyShareInvalid = "server_key_share_invalid";
inline constexpr std::string_view kRemoteUnlockFailedText = "密码错误或保险箱损坏";

// Account id and secret not blank, code six ASCII digits after trimming;
// the secret standard base64 of at least 16 bytes.
Status validate_remote_unlock_create_input(std::string_view account_id,
                                           std::string_view totp_secret,
                                           std::string_view totp_code);

// The server URL's address error (normalize_remote_server_url), then
// "remote_unlock_release_input_invalid" for a blank id or a bad code.
Status validate_remote_unlock_release_input(std::string_view server_url,
                                            std::string_view account_id, std::string_view vault_id,
                                            std::string_view totp_code);

// Standard base64 of exactly 32 bytes, untrimmed; else
// "server_key_share_invalid".
Result<SecretBytes> decode_server_key_share(std::string_view text);

// What a failed remote-assisted unlock or restore shows.
std::string classify_remote_unlock_error(std::string_view error);

// What a failed creation or conversion shows.
std::string classify_remote_vault_create_error(std::string_view error);

// What a refusal of the master-password policy shows: "master_password_weak"
// for the length, space and weak-fragment rules. Only the policy's own texts
// go here, so that another failure that happens to hold "12" (a secure-store
// status, say) is not shown as a weak password.
std::string classify_master_password_policy_error(std::string_view error);

}  // namespace quillmar
