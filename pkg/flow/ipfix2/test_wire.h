// Builds NetFlow v9 packets byte by byte, for tests, fuzz seeds and benchmarks (the IPFIX
// builder is netflow/ipfix/wire_builder.h).
//
//   V9Builder p(/*source_id=*/1, /*sys_uptime=*/10000, /*unix_secs=*/1700000000);
//   p.Template(256, {{8, 4}, {12, 4}});
//   p.Data(256, {192, 0, 2, 1, 198, 51, 100, 2});
//   std::vector<uint8_t> datagram = p.Finish();   // Count filled in
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "netflow/ipfix/wire_builder.h"

namespace flow::ipfix2::testing {

using netflow::ipfix::PutU16;
using netflow::ipfix::PutU32;

// One template entry: the field's type and its size in bytes within a data record.
struct V9Field {
  uint16_t type = 0;
  uint16_t length = 0;
};

class V9Builder {
 public:
  // Writes the 20-byte v9 header. The second number is the count, left 0 until Finish patches it;
  // the sequence number is fixed at 1.
  V9Builder(uint32_t source_id, uint32_t sys_uptime, uint32_t unix_secs) {
    PutU16(bytes_, 9);
    PutU16(bytes_, 0);
    PutU32(bytes_, sys_uptime);
    PutU32(bytes_, unix_secs);
    PutU32(bytes_, 1);
    PutU32(bytes_, source_id);
  }
  // The length includes the 4-byte set header, so an 8-byte body is written as 12. It must fit 16
  // bits, which limits the body to 65531 bytes. No padding is added.
  V9Builder& Set(uint16_t id, const std::vector<uint8_t>& body) {
    PutU16(bytes_, id);
    PutU16(bytes_, static_cast<uint16_t>(body.size() + 4));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    ++count_;
    return *this;
  }
  V9Builder& Template(uint16_t id, const std::vector<V9Field>& fields) {
    std::vector<uint8_t> body;
    PutU16(body, id);
    PutU16(body, static_cast<uint16_t>(fields.size()));
    for (const auto& f : fields) {
      PutU16(body, f.type);
      PutU16(body, f.length);
    }
    return Set(0, body);
  }
  V9Builder& OptionsTemplate(uint16_t id, const std::vector<V9Field>& scope,
                             const std::vector<V9Field>& fields) {
    std::vector<uint8_t> body;
    PutU16(body, id);
    // v9 options templates give these two lengths in bytes, not in fields: each entry takes 4, so
    // two scope fields give 8.
    PutU16(body, static_cast<uint16_t>(scope.size() * 4));
    PutU16(body, static_cast<uint16_t>(fields.size() * 4));
    for (const auto& f : scope) {
      PutU16(body, f.type);
      PutU16(body, f.length);
    }
    for (const auto& f : fields) {
      PutU16(body, f.type);
      PutU16(body, f.length);
    }
    return Set(1, body);
  }
  V9Builder& Data(uint16_t id, const std::vector<uint8_t>& records) { return Set(id, records); }

  // Patches a copy, so the builder can take more sets and be finished again. Bytes 2 and 3 hold
  // the count big-endian: 258 becomes 1, 2.
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out = bytes_;
    out[2] = static_cast<uint8_t>(count_ >> 8);
    out[3] = static_cast<uint8_t>(count_);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint16_t count_ = 0;
};

// Appends big-endian numbers and raw bytes to a record being written.
class Rec {
 public:
  Rec& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Rec& U16(uint16_t v) {
    PutU16(b_, v);
    return *this;
  }
  Rec& U32(uint32_t v) {
    PutU32(b_, v);
    return *this;
  }
  Rec& U64(uint64_t v) {
    // The high half goes first to keep the whole number big-endian.
    PutU32(b_, static_cast<uint32_t>(v >> 32));
    PutU32(b_, static_cast<uint32_t>(v));
    return *this;
  }
  Rec& Bytes(const std::vector<uint8_t>& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  // Lets a Rec be passed straight to Data. The reference is to its own buffer and must not outlive
  // it.
  operator const std::vector<uint8_t>&() const { return b_; }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace flow::ipfix2::testing
