// Deployment data: the hosts of the maker's services that the program dials, with the addresses
// to fall back on while the system resolver cannot answer. One API entry (the web API and the
// gRPC API names) and one flow-ingest entry per region. The names are those of the program's
// region defaults, so that every refresh resolves names that exist and the table cannot drift
// from what the program dials. The addresses are placeholders (documentation ranges) that a
// deployment replaces with its own; the first refresh that resolves a name replaces them too.
#include "pkg/zyproxy/webclient/webclient.h"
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

void AddRegion(HostMap& map, const zyproxy::webclient::RegionHosts& hosts,
               std::shared_ptr<const HostMapEntry> api, std::shared_ptr<const HostMapEntry> flow) {
  map[std::string(hosts.api)] = api;
  map[std::string(hosts.grpc_api)] = api;
  map[std::string(hosts.flow)] = flow;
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
  HostMap map;
  AddRegion(map, zyproxy::webclient::kHostsUS, us_api, us_flow);
  AddRegion(map, zyproxy::webclient::kHostsEU, eu_api, eu_flow);
  return map;
}

}  // namespace zyagent_capability
