// The vaults an account holds on the hosted sync service, asked for with an
// authenticator code before a server vault is opened or restored, and the
// few codes every failure of that listing and of the restore reaches the
// page as.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server_sync/sync_messages.h"

namespace quillmar {

// The page's answer: a JSON array of the vaults in the given order, each
// with its six keys in table order.
std::string write_remote_vault_list(const std::vector<RemoteVaultSummary>& vaults);

// The account's vaults as that array ("[]" for none), or the failure as
// classify_remote_restore_error gives it: "remote_restore_failed",
// "remote_restore_network_unavailable" (no answer, a redirect, a refusal that
// is not the service's), "remote_restore_service_unavailable" (a 5xx),
// "remote_restore_rate_limited"
// or "remote_restore_auth_failed" (the service's 401 or 403
// "verification_failed": the code was wrong).
// Needs no open vault and changes nothing local.
Result<std::string> list_remote_server_vaults(std::string_view account_id,
                                              std::string_view totp_code);

// The "remote_restore_" code a failure of the listing or of a restore
// reaches the page as; texts it does not know become "remote_restore_failed".
std::string classify_remote_restore_error(std::string_view error);

}  // namespace quillmar
