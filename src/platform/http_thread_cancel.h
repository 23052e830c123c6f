// A cancel flag for every request a thread makes while a scope lives, for
// callers that cannot hand one to each request: the application's commands
// on the open vault, whose waits on a service end when the vault locks.
#pragma once

#include <atomic>

namespace quillmar::platform {

// How many parties want the waits to end now; zero: none.
using HttpCancelCount = std::atomic<unsigned>;

// The calling thread's count; null outside any scope.
const HttpCancelCount* thread_http_cancel();

// While it lives, a request of this thread stops (kCancelled) as soon as
// `count` is not zero, within about 50 ms, and one asked to stop before it
// starts sends nothing. Scopes nest; the innermost counts.
class HttpThreadCancelScope {
 public:
  explicit HttpThreadCancelScope(const HttpCancelCount& count);
  ~HttpThreadCancelScope();
  HttpThreadCancelScope(const HttpThreadCancelScope&) = delete;
  HttpThreadCancelScope& operator=(const HttpThreadCancelScope&) = delete;

 private:
  const HttpCancelCount* outer_;
};

}  // namespace quillmar::platform
