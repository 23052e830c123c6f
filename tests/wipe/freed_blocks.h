// Looks into every block given back to the heap while a watch is open, for a
// known text that should have been wiped before the block was released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::testing {

// Whether the replaced allocation functions are in this build (not under
// AddressSanitizer, which has its own).
bool freed_block_scan_available();

// Counts the released blocks that still hold `marker` while it lives; the
// marker must not live on the heap itself.
class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(std::string_view marker);
  ~FreedBlockWatch();
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  std::size_t hits() const;
};

// Counts the blocks taken from the heap while it lives, on any thread.
class AllocationCount {
 public:
  AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  std::size_t taken() const;

 private:
  std::size_t start_;
};

// `marker` inside filler long enough that a buffer started small outgrows its
// first allocations around it.
inline std::string padded(std::string_view marker) {
  return std::string(700, 'n') + std::string(marker) + std::string(900, 'm');
}

}  // namespace quillmar::testing
