/*
 * Starts named threads in two ways: single pthreads, where a stack size can be chosen, and a pool
 * of std::thread workers fed from a queue. For a single thread, the name and task travel in one
 * heap block whose ownership passes to the new thread. In the pool, one mutex guards the queue,
 * the running count and the stop flag, with one condition variable to wake workers and another to
 * report idleness.
 */
#include "shell/threads.h"

#include <pthread.h>

#include <memory>

namespace quillmar {
namespace {

constexpr std::size_t kLinuxThreadNameBytes = 15;

struct ThreadStart {
  std::string name;
  std::function<void()> task;
};

// Takes ownership of the block, so it is freed when the task returns.
void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  set_current_thread_name(start->name);
  start->task();
  return nullptr;
}

Status spawn(std::string_view name, std::size_t stack_size, std::function<void()> task, bool join) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("thread attributes unavailable");
  if (stack_size != 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return fail("thread stack size refused");
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(task)});
  pthread_t thread;
  // Passes the pointer without giving it up, so a failed creation still frees the block here.
  // After success the thread may already have deleted it, and nothing below may read through it.
  int rc = pthread_create(&thread, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("thread creation failed");
  start.release();  // the thread owns it now
  // A joined task may use the caller's locals; a detached one must own all it needs.
  if (join) {
    pthread_join(thread, nullptr);
  } else {
    pthread_detach(thread);
  }
  return {};
}

}  // namespace

std::string linux_thread_name(std::string_view name) {
  if (name.size() <= kLinuxThreadNameBytes) return std::string(name);
  // With 14 ASCII bytes and a two-byte "é", index 15 is a continuation byte, so the cut moves to
  // 14 and the whole "é" is dropped.
  std::size_t cut = kLinuxThreadNameBytes;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), linux_thread_name(name).c_str());
}

Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size,
                                std::function<void()> task) {
  return spawn(name, stack_size, std::move(task), true);
}

Status start_detached_thread(std::string_view name, std::function<void()> task) {
  return spawn(name, 0, std::move(task), false);
}

// Each worker keeps its own copy of the name, as the view may be gone before it starts. With zero
// threads, submitted tasks would stay queued.
WorkerPool::WorkerPool(std::size_t threads, std::string_view name) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = std::string(name)] { work(name); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker cannot test the flag, miss the wake-up and then sleep
    // through the join.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// Must not be called from a pool task: that task itself keeps running_ above zero, so the wait
// could not end.
void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool WorkerPool::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

void WorkerPool::work(const std::string& name) {
  set_current_thread_name(name);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Counted in the same locked section as the removal, so a task in hand is not mistaken for
    // idleness.
    ++running_;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quillmar
