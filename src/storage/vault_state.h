// The shared state of the vault commands: four slots, each behind its own
// lock, and what the application wires in before the first command. Lock
// order: session first; with it held a throttle may be taken, never the
// reverse. auto_sync_in_flight is taken alone. It sits this low so that the
// sync libraries and unlock, which both work on it, stay apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/guarded.h"
#include "common/time.h"
#include "storage/remote_unlock_access.h"
#include "storage/session.h"

namespace quillmar {

// A password-guessing throttle (unlock's rules, unlock/throttle.h). It lives
// only in memory.
struct AttemptThrottle {
  // Attempts are refused until this instant; nothing means no wait.
  std::optional<TimePoint> locked_until;
  // Failures since the last success or reset; saturates.
  std::uint32_t failed_attempts = 0;

  bool operator==(const AttemptThrottle&) const = default;
};

// What every lock asks of the subsystems above this one. The application
// fills them (Application's constructor); by default they do nothing.
struct LockSteps {
  // Forgets the pending import preview (its records hold secrets).
  std::function<void()> drop_import_session = [] {};
  // Forgets fill grants, pending captures and the like, and takes a copied
  // secret back from the clipboard.
  std::function<void()> clear_bridge_state = [] {};
  // Stops a running password-health scan.
  std::function<void()> cancel_health_scan = [] {};
};

struct VaultState {
  // Declared first, so that it waits for the sessions it drops after the rest is gone.
  EndedSessions ended_sessions;
  Guarded<SessionSlot> session;
  Guarded<AttemptThrottle> unlock_throttle;
  Guarded<AttemptThrottle> app_lock_throttle;
  // A server vault's restore and its open as a temporary session count their
  // failures here, apart: a damaged copy from a service makes the right
  // password fail, and must not lock this computer's own vaults out.
  Guarded<AttemptThrottle> restore_throttle;
  // Vault ids with an automatic sync or master-password change running.
  Guarded<std::set<std::string>> auto_sync_in_flight;
  // Moves on with every lock asked (storage/vault_guard.h).
  std::atomic<std::uint64_t> lock_epoch{0};

  // Wired by the application's constructor before the first command and
  // only read afterwards; the defaults serve a state without an application.
  LockSteps lock_steps;
  // Remote unlock; never null.
  std::unique_ptr<RemoteUnlockAccess> remote_unlock = std::make_unique<NotBuiltRemoteUnlock>();
  // The save steps of every session opened from this state (the application
  // owns them); none: storage's own.
  const SaveSteps* save_steps = nullptr;
};

}  // namespace quillmar
