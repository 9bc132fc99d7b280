/*
 * Builds a classifier from network rules and uses it to tell whether an address or AS number
 * counts as internal. NewRuleSet merges all the rules into one RuleSet: IP blocks go into prefix
 * tries tagged with a Match code, and AS numbers go into a table. Public cloud subnets share the
 * main tries with the internal and private blocks, while private cloud subnets go into separate
 * tries per device subtype. Bad entries are logged and skipped, so one typing error does not lose
 * the rest of a rule. IsInternal then consults only the AS table, the main tries and the private
 * AS ranges.
 */
#include "pkg/client/netclass/rule/rule.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>

#include "patricia/address.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/strings.h"

namespace client::netclass::rule {
namespace {

using platform::gotext::Split;

std::string Trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The 16-bit and 32-bit ranges reserved for private use. Both ends are inclusive and stop one
// short of the top value, so 65534 is private but 65535 and 4294967295 are not.
bool PrivateAsn(uint32_t asn) {
  return (asn >= 64512 && asn <= 65534) || (asn >= 4200000000u && asn <= 4294967294u);
}

// Whether a cloud subnet text names a private address (10/8, 172.16/12, 192.168/16, fc00::/7);
// a text that is no address counts as public.
bool PrivateCloudAddress(const std::string& text) {
  std::string addr = text;
  // With a prefix length present, the whole text must parse first; after that only the address
  // before the slash is tested, and the length plays no part in the result.
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    auto parsed = patricia::ParseIPFromString(text);
    if (!parsed) return false;
    addr = text.substr(0, slash);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, addr.c_str(), b.data()) == 1) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (inet_pton(AF_INET6, addr.c_str(), b.data()) == 1) {
    std::array<uint8_t, 4> four;
    // An IPv6 text that has an IPv4 form is judged by the IPv4 ranges, before the fc00::/7 test
    // can see it.
    if (patricia::IPv4Form(b, &four)) {
      return four[0] == 10 || (four[0] == 172 && (four[1] & 0xF0) == 16) ||
             (four[0] == 192 && four[1] == 168);
    }
    // Dropping the lowest bit leaves the seven bits of the /7, so first bytes 0xFC and 0xFD both
    // match.
    return (b[0] & 0xFE) == 0xFC;
  }
  return false;
}

}  // namespace

const std::vector<std::string> INTERNAL_IPS = {
    "0.0.0.0/8",       "127.0.0.0/8",    "100.64.0.0/10", "10.0.0.0/8",     "172.16.0.0/12",
    "192.168.0.0/16",  "169.254.0.0/16", "192.0.0.0/24",  "192.0.2.0/24",   "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "192.88.99.0/24", "240.0.0.0/4",
    "::1/128",         "fc00::/7",       "fe80::/10"};

// Stores the code as the block's tag in the trie of its address family. A text that does not parse
// returns an error and changes neither trie, which lets callers log it and carry on.
platform::Status IPAddressRules::AddIPAddress(const std::string& block, Match code) {
  auto parsed = patricia::ParseIPFromString(block);
  if (!parsed) return platform::Wrap("Error parsing IP address", parsed.error());
  const auto equal = [](const uint32_t& a, const uint32_t& b) { return a == b; };
  if (parsed->v4) {
    tree_v4_.Add(*parsed->v4, code, equal);
  } else {
    tree_v6_.Add(*parsed->v6, code, equal);
  }
  return {};
}

Match IPAddressRules::Check(std::span<const uint8_t> address) const {
  if (patricia::IPv4Form(address)) {
    auto [found, tag] = tree_v4_.FindDeepestTag(patricia::NewIPv4AddressFromBytes(address, 32));
    return found ? static_cast<Match>(tag) : model::MatchNone;
  }
  // What is left must be a 16-byte IPv6 address; any other length, an empty span included, yields
  // MatchNone instead of reaching the IPv6 lookup.
  if (address.size() != 16) return model::MatchNone;
  auto [found, tag] = tree_v6_.FindDeepestTag(patricia::NewIPv6Address(address, 128));
  return found ? static_cast<Match>(tag) : model::MatchNone;
}

// Null means the subtype has no tries of its own, as with DeviceSubtypeNotCloud. Otherwise the
// pointer refers into this RuleSet and must not outlive it.
const IPAddressRules* RuleSet::subtypeRules(DeviceSubtype s) const {
  auto it = device_subtype_private_ip_address_rules_.find(s);
  return it == device_subtype_private_ip_address_rules_.end() ? nullptr : &it->second;
}

void RuleSet::addCloudSubnets(const std::vector<std::string>& subnets, DeviceSubtype subtype,
                              Match code) {
  const std::string name = model::String(subtype);
  int added_public = 0, added_private = 0;
  for (const std::string& subnet : subnets) {
    // A text that cannot be parsed counts as public here, so it ends up at AddIPAddress on the
    // shared tries, which rejects it with the warning below.
    const bool is_private = PrivateCloudAddress(subnet);
    IPAddressRules* target = &ip_address_rules_;
    if (is_private) {
      // Uses find so that an unsupported subtype is reported and skipped, not silently given new
      // tries.
      auto it = device_subtype_private_ip_address_rules_.find(subtype);
      if (it == device_subtype_private_ip_address_rules_.end()) {
        l_.Warn().Msg("cloud device subtype not supported " + name);
        continue;
      }
      target = &it->second;
    }
    if (auto ok = target->AddIPAddress(subnet, code); !ok) {
      l_.Warn().Msg(
          fmt::format("ruleSet {} invalid ip address {} err {}", name, subnet, ok.error().What()));
      continue;
    }
    // Reached only after a successful add, so the totals logged at the end leave out the skipped
    // subnets.
    ++(is_private ? added_private : added_public);
  }
  l_.Info().Msg(
      fmt::format("ruleSet {} added public {}, private {}", name, added_public, added_private));
}

// No rule content makes this return an error: invalid blocks and AS numbers only produce warnings.
// The effects of the rules add up in one set, and nothing records which rule an entry came from.
platform::Result<std::unique_ptr<RuleSet>> NewRuleSet(const std::vector<NetworkRule>& rules,
                                                      const kit::v1::logger::Logger& l) {
  std::unique_ptr<RuleSet> rs(new RuleSet());
  // Must be set before the loop over the rules, since addCloudSubnets logs through this member.
  rs->l_ = l;
  for (int s = 1; s <= 5; ++s) {
    // The bare index expression creates an empty entry for each cloud subtype, AWS (1) to OCI (5).
    // Without it, addCloudSubnets would find no target and skip every private subnet. A new
    // subtype with a higher value needs this bound raised.
    rs->device_subtype_private_ip_address_rules_[static_cast<DeviceSubtype>(s)];
  }
  // The private blocks are the same for every rule and share one pair of tries, so the first rule
  // that asks for them adds them for the whole set and later requests do nothing.
  bool private_added = false;
  for (const NetworkRule& r : rules) {
    if (!r.InternalIps.empty()) {
      int added = 0;
      for (const std::string& element : Split(r.InternalIps, ',')) {
        const std::string block = Trim(element);
        if (auto ok = rs->ip_address_rules_.AddIPAddress(block, model::MatchInternalIP); !ok) {
          l.Warn().Msg(fmt::format("ruleSet InternalIps invalid ip address {} err {}", block,
                                   ok.error().What()));
          continue;
        }
        ++added;
      }
      l.Info().Msg(fmt::format("ruleSet InternalIps added {}", added));
    }
    if (!r.InternalAsns.empty()) {
      int added = 0;
      for (const std::string& element : Split(r.InternalAsns, ',')) {
        auto asn = platform::gotext::ParseUint(Trim(element), 32);
        if (!asn) {
          l.Warn().Msg("ruleSet InternalAsns invalid asn " + element);
          continue;
        }
        // A number listed twice, in one rule or in several, keeps a single entry but is counted
        // each time in the log.
        rs->asn_rules_[static_cast<uint32_t>(*asn)] = model::MatchInternalASN;
        ++added;
      }
      l.Info().Msg(fmt::format("ruleSet InternalAsns added {}", added));
    }
    rs->addCloudSubnets(r.AWSSubnets, DeviceSubtype::DeviceSubtypeAWS, model::MatchAWSSubnet);
    rs->addCloudSubnets(r.AzureSubnets, DeviceSubtype::DeviceSubtypeAzure, model::MatchAzureSubnet);
    rs->addCloudSubnets(r.GCESubnets, DeviceSubtype::DeviceSubtypeGCP, model::MatchGCPSubnet);
    rs->addCloudSubnets(r.IBMSubnets, DeviceSubtype::DeviceSubtypeIBM, model::MatchIBMSubnet);
    rs->addCloudSubnets(r.OCISubnets, DeviceSubtype::DeviceSubtypeOCI, model::MatchOCISubnet);
    if (r.UsePrivateSubnets && !private_added) {
      private_added = true;
      for (const std::string& element : INTERNAL_IPS) {
        const std::string block = Trim(element);
        if (auto ok = rs->ip_address_rules_.AddIPAddress(block, model::MatchPrivateIP); !ok) {
          l.Warn().Msg(fmt::format("ruleSet INTERNAL_IPS invalid ip address {} err {}", block,
                                   ok.error().What()));
        }
      }
    }
    // The flag is only ever switched on, so a single rule with UsePrivateAsns enables it for the
    // whole set.
    if (r.UsePrivateAsns) rs->use_private_asns_ = true;
  }
  return rs;
}

// Tries the listed AS numbers first, then the address, then the private AS ranges; any one of them
// is enough. With UsePrivateAsns on, AS 64512 is internal even when its address matches no block.
bool RuleSet::IsInternal(std::span<const uint8_t> address, uint32_t asn) const {
  if (auto it = asn_rules_.find(asn); it != asn_rules_.end()) {
    if (it->second == model::MatchInternalASN || it->second == model::MatchPrivateASN) return true;
  }
  const Match m = ip_address_rules_.Check(address);
  // Cloud codes do not count as internal. Since Check reports only the deepest block, an address
  // in a public cloud subnet nested inside an internal block gets the cloud code, and the answer
  // then rests on the AS number.
  if (m == model::MatchInternalIP || m == model::MatchPrivateIP) return true;
  return use_private_asns_ && PrivateAsn(asn);
}

}  // namespace client::netclass::rule
