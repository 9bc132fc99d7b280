// Two steps that place a record on the interfaces of the customer's network:
//
// UltimateExit finds the device and interface by which flow finally leaves the network: the
// interface owning the destination next hop and, on that device, an interface toward the
// next-hop AS drawn with weights from the packet counts of the interfaces carrying traffic to
// that AS. It runs last for flow records, after the interface step.
//
// TransportAddressEnricher handles metric records: per measurement, rules name custom columns
// holding a local or remote address as text; the local one sets the input interface and source
// classification, the remote one the ultimate-exit values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "pkg/client/enrichment/enrichment.h"
#include "pkg/client/interfaces/interfaces.h"
#include "pkg/common/metrics/client_metrics.h"

namespace client::enrichment {

// Flags of "FLOW_FLAGS".
inline constexpr uint32_t UE_FLAG_DEVICE_ID_SAME = 1;
inline constexpr uint32_t UE_FLAG_SITE_ID_SAME = 2;
inline constexpr uint32_t UE_FLAG_SITE_MARKET_ID_SAME = 4;

// A uniform draw in [0, n): 0 for n 0.
using RandInt64n = std::function<uint64_t(uint64_t n)>;
// The process's pseudo-random source; safe for concurrent use.
uint64_t _randInt64n(uint64_t n);

struct UltimateExitConfig {
  common::metrics::MeterPtr EnrichedFlows;                   // client_UEEnrichmentEnrichedFlows
  std::shared_ptr<const interfaces::UEResolver> UEResolver;  // may be absent
  bool UseUEFromFlow = false;  // the exit comes with the flow: the step does nothing
  RandInt64n randInt64n;       // null: _randInt64n
};

class UltimateExit final : public Step {
 public:
  explicit UltimateExit(UltimateExitConfig config);
  platform::Status Enrich(zyflow::BVF record, State& state) const override;

 private:
  UltimateExitConfig c_;
};

// The measurement id a record carries in custom column `column`: the last entry of that column,
// its uint64 or uint32 value, else 0.
uint64_t ReadMeasurementID(const zyflow::BVF& record, uint32_t column);

enum EnrichmentType : uint8_t {
  enrichmentUnknown = 0,
  enrichmentLocalAddress = 1,
  enrichmentRemoteAddress = 2,
};

struct EnrichmentRule {
  EnrichmentType enrichmentType = enrichmentUnknown;
  uint32_t columnID = 0;  // the custom column whose text holds the address
};

// Rules by measurement id; replaced only as a whole.
struct EnrichmentIndex {
  std::map<uint64_t, std::vector<EnrichmentRule>> rules;
};

class TransportAddressEnricher final : public Step {
 public:
  TransportAddressEnricher(std::shared_ptr<const interfaces::InterfaceLookup> resolver,
                           uint32_t zym_measurement_id,
                           const common::metrics::TransportAddressEnrichment& metrics);
  platform::Status Enrich(zyflow::BVF record, State& state) const override;
  // Replaces the rule index; records in flight keep the one they loaded.
  void SetIndex(std::shared_ptr<const EnrichmentIndex> index) { index_.store(std::move(index)); }

 private:
  std::shared_ptr<const interfaces::InterfaceLookup> ifc_resolver_;
  std::atomic<std::shared_ptr<const EnrichmentIndex>> index_;
  uint32_t zym_measurement_id_;
  common::metrics::TransportAddressEnrichment metrics_;
};

}  // namespace client::enrichment
