// Work run beside the caller's own: on a thread of its own, or at once on the
// caller's when no thread can be started (the work is then merely not hidden).
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace quillmar {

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

}  // namespace quillmar
