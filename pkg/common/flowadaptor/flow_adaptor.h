// The per-device client's decoder interface: one datagram in, its flow records out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zyflow/zyflow.h"

namespace common::flowadaptor {

// What one datagram decoded into. When `accepted` is false the datagram was rejected and
// `records` is empty: the client passes nothing on for it. An accepted datagram may yield no
// records; the client still passes on its (empty) list.
struct DecodeResult {
  std::vector<zyflow::Record> records;  // each record owns its message; they belong to the caller
  bool accepted = false;
};

// A decoder of one flow format. Implementations say whether Decode may run on several tasks at
// once; the client's single-task streaming decoder never overlaps calls.
class FlowAdaptor {
 public:
  virtual ~FlowAdaptor() = default;
  // Decodes one datagram. Never fails for its content: a bad datagram is not accepted.
  virtual DecodeResult Decode(std::span<const uint8_t> datagram) = 0;
};

}  // namespace common::flowadaptor
