#include "storage/session.h"

#include <atomic>

namespace quillmar {

std::uint64_t next_change_marker() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string vault_not_unlocked_error() { return std::string(kVaultNotUnlocked); }

Result<UnlockedVault*> visible_session(SessionSlot& slot) {
  if (!slot) return fail(vault_not_unlocked_error());
  if (slot->ui_locked) return fail(std::string(kAppUiLocked));
  return &*slot;
}

}  // namespace quillmar
