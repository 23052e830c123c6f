// The shared state objects of the running application besides VaultState
// (storage/vault_state.h). Each exists once per process.
#pragma once

#include <atomic>
#include <memory>

#include "common/guarded.h"
#include "common/result.h"
#include "platform/desktop_shell.h"

namespace quillmar {

// The tray icon, once setup has built it (empty before).
struct TrayState {
  Guarded<std::shared_ptr<TrayIcon>> icon;
};

// Close-to-tray: on at every start, never stored.
struct WindowBehaviorState {
  std::atomic<bool> close_to_tray{true};
};

// Admits one password-health scan at a time through its cancel flag.
class HealthScanRuntime {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;
  // Cancels the running scan and installs a fresh flag for the new one;
  // "health_scan_state_unavailable" when the lock is poisoned.
  Result<CancelFlag> begin();
  // Forgets `flag` when it is still the running scan's.
  void finish(const CancelFlag& flag);
  // Sets and drops the running scan's flag; nothing when none runs.
  void cancel();

#ifdef QUILLMAR_TEST_HOOKS
  // Leaves the lock poisoned, as a holder that failed mid-update would.
  void poison_for_test();
#endif

 private:
  Guarded<CancelFlag> running_;
};

}  // namespace quillmar
