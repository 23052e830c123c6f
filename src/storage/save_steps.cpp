/*
 * Gives a session without its own save steps the minimum behaviour: a document whose sync status
 * is read-only is refused, the other steps succeed without touching anything, and a restored
 * backup is reported as not stamped.
 */
#include "storage/save_steps.h"

namespace quillmar {

Status SaveSteps::refuse_read_only(const VaultData& data) const {
  if (data.server_sync.status == "upgrade_required_read_only") {
    return fail("sync_schema_upgrade_required_read_only");
  }
  return {};
}

Status SaveSteps::record_local_field_versions(UnlockedVault&) const { return {}; }

Status SaveSteps::persist_device_sync_state(const VaultData&) const { return {}; }

void SaveSteps::after_seal(UnlockedVault&, SealedTextLayout&&) const {}

void SaveSteps::mark_apple_sync_pending(UnlockedVault&) const {}

Result<bool> SaveSteps::stamp_restored_backup(const VaultData&, VaultData&) const { return false; }

}  // namespace quillmar
