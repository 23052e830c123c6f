// Runs a step with the calling thread (and the threads it starts) allowed on
// fewer cores, so that work cut by the cores it may use is cut that way.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

namespace quillmar::testing {

// The core counts a step cut by `work_threads()` is worth trying with on
// this machine: one, two, odd counts, four and the most.
inline std::vector<unsigned> core_counts_to_try() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  const unsigned cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  std::vector<unsigned> counts;
  for (unsigned n : {1u, 2u, 3u, 4u, 5u, 8u}) {
    if (n <= cores) counts.push_back(n);
  }
  return counts;
}

// Runs `step` on the first `count` of the cores the thread may use (all of
// them for 0), then allows them all again.
template <class Step>
void with_cores(unsigned count, const Step& step) {
  SCOPED_TRACE(::testing::Message() << "on " << count << " cores");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &fewer);
      ++taken;
    }
  }
  if (count > 0) {
    ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
  }
  step();
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

}  // namespace quillmar::testing
