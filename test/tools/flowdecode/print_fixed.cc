// Prints the fixed-format NetFlow packets (v1, v5, v6, v7): the header with its text form and
// every record's fields by name.
#include <chrono>

#include "netflow/netflow1/netflow1.h"
#include "netflow/netflow5/netflow5.h"
#include "netflow/netflow6/netflow6.h"
#include "netflow/netflow7/netflow7.h"
#include "test/tools/flowdecode/registry.h"

namespace flowdecode {
namespace {

// Reads the members shared by the fixed formats directly and probes for the rest with requires at
// compile time, so a header type lacking one still compiles and its JSON simply has no such key.
// The times are raw tick counts with no conversion, so the units named in the keys hold only while
// the header's chrono types keep them.
template <typename Header>
nlohmann::json HeaderJson(const Header& h) {
  nlohmann::json j = {
      {"version", h.version},
      {"count", h.count},
      {"sys_uptime_ms", h.sys_uptime.count()},
      {"unix_nanos", h.unix.time_since_epoch().count()},
      {"text", h.String()},
  };
  if constexpr (requires { h.flow_sequence; }) j["flow_sequence"] = h.flow_sequence;
  // Finding engine_type admits all three fields: a header with it but without engine_id or
  // sampling_interval would not compile.
  if constexpr (requires { h.engine_type; }) {
    j["engine_type"] = h.engine_type;
    j["engine_id"] = h.engine_id;
    j["sampling_interval"] = h.sampling_interval;
  }
  return j;
}

// The fields every fixed format has, then the ones of some.
template <typename Record>
nlohmann::json RecordJson(const Record& r) {
  nlohmann::json j = {
      {"src_addr", r.src_addr.String()},
      {"dst_addr", r.dst_addr.String()},
      {"next_hop", r.next_hop.String()},
      {"input", r.input},
      {"output", r.output},
      {"packets", r.packets},
      {"bytes", r.bytes},
      {"first", r.first},
      {"last", r.last},
      {"src_port", r.src_port},
      {"dst_port", r.dst_port},
      {"protocol", r.protocol},
      {"tos", r.tos},
      {"text", r.String()},
  };
  if constexpr (requires { r.tcp_flags; }) j["tcp_flags"] = r.tcp_flags;
  // Here src_as vouches for dst_as and both masks in the same way.
  if constexpr (requires { r.src_as; }) {
    j["src_as"] = r.src_as;
    j["dst_as"] = r.dst_as;
    j["src_mask"] = r.src_mask;
    j["dst_mask"] = r.dst_mask;
  }
  if constexpr (requires { r.flags; }) j["flags"] = r.flags;
  if constexpr (requires { r.router_sc; }) j["router_sc"] = r.router_sc.String();
  return j;
}

// A packet of another version makes As return null, and the printer declines before it has touched
// `out`.
template <typename Packet>
bool PrintPacket(const netflow::Message& message, nlohmann::json& out) {
  const auto* p = message.As<Packet>();
  if (p == nullptr) return false;
  out["header"] = HeaderJson(p->header);
  // Set before the loop so that a packet without records prints [] and not null.
  out["records"] = nlohmann::json::array();
  for (const auto& r : p->records) out["records"].push_back(RecordJson(r));
  return true;
}

// Each instantiation is a separate function, registered during static initialization, before main.
const PrinterRegistrar kV1(&PrintPacket<netflow::netflow1::Packet>);
const PrinterRegistrar kV5(&PrintPacket<netflow::netflow5::Packet>);
const PrinterRegistrar kV6(&PrintPacket<netflow::netflow6::Packet>);
const PrinterRegistrar kV7(&PrintPacket<netflow::netflow7::Packet>);

}  // namespace
}  // namespace flowdecode
