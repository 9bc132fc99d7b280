// Network classification: whether an address, with an AS number, belongs to the customer's own
// network. Rules come from the customer's internal blocks and AS numbers, cloud-provider subnets,
// a built-in list of private and reserved blocks, and the private-use AS ranges.
//
//   auto rs = client::netclass::rule::NewRuleSet({rule}, log);
//   if ((*rs)->IsInternal(address_bytes, 0)) ...
//
// A rule set is built once and then only read, by any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "patricia/uint32_tree/uint32_tree.h"
#include "pkg/client/netclass/model/model.h"
#include "platform/result/result.h"

namespace client::netclass::rule {

using model::DeviceSubtype;
using model::Match;

// One network-classification rule as the customer configures it.
struct NetworkRule {
  bool UsePrivateSubnets = false;         // "use_private_subnets"
  bool UsePrivateAsns = false;            // "use_private_asns"
  std::string InternalIps;                // "internal_ips": comma-separated blocks
  std::string InternalAsns;               // "internal_asns": comma-separated AS numbers
  std::vector<std::string> AWSSubnets;    // "awsSubnets"
  std::vector<std::string> GCESubnets;    // "gceSubnets"
  std::vector<std::string> AzureSubnets;  // "azureSubnets"
  std::vector<std::string> IBMSubnets;    // "ibmSubnets"
  std::vector<std::string> OCISubnets;    // "ociSubnets"
};

// The built-in private and reserved blocks.
extern const std::vector<std::string> INTERNAL_IPS;

class IPAddressRules {
 public:
  // Adds a block ("10.0.0.0/8", or a bare address as /32 or /128) with `code`; adding a code
  // already on the block keeps one.
  platform::Status AddIPAddress(const std::string& block, Match code);
  // The code of the most specific block covering the address (4 bytes, or 16 bytes with the
  // IPv4-mapped form looked up as IPv4), MatchNone when none does.
  Match Check(std::span<const uint8_t> address) const;

 private:
  patricia::uint32_tree::TreeV4 tree_v4_;
  patricia::uint32_tree::TreeV6 tree_v6_;
};

class RuleSet {
 public:
  // Internal: an internal or private AS number by rule, an internal or private block, or, with
  // private ASNs enabled, a private-use AS number. Cloud codes never make an address internal.
  bool IsInternal(std::span<const uint8_t> address, uint32_t asn) const;

  const IPAddressRules& ipAddressRules() const { return ip_address_rules_; }
  const IPAddressRules* subtypeRules(DeviceSubtype s) const;

 private:
  friend platform::Result<std::unique_ptr<RuleSet>> NewRuleSet(const std::vector<NetworkRule>&,
                                                               const kit::v1::logger::Logger&);
  void addCloudSubnets(const std::vector<std::string>& subnets, DeviceSubtype subtype, Match code);

  kit::v1::logger::Logger l_;
  IPAddressRules ip_address_rules_;
  std::map<DeviceSubtype, IPAddressRules> device_subtype_private_ip_address_rules_;
  std::map<uint32_t, Match> asn_rules_;
  bool use_private_asns_ = false;
};

// Builds the rule set; bad elements are logged at warn level and skipped. Never fails.
platform::Result<std::unique_ptr<RuleSet>> NewRuleSet(const std::vector<NetworkRule>& rules,
                                                      const kit::v1::logger::Logger& l);

}  // namespace client::netclass::rule
