#include "platform/hugepages/hugepages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform::hugepages {

void* MapHugeChunk() {
  // Twice the size, so that an aligned chunk lies inside; the rest goes back at once.
  void* m =
      ::mmap(nullptr, 2 * kHugeChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* raw = static_cast<char*>(m);
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  auto* base = reinterpret_cast<char*>((at + kHugeChunk - 1) & ~(kHugeChunk - 1));
  if (base > raw) ::munmap(raw, static_cast<size_t>(base - raw));
  const size_t tail = static_cast<size_t>(raw + 2 * kHugeChunk - (base + kHugeChunk));
  if (tail > 0) ::munmap(base + kHugeChunk, tail);
  ::madvise(base, kHugeChunk, MADV_HUGEPAGE);
  return base;
}

bool Prefault(void* at, size_t len) {
  if (len == 0) return true;
  if (::madvise(at, len, MADV_POPULATE_WRITE) == 0) return true;
  // EINVAL: a kernel without it (before 5.14); anything else (ENOMEM, EFAULT) is final.
  if (errno != EINVAL) return false;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* p = static_cast<volatile char*>(at);
  for (size_t off = 0; off < len; off += page) p[off] = 0;
  p[len - 1] = 0;
  return true;
}

}  // namespace platform::hugepages
