// The internal-network list the proxy hands its clients as -my_network when DNS tagging is
// configured: the flag's list as it is, or merged with the internal blocks that the web API's
// network-classification service holds for the company.
//
//   auto e = zyproxy::tagger::NewNetworkEnsurer(my_network, dns, region, proxy, user, token);
//   auto list = e->Ensure();   // error: start-up stops with "invalid tagging config: ..."
#pragma once

#include <memory>
#include <string>

#include "kit/v1/logger/logger.h"
#include "pkg/zyproxy/webclient/webclient.h"
#include "platform/result/result.h"

namespace zyproxy::tagger {

class NetworkEnsurer {
 public:
  virtual ~NetworkEnsurer() = default;
  virtual platform::Result<std::string> Ensure() = 0;
};

// `cidrList` is -my_network, `dnsResolver` is -dns; the service is the region's web API host.
std::unique_ptr<NetworkEnsurer> NewNetworkEnsurer(const std::string& cidrList,
                                                  const std::string& dnsResolver,
                                                  const std::string& region,
                                                  const std::string& proxy, const std::string& user,
                                                  const std::string& token);
// The same with the service's URL given.
std::unique_ptr<NetworkEnsurer> NewNetworkEnsurerWithURL(const std::string& cidrList,
                                                         const std::string& dnsResolver,
                                                         webclient::Params params,
                                                         std::string apiUrl);

// The "internalIps" of a network-classification answer (JSON of the service's message, strict:
// unknown fields are refused).
platform::Result<std::vector<std::string>> ParseNetworkClassResponse(const std::string& body);

// What the proxy's start-up does with -dns: makes sure the two hostname dimensions exist (a
// failure is only logged), then settles the internal-network list. The call belongs where the
// proxy's flags are validated; its error stops start-up as "invalid tagging config: <error>".
struct TaggingSettings {
  std::string tagURL, email, token, myNetwork, dns, region, proxy;
};
platform::Result<std::string> SettleTagging(const TaggingSettings& s,
                                            const kit::v1::logger::Logger& log);

}  // namespace zyproxy::tagger
