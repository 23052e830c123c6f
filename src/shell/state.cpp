/*
 * Replaces or drops the shared cancel flag under one lock; a scan keeps its own reference, so it
 * can still see the flag set after the slot has moved on.
 */
#include "shell/state.h"

namespace quillmar {

Result<HealthScanRuntime::CancelFlag> HealthScanRuntime::begin() {
  auto running = running_.lock();
  if (!running) return fail("health_scan_state_unavailable");
  if (**running) (**running)->store(true);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  **running = flag;
  return flag;
}

void HealthScanRuntime::finish(const CancelFlag& flag) {
  auto running = running_.lock();
  // Compares pointers, not values: if begin() has replaced flag A with B, a late finish(A) leaves
  // B in place.
  if (running && **running == flag) (*running)->reset();
}

void HealthScanRuntime::cancel() {
  auto running = running_.lock();
  if (!running || !**running) return;
  (**running)->store(true);
  (*running)->reset();
}

#ifdef QUILLMAR_TEST_HOOKS
void HealthScanRuntime::poison_for_test() {
  try {
    auto running = running_.lock();
    throw 0;
  } catch (int) {
  }
}
#endif

}  // namespace quillmar
