// The background retry of an owed hosted backup for a vault whose automatic
// sync is off: the page calls it after unlocking, every minute and when the
// network returns. It copies what it needs under the session lock, uploads
// without it and commits only when the file on disk is still the one sent.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/vault_state.h"

namespace quillmar {

// The retry's answers (status texts).
namespace backup_retry_status {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kPending = "pending";
}  // namespace backup_retry_status

inline constexpr std::string_view kServerSyncSingleFlightFailed =
    "server_sync_single_flight_failed";
inline constexpr std::string_view kLocalChangedAfterUpload =
    "server_sync_local_changed_after_upload";

// "idle", "pending", "synced", "rollout_waiting" or
// "upgrade_required_read_only"; errors only for the refusals before the
// upload ("保险箱未解锁", the settings' errors, "server_sync_single_flight_failed")
// and those of the freeze.
Result<std::string> retry_pending_remote_backup_background(VaultState& state);

// After a failed retry: the pending marks of the automatic exchange when the
// open vault is still `vault_id`; a copy of the open document.
Result<WipingVaultData> mark_remote_backup_retry_pending(VaultState& state,
                                                         std::string_view vault_id);

}  // namespace quillmar
