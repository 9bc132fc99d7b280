// Service endpoints per region: where the web API, the gRPC API (metrics and log shipping), the
// ingest service and the forward proxy's allowed domain live.
#pragma once

#include <string>
#include <string_view>

namespace cmd::zyproxy {

struct RegionEndpoints {
  std::string web_api;   // origin, "https://" + host
  std::string grpc_api;  // origin
  std::string ingest;    // origin
  std::string domain;    // service domain without a leading dot
};

// The US endpoints are the defaults of the flags.
const RegionEndpoints& UsEndpoints();
const RegionEndpoints& EuEndpoints();

// Endpoints of a region other than US, EU and LOCALVM, formed from its name: the name is used as
// given in the web-API, ingest and domain hosts and lower-cased in the gRPC-API host.
RegionEndpoints NamedRegionEndpoints(std::string_view region);

// Data-centre codes that the supervising agent may put in TARVEX_REGION, mapped to a region
// name; any other text is returned unchanged. Compared without regard to case.
std::string RegionFromDataCentre(std::string_view code);

}  // namespace cmd::zyproxy
