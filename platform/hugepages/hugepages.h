// Anonymous memory for stores that fill megabytes before they reuse any of it.
//
// Each page of fresh memory costs a page fault on its first touch, and on a virtual machine a
// fault costs tens of microseconds. A chunk of kHugeChunk bytes aligned to its size, with the
// kernel asked to back it with one huge page, costs one fault instead of 512; once touched it is
// resident whole. That one fault still has the kernel clear 2 MiB (milliseconds): a task that
// must not stall takes chunks that another task has made resident beforehand (Prefault).
#pragma once

#include <cstddef>

namespace platform::hugepages {

inline constexpr size_t kHugeChunk = size_t{2} << 20;

// A zero-filled mapping of kHugeChunk bytes aligned to kHugeChunk, with huge pages asked for (the
// request may go unheard: the chunk serves either way); null when no mapping can be made. Given
// back with munmap(chunk, kHugeChunk).
void* MapHugeChunk();

// Makes every page of the fresh, zero-filled mapping [at, at + len) resident and writable, so
// that no later write into it faults: the kernel populates it where it can (MADV_POPULATE_WRITE),
// otherwise one byte a page is written (a zero, leaving the contents as they were). Costs the
// faults on the calling task instead; false when the kernel could not provide the memory.
bool Prefault(void* at, size_t len);

}  // namespace platform::hugepages
