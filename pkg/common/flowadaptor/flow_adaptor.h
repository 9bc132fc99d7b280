// The per-device client's decoder interface: one datagram in, its flow records appended to a
// record group.
//
// A decoder writes each record straight into the group's arena through the record's setters:
//
//   bool MyDecoder::Decode(std::span<const uint8_t> datagram, RecordGroup& out) {
//     if (!HeaderOk(datagram)) return false;          // rejected: the caller discards the rest
//     for (const Flow& f : Flows(datagram)) {
//       zyflow::BVF r = out.Add();                     // a zeroed record in the group's arena
//       r.SetIpv4SrcAddr(f.src);
//       zyflow::Custom_List customs = r.InitCustom(n); // custom values in place, same arena
//       ...
//     }
//     return true;
//   }
#pragma once

#include <cstdint>
#include <span>

#include "pkg/common/flowadaptor/record_group.h"

namespace common::flowadaptor {

// A decoder of one flow format. Implementations say whether Decode may run on several tasks at
// once; the client's single-task streaming decoder never overlaps calls. Concurrent calls always
// get different groups.
class FlowAdaptor {
 public:
  virtual ~FlowAdaptor() = default;
  // Decodes one datagram, appending one record per flow to `out` (which may already hold the
  // records of earlier datagrams). Returns whether the datagram was accepted; an accepted
  // datagram may add no records. For a rejected datagram the caller takes back whatever was
  // appended, so a decoder may give up halfway. Never fails otherwise for its content.
  virtual bool Decode(std::span<const uint8_t> datagram, RecordGroup& out) = 0;
};

}  // namespace common::flowadaptor
