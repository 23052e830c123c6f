// Work run beside the caller's own: on a thread of its own, or at once on the
// caller's when no thread can be started (the work is then merely not hidden).
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar {

// The threads a large step (a long list read or written, a large text
// decrypted or checked) is cut for: the cores this process may run on, fewer
// than the machine's when it is pinned, and at most eight, past which the
// pieces get small beside their threads' start. With two or three cores it
// is still cut for four: the steps cut their work evenly while other steps
// run beside them on threads of their own, and four pieces even out on two
// cores where two do not.
inline unsigned work_threads() {
  constexpr unsigned kFewest = 4;
  constexpr unsigned kMost = 8;
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return cores < 2 ? 1 : std::clamp(cores, kFewest, kMost);
}

class SideTask {
 public:
  // Runs `task` now, beside the caller. Everything it touches must outlive
  // wait() (or this object, whose end waits too).
  explicit SideTask(std::function<void()> task) : task_(std::move(task)) {
    try {
      thread_ = std::jthread([this] { task_(); });
    } catch (const std::system_error&) {
      task_();
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Returns once the task has run.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> task_;
  std::jthread thread_;  // last: joined before the task goes
};

// Runs `step(k)` for every k in [0, pieces): piece 0 on the caller's thread,
// the others beside it; returns once every piece has run. What a piece
// throws is thrown here, once all have run.
template <class Step>
void run_pieces(std::size_t pieces, const Step& step) {
  std::vector<std::exception_ptr> thrown(pieces);
  const auto one = [&](std::size_t k) {
    try {
      step(k);
    } catch (...) {
      thrown[k] = std::current_exception();
    }
  };
  {
    std::vector<std::unique_ptr<SideTask>> side;
    side.reserve(pieces > 0 ? pieces - 1 : 0);
    for (std::size_t k = 1; k < pieces; ++k) {
      side.push_back(std::make_unique<SideTask>([&one, k] { one(k); }));
    }
    if (pieces > 0) one(0);
  }  // joined
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

// Runs `work(begin, end)` over [0, count) cut into even shares of at least
// `min_share` items, on up to `max_threads` threads (the caller's among them);
// returns once every share has run. What a share throws is thrown here.
template <class Work>
void run_in_shares(std::size_t count, std::size_t min_share, unsigned max_threads,
                   const Work& work) {
  const std::size_t threads =
      std::max(1u, std::min(max_threads, std::thread::hardware_concurrency()));
  const std::size_t shares =
      std::clamp<std::size_t>(count / std::max<std::size_t>(min_share, 1), 1, threads);
  run_pieces(shares, [&](std::size_t k) { work(count * k / shares, count * (k + 1) / shares); });
}

}  // namespace quillmar
