/*
 * Tests a value that is kept with its mutex and reached through the guard that lock() hands out.
 * The guard arrives inside a result that can fail, so one `*` or value() unwraps the result and a
 * second `*` reaches the value. A guard destroyed by an exception makes later lock() calls fail;
 * one released normally leaves the value usable. Inner scopes end a guard's life before the same
 * thread locks again.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

TEST(Guarded, LockGivesAccessToTheValue) {
  Guarded<std::vector<int>> numbers(3, 7);
  {
    auto guard = numbers.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(8);
  }
  auto guard = numbers.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, (std::vector<int>{7, 7, 7, 8}));
}

TEST(Guarded, HolderLeftByExceptionPoisonsForGood) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto guard = *value.lock();
        *guard = 2;
        throw std::runtime_error("half way");
      },
      std::runtime_error);
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.lock());  // still poisoned, and the mutex was not left held
}

TEST(Guarded, ExceptionsThatDoNotUnwindTheHolderLeaveItHealthy) {
  Guarded<int> value(1);
  {
    auto guard = *value.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(value.lock());

  // A lock taken and released normally while another exception unwinds.
  struct LocksWhileUnwinding {
    Guarded<int>& target;
    // Runs while "outer" unwinds, yet its guard is both made and destroyed inside that unwinding,
    // so the value must stay healthy and go from 1 to 2.
    ~LocksWhileUnwinding() {
      auto guard = target.lock();
      if (guard) **guard += 1;
    }
  };
  try {
    LocksWhileUnwinding locker{value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  auto guard = value.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 2);
}

TEST(Guarded, MovedGuardReleasesOnce) {
  Guarded<std::string> text("a");
  {
    auto result = text.lock();
    ASSERT_TRUE(result);
    // The moved-from guard stays in `result` until the scope ends and must not unlock a second
    // time.
    auto guard = std::move(result).value();
    guard->append("b");
  }
  auto again = text.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, "ab");
}

TEST(Guarded, ExcludesConcurrentHolders) {
  struct Counter {
    long total = 0;
    int inside = 0;
    bool overlapped = false;
  };
  Guarded<Counter> counter;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = *counter.lock();
        // `inside` is touched only under the lock, so any count but 1 here means two holders at
        // once.
        if (++guard->inside != 1) guard->overlapped = true;
        guard->total += 1;
        --guard->inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto guard = *counter.lock();
  EXPECT_FALSE(guard->overlapped);
  EXPECT_EQ(guard->total, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace quillmar
