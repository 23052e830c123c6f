#include "browser_integration/autofill/vault_lock.h"

#include "storage/vault_state.h"

namespace quillmar {

Result<BridgeVaultHold> lock_vault_for_bridge(VaultState& state) {
  auto guard = state.session.lock();
  // A poisoned lock counts as a locked vault.
  if (!guard) return fail(std::string(kVaultNotUnlocked));
  const SessionSlot& slot = **guard;
  if (!slot) return fail(std::string(kVaultNotUnlocked));
  if (slot->ui_locked) return fail(std::string(kAppUiLocked));
  return BridgeVaultHold(std::move(*guard));
}

}  // namespace quillmar
