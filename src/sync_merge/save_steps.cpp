#include "sync_merge/save_steps.h"

#include "sync_merge/stamping.h"

namespace quillmar {

Status record_local_field_versions(UnlockedVault& vault) {
  return record_local_field_versions(vault.vault_file, vault.vault_key, vault.data);
}

void mark_apple_sync_pending(UnlockedVault& vault) {
  AppleSyncSettings& apple = vault.data.apple_sync;
  if (!apple.enabled) return;
  apple.pending = true;
  apple.status = "pending";
}

}  // namespace quillmar
