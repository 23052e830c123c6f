// How this process's allocator treats large blocks; set once at start, by the
// program (prepare_process) and by the benchmarks, which must measure the
// same allocator.
#pragma once

namespace quillmar {

// Keeps blocks of up to 512 MiB in the heap instead of mapping each one on
// its own, and up to 1 GiB of free heap top instead of giving it back. A save
// of a large vault allocates several buffers of tens of megabytes (the
// document's text, the envelope, the file's bytes read back); each was mapped
// (or the heap grown), faulted in page by page and given back again at every
// save, which made the save grow faster than the vault. Freed memory is not
// wiped by the allocator either way: secrets are wiped before they are freed.
void keep_large_blocks_in_heap();

// Gives the free pages of the heap back to the system, wherever they lie.
// For after many small blocks were freed that the large buffers to come
// cannot reuse: without it they would stay resident beside those buffers.
void give_free_heap_back();

}  // namespace quillmar
