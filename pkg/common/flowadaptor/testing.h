// Test helper: one Decode call into a fresh group, with views of the records it added.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/common/flowadaptor/flow_adaptor.h"

namespace common::flowadaptor::testing {

// What one Decode call gave: whether it accepted the datagram and views of its records, which
// live in the group the result holds.
struct Decoded {
  bool accepted = false;
  std::shared_ptr<RecordGroup> group = std::make_shared<RecordGroup>();
  std::vector<const zyflow::BVF*> records;
};

inline Decoded DecodeAll(FlowAdaptor& adaptor, std::span<const uint8_t> datagram) {
  Decoded d;
  d.accepted = adaptor.Decode(datagram, *d.group);
  for (const auto& e : d.group->entries()) d.records.push_back(&e.record);
  return d;
}

}  // namespace common::flowadaptor::testing
