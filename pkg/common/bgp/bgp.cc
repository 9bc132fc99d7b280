/*
 * Answers route lookups by pairing a prefix trie with a map: the trie yields the best-matching
 * CIDR text, and that text is the key to the route and, for labelled unicast, to its labels. The
 * public lookups take the read lock once and call private helpers that expect it to be held; the
 * Add calls change trie and map together under the write lock. Origin validation starts from a
 * route already found and may go on to the global routes covering it. A trie hit that the maps
 * cannot complete is logged, counted in errors_ and reported as not found.
 */
#include "pkg/common/bgp/bgp.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

#include "patricia/address.h"

namespace common::bgp {
namespace {

// The network of a CIDR text: address bytes (4 for IPv4) with host bits cleared, and length.
bool ParseNetwork(const std::string& cidr, std::vector<uint8_t>& network, int& length) {
  auto parsed = patricia::ParseIPFromString(cidr);
  // Text without a slash is refused even if it parses as an address, since a network needs an
  // explicit length.
  if (!parsed || cidr.find('/') == std::string::npos) return false;
  if (parsed->v4) {
    // The first octet sits in the top byte: 0x0A010000 gives {10, 1, 0, 0}.
    const uint32_t a = parsed->v4->Address;
    network = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
               static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    length = static_cast<int>(parsed->v4->Length);
  } else {
    network.resize(16);
    for (int i = 0; i < 8; ++i) {
      // Left holds bytes 0 to 7 and Right bytes 8 to 15, high byte first, so the shift falls from
      // 56 to 0.
      network[i] = static_cast<uint8_t>(parsed->v6->Left >> (56 - 8 * i));
      network[8 + i] = static_cast<uint8_t>(parsed->v6->Right >> (56 - 8 * i));
    }
    length = static_cast<int>(parsed->v6->Length);
  }
  return true;
}

// Log text for an address: dotted if it has an IPv4 form, IPv6 for other 16-byte input, "<nil>"
// for any other size. The buffer size fits the longest IPv6 text, and so IPv4 too.
std::string IPText(std::span<const uint8_t> ip) {
  char text[INET6_ADDRSTRLEN] = {0};
  std::array<uint8_t, 4> four;
  if (patricia::IPv4Form(ip, &four)) {
    inet_ntop(AF_INET, four.data(), text, sizeof(text));
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), text, sizeof(text));
  } else {
    return "<nil>";
  }
  return text;
}

}  // namespace

const BGPRoute NoRoute{};

// Needs mux_ held by the caller, for both the trie and the map. An IPv4 address, including one
// mapped into IPv6, is searched as a 32-bit integer; other input is passed as bytes.
Found BGP::lookupRoute(std::span<const uint8_t> ip, const ::util::geotrie::StringTrees& t,
                       const RouteMap& rm) const {
  std::array<uint8_t, 4> four;
  const auto [hit, cidr] =
      patricia::IPv4Form(ip, &four)
          ? t.FindBestMatch(patricia::NewIPv4AddressFromBytes(four, 32).Address, {})
          : t.FindBestMatch(0, ip);
  // A miss is an ordinary answer and leaves errors_ alone, unlike the two failures below, where
  // the trie and the stored data disagree.
  if (!hit) {
    l_.Debug().Msg(fmt::format("NOT found in trie ip:{} {}", IPText(ip), t.Length));
    return {};
  }
  auto it = rm.find(cidr);
  if (it == rm.end() || it->second == nullptr) {
    errors_.fetch_add(1);
    l_.Error().Msg(fmt::format("NOT found in map {} {}", cidr, rm.size()));
    return {};
  }
  Found f;
  if (!ParseNetwork(cidr, f.network, f.length)) {
    errors_.fetch_add(1);
    l_.Error().Msg(fmt::format("Could not parse route CIDR {} {}", cidr, rm.size()));
    return {};
  }
  l_.Debug().Msg(fmt::format("found ip:{} {} {}", IPText(ip), t.Length, cidr));
  f.found = true;
  f.cidr = cidr;
  // The route is copied, so the caller can keep the result after the lock is released and the
  // table changes.
  f.route = *it->second;
  return f;
}

Found BGP::LookupGlobal(const BGP* b, std::span<const uint8_t> ip) {
  if (b == nullptr) return {};
  std::shared_lock lock(b->mux_);
  return b->lookupRoute(ip, b->trie_, b->routes_);
}

Found BGP::LookupVRF(const BGP* b, std::span<const uint8_t> ip, uint64_t ext_rd) {
  if (b == nullptr) return {};
  std::shared_lock lock(b->mux_);
  auto t = b->vrf_tries_.find(ext_rd);
  // An unknown distinguisher is a plain miss and is not counted as an error.
  if (t == b->vrf_tries_.end()) return {};
  // A trie can exist without a route map, because AddVRFRoute creates it before the prefix is
  // accepted. The static empty map gives the reference something that outlives this call.
  static const RouteMap kEmpty;
  auto rm = b->vrf_routes_.find(ext_rd);
  return b->lookupRoute(ip, *t->second, rm == b->vrf_routes_.end() ? kEmpty : rm->second);
}

Found BGP::LookupLU(const BGP* b, std::span<const uint8_t> ip) {
  if (b == nullptr) return {};
  std::shared_lock lock(b->mux_);
  Found f = b->lookupRoute(ip, b->lu_trie_, b->lu_routes_);
  if (!f.found) return {};
  auto labels = b->lu_labels_.find(f.cidr);
  // AddLURoute accepts a route without labels, so a matched prefix can still lack one; the whole
  // result is then dropped, not returned with label 0.
  if (labels == b->lu_labels_.end() || labels->second.empty() || labels->second[0].empty()) {
    b->errors_.fetch_add(1);
    b->l_.Error().Msg(fmt::format("NOT found in LU labels map ip:{} {} {} {}", IPText(ip),
                                  b->lu_trie_.Length, f.cidr, b->lu_labels_.size()));
    return {};
  }
  f.label = labels->second[0][0];
  return f;
}

RpkiCheck BGP::LookupRPKI(const BGP* b, const BGPRoute& r, std::span<const uint8_t> cidr,
                          uint8_t cidr_mask, const std::string& route_string) {
  if (b == nullptr || cidr.empty()) return {};
  // The limit depends on the address family: a /32 stops here for IPv4 but is validated for IPv6.
  const unsigned full = patricia::IPv4Form(cidr) ? 32 : 128;
  if (cidr_mask >= full) return {};
  // Taken before rpki_cache_ is read, since SetRpkiCache can replace the pointer.
  std::shared_lock lock(b->mux_);
  if (b->rpki_cache_ == nullptr) return {};
  return b->getRPKIViaCache(r, cidr, cidr_mask, route_string, false);
}

RpkiCheck BGP::getRPKIViaCache(const BGPRoute& r, std::span<const uint8_t> cidr_ip,
                               uint8_t cidr_len, const std::string& route_string,
                               bool add_to_cache) const {
  const auto cacheable = [](uint32_t s) {
    return s == RPKI_NOT_FOUND || s == RPKI_EXPLICIT_INVALID || s == RPKI_VALID;
  };
  // A stored entry in another state is ignored, and getRPKI works the answer out again.
  if (auto it = rpki_value_cache_.find(route_string);
      it != rpki_value_cache_.end() && cacheable(it->second.state)) {
    return it->second;
  }
  const RpkiCheck v = getRPKI(r, cidr_ip, cidr_len);
  // Only LookupRPKI calls here, and it never adds: the cache is read under the read lock.
  if (add_to_cache && cacheable(v.state)) rpki_value_cache_[route_string] = v;
  return v;
}

// Asks the validator about the route itself first; NOT_FOUND and VALID are final. Otherwise the
// covering routes in the global table, each checked with its own origin AS, may replace the
// answer.
RpkiCheck BGP::getRPKI(const BGPRoute& r, std::span<const uint8_t> cidr_ip,
                       uint8_t cidr_len) const {
  const RpkiCheck value = rpki_cache_->CheckValid(cidr_ip, r.SrcAS, cidr_len);
  if (value.state == RPKI_NOT_FOUND || value.state == RPKI_VALID) return value;
  const std::vector<std::string> covering = trie_.FindAllMatches(cidr_ip, cidr_len);
  // The last entry is the route's own prefix (or the most specific one covering it).
  for (size_t i = covering.size() > 0 ? covering.size() - 1 : 0; i-- > 0;) {
    // With covering = {/16, /24}, i starts at 1 and the body runs once with i = 0, the /16. With
    // one entry or none it does not run.
    std::vector<uint8_t> network;
    int length = 0;
    if (!ParseNetwork(covering[i], network, length)) continue;
    auto route = routes_.find(covering[i]);
    if (route == routes_.end() || route->second == nullptr) continue;
    const RpkiCheck cover =
        rpki_cache_->CheckValid(network, route->second->SrcAS, static_cast<uint8_t>(length));
    // The first covering route that is valid or has no ROA decides; one that is itself invalid
    // lets the walk continue.
    if (cover.state == RPKI_VALID) return {RPKI_INVALID_COVERING, 0};
    if (cover.state == RPKI_NOT_FOUND) return {RPKI_COVERING_NOT_FOUND, 0};
  }
  // No covering route decided, so the route's own state stands, with the authorized AS if there is
  // one.
  return value;
}

bool BGP::AddGlobalRoute(const std::string& cidr, std::shared_ptr<const BGPRoute> route) {
  std::unique_lock lock(mux_);
  // The trie goes first: if it refuses the prefix, no route is stored that a lookup could not
  // reach.
  if (!trie_.AddPrefix(cidr)) return false;
  routes_[cidr] = std::move(route);
  return true;
}

bool BGP::AddVRFRoute(uint64_t ext_rd, const std::string& cidr,
                      std::shared_ptr<const BGPRoute> route) {
  std::unique_lock lock(mux_);
  auto& t = vrf_tries_[ext_rd];
  if (t == nullptr) t = std::make_unique<::util::geotrie::StringTrees>(l_);
  if (!t->AddPrefix(cidr)) return false;
  vrf_routes_[ext_rd][cidr] = std::move(route);
  return true;
}

bool BGP::AddLURoute(const std::string& cidr, std::shared_ptr<const BGPRoute> route,
                     std::vector<std::vector<uint32_t>> labels) {
  std::unique_lock lock(mux_);
  if (!lu_trie_.AddPrefix(cidr)) return false;
  lu_routes_[cidr] = std::move(route);
  // The call still returns true when there are no labels to store, but LookupLU then reports the
  // route as not found.
  if (!labels.empty() && !labels[0].empty()) lu_labels_[cidr] = std::move(labels);
  return true;
}

void BGP::SetRpkiCache(std::shared_ptr<const RpkiValidator> cache) {
  std::unique_lock lock(mux_);
  rpki_cache_ = std::move(cache);
}

// Any state may be stored, though only some are answered from here. The key must equal the
// route_string later given to LookupRPKI.
void BGP::CacheRPKIValue(const std::string& cidr, RpkiCheck value) {
  std::unique_lock lock(mux_);
  rpki_value_cache_[cidr] = value;
}

void BGP::AddGlobalPrefixOnly(const std::string& cidr) {
  std::unique_lock lock(mux_);
  trie_.AddPrefix(cidr);
}

}  // namespace common::bgp
