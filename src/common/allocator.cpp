#include "common/allocator.h"

#include <malloc.h>

namespace quillmar {

void keep_large_blocks_in_heap() {
  // Also stops glibc moving the threshold itself; only the trimming of the
  // heap's free top returns memory to the system, as before.
  (void)::mallopt(M_MMAP_THRESHOLD, 512 * 1024 * 1024);
}

}  // namespace quillmar
