// RecordGroup: the records of one datagram (or of a few), built in one arena and handed from
// stage to stage of the client's pipeline as one item. Each record is paired with the
// sample-rate multiplier of the datagram it came from.
//
// The arena is a Cap'n Proto message whose first segment belongs to the group and is kept when
// the group is cleared, so a group reused from a pool builds its records without allocating.
// First segments of whole pages come from a shared store of zeroed blocks (see record_group.cc):
// a group then makes resident only the pages its records have used, not its whole arena.
// Records are made in blocks of list elements; a record view stays valid until the group is
// cleared or destroyed, whatever else is added.
//
// Not thread-safe: one task fills a group, then hands the whole group on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zyflow/zyflow.h"

namespace common::flowadaptor {

// A record of a group and the multiplier that came with its datagram.
struct GroupEntry {
  zyflow::BVF record;
  double sample_rate = 1.0;
  // What the last stage files the record under, noted by the task that enriched it while the
  // record is in that core's cache; unset until then.
  std::optional<uint32_t> app{};
};

class RecordGroup {
 public:
  // Records made per list block.
  static constexpr int kBlockRecords = 32;
  // Default first-segment size: a block of records with their custom lists, with room for the
  // lists that enrichment rewrites.
  static constexpr size_t kDefaultArenaWords = 4096;

  explicit RecordGroup(size_t arena_words = kDefaultArenaWords);
  RecordGroup(const RecordGroup&) = delete;
  RecordGroup& operator=(const RecordGroup&) = delete;
  ~RecordGroup();

  // Appends a record with every field at its default and returns its writable view.
  zyflow::BVF Add();
  // Appends a deep copy of `record` (from any message).
  zyflow::BVF Add(const zyflow::BVF& record);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  zyflow::BVF& operator[](size_t i) { return entries_[i].record; }
  const zyflow::BVF& operator[](size_t i) const { return entries_[i].record; }
  std::span<GroupEntry> entries() { return entries_; }
  std::span<const GroupEntry> entries() const { return entries_; }

  // The arena the records live in, for building values (custom lists) that records adopt.
  zyflow::Message& arena() { return *arena_; }

  // True once the records fill half the arena's first segment: a producer that hands the group
  // on then keeps its next records, which might not fit, out of fresh memory.
  bool HalfFull() {
    return arena_dirty_ && arena_->Builder().sizeInWords() * 2 >= first_segment_.size();
  }

  // Drops the records from the n-th on (their arena space is not reused until Clear).
  void Truncate(size_t n);
  // Drops the records for which pred(entry) is true, keeping the order of the rest.
  template <typename Pred>
  size_t RemoveIf(Pred pred) {
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (pred(entries_[i])) continue;
      if (kept != i) entries_[kept] = entries_[i];
      ++kept;
    }
    const size_t removed = entries_.size() - kept;
    entries_.resize(kept);
    return removed;
  }
  // Sets the multiplier of the records from the `from`-th on.
  void SetSampleRate(double sample_rate, size_t from = 0);
  // Drops every record and renews the arena, keeping its first segment.
  void Clear();

 private:
  void NewArena();

  kj::ArrayPtr<capnp::word> first_segment_;  // zero outside the message being built
  bool pooled_segment_ = false;              // from the zeroed-block store, else from new[]
  std::optional<zyflow::Message> arena_;
  std::vector<GroupEntry> entries_;
  zyflow::BVF_List block_;
  int block_used_ = 0;
  bool arena_dirty_ = false;
};

}  // namespace common::flowadaptor
