#include "sync_merge/save_steps.h"

#include <string>

#include "common/json/reader.h"
#include "storage/vault_crypt.h"
#include "sync_merge/field_versions.h"
#include "sync_merge/stamping.h"

namespace quillmar {

Status record_local_field_versions(UnlockedVault& vault) {
  constexpr std::string_view kUnavailable = "vault_merge_previous_state_unavailable";
  auto plaintext = decrypt_vault_file(vault.vault_file, vault.vault_key);
  if (!plaintext) return fail(std::string(kUnavailable));
  // The reader's error may quote decrypted text: dropped.
  auto previous = json::read_whole_text<VaultData>(plaintext->view());
  plaintext->clear();
  if (!previous) return fail(std::string(kUnavailable));
  auto replica = sync_replica_id(vault.data.vault_id);
  if (!replica) return Err{std::move(replica).error()};
  stamp_vault_changes(*previous, vault.data, *replica);
  return {};
}

void mark_apple_sync_pending(UnlockedVault& vault) {
  AppleSyncSettings& apple = vault.data.apple_sync;
  if (!apple.enabled) return;
  apple.pending = true;
  apple.status = "pending";
}

}  // namespace quillmar
