#include "common/side_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "pinned_cores.h"

namespace quillmar {
namespace {

// Every piece runs once, whichever of them throws; the throw reaches the
// caller only after all have run, so nothing a piece uses goes while another
// still runs.
TEST(SidePieces, EveryPieceRunsAndWhatOneThrowsReachesTheCaller) {
  for (const std::size_t thrower : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(thrower);
    std::vector<std::atomic<int>> ran(4);
    EXPECT_THROW(run_pieces(4,
                            [&](std::size_t k) {
                              ran[k]++;
                              if (k == thrower) throw std::runtime_error("piece");
                            }),
                 std::runtime_error);
    for (const auto& count : ran) EXPECT_EQ(count.load(), 1);
  }
  run_pieces(0, [](std::size_t) { FAIL() << "no piece to run"; });
}

// Shares cover [0, count) once each, however the count falls on the threads.
TEST(SidePieces, SharesCoverTheRangeOnce) {
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{1001}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> seen(count);
    run_in_shares(count, 3, 4, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) seen[i]++;
    });
    for (const auto& n : seen) EXPECT_EQ(n.load(), 1);
  }
  EXPECT_THROW(run_in_shares(100, 3, 4,
                             [](std::size_t begin, std::size_t) {
                               if (begin > 0) throw std::runtime_error("share");
                             }),
               std::runtime_error);
}

// A large step is cut for the cores the process may run on, not for all the
// machine's: one core runs it alone, two to four share four pieces, more get
// one each up to eight.
TEST(SidePieces, WorkIsCutForTheCoresAllowed) {
  for (const unsigned cores : testing::core_counts_to_try()) {
    const unsigned expected = cores == 1 ? 1 : std::clamp(cores, 4u, 8u);
    testing::with_cores(cores, [&] { EXPECT_EQ(work_threads(), expected); });
  }
}

}  // namespace
}  // namespace quillmar
