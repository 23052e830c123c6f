/*
 * Compares the state's count of lock requests with the count a command started at, found through a
 * per-thread chain of scopes.
 */
#include "storage/lock_epoch.h"

#include "storage/vault_state.h"

namespace quillmar {
namespace {

thread_local const LockEpochScope* t_scope = nullptr;

}  // namespace

void note_lock_asked(VaultState& state) { state.lock_epoch.fetch_add(1); }

LockEpochScope::LockEpochScope(const VaultState& state, std::uint64_t started_at)
    : state_(&state), started_at_(started_at), outer_(t_scope) {
  t_scope = this;
}

// Scopes must end in reverse order on their own thread, or t_scope would dangle.
LockEpochScope::~LockEpochScope() { t_scope = outer_; }

bool lock_asked_since_start(const VaultState& state) {
  for (const LockEpochScope* scope = t_scope; scope != nullptr; scope = scope->outer_) {
    // Scopes of other states are skipped; started at 4, count now 5, gives true.
    if (scope->state_ == &state) return state.lock_epoch.load() != scope->started_at_;
  }
  return false;
}

}  // namespace quillmar
