#include "pkg/common/flowadaptor/record_group.h"

#include <kj/exception.h>

#include <cstring>

namespace common::flowadaptor {

RecordGroup::RecordGroup(size_t arena_words)
    : first_segment_(kj::heapArray<capnp::word>(arena_words < 64 ? 64 : arena_words)) {
  std::memset(first_segment_.begin(), 0, first_segment_.asBytes().size());
  entries_.reserve(kBlockRecords);
  NewArena();
}

RecordGroup::~RecordGroup() {
  entries_.clear();
  block_ = {};
  arena_.reset();
}

void RecordGroup::NewArena() {
  // The old message zeroes the part of the first segment it used as it goes.
  block_ = {};
  block_used_ = 0;
  arena_.reset();
  arena_.emplace(first_segment_.asPtr());
  arena_dirty_ = false;
}

zyflow::BVF RecordGroup::Add() {
  if (block_used_ == block_.Len()) {
    block_ = zyflow::NewBVFList(*arena_, kBlockRecords);
    block_used_ = 0;
    arena_dirty_ = true;
  }
  zyflow::BVF record = block_.At(block_used_++);
  entries_.push_back({record, 1.0});
  return record;
}

zyflow::BVF RecordGroup::Add(const zyflow::BVF& record) {
  if (block_used_ == block_.Len()) {
    block_ = zyflow::NewBVFList(*arena_, kBlockRecords);
    block_used_ = 0;
    arena_dirty_ = true;
  }
  const int at = block_used_++;
  block_.Set(at, record);
  zyflow::BVF copy = block_.At(at);
  entries_.push_back({copy, 1.0});
  return copy;
}

void RecordGroup::Truncate(size_t n) {
  if (n < entries_.size()) entries_.resize(n);
}

void RecordGroup::SetSampleRate(double sample_rate, size_t from) {
  for (size_t i = from; i < entries_.size(); ++i) entries_[i].sample_rate = sample_rate;
}

void RecordGroup::Clear() {
  entries_.clear();
  if (arena_dirty_) NewArena();
}

}  // namespace common::flowadaptor
