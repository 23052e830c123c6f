/*
 * Snapshots an open vault and tells later whether the same vault is still open and, as far as the
 * caller's needs ask, unchanged. VaultGuard::read takes the snapshot; same_vault, holds_for and
 * again compare it with the current session. Locking is noticed through lock_epoch, a counter
 * measured against the value that a LockEpochScope on the same thread was given.
 */
#include "storage/vault_guard.h"

#include <optional>
#include <utility>

#include "common/hash.h"
#include "common/text.h"
#include "storage/durable_write.h"
#include "storage/vault_state.h"

namespace quillmar {
namespace {

// Innermost scope of this thread, chained through outer_. Scopes must end in reverse order on the
// thread that made them; another thread does not see them.
thread_local const LockEpochScope* t_scope = nullptr;

// Nothing when the file cannot be read.
std::optional<std::string> file_hash_of(const UnlockedVault& open) {
  // A temporary session has no file: its change marker stands for it.
  if (open.remote_session) return std::string();
  // Read from disk at each call, so a file replaced behind the session is noticed.
  std::string bytes;
  if (read_file_at_most(open.vault_path, kMaxVaultFileSize, bytes) != 0) return std::nullopt;
  return sha256_hex(bytes);
}

}  // namespace

void note_lock_asked(VaultState& state) { state.lock_epoch.fetch_add(1); }

// The caller supplies started_at, so a lock asked before this scope was built still counts:
// started at 7, counter now 8, lock asked.
LockEpochScope::LockEpochScope(const VaultState& state, std::uint64_t started_at)
    : state_(&state), started_at_(started_at), outer_(t_scope) {
  t_scope = this;
}

LockEpochScope::~LockEpochScope() { t_scope = outer_; }

std::uint64_t command_lock_epoch(const VaultState& state) {
  for (const LockEpochScope* scope = t_scope; scope != nullptr; scope = scope->outer_) {
    if (scope->state_ == &state) return scope->started_at_;
  }
  // With no scope for this state the count starts now, so earlier lock requests go unnoticed.
  return state.lock_epoch.load();
}

bool lock_asked_since_start(const VaultState& state) {
  return state.lock_epoch.load() != command_lock_epoch(state);
}

Result<VaultGuard> VaultGuard::read(const VaultState& state, const UnlockedVault& open,
                                    VaultRequirements needs) {
  return read(&state, open, needs);
}

Result<VaultGuard> VaultGuard::read(const Guarded<SessionSlot>& session, const UnlockedVault& open,
                                    VaultRequirements needs) {
  // Stays null when no scope on this thread covers the session; the guard then never reports a
  // lock.
  const VaultState* state = nullptr;
  for (const LockEpochScope* scope = t_scope; scope != nullptr; scope = scope->outer_) {
    if (&scope->state_->session == &session) {
      state = scope->state_;
      break;
    }
  }
  return read(state, open, needs);
}

Result<VaultGuard> VaultGuard::read(const VaultState* state, const UnlockedVault& open,
                                    VaultRequirements needs) {
  VaultGuard guard;
  guard.needs_ = needs;
  if (state != nullptr) {
    // Points into the state, which must outlive the guard and its copies.
    guard.lock_generation_ = &state->lock_epoch;
    guard.lock_epoch_ = command_lock_epoch(*state);
  }
  guard.vault_id_ = open.data.vault_id;
  guard.vault_path_ = open.vault_path;
  guard.remote_session_ = open.remote_session;
  guard.change_marker_ = open.change_marker;
  if (needs.same_file) {
    auto hash = file_hash_of(open);
    if (!hash) return fail(std::string(needs.changed));
    guard.file_hash_ = std::move(*hash);
  }
  if (needs.same_wrapping) {
    guard.wrapped_key_ = open.vault_file.wrapped_vault_key;
    guard.wrapping_nonce_ = open.vault_file.wrapping_nonce;
    guard.salt_ = open.vault_file.salt;
  }
  return guard;
}

bool VaultGuard::locked_since() const {
  return lock_generation_ != nullptr && lock_generation_->load() != lock_epoch_;
}

// Keeps the old snapshot and swaps only the message.
VaultGuard VaultGuard::answering(std::string_view changed) const {
  VaultGuard guard(*this);
  guard.needs_.changed = changed;
  return guard;
}

bool VaultGuard::same_file(const UnlockedVault& open) const {
  if (open.remote_session != remote_session_) return false;
  if (remote_session_) return open.change_marker == change_marker_;
  // A file that cannot be read now counts as changed.
  auto hash = file_hash_of(open);
  return hash && equals_ignoring_ascii_case(*hash, file_hash_);
}

// Meaningful only if needs.same_wrapping was set at read; otherwise the stored texts are empty.
bool VaultGuard::same_wrapping(const UnlockedVault& open) const {
  return open.vault_file.wrapped_vault_key == wrapped_key_ &&
         open.vault_file.wrapping_nonce == wrapping_nonce_ && open.vault_file.salt == salt_;
}

Status VaultGuard::same_vault_as(const UnlockedVault& open) const {
  if (open.data.vault_id != vault_id_ || open.vault_path != vault_path_ ||
      open.remote_session != remote_session_) {
    return fail(std::string(needs_.changed));
  }
  if (needs_.visible && open.ui_locked) return fail(std::string(kAppUiLocked));
  return {};
}

// Ignores edits: the change marker is not compared. The pointer leads into `slot` and lasts only
// as long as its vault.
Result<UnlockedVault*> VaultGuard::same_vault(SessionSlot& slot) const {
  if (!slot || locked_since()) return fail(std::string(needs_.locked));
  if (auto same = same_vault_as(*slot); !same) return Err{std::move(same).error()};
  return &*slot;
}

Status VaultGuard::holds_for(const UnlockedVault& open) const {
  if (locked_since()) return fail(std::string(needs_.locked));
  if (auto same = same_vault_as(open); !same) return same;
  // The marker is compared first; the file is read and hashed only when same_file was asked.
  if ((needs_.unchanged && open.change_marker != change_marker_) ||
      (needs_.same_file && !same_file(open)) || (needs_.same_wrapping && !same_wrapping(open))) {
    return fail(std::string(needs_.changed));
  }
  return {};
}

Result<UnlockedVault*> VaultGuard::again(SessionSlot& slot) const {
  // Must precede holds_for, which needs a vault to look at.
  if (!slot) return fail(std::string(needs_.locked));
  if (auto held = holds_for(*slot); !held) return Err{std::move(held).error()};
  return &*slot;
}

}  // namespace quillmar
