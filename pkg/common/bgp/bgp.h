// The routes of one BGP session of a device, IPv4 or IPv6, as the BGP enrichment step reads
// them: which route covers an address in the global unicast table, in one VRF's table, or in
// the labelled-unicast table with its label, and the origin-validation state of a found route.
//
// Every lookup takes the tables' read lock, accepts an absent session (a null pointer) and then
// finds nothing. The Add* operations fill the tables under the write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/util/geotrie/geotrie.h"

namespace common::bgp {

struct ASPathSummary {
  std::string String;
  uint32_t SecondHopAS = 0;
  uint32_t ThirdHopAS = 0;
};

struct BGPRoute {
  bool ViaDefault = false;
  uint32_t SrcAS = 0;
  uint32_t NextHopAS = 0;
  ASPathSummary ASPath;
  ASPathSummary ASPathClean;     // prepends removed
  std::vector<uint8_t> NextHop;  // 4 or 16 bytes
  std::string Community;
  std::string Origin;
  std::string ExtCommunity;
  std::string LrgCommunity;
  uint64_t RouteDistinguisher = 0;
  std::vector<uint64_t> RouteTargets;
};

// The route every lookup answers when it finds nothing.
extern const BGPRoute NoRoute;

// RPKI states.
inline constexpr uint32_t RPKI_NONE = 0;
inline constexpr uint32_t RPKI_NOT_FOUND = 1;
inline constexpr uint32_t RPKI_EXPLICIT_INVALID = 2;
inline constexpr uint32_t RPKI_INVALID_PREFIX = 3;
inline constexpr uint32_t RPKI_INVALID = 4;
inline constexpr uint32_t RPKI_VALID = 5;
inline constexpr uint32_t RPKI_INVALID_COVERING = 6;
inline constexpr uint32_t RPKI_COVERING_NOT_FOUND = 7;

// An origin-validation answer: the state, and for RPKI_INVALID the AS that the deciding ROA
// authorizes. The two are kept apart, so an authorized AS never reads as a state.
struct RpkiCheck {
  uint32_t state = RPKI_NONE;
  uint32_t asn = 0;
  friend bool operator==(const RpkiCheck&, const RpkiCheck&) = default;
};

// The proxy's cache of validated ROAs, as the lookups use it. Safe for concurrent use.
class RpkiValidator {
 public:
  virtual ~RpkiValidator() = default;
  // The state of (address, origin AS, prefix length): RPKI_NOT_FOUND, RPKI_EXPLICIT_INVALID,
  // RPKI_INVALID_PREFIX, RPKI_VALID, or RPKI_INVALID with the authorized AS.
  virtual RpkiCheck CheckValid(std::span<const uint8_t> address, uint32_t origin,
                               uint8_t length) const = 0;
};

// What a table lookup found.
struct Found {
  bool found = false;
  std::string cidr;              // "192.0.2.0/24"
  std::vector<uint8_t> network;  // the network address, 4 or 16 bytes
  int length = 0;                // prefix length
  BGPRoute route;
  uint32_t label = 0;  // labelled unicast only
};

class BGP {
 public:
  explicit BGP(kit::v1::logger::Logger l = {}) : l_(std::move(l)) {}

  // Lookups; each may be called on a null session.
  static Found LookupGlobal(const BGP* b, std::span<const uint8_t> ip);
  static Found LookupVRF(const BGP* b, std::span<const uint8_t> ip, uint64_t ext_rd);
  static Found LookupLU(const BGP* b, std::span<const uint8_t> ip);
  // The origin-validation state of a found route; RPKI_NONE without a cache, and for a route
  // of full length (/32, /128).
  static RpkiCheck LookupRPKI(const BGP* b, const BGPRoute& r, std::span<const uint8_t> cidr,
                              uint8_t cidr_mask, const std::string& route_string);

  // Filling the tables (under the write lock).
  bool AddGlobalRoute(const std::string& cidr, std::shared_ptr<const BGPRoute> route);
  bool AddVRFRoute(uint64_t ext_rd, const std::string& cidr, std::shared_ptr<const BGPRoute> route);
  // `labels`: at least one stack with at least one label.
  bool AddLURoute(const std::string& cidr, std::shared_ptr<const BGPRoute> route,
                  std::vector<std::vector<uint32_t>> labels);
  void SetRpkiCache(std::shared_ptr<const RpkiValidator> cache);
  void CacheRPKIValue(const std::string& cidr, RpkiCheck value);
  // Puts a prefix in the global trie without a route: a table out of step, for tests.
  void AddGlobalPrefixOnly(const std::string& cidr);

  uint64_t Errors() const { return errors_.load(); }

 private:
  using RouteMap = std::unordered_map<std::string, std::shared_ptr<const BGPRoute>>;

  Found lookupRoute(std::span<const uint8_t> ip, const ::util::geotrie::StringTrees& t,
                    const RouteMap& rm) const;
  RpkiCheck getRPKIViaCache(const BGPRoute& r, std::span<const uint8_t> cidr_ip, uint8_t cidr_len,
                            const std::string& route_string, bool add_to_cache) const;
  RpkiCheck getRPKI(const BGPRoute& r, std::span<const uint8_t> cidr_ip, uint8_t cidr_len) const;

  kit::v1::logger::Logger l_;
  mutable std::atomic<uint64_t> errors_{0};
  mutable std::shared_mutex mux_;
  ::util::geotrie::StringTrees trie_;
  RouteMap routes_;
  std::map<uint64_t, std::unique_ptr<::util::geotrie::StringTrees>> vrf_tries_;
  std::map<uint64_t, RouteMap> vrf_routes_;
  ::util::geotrie::StringTrees lu_trie_;
  RouteMap lu_routes_;
  std::unordered_map<std::string, std::vector<std::vector<uint32_t>>> lu_labels_;
  std::shared_ptr<const RpkiValidator> rpki_cache_;
  mutable std::unordered_map<std::string, RpkiCheck> rpki_value_cache_;
};

}  // namespace common::bgp
