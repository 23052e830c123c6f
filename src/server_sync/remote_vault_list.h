// The vaults an account holds on the hosted sync service, asked for with an
// authenticator code before a server vault is opened or restored, and the
// few codes every failure of that listing and of the restore reaches the
// page as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

// One vault of an account as the service lists it; every key required.
struct RemoteVaultSummary {
  std::string account_id;
  std::string vault_id;
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;

  bool operator==(const RemoteVaultSummary&) const = default;
};

// The service's answer: {"vaults": [...]}, read strictly (an object at the
// top and for every vault, no repeated key, unknown keys skipped).
struct RemoteVaultListEnvelope {
  std::vector<RemoteVaultSummary> vaults;

  static Result<RemoteVaultListEnvelope> from_json_bytes(std::string_view bytes);
};

// The page's answer: a JSON array of the vaults in the given order, each
// with its six keys in table order.
std::string write_remote_vault_list(const std::vector<RemoteVaultSummary>& vaults);

// The account's vaults as that array ("[]" for none), or the failure as
// classify_remote_restore_error gives it: "remote_restore_failed",
// "remote_restore_network_unavailable" or "remote_restore_auth_failed".
// Needs no open vault and changes nothing local.
Result<std::string> list_remote_server_vaults(std::string_view account_id,
                                              std::string_view totp_code);

// The "remote_restore_" code a failure of the listing or of a restore
// reaches the page as; texts it does not know become "remote_restore_failed".
std::string classify_remote_restore_error(std::string_view error);

}  // namespace quillmar
