// Deployment data: the maker's host names per data centre and the addresses to fall back on when
// the system resolver cannot answer. One API entry (REST and gRPC API names) and one flow-ingest
// entry per data centre. The names and addresses below are placeholders (reserved example names,
// documentation address ranges); a deployment puts its own here.
#include "zyagent-capability/reliable_host_map.h"

namespace zyagent_capability {
namespace {

std::shared_ptr<const HostMapEntry> Entry(std::vector<std::string> addrs) {
  auto e = std::make_shared<HostMapEntry>();
  for (const auto& a : addrs) {
    bool v4 = false;
    std::string canonical;
    if (ParseIP(a, &v4, &canonical)) (v4 ? e->v4 : e->v6).push_back(canonical);
  }
  return e;
}

}  // namespace

HostMap BuiltinHostMap() {
  const auto us_api = Entry({"192.0.2.10", "2001:db8:10::10"});
  const auto us_flow = Entry({"198.51.100.1",  "198.51.100.2",  "198.51.100.3",  "198.51.100.4",
                              "198.51.100.5",  "198.51.100.6",  "198.51.100.7",  "198.51.100.8",
                              "198.51.100.9",  "198.51.100.10", "198.51.100.11", "198.51.100.12",
                              "198.51.100.13", "198.51.100.14", "198.51.100.15", "198.51.100.16"});
  const auto eu_api = Entry({"192.0.2.20", "2001:db8:20::20"});
  const auto eu_flow = Entry({"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4",
                              "203.0.113.5", "203.0.113.6", "203.0.113.7", "203.0.113.8",
                              "203.0.113.9", "203.0.113.10"});
  const auto dc3_api = Entry({"192.0.2.30", "192.0.2.31"});
  const auto dc3_flow = Entry({"203.0.113.30", "203.0.113.31"});
  return HostMap{
      {"api.tarvex.example", us_api},
      {"api.us1.tarvex.example", us_api},
      {"grpc.api.tarvex.example", us_api},
      {"grpc.us1.tarvex.example", us_api},
      {"flow.tarvex.example", us_flow},
      {"flow.us1.tarvex.example", us_flow},
      {"api.eu.tarvex.example", eu_api},
      {"api.eu1.tarvex.example", eu_api},
      {"grpc.api.eu.tarvex.example", eu_api},
      {"grpc.eu1.tarvex.example", eu_api},
      {"flow.eu.tarvex.example", eu_flow},
      {"flow.eu1.tarvex.example", eu_flow},
      {"api.dc3.tarvex.example", dc3_api},
      {"grpc.dc3.tarvex.example", dc3_api},
      {"flow.dc3.tarvex.example", dc3_flow},
  };
}

}  // namespace zyagent_capability
