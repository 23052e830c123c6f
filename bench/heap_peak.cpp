/*
 * Routes the replaced new and delete forms through one pair that keeps process-wide atomic counts
 * of requested bytes and blocks; PeakScope measures the recorded peak against its starting level.
 */
#include "heap_peak.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_blocks{0};

void note_alloc(std::size_t n) {
  g_blocks.fetch_add(1);
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once another thread has recorded a higher
  // one.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Sized allocations carry their size in a header so delete can account for it.
void* operator new(std::size_t n) {
  // Sixteen bytes, not eight, keep malloc's alignment for the caller: 100 requested takes 116,
  // counted as 100.
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  g_live.fetch_sub(*base);
  g_blocks.fetch_sub(1);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace quillmar::bench {

std::size_t live_heap_bytes() { return g_live.load(); }
std::size_t live_heap_blocks() { return g_blocks.load(); }

// Restarts the one shared peak, so scopes must not overlap: an inner one discards the outer's
// maximum.
PeakScope::PeakScope() : start_(g_live.load()) { g_peak.store(start_); }

std::size_t PeakScope::bytes() const { return g_peak.load() - start_; }

}  // namespace quillmar::bench
