// The record pair that travels the client's pipeline.
#pragma once

#include <utility>

#include "zyflow/zyflow.h"

namespace zyproxy_client {

// A flow record and the sample-rate multiplier of the datagram (or moment) it came from.
struct BVF {
  zyflow::Record record;
  double SampleRate = 1.0;

  BVF() = default;
  explicit BVF(zyflow::Record r, double sample_rate = 1.0)
      : record(std::move(r)), SampleRate(sample_rate) {}
  zyflow::BVF* operator->() { return &*record; }
  const zyflow::BVF* operator->() const { return &*record; }
};

}  // namespace zyproxy_client
