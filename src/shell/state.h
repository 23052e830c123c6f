// The shared state objects of the running application besides VaultState
// (unlock/vault_state.h). Each exists once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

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

// A login the browser proposed to save or update, waiting for the user.
struct PendingCapture {
  std::string capture_id;
  std::string operation;  // "save" or "update"
  std::string site;       // normalised origin of the page
  std::string title;
  std::string username_hint;    // already masked
  std::int64_t expires_at = 0;  // seconds since the Unix epoch
  bool awaiting_decision = true;
};

// The parts of the browser bridge's state that the application itself
// touches; the bridge server adds its own parts when it lands.
struct BrowserBridgeState {
  Guarded<std::map<std::string, PendingCapture>> pending_captures;
  Guarded<std::map<std::string, std::int64_t>> fill_grants;
  Guarded<std::set<std::string>> identifiers;
};

// Empties the fill grants, the pending captures and the identifier set; a
// poisoned part is skipped.
void clear_bridge_state(BrowserBridgeState& state);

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
