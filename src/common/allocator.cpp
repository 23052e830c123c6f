#include "common/allocator.h"

#include <malloc.h>

namespace quillmar {

void keep_large_blocks_in_heap() {
  constexpr int kThreshold = 512 * 1024 * 1024;
  // Setting it stops glibc moving the threshold itself, and with it the
  // trimming threshold, which it keeps at twice the mapping one: set here
  // alike, or the heap's free top would go back to the system after every
  // save and be faulted in again at the next.
  (void)::mallopt(M_MMAP_THRESHOLD, kThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, 2 * kThreshold);
}

void give_free_heap_back() { (void)::malloc_trim(0); }

}  // namespace quillmar
