// The decoder of client types that take no flow from datagrams ("zyflow", "internal").
#pragma once

#include <cstdint>
#include <span>

#include "pkg/common/flowadaptor/flow_adaptor.h"

namespace flow::noop {

// Accepts no datagram: reads none of it, makes no record, logs nothing, so the client hands
// nothing on for it. Stateless: Decode may run on any number of tasks at once.
class NoOp final : public common::flowadaptor::FlowAdaptor {
 public:
  bool Decode(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out) override;
};

}  // namespace flow::noop
