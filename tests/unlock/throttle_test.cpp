/*
 * Checks the waiting time imposed after failed unlock attempts. The first tests drive a bare
 * AttemptThrottle and pass in the time themselves; the next ones go through the locked slots of a
 * VaultState and read a test clock. The last two check how the slots start and that a session's
 * key bytes are cleared when it is destroyed.
 */
#include "unlock/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

#include "storage/vault_state.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart = TimePoint{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4}} + 5h;

TEST(AttemptThrottle, FailureSchedule) {
  AttemptThrottle throttle;
  TimePoint now = kStart;
  for (std::uint32_t n = 1; n <= 25; ++n) {
    // Seven seconds is shorter than any wait, so later failures land inside a running one and
    // still count. Failure 5 at 35 s locks until 65 s, and failure 6 at 42 s moves that to 72 s.
    now += 7s;  // each failure at its own moment
    const auto before = throttle.locked_until;
    record_app_lock_failure(throttle, now);
    EXPECT_EQ(throttle.failed_attempts, n);
    // Tested from the highest threshold down, so 12 failures give 300 s and not 30 s.
    const std::chrono::seconds wait = n >= 20 ? 3600s : n >= 10 ? 300s : n >= 5 ? 30s : 0s;
    if (wait == 0s) {
      EXPECT_EQ(throttle.locked_until, before) << n;
    } else {
      EXPECT_EQ(throttle.locked_until, now + wait) << n;
    }
  }
}

TEST(AttemptThrottle, AWaitCheckNeitherCountsNorMovesTheWait) {
  AttemptThrottle throttle;
  for (int i = 0; i < 5; ++i) record_app_lock_failure(throttle, kStart);
  // The right password during the wait: refused by the check alone, which
  // neither counts nor moves the wait.
  const AttemptThrottle before = throttle;
  EXPECT_EQ(remaining_wait_seconds(throttle, kStart + 10s), 20u);
  EXPECT_EQ(throttle, before);
}

TEST(AttemptThrottle, RemainingWait) {
  AttemptThrottle waiting;
  waiting.locked_until = kStart + 30s;
  struct Case {
    const char* name;
    TimePoint now;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {"29.9 s left", kStart + 100ms, 29},     {"0.4 s left", kStart + 29s + 600ms, 1},
      {"the very instant", kStart + 30s, 1},   {"passed", kStart + 30s + 1ns, 0},
      {"clock moved back", kStart - 1h, 3630}, {"clock moved forward", kStart + 1h, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remaining_wait_seconds(waiting, c.now), c.seconds) << c.name;
  EXPECT_EQ(remaining_wait_seconds(AttemptThrottle{}, kStart), 0u);
}

// Wrapping to 0 would drop the wait entirely, so the count stays at its maximum and keeps the
// longest wait.
TEST(AttemptThrottle, CountSaturates) {
  AttemptThrottle throttle;
  throttle.failed_attempts = std::numeric_limits<std::uint32_t>::max();
  record_app_lock_failure(throttle, kStart);
  EXPECT_EQ(throttle.failed_attempts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(throttle.locked_until, kStart + 3600s);
}

TEST(UnlockThrottle, CountsOnTheSharedStateAndAnswersTheWait) {
  TestClock clock(kStart);
  ScopedClock use(clock);
  VaultState state;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(record_unlock_failure(state));
  EXPECT_EQ(*unlock_delay_remaining(state), 0u);
  ASSERT_TRUE(record_unlock_failure(state));
  EXPECT_EQ(*unlock_delay_remaining(state), 30u);
  // 29.1 s of the 30 s are over; the 0.9 s left are answered as 1.
  clock.advance(29s + 100ms);
  EXPECT_EQ(*unlock_delay_remaining(state), 1u);
  clock.advance(1s);
  EXPECT_EQ(*unlock_delay_remaining(state), 0u);
  // The app-lock throttle is a separate slot.
  EXPECT_EQ(**state.app_lock_throttle.lock(), AttemptThrottle{});
}

TEST(UnlockThrottle, PoisonedLockAnswersItsTextAndChangesNothing) {
  VaultState state;
  ASSERT_TRUE(record_unlock_failure(state));
  try {
    auto guard = state.unlock_throttle.lock();
    (*guard)->failed_attempts = 3;
    // Unwinding destroys the guard while an exception is in flight, which is what poisons the
    // lock.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto counted = record_unlock_failure(state);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "解锁状态不可用");
  auto remaining = unlock_delay_remaining(state);
  ASSERT_FALSE(remaining);
  EXPECT_EQ(remaining.error(), "解锁状态不可用");
  EXPECT_TRUE(state.session.lock()) << "the other slots are unaffected";
}

TEST(VaultStateSlots, StartEmpty) {
  VaultState state;
  EXPECT_FALSE((*state.session.lock())->has_value());
  EXPECT_EQ(**state.unlock_throttle.lock(), AttemptThrottle{});
  EXPECT_EQ(**state.app_lock_throttle.lock(), AttemptThrottle{});
  EXPECT_TRUE((*state.auto_sync_in_flight.lock())->empty());
}

// The session is built in a local byte array so that its bytes can still be examined after the
// destructor has run.
TEST(VaultStateSlots, EndingASessionZeroesItsKey) {
  alignas(UnlockedVault) unsigned char storage[sizeof(UnlockedVault)];
  auto* session = new (storage) UnlockedVault;
  // A non-zero fill, so that zeros found afterwards must come from the destructor.
  std::fill(session->vault_key.span().begin(), session->vault_key.span().end(), 0xAB);
  // Taken while the session is alive, since its members may not be used after the destructor call.
  const std::size_t offset = static_cast<std::size_t>(session->vault_key.data() -
                                                      reinterpret_cast<unsigned char*>(storage));
  session->~UnlockedVault();
  for (std::size_t i = 0; i < SecretKey::kSize; ++i) {
    EXPECT_EQ(storage[offset + i], 0) << i;
  }
}

}  // namespace
}  // namespace quillmar
