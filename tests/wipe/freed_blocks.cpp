/*
 * Replaces the global operator new and delete so that blocks released through them are searched
 * for a marker just before they are freed. A FreedBlockWatch sets the marker and reads the hits;
 * an AllocationCount compares a running total of allocations. This state is global, so watches
 * must not overlap.
 */
#include "freed_blocks.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMAR_SCAN_FREED_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMAR_SCAN_FREED_BLOCKS 0
#endif
#endif
#ifndef QUILLMAR_SCAN_FREED_BLOCKS
#define QUILLMAR_SCAN_FREED_BLOCKS 1
#endif

namespace {

std::atomic<const char*> g_marker{nullptr};
// Not atomic: it is written before the release store of g_marker, so a thread whose acquire load
// sees the marker sees its size too.
std::size_t g_marker_size = 0;
std::atomic<std::size_t> g_hits{0};
std::atomic<std::size_t> g_taken{0};

[[maybe_unused]] void release(void* block) noexcept {
  if (block == nullptr) return;
  if (const char* marker = g_marker.load(std::memory_order_acquire)) {
    // The usable size can exceed the size asked for, so leftovers past the requested end count
    // too.
    if (memmem(block, malloc_usable_size(block), marker, g_marker_size) != nullptr) {
      g_hits.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::free(block);
}

}  // namespace

#if QUILLMAR_SCAN_FREED_BLOCKS
// Plain malloc underneath, so every block's usable size is known. The
// array and aligned forms keep their defaults, which come back through these
// or pair among themselves.
void* operator new(std::size_t size) {
  g_taken.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken here for a failure.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_taken.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
#endif

namespace quillmar::testing {

bool freed_block_scan_available() { return QUILLMAR_SCAN_FREED_BLOCKS != 0; }

FreedBlockWatch::FreedBlockWatch(std::string_view marker) {
  g_hits = 0;
  g_marker_size = marker.size();
  g_marker.store(marker.data(), std::memory_order_release);
}

FreedBlockWatch::~FreedBlockWatch() { g_marker.store(nullptr, std::memory_order_release); }

std::size_t FreedBlockWatch::hits() const { return g_hits.load(); }

AllocationCount::AllocationCount() : start_(g_taken.load()) {}

// The total is never reset: 10 at the start and 13 now gives 3.
std::size_t AllocationCount::taken() const { return g_taken.load() - start_; }

}  // namespace quillmar::testing
