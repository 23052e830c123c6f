// Peak heap of a benchmark program, counted by its own operator new (linked in
// from heap_peak.cpp, which replaces the global allocation functions).
#pragma once

#include <cstddef>
#include <utility>

namespace quillmar::bench {

// Bytes allocated and not yet freed, right now.
std::size_t live_heap_bytes();
// Blocks allocated and not yet freed, right now: each costs the allocator's
// own header and rounding beside its bytes.
std::size_t live_heap_blocks();

// What a value holds on the heap, counted by what dropping it frees.
struct Held {
  std::size_t bytes = 0;
  std::size_t blocks = 0;
};
template <class T>
Held drop_and_count(T& value) {
  const std::size_t bytes = live_heap_bytes();
  const std::size_t blocks = live_heap_blocks();
  { T gone = std::move(value); }
  return {bytes - live_heap_bytes(), blocks - live_heap_blocks()};
}

// Peak heap above what was live when the scope began.
class PeakScope {
 public:
  PeakScope();
  std::size_t bytes() const;
  double mib() const { return static_cast<double>(bytes()) / (1024.0 * 1024.0); }

 private:
  std::size_t start_;
};

}  // namespace quillmar::bench
