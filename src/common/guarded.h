// Shared state behind a mutex that remembers when a holder unwound mid-update.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "common/result.h"

namespace quillmar {

// The error of locking a Guarded whose earlier holder left by an exception;
// callers map it to their own text.
struct PoisonedLock {};

template <class T>
class Guarded {
 public:
  // Exclusive access to the value for as long as it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // More exceptions in flight than when we locked: the holder is being
      // unwound and may have left the value half-updated.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the mutex; fails, without holding it, once poisoned.
  Result<Guard, PoisonedLock> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return Err<PoisonedLock>{};
    return Guard(*this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written only under mutex_
  T value_;
};

}  // namespace quillmar
