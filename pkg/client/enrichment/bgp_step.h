// The BGP step of flow records: unless running as an agent, the default origin-AS rule for
// records without AS paths; with a BGP session, the record's source and destination looked up
// in the session's route tables by a chosen strategy (global, VRF, labelled unicast), writing
// the route's AS numbers, path, communities, next hop, prefix and, for the destination, its
// origin-validation state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/client/enrichment/enrichment.h"
#include "pkg/client/interfaces/interfaces.h"
#include "pkg/common/bgp/bgp.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"

namespace client::enrichment {

enum bgpLookupStrategy : int {
  BGP_LOOKUP_AUTO = 0,
  BGP_LOOKUP_GLOBAL_ONLY = 1,
  BGP_LOOKUP_VRF_ONLY = 2,
  BGP_LOOKUP_LU_ONLY = 3,
  BGP_LOOKUP_GLOBAL_FALLBACK = 4,
  BGP_LOOKUP_LU_GLOBAL_FALLBACK = 5,
  BGP_LOOKUP_BIDIR_GLOBAL = 6,
  BGP_LOOKUP_BIDIR_LU_GLOBAL = 7,
};

inline constexpr uint32_t DEFAULT_ASN = 0;

struct BGPConfig {
  bool IsAgent = true;                                      // skip the default origin-AS rule
  std::shared_ptr<const common::bgp::BGP> IPv4Session;      // primary for IPv4 records
  std::shared_ptr<const common::bgp::BGP> IPv6Session;      // primary for IPv6 records
  const common::metrics::BGPEnrichment* Metrics = nullptr;  // required with a session
  std::string MetricsTags;
  std::string LookupStrategy;
  bool UseASNFromFlow = false;
  bool EnableExtendedCols = false;
};

// The strategy a text names ("vrf_only", ...); another text logs a warning and gives AUTO.
bgpLookupStrategy parseLookupStrategy(const Logger& l, const std::string& text);

class BGPEnrichmentStep final : public BGPStep {
 public:
  platform::Status Enrich(zyflow::BVF record, State& state) const override;
  // " - BGP: Lookups: <n>, NoRoute: <n>, Errors: <n>\n" from the one-minute rates.
  std::string GetStatus() const override;

  ~BGPEnrichmentStep() override;

 private:
  friend std::shared_ptr<BGPEnrichmentStep> NewBGP(
      const Logger& l, std::shared_ptr<const customs::CustomColumn> columns,
      std::shared_ptr<const interfaces::InterfaceLookup> ifc, BGPConfig config);
  BGPEnrichmentStep() = default;

  enum class Dir { kSrc, kDst };
  void setDefaultAS(zyflow::BVF& record) const;
  bool doEnrich(zyflow::BVF& record, customs::Updates& u, uint64_t in_vrf, uint64_t out_vrf) const;
  bool enrichDir(zyflow::BVF& record, customs::Updates& u, std::span<const uint8_t> address,
                 uint64_t pri_rd, uint64_t sec_rd, bool is6, Dir dir) const;
  void writeRoute(zyflow::BVF& record, customs::Updates& u, const common::bgp::Found& f,
                  common::bgp::RpkiCheck rpki, bool is6, Dir dir) const;

  BGPConfig c_;
  Logger l_;
  std::shared_ptr<common::metrics::LogOnceLogger> asn_from_flow_;
  std::shared_ptr<const interfaces::InterfaceLookup> ifc_resolver_;
  bgpLookupStrategy strategy_ = BGP_LOOKUP_AUTO;
  struct Columns {
    std::optional<uint32_t> srSID, rpki, srcOrigin, dstOrigin, srcExt, dstExt, srcLrg, dstLrg,
        srcPath, dstPath, srcSecond, dstSecond, srcThird, dstThird;
  } cols_;
};

// Builds the step; column ids and the strategy are looked up once here.
std::shared_ptr<BGPEnrichmentStep> NewBGP(const Logger& l,
                                          std::shared_ptr<const customs::CustomColumn> columns,
                                          std::shared_ptr<const interfaces::InterfaceLookup> ifc,
                                          BGPConfig config);

}  // namespace client::enrichment
