#include "cmd/zyproxy/region.h"

#include <algorithm>
#include <cctype>

#include "pkg/zyproxy/webclient/webclient.h"

namespace cmd::zyproxy {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

namespace webclient = ::zyproxy::webclient;

std::string WebApiOrigin(std::string_view host) { return "https://" + std::string(host); }

RegionEndpoints FromHosts(const webclient::RegionHosts& hosts, std::string domain) {
  return RegionEndpoints{WebApiOrigin(hosts.api), "https://" + std::string(hosts.grpc_api),
                         "https://" + std::string(hosts.flow), std::move(domain)};
}

}  // namespace

const RegionEndpoints& UsEndpoints() {
  static const RegionEndpoints kUs = FromHosts(webclient::kHostsUS, "tarvex.com");
  return kUs;
}

const RegionEndpoints& EuEndpoints() {
  static const RegionEndpoints kEu = FromHosts(webclient::kHostsEU, "tarvex.eu");
  return kEu;
}

RegionEndpoints NamedRegionEndpoints(std::string_view region) {
  std::string name(region);
  return RegionEndpoints{WebApiOrigin(std::string(webclient::kApiHostPrefix) + name +
                                      std::string(webclient::kApiHostDomain)),
                         "https://grpc.api." + Lower(name) + ".tarvex.com",
                         "https://flow." + name + ".tarvex.com", name + ".tarvex.com"};
}

std::string RegionFromDataCentre(std::string_view code) {
  std::string lower = Lower(code);
  if (lower == "fra1") return "EU";
  if (lower == "iad1" || lower == "ord1") return "US";
  return std::string(code);
}

}  // namespace cmd::zyproxy
