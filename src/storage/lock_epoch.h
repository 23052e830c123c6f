// The lock generation of the shared vault state: every lock raises it, and a
// command that opens a session after a wait on a service opens nothing when
// it moved since the command started, so a lock asked meanwhile is not
// undone by the late unlock.
#pragma once

#include <cstdint>

namespace quillmar {

struct VaultState;

// Called first thing by every lock of `state`.
void note_lock_asked(VaultState& state);

// While it lives, the calling thread's command counts as started in the lock
// generation `started_at` of `state`. The caller reads the generation where
// the command takes its place among the locks (the command thread, in the
// page's order), before the command's first wait. Scopes nest; the innermost
// counts.
class LockEpochScope {
 public:
  LockEpochScope(const VaultState& state, std::uint64_t started_at);
  ~LockEpochScope();
  LockEpochScope(const LockEpochScope&) = delete;
  LockEpochScope& operator=(const LockEpochScope&) = delete;

 private:
  friend bool lock_asked_since_start(const VaultState& state);
  const VaultState* state_;
  std::uint64_t started_at_;
  const LockEpochScope* outer_;
};

// Whether a lock of `state` was asked since the calling thread's command
// started; false outside any scope, so a command without a wait opens its
// session as it always did.
bool lock_asked_since_start(const VaultState& state);

}  // namespace quillmar
