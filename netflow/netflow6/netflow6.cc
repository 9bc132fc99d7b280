/*
 * Decodes version 6 packets with version 5's header and record readers, taking 4 more padding
 * bytes after each record.
 */
#include "netflow/netflow6/netflow6.h"

namespace netflow::netflow6 {

platform::Status FlowRecord::Unmarshal(read::Buffer& b) {
  // The base must be named: an unqualified call would be this method calling itself.
  if (auto st = netflow5::FlowRecord::Unmarshal(b); !st) return st;
  return read::Uint32(pad3, b);
}

platform::Status Packet::Unmarshal(read::Buffer& b) {
  if (auto st = header.Unmarshal(b); !st) return st;
  return fixed::UnmarshalRecords(records, header.count, b);
}

}  // namespace netflow::netflow6
