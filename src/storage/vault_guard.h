// The one rule of a command that lets the open vault go while it waits (on
// a service, a key derivation, the secure store): under the vault's lock it
// reads what it needs and a `VaultGuard` notes what that read depended on;
// it lets go, waits, and takes the vault again through the guard, which
// answers the vault only when everything the command asked still holds. A
// lock asked since the command was sent always ends that: whatever was
// opened or unlocked again meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "storage/session.h"

namespace quillmar {

struct VaultState;

// Called by every lock of `state` the moment it is asked for (the page's
// call sent, the shortcut pressed), once per lock.
void note_lock_asked(VaultState& state);

// While it lives, the calling thread's command counts as sent in the lock
// generation `started_at` of `state`: the generation read when the page sent
// the call, so a lock asked after that ends it however long it queued.
// Scopes nest; the innermost counts.
class LockEpochScope {
 public:
  LockEpochScope(const VaultState& state, std::uint64_t started_at);
  ~LockEpochScope();
  LockEpochScope(const LockEpochScope&) = delete;
  LockEpochScope& operator=(const LockEpochScope&) = delete;

 private:
  friend std::uint64_t command_lock_epoch(const VaultState& state);
  friend class VaultGuard;
  const VaultState* state_;
  std::uint64_t started_at_;
  const LockEpochScope* outer_;
};

// The generation the calling thread's command started in; outside any scope
// the current one.
std::uint64_t command_lock_epoch(const VaultState& state);

// Whether a lock of `state` was asked since the calling thread's command
// started; false outside any scope.
bool lock_asked_since_start(const VaultState& state);

// What must still hold, beside the vault's id and path and no lock since,
// when the command takes the vault again.
struct VaultRequirements {
  // The answer when the open vault is another one or a requirement failed.
  std::string_view changed;
  // The answer when a lock came meanwhile or nothing is open.
  std::string_view locked = kVaultNotUnlocked;
  // Not hidden by the app lock (else "应用界面已锁定").
  bool visible = true;
  // The vault's file holds the bytes it held (a temporary session: nothing
  // saved since).
  bool same_file = false;
  // The key is wrapped as it was (nothing re-keyed it meanwhile).
  bool same_wrapping = false;
  // No save or install at all since (the change marker).
  bool unchanged = false;
};

class VaultGuard {
 public:
  // Under the session's lock: what a wait about to start reads from `open`.
  // Fails (`changed`) only when `same_file` is asked and the file cannot be
  // read.
  static Result<VaultGuard> read(const VaultState& state, const UnlockedVault& open,
                                 VaultRequirements needs);
  // The same for a command handed only the state's session: the lock
  // generation is the one of the calling thread's command (LockEpochScope);
  // outside any, no lock is seen.
  static Result<VaultGuard> read(const Guarded<SessionSlot>& session, const UnlockedVault& open,
                                 VaultRequirements needs);

  // With the session's lock taken again: the open vault when every
  // requirement holds; else `locked` or `changed`.
  Result<UnlockedVault*> again(SessionSlot& slot) const;
  // The same checks on the vault open now, for a step handed the vault
  // rather than the slot.
  Status holds_for(const UnlockedVault& open) const;
  // The vault, when it is still the one read and no lock came, whatever
  // else changed (for a command that records on a changed vault what it
  // owes it); `same_file` tells whether its file is as read.
  Result<UnlockedVault*> same_vault(SessionSlot& slot) const;
  bool same_file(const UnlockedVault& open) const;
  bool locked_since() const;
  // The same guard for a later step that words "the vault changed" as
  // `changed`.
  VaultGuard answering(std::string_view changed) const;

  const std::string& vault_id() const { return vault_id_; }
  const std::string& vault_path() const { return vault_path_; }
  // The file's SHA-256 (hex) as read; empty unless `same_file`.
  const std::string& file_hash() const { return file_hash_; }

 private:
  VaultGuard() = default;
  static Result<VaultGuard> read(const VaultState* state, const UnlockedVault& open,
                                 VaultRequirements needs);
  bool same_wrapping(const UnlockedVault& open) const;
  Status same_vault_as(const UnlockedVault& open) const;

  VaultRequirements needs_;
  // The state's lock generation and its value when the command was sent.
  const std::atomic<std::uint64_t>* lock_generation_ = nullptr;
  std::uint64_t lock_epoch_ = 0;
  std::string vault_id_;
  std::string vault_path_;
  bool remote_session_ = false;
  std::uint64_t change_marker_ = 0;
  std::string file_hash_;
  std::string wrapped_key_;
  std::string wrapping_nonce_;
  std::string salt_;
};

}  // namespace quillmar
