// The shared state of the vault commands: five slots, each behind its own
// lock, and what the application wires in before the first command. Lock
// order: session first; with it held a throttle may be taken, never the
// reverse. import_session and auto_sync_in_flight are taken alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/guarded.h"
#include "import_export/model.h"
#include "storage/session.h"
#include "unlock/remote_unlock_access.h"
#include "unlock/throttle.h"

namespace quillmar {

// What every lock asks of the subsystems above this one. The application
// fills both (Application's constructor); by default they do nothing.
struct LockSteps {
  // Forgets fill grants, pending captures and the like.
  std::function<void()> clear_bridge_state = [] {};
  // Stops a running password-health scan.
  std::function<void()> cancel_health_scan = [] {};
};

struct VaultState {
  Guarded<SessionSlot> session;
  Guarded<AttemptThrottle> unlock_throttle;
  Guarded<AttemptThrottle> app_lock_throttle;
  Guarded<std::optional<ImportSession>> import_session;
  // Vault ids with an automatic sync or master-password change running.
  Guarded<std::set<std::string>> auto_sync_in_flight;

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
