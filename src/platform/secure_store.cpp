/*
 * Keeps the current store in one atomic pointer, which ScopedSecureStore swaps and later puts
 * back. FakeSecureStore holds its items in a map under a mutex, and its read, write and remove
 * each use up a pending failure before touching the map.
 */
#include "platform/secure_store.h"

#include <atomic>
#include <utility>

namespace quillmar::platform {
namespace {

// Null means the system store, which is only built when first used.
std::atomic<SecureStore*> g_current{nullptr};

}  // namespace

SecureStore& current_secure_store() {
  // Acquire pairs with the release in the swap, so a thread that sees the pointer also sees the
  // store fully built.
  SecureStore* store = g_current.load(std::memory_order_acquire);
  return store != nullptr ? *store : system_secure_store();
}

ScopedSecureStore::ScopedSecureStore(SecureStore& store)
    : previous_(g_current.exchange(&store, std::memory_order_acq_rel)) {}

// Out of stack order, this could bring back a pointer to a store already gone.
ScopedSecureStore::~ScopedSecureStore() { g_current.store(previous_, std::memory_order_release); }

// The caller must hold mutex_, which is not recursive.
std::optional<int> FakeSecureStore::take_failure() { return std::exchange(failure_, std::nullopt); }

Result<std::optional<SecretBytes>, int> FakeSecureStore::read(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto status = take_failure()) return Err{*status};
  const auto found = items_.find(key);
  if (found == items_.end()) return std::optional<SecretBytes>{};
  // A copy, so later writes do not change it.
  return std::optional<SecretBytes>{found->second};
}

Result<void, int> FakeSecureStore::write(std::string_view key,
                                         std::span<const unsigned char> value) {
  std::lock_guard lock(mutex_);
  if (const auto status = take_failure()) return Err{*status};
  SecretBytes bytes(value.begin(), value.end());
  const auto found = items_.find(key);
  if (found == items_.end()) {
    items_.emplace(std::string(key), std::move(bytes));
  } else {
    found->second = std::move(bytes);
  }
  return {};
}

Result<void, int> FakeSecureStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto status = take_failure()) return Err{*status};
  const auto found = items_.find(key);
  if (found != items_.end()) items_.erase(found);
  return {};
}

void FakeSecureStore::fail_next(int status) {
  std::lock_guard lock(mutex_);
  // Replaces a status still pending; even 0 counts as a failure.
  failure_ = status;
}

std::size_t FakeSecureStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quillmar::platform
