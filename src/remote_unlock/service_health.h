// Two questions the page asks the remote-unlock service before a vault is
// made remote-assisted: whether it answers (and how it is configured), and
// whether a remote vault name is still free. Neither touches the vault.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quillmar {

inline constexpr std::string_view kRemoteUnlockUnavailable = "remote_unlock_unavailable";
inline constexpr std::string_view kRemoteVaultNameRequired = "remote_vault_name_required";
inline constexpr std::string_view kRemoteVaultNameCheckUnavailable =
    "remote_vault_name_check_unavailable";
inline constexpr std::string_view kRemoteVaultNameCheckRejected =
    "remote_vault_name_check_rejected";
inline constexpr std::string_view kRemoteVaultNameCheckInvalid = "remote_vault_name_check_invalid";

// The service's health answer as the page gets it.
struct RemoteUnlockHealth {
  std::string server_url;  // the normalised built-in service base
  std::string status;
  std::string service;
  std::string kms_provider;
  bool kms_configured = false;
  bool server_storage_configured = false;
  std::string remote_unlock;

  // Compact, keys in the order above.
  void write_json(std::string& out) const;
};

struct RemoteVaultNameStatus {
  bool available = false;
  bool occupied = false;

  // Strict: both keys (or the two-element array), unknown keys skipped, a
  // repeated key refused, nothing after the value.
  static Result<RemoteVaultNameStatus> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
};

// The health answer's reading: strict as the name status's;
// `server_storage_configured` may be missing (false). The answer's
// `server_url` is left empty.
Result<RemoteUnlockHealth> read_remote_unlock_health(std::string_view text);

// remote_unlock_server_health: the address error of the built-in base, or
// "remote_unlock_unavailable" for every failure of the request or its answer.
Result<RemoteUnlockHealth> remote_unlock_server_health();

// remote_vault_name_status for the name as typed (trimmed here): the
// address error, "remote_vault_name_required", "..._check_unavailable",
// "..._check_rejected" or "..._check_invalid".
Result<RemoteVaultNameStatus> remote_vault_name_status(std::string_view account_id);

}  // namespace quillmar
