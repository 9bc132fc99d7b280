// A flow datagram on its way from a listener to the forwarder, with the source it is routed by.
#pragma once

#include "pkg/proxy/flow/bytes.h"
#include "pkg/zyproxy/ipaddr.h"

namespace zyproxy {

struct Datagram {
  IpAddr addr;
  proxy::flow::SharedBytes data;
};

}  // namespace zyproxy
