/*
 * Replaces the global operator new and delete so that each block carries a header and, while a
 * Counter is alive on the thread, adds to its figures. Allocation goes through Allocate or
 * AllocateAligned to Place, which writes the header; deletion goes to Release, which reads it
 * back. The figures live in thread-local state and the Counter object holds none, so it must be
 * read on the thread that created it.
 */
#include "test/alloc/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace test::alloc {
namespace {

// Plain data, so that the first use on a thread needs no initialisation (operator new may run
// before anything else on it).
struct State {
  bool active;
  uint64_t generation;  // of the Counter alive on this thread
  // Signed, because Release subtracts from it; goes down as counted blocks are freed, unlike total
  // and count.
  int64_t live;
  int64_t peak;
  uint64_t total;
  uint64_t count;
};
thread_local State state{};
// Grows with each Counter made on this thread, so blocks left from an earlier one can be told from
// those of the current one.
thread_local uint64_t generations = 0;

// Every block starts with this header, just before the address handed out: where the block
// begins, and how many bytes it counts for (0: none) under which Counter.
struct alignas(16) Header {
  void* base;
  uint32_t counted;
  uint32_t generation;
};
// Allocate steps one Header past the base and Release steps one back. With 16 bytes, the user
// address keeps the 16-byte alignment of its base.
static_assert(sizeof(Header) == 16);

// Needs at least sizeof(Header) bytes of the block before user. The header is written even when
// nothing is counting, because Release reads it for every non-null pointer.
void* Place(void* base, void* user, size_t size) {
  auto* h = static_cast<Header*>(user) - 1;
  h->base = base;
  h->counted = 0;
  h->generation = static_cast<uint32_t>(state.generation);
  if (state.active) {
    h->counted = static_cast<uint32_t>(size);
    state.live += static_cast<int64_t>(size);
    state.total += size;
    ++state.count;
    // Checked only here, since live rises nowhere else.
    if (state.live > state.peak) state.peak = state.live;
  }
  return user;
}

void* Allocate(size_t size) {
  void* base = std::malloc(sizeof(Header) + size);
  if (base == nullptr) throw std::bad_alloc();
  return Place(base, static_cast<Header*>(base) + 1, size);
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  auto a = static_cast<size_t>(align);
  if (a < sizeof(Header)) return Allocate(size);
  // One full alignment unit goes in front to hold the header, and the sum is rounded up because
  // aligned_alloc expects a multiple of the alignment. For align 64 and size 10: (64 + 10 + 63) /
  // 64 * 64 = 128, the user address is base + 64 and the header starts at base + 48.
  size_t rounded = (a + size + a - 1) / a * a;
  void* base = std::aligned_alloc(a, rounded);
  if (base == nullptr) throw std::bad_alloc();
  return Place(base, static_cast<char*>(base) + a, size);
}

void Release(void* p) {
  // Deleting a null pointer is allowed, and there is no header to read.
  if (p == nullptr) return;
  const auto* h = static_cast<Header*>(p) - 1;
  // Only blocks counted by the Counter alive on this thread leave its count.
  if (state.active && h->counted != 0 && h->generation == static_cast<uint32_t>(state.generation)) {
    state.live -= h->counted;
  }
  // The pointer handed out lies inside the block, so the stored base is what must be freed.
  std::free(h->base);
}

}  // namespace

// Resets every figure and takes a new generation, so blocks counted under the previous Counter no
// longer match.
Counter::Counter() { state = State{true, ++generations, 0, 0, 0, 0}; }
// Blocks allocated from here on get counted = 0 and are ignored if freed under a later Counter.
Counter::~Counter() { state.active = false; }
size_t Counter::Peak() const { return static_cast<size_t>(state.peak); }
size_t Counter::Total() const { return static_cast<size_t>(state.total); }
size_t Counter::Allocations() const { return static_cast<size_t>(state.count); }

}  // namespace test::alloc

using test::alloc::Allocate;
using test::alloc::AllocateAligned;
using test::alloc::Release;

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
// The exception must be caught here: leaving a noexcept function would end the program. Callers of
// the nothrow forms expect null instead.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
// The size, alignment and nothrow arguments are ignored in all the forms below, since the header
// already records the base and the counted size.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
