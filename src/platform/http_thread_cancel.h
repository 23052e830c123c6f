// A cancel rule for every request a thread makes while a scope lives, for
// callers that cannot hand a flag to each request: the application's
// commands on the open vault, whose waits on a service end when the vault
// locks.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmar::platform {

// A generation that moves on with every lock asked; a wait started in one
// generation ends once it moved, however briefly the lock took.
using HttpCancelGeneration = std::atomic<std::uint64_t>;

// While it lives, a request of this thread stops (kCancelled) as soon as
// `generation` is no longer `started_at`, within about 50 ms, and one asked
// to stop before it starts sends nothing. Scopes nest; the innermost counts.
class HttpThreadCancelScope {
 public:
  HttpThreadCancelScope(const HttpCancelGeneration& generation, std::uint64_t started_at);
  ~HttpThreadCancelScope();
  HttpThreadCancelScope(const HttpThreadCancelScope&) = delete;
  HttpThreadCancelScope& operator=(const HttpThreadCancelScope&) = delete;

  bool cancel_asked() const { return generation_->load() != started_at_; }

 private:
  const HttpCancelGeneration* generation_;
  std::uint64_t started_at_;
  const HttpThreadCancelScope* outer_;
};

// The calling thread's innermost scope; null outside any.
const HttpThreadCancelScope* thread_http_cancel();

}  // namespace quillmar::platform
