// Password-guessing throttles: the master password's and the app lock's,
// with one failure schedule. They live only in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "common/time.h"
#include "storage/vault_state.h"

namespace quillmar {

inline constexpr std::string_view kUnlockStateUnavailable = "解锁状态不可用";
inline constexpr std::string_view kAppLockStateUnavailable = "应用锁状态不可用";

// The failure schedule, on a throttle whose lock the caller holds: counts one
// failure at `now`; the 5th-9th start a 30 s wait, the 10th-19th 300 s, every
// later one 3600 s, each from its own moment.
void record_app_lock_failure(AttemptThrottle& throttle, TimePoint now);

// 0 when no wait runs at `now`; else the whole seconds left, at least 1.
// Non-zero means the attempt is refused before anything is read or counted.
std::uint64_t remaining_wait_seconds(const AttemptThrottle& throttle, TimePoint now);

// One guess reserved on a throttle before the password is tested: counted as
// a failure at once, under the throttle's lock, so guesses tested in
// parallel never pass the limit. A guess that turns out right, or that was
// never tested, is given back; otherwise the failure stays counted.
class ReservedAttempt {
 public:
  ReservedAttempt(Guarded<AttemptThrottle>& throttle, std::optional<TimePoint> wait_before,
                  std::optional<TimePoint> wait_set);
  ReservedAttempt(ReservedAttempt&& other) noexcept;
  ReservedAttempt(const ReservedAttempt&) = delete;
  ReservedAttempt& operator=(const ReservedAttempt&) = delete;
  ReservedAttempt& operator=(ReservedAttempt&&) = delete;
  ~ReservedAttempt() = default;

  // Uncounts the guess, and ends the wait it started unless a later guess
  // moved it. Once only; later calls do nothing.
  void give_back();

 private:
  Guarded<AttemptThrottle>* throttle_;
  std::optional<TimePoint> wait_before_;
  std::optional<TimePoint> wait_set_;
};

// Why a guess was not reserved: a wait runs (`wait_seconds`, at least 1), or
// the throttle's lock is poisoned (0).
struct AttemptRefused {
  std::uint64_t wait_seconds = 0;
};

// Reserves one guess on `throttle` at the current time.
Result<ReservedAttempt, AttemptRefused> reserve_attempt(Guarded<AttemptThrottle>& throttle);

// reserve_attempt on the unlock throttle, refused with the text the master
// password's other checks use: "主密码尝试次数过多，请等待 N 秒后再试" or
// "解锁状态不可用".
Result<ReservedAttempt> reserve_unlock_attempt(VaultState& state);

// Counts a failure on `throttle` at the current time; "解锁状态不可用" when
// its lock is poisoned.
Status record_failure(Guarded<AttemptThrottle>& throttle);

// Counts a failed master password on the unlock throttle at the current
// time; "解锁状态不可用" when its lock is poisoned.
Status record_unlock_failure(VaultState& state);

// Counts a failed restore of a server vault, or a failed open of one as a
// temporary session, on their own throttle (VaultState::restore_throttle) at
// the current time; "解锁状态不可用" when its lock is poisoned.
Status record_restore_failure(VaultState& state);

// Refuses a master-password check while the unlock's wait runs, with
// "主密码尝试次数过多，请等待 N 秒后再试" rather than a wrong-password
// text; "解锁状态不可用" when its lock is poisoned.
Status refuse_during_unlock_wait(VaultState& state);

// The unlock_delay_remaining command: the unlock throttle's remaining wait
// now; "解锁状态不可用" when its lock is poisoned.
Result<std::uint64_t> unlock_delay_remaining(VaultState& state);

}  // namespace quillmar
