/*
 * Hands out change markers, guards access to the open session and ends sessions, moving the slow
 * wiping of a document to a background thread.
 */
#include "storage/session.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace quillmar {

std::uint64_t next_change_marker() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string vault_not_unlocked_error() { return std::string(kVaultNotUnlocked); }

Result<UnlockedVault*> visible_session(SessionSlot& slot) {
  // A missing session is reported before a locked one, and the slot is not read when empty.
  if (!slot) return fail(vault_not_unlocked_error());
  if (slot->ui_locked) return fail(std::string(kAppUiLocked));
  return &*slot;
}

void EndedSessions::end(SessionSlot& slot) {
  if (!slot) return;
  auto ended = std::make_unique<UnlockedVault>(std::move(*slot));
  slot.reset();
  // Replaced on the caller's thread, so the key does not wait for the document's slower end.
  ended->vault_key = SecretKey{};
  std::lock_guard hold(mutex_);
  // One at a time: a session ended just before is normally long gone.
  if (going_.joinable()) going_.join();
  try {
    going_ = std::jthread([gone = std::move(ended)]() mutable { gone.reset(); });
  } catch (const std::system_error&) {
    ended.reset();
  }
}

void EndedSessions::wait() {
  std::lock_guard hold(mutex_);
  if (going_.joinable()) going_.join();
}

}  // namespace quillmar
