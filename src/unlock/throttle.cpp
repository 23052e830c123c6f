/*
 * Slows password guessing by counting failures and setting a time until which guesses are refused.
 * reserve_attempt counts a guess as failed before its password is tested, and give_back on the
 * result takes that back. Other failures are counted directly by record_failure.
 * record_app_lock_failure and remaining_wait_seconds take no lock themselves; the functions here
 * that call them hold it.
 */
#include "unlock/throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "storage/vault_state.h"

namespace quillmar {

void record_app_lock_failure(AttemptThrottle& throttle, TimePoint now) {
  // Stops at the maximum, since wrapping to 0 would restart the schedule with no wait.
  if (throttle.failed_attempts < std::numeric_limits<std::uint32_t>::max()) {
    ++throttle.failed_attempts;
  }
  const std::uint32_t n = throttle.failed_attempts;
  std::chrono::seconds wait{0};
  if (n >= 20) {
    wait = std::chrono::seconds{3600};
  } else if (n >= 10) {
    wait = std::chrono::seconds{300};
  } else if (n >= 5) {
    wait = std::chrono::seconds{30};
  }
  if (wait.count() > 0) throttle.locked_until = now + wait;
}

std::uint64_t remaining_wait_seconds(const AttemptThrottle& throttle, TimePoint now) {
  if (!throttle.locked_until || *throttle.locked_until < now) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*throttle.locked_until - now);
  // The cast drops fractions: 29.7 s left gives 29, and 0.4 s gives 0, raised to 1 because 0 means
  // no wait.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(whole.count()), 1);
}

ReservedAttempt::ReservedAttempt(Guarded<AttemptThrottle>& throttle,
                                 std::optional<TimePoint> wait_before,
                                 std::optional<TimePoint> wait_set)
    : throttle_(&throttle), wait_before_(wait_before), wait_set_(wait_set) {}

ReservedAttempt::ReservedAttempt(ReservedAttempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      wait_before_(other.wait_before_),
      wait_set_(other.wait_set_) {}

void ReservedAttempt::give_back() {
  Guarded<AttemptThrottle>* guarded = std::exchange(throttle_, nullptr);
  if (!guarded) return;
  auto throttle = guarded->lock();
  if (!throttle) return;
  AttemptThrottle& t = **throttle;
  if (t.failed_attempts > 0) --t.failed_attempts;
  // If the 5th failure set the wait to 12:00:30 and a 6th at 12:00:10 moved it to 12:00:40, giving
  // back the 5th leaves 12:00:40 in place.
  if (wait_set_ && t.locked_until == wait_set_) t.locked_until = wait_before_;
}

Result<ReservedAttempt, AttemptRefused> reserve_attempt(Guarded<AttemptThrottle>& guarded) {
  auto throttle = guarded.lock();
  if (!throttle) return Err{AttemptRefused{0}};
  AttemptThrottle& t = **throttle;
  const TimePoint now = utc_now();
  if (const auto wait = remaining_wait_seconds(t, now); wait > 0) return Err{AttemptRefused{wait}};
  const std::optional<TimePoint> before = t.locked_until;
  // Shares one lock hold with the check above. With 4 failures so far, this guess becomes the 5th
  // and starts the 30 s wait before its password is tested, so a parallel guess is refused
  // meanwhile.
  record_app_lock_failure(t, now);
  std::optional<TimePoint> set;
  if (t.locked_until != before) set = t.locked_until;
  return ReservedAttempt(guarded, before, set);
}

Result<ReservedAttempt> reserve_unlock_attempt(VaultState& state) {
  auto reserved = reserve_attempt(state.unlock_throttle);
  if (reserved) return std::move(*reserved);
  if (reserved.error().wait_seconds == 0) return fail(std::string(kUnlockStateUnavailable));
  return fail(fmt::format("主密码尝试次数过多，请等待 {} 秒后再试", reserved.error().wait_seconds));
}

Status record_failure(Guarded<AttemptThrottle>& guarded) {
  auto throttle = guarded.lock();
  if (!throttle) return fail(std::string(kUnlockStateUnavailable));
  // Counts even while a wait runs; from the 5th failure on, that restarts the wait from now.
  record_app_lock_failure(**throttle, utc_now());
  return {};
}

Status record_unlock_failure(VaultState& state) { return record_failure(state.unlock_throttle); }

Status record_restore_failure(VaultState& state) { return record_failure(state.restore_throttle); }

Status refuse_during_unlock_wait(VaultState& state) {
  auto throttle = state.unlock_throttle.lock();
  if (!throttle) return fail(std::string(kUnlockStateUnavailable));
  if (const auto wait = remaining_wait_seconds(**throttle, utc_now()); wait > 0) {
    return fail(fmt::format("主密码尝试次数过多，请等待 {} 秒后再试", wait));
  }
  return {};
}

// A 0 here means no wait; a lock failure is an error instead.
Result<std::uint64_t> unlock_delay_remaining(VaultState& state) {
  auto throttle = state.unlock_throttle.lock();
  if (!throttle) return fail(std::string(kUnlockStateUnavailable));
  return remaining_wait_seconds(**throttle, utc_now());
}

}  // namespace quillmar
