// The custom-column values of one record being assembled, before they become its custom list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zyflow/zyflow.h"

namespace flow::ipfix2 {

// Which member of a Custom holds the value.
enum class CustomType : uint8_t {
  kStr = 0,
  kUint64 = 1,
  kUint32 = 2,
  kUint16 = 3,
  kUint8 = 4,
  kAddr = 5,
};

// One custom-column value. A fresh value is an empty text.
struct Custom {
  CustomType type = CustomType::kStr;
  std::string str;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  // Byte 0 is 4 (an IPv4 address in bytes 1-4) or 6 (up to 16 address bytes); zero-filled.
  std::array<uint8_t, 17> addr{};

  static Custom Uint64(uint64_t v) {
    Custom c;
    c.type = CustomType::kUint64;
    c.u64 = v;
    return c;
  }
  static Custom Uint32(uint32_t v) {
    Custom c;
    c.type = CustomType::kUint32;
    c.u32 = v;
    return c;
  }
  static Custom Str(std::string v) {
    Custom c;
    c.str = std::move(v);
    return c;
  }
};

// Column id to value: a small flat map, since a record carries a handful of columns. Keeps its
// capacity across Clear so that one map serves many records.
class Customs {
 public:
  void Clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Custom* Find(uint32_t id) {
    for (size_t i = 0; i < size_; ++i) {
      if (entries_[i].first == id) return &entries_[i].second;
    }
    return nullptr;
  }
  // Files `value` under `id`, replacing any value there.
  void Put(uint32_t id, Custom value) {
    if (Custom* c = Find(id)) {
      *c = std::move(value);
      return;
    }
    if (size_ == entries_.size()) entries_.emplace_back();
    entries_[size_].first = id;
    entries_[size_].second = std::move(value);
    ++size_;
  }
  // Files a number under `id`, as Put does, without making a Custom on the way: these run for
  // several columns of every record.
  void PutUint64(uint32_t id, uint64_t v) { Number(id, CustomType::kUint64).u64 = v; }
  void PutUint32(uint32_t id, uint32_t v) { Number(id, CustomType::kUint32).u32 = v; }
  const std::pair<uint32_t, Custom>& at(size_t i) const { return entries_[i]; }

  // Writes the values as the record's custom list, one element each; nothing when empty.
  void WriteTo(zyflow::BVF& record) const;

 private:
  // The entry of `id` (found or appended) set to hold a number of `type`.
  Custom& Number(uint32_t id, CustomType type) {
    Custom* c = Find(id);
    if (c == nullptr) {
      if (size_ == entries_.size()) entries_.emplace_back();
      entries_[size_].first = id;
      c = &entries_[size_++].second;
    }
    // As a fresh Custom: whatever a member other than the one of `type` held goes.
    c->type = type;
    c->str.clear();
    c->u64 = 0;
    c->u32 = 0;
    c->u16 = 0;
    c->u8 = 0;
    c->addr = {};
    return *c;
  }

  std::vector<std::pair<uint32_t, Custom>> entries_;
  size_t size_ = 0;
};

}  // namespace flow::ipfix2
