// The bridge's hold on the open vault: one request's record reads, matches
// and value reads all happen under the session lock it takes.
#pragma once

#include <string>

#include "common/guarded.h"
#include "common/result.h"
#include "storage/session.h"

namespace quillmar {

struct VaultState;

// The held session lock with its open, visible vault. Released when it dies.
class BridgeVaultHold {
 public:
  UnlockedVault& vault() const { return **guard_; }
  UnlockedVault* operator->() const { return &**guard_; }

 private:
  friend Result<BridgeVaultHold> lock_vault_for_bridge(VaultState& state);
  explicit BridgeVaultHold(Guarded<SessionSlot>::Guard guard) : guard_(std::move(guard)) {}

  Guarded<SessionSlot>::Guard guard_;
};

// Locks the session: "保险箱未解锁" for a poisoned lock or no open vault,
// "应用界面已锁定" while the app lock is up (the lock released in both).
Result<BridgeVaultHold> lock_vault_for_bridge(VaultState& state);

}  // namespace quillmar
