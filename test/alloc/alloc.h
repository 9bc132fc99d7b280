// Heap accounting for tests that bound what an operation may cost in memory.
//
// A program that uses Counter gets this library's global operator new and delete, which count
// the bytes that a thread allocates while a Counter is alive on it (and nothing otherwise):
//
//   test::alloc::Counter counter;
//   auto result = Decode(datagram);
//   EXPECT_LT(counter.Peak(), 4u << 20);
//
// Only memory taken through operator new is seen (containers, strings, make_shared), not malloc;
// a block counts from its allocation to its release, on the thread that allocated it, and blocks
// that existed before the Counter count for nothing. One Counter at a time per thread.
#pragma once

#include <cstddef>

namespace test::alloc {

class Counter {
 public:
  Counter();  // starts counting on the calling thread, from zero
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // The most bytes live at once since the start, of those allocated since the start.
  size_t Peak() const;
  // Every byte allocated since the start, freed or not.
  size_t Total() const;
  // The number of blocks allocated since the start.
  size_t Allocations() const;
};

}  // namespace test::alloc
