/*
 * Forwards each save step to a free function of the sync libraries, keeping no state of its own,
 * so storage reaches them only through the SaveSteps interface.
 */
#include "shell/sync_save_steps.h"

#include <utility>

#include "apple_sync/publish.h"
#include "server_sync/device_sync_state.h"
#include "server_sync/sync_settings.h"
#include "storage/save.h"
#include "sync_merge/save_steps.h"

namespace quillmar {

Status SyncSaveSteps::refuse_read_only(const VaultData& data) const {
  return refuse_sync_read_only_save(data);
}

Status SyncSaveSteps::record_local_field_versions(UnlockedVault& session) const {
  // The quillmar:: prefix is needed: inside the class the bare name finds this member first, and
  // the call would recurse.
  return quillmar::record_local_field_versions(session);
}

Status SyncSaveSteps::persist_device_sync_state(const VaultData& data) const {
  return quillmar::persist_device_sync_state(data);
}

void SyncSaveSteps::after_seal(UnlockedVault& session, SealedTextLayout&& layout) const {
  remember_sealed_session_document(session, std::move(layout));
}

void SyncSaveSteps::mark_apple_sync_pending(UnlockedVault& session) const {
  quillmar::mark_apple_sync_pending(session);
}

Result<bool> SyncSaveSteps::stamp_restored_backup(const VaultData& previous,
                                                  VaultData& restored) const {
  // Success always answers true; a failure carries the stamping error on.
  if (auto s = quillmar::stamp_restored_backup(previous, restored); !s) return Err{s.error()};
  return true;
}

}  // namespace quillmar
