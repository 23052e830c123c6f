#include "storage/session.h"

namespace quillmar {

std::string vault_not_unlocked_error() { return std::string(kVaultNotUnlocked); }

Result<UnlockedVault*> visible_session(SessionSlot& slot) {
  if (!slot) return fail(vault_not_unlocked_error());
  if (slot->ui_locked) return fail(std::string(kAppUiLocked));
  return &*slot;
}

}  // namespace quillmar
