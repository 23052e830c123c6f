// The release of a remote-assisted vault's server key share (a signed
// challenge when this device holds a credential, then the release with the
// authenticator code) and the merge of the service's recent unlock attempts
// into the login history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "document/vault_data.h"
#include "storage/remote_unlock_access.h"

namespace quillmar {

struct RemoteUnlockChallengeResponse {
  std::string challenge_id;
  std::string challenge;  // standard base64 of the bytes to sign
};

struct RemoteUnlockDeviceIdentity {
  std::string device_id;
  std::string device_name;
  std::string device_public_key;
};

struct RemoteUnlockAttemptResponse {
  std::optional<std::string> device_id;
  std::string ip;
  std::int64_t success = 0;  // non-zero: the attempt succeeded
  std::optional<std::string> failure_reason_code;
  std::string request_id;
  std::string created_at;
};

struct RemoteUnlockReleaseResponse {
  SecretString server_key_share;  // standard base64 of 32 bytes
  std::uint32_t server_share_version = 0;
  std::string client_ip;
  std::string client_region;
  std::vector<RemoteUnlockAttemptResponse> recent_attempts;
};

// Strict readers of the answer bodies (none on any failure).
std::optional<RemoteUnlockChallengeResponse> read_remote_unlock_challenge_response(
    std::string_view body);
std::optional<RemoteUnlockReleaseResponse> read_remote_unlock_release_response(
    std::string_view body);

// Writes `"key":` and the identity object, or null, into a compact body.
void write_remote_unlock_device_identity(std::string& out, std::string_view key,
                                         const std::optional<RemoteUnlockDeviceIdentity>& identity);

// The release against `server_url` (its API base: remote_api_base_url).
// Codes: the address errors, "remote_unlock_unavailable",
// "remote_unlock_challenge_unavailable" (also for a challenge's 401, 403 or
// 404 that is not the service's refusal of the device),
// "remote_restore_device_not_authorized" (that refusal only),
// "remote_unlock_challenge_invalid", the signing errors,
// "remote_restore_auth_failed" (the service said the code was wrong),
// "remote_restore_rate_limited", "remote_unlock_release_rejected" (also for
// a 401 or 403 that does not say so), "remote_unlock_release_invalid".
Result<RemoteUnlockReleaseResponse> release_remote_unlock_key_share(
    std::string_view server_url, std::string_view account_id, std::string_view vault_id,
    std::string_view totp_code, const std::optional<LocalDeviceCredential>& credential);

// The release with the built-in service base, for the restore of a hosted vault.
Result<RemoteUnlockReleaseResponse> release_remote_key_share_for_restore(
    std::string_view account_id, std::string_view vault_id, std::string_view totp_code,
    const LocalDeviceCredential& credential);

// A release answer that does not hold a 32-byte key share: the service's
// fault, never counted as a wrong password.
inline constexpr std::string_view kRemoteUnlockReleaseInvalid = "remote_unlock_release_invalid";
// The release's 401 or 403 whose body is the service's "verification_failed":
// the code was wrong. Any other 401 or 403 is "remote_unlock_release_rejected".
inline constexpr std::string_view kReleaseCodeRefused = "remote_restore_auth_failed";

// Adds the answer's attempts the history lacks, newest first by the times
// their stamps name, at most 1000; this device's own entries are never
// displaced, and attempts whose time does not parse or lies more than a few
// minutes ahead of the real time are refused.
void merge_remote_login_attempts(VaultData& data, const RemoteUnlockReleaseResponse& answer,
                                 const std::optional<LocalDeviceCredential>& credential);

}  // namespace quillmar
