// A small client of the web API's custom-dimension endpoints: populator requests with their
// splitting into parts, and the creation of missing dimensions. The namespace is v2019 after the
// directory's dated name.
//
//   pellum::v2019::Client c(api_root, email, token);   // api_root is also the User-Agent
//   auto parts = c.EncodeReq(req);
//   for (auto& p : parts->parts) c.Do(stop, *c.NewRequest("POST", url, p));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/common/tx/http/http.h"
#include "platform/result/result.h"

namespace pellum::v2019 {

// Encoded size from which a request is split into parts.
inline constexpr size_t MAX_PELLUM_SIZE = 3000000;
// Most bytes of an answer body the client takes in (the largest answer it reads is the
// company's list of custom dimensions, a few hundred bytes per dimension).
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// Every member is left out of the JSON when empty or 0.
struct Rule {
  std::string Dir;                              // "direction"
  std::vector<std::string> Ports;               // "port"
  std::vector<uint32_t> Protocols;              // "protocol"
  std::vector<std::string> ASNs;                // "asn"
  std::vector<std::string> VLanRanges;          // "vlans"
  std::vector<std::string> LastHopASNNames;     // "lasthop_as_name"
  std::vector<std::string> NextHopASNs;         // "nexthop_asn"
  std::vector<std::string> NextHopASNNames;     // "nexthop_as_name"
  std::vector<std::string> BGPASPaths;          // "bgp_aspath"
  std::vector<std::string> BGPCommunities;      // "bgp_community"
  uint16_t TCPFlags = 0;                        // "tcp_flags"
  std::vector<std::string> IPAddresses;         // "addr"
  std::vector<std::string> MACAddresses;        // "mac"
  std::vector<std::string> CountryCodes;        // "country"
  std::vector<std::string> SiteNames;           // "site"
  std::vector<std::string> DeviceTypes;         // "device_type"
  std::vector<std::string> InterfaceNames;      // "interface_name"
  std::vector<std::string> DeviceNames;         // "device_name"
  std::vector<std::string> NextHopIPAddresses;  // "nexthop"
};

struct Upsert {
  std::string Val;          // "value"
  std::vector<Rule> Rules;  // "criteria", left out when empty
};

struct Delete {
  std::string Val;  // "value"
};

struct Req {
  bool Replace = false;         // "replace_all"
  bool Complete = false;        // "complete"
  int64_t TTLMinutes = 0;       // "ttl_minutes"
  std::vector<Upsert> Upserts;  // "upserts", left out when empty
  std::vector<Delete> Deletes;  // "deletes", left out when empty
};

struct CustomDimension {
  int64_t ID = 0;           // "id"
  std::string DisplayName;  // "display_name"
  std::string Name;         // "name"
  std::string Type;         // "type"
  bool IsBulk = false;      // "is_bulk"
  bool IsInternal = false;  // "internal"
};

// The JSON text of each.
std::string EncodeJSON(const Req& r);
std::string EncodeJSON(const CustomDimension& d);

struct EncodedReq {
  std::vector<std::string> parts;
  size_t upserts = 0;
};

class Client {
 public:
  // `agent` is the User-Agent; `options` the transport (the default has no overall limit); an
  // answer body bound left at 0 becomes kMaxAnswerBytes.
  Client(std::string agent, std::string email, std::string token,
         common::tx::http::TransportOptions options = {});

  // A request with the JSON and account headers.
  platform::Result<common::tx::http::Request> NewRequest(const std::string& method,
                                                         const std::string& url,
                                                         std::string body) const;
  // Sends it; the body of a reply below 300, else "http error <status>: <body>" with the body
  // cut to its first 512 bytes. A stop requested before the exchange gives "context canceled".
  platform::Result<std::string> Do(std::stop_token stop,
                                   const common::tx::http::Request& request) const;
  // The request as one part below MAX_PELLUM_SIZE bytes, or split into length / MAX + 1 parts
  // of upserts, only the last marked complete.
  platform::Result<EncodedReq> EncodeReq(const Req& r) const;
  // Creates the dimensions of `required` (name -> display name) that the API does not list;
  // returns how many it created.
  platform::Result<int> EnsureDimensions(const std::string& api_host,
                                         const std::map<std::string, std::string>& required) const;

 private:
  std::shared_ptr<common::tx::http::RoundTripper> http_;
  std::string agent_, email_, token_;
};

}  // namespace pellum::v2019
