// The shared state of the vault commands: five slots, each behind its own
// lock. Lock order: session first; with it held a throttle may be taken,
// never the reverse. import_session and auto_sync_in_flight are taken alone.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "common/guarded.h"
#include "storage/session.h"
#include "unlock/throttle.h"

namespace quillmar {

// Stands in for the pending import preview until the import subsystem
// provides it.
struct ImportSessionPlaceholder {};

struct VaultState {
  Guarded<SessionSlot> session;
  Guarded<AttemptThrottle> unlock_throttle;
  Guarded<AttemptThrottle> app_lock_throttle;
  Guarded<std::optional<ImportSessionPlaceholder>> import_session;
  // Vault ids with an automatic sync or master-password change running.
  Guarded<std::set<std::string>> auto_sync_in_flight;
  // The save steps of every session opened from this state, set by the
  // application before the first command; none: storage's own.
  const SaveSteps* save_steps = nullptr;
};

}  // namespace quillmar
