// Peak heap of a benchmark program, counted by its own operator new (linked in
// from heap_peak.cpp, which replaces the global allocation functions).
#pragma once

#include <cstddef>

namespace quillmar::bench {

// Bytes allocated and not yet freed, right now.
std::size_t live_heap_bytes();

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
