// Code pages a long-running process touched only while starting: configuration, schema and
// library initialisation run once, yet every page of code they ran stays mapped, and the kernel
// maps code in 64 KiB runs around each page it faults in. Once started, a process may hand those
// mappings back; the code it runs afterwards faults in again from the page cache, page run by
// page run.
//
//   platform::codepages::DropCodePages();   // after start-up, from any task
//
// Only read-only executable mappings of files are dropped, and only those that hold no private
// (copied-on-write) page: their contents are exactly the file's, so dropping them changes what
// is resident, never what the process reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::codepages {

struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  size_t resident = 0;  // bytes of the mapping in memory
};

// Each drop is a call that flushes the address translations of every processor the process's
// tasks ran on, which costs as much for a mapping with a few pages in memory as for one with
// thousands; mappings with less than this in memory are left. A process's code is mostly in
// a few large mappings (the program, the C, C++ and crypto libraries).
inline constexpr size_t kMinDropResident = 256 << 10;

// The ranges of a /proc/<pid>/smaps text that may be dropped: mappings with permissions
// "r-xp", backed by a file (a path), with no anonymous page and at least `min_resident` bytes in
// memory.
std::vector<Range> DroppableCode(std::string_view smaps, size_t min_resident = 0);

// Drops the resident pages of this process's droppable code mappings with at least
// `min_resident` bytes in memory; returns the bytes of the mappings dropped (0 when /proc is not
// readable).
size_t DropCodePages(size_t min_resident = kMinDropResident);

}  // namespace platform::codepages
