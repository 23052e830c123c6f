// Threads the application starts itself: named within Linux's 15-byte limit,
// with a chosen stack size, and a small pool for blocking command work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace quillmar {

// Linux keeps at most 15 bytes of a thread name; longer names are cut at a
// character boundary so the name stays valid UTF-8.
std::string linux_thread_name(std::string_view name);
// Names the calling thread; a failure is ignored.
void set_current_thread_name(std::string_view name);

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Runs `task` on a new thread named `name` with `stack_size` bytes of stack
// (0: the default) and waits for it. Fails only when the thread cannot be made.
Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size,
                                std::function<void()> task);
// Starts a detached thread named `name` with the default stack.
Status start_detached_thread(std::string_view name, std::function<void()> task);

// Fixed threads named `name` that run queued blocking work; the destructor
// finishes the queue and joins them. With one thread the tasks run one at a
// time in the order they were submitted.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 4, std::string_view name = "quillmar-worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Blocks until the queue is empty and no task runs.
  void wait_idle();
  // Whether the queue is empty and no task runs, at this moment.
  bool idle();

 private:
  void work(const std::string& name);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillmar
