// Interface counters of one device: the standard counter columns (and, on Nokia devices, the
// router-interface octet columns) walked every poll, turned into deltas since the previous poll,
// fed to the interface limiter and built into one record of app protocol 5 per interface.
//
//   InterfaceMetrics m(log, columns, snmp_metrics, 1, &tracker, clock);
//   auto records = m.Poll(session);   // an error when a walk fails after its ladder
//   m.DiscardDeltaState();            // the next poll starts every counter afresh
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "pkg/client/snmp/interface_limiter/interface_tracker.h"
#include "pkg/client/snmp/metrics/session.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/util/counters/counters.h"
#include "platform/bounded/bounded_map.h"

namespace client::snmp::metrics {

inline constexpr uint64_t deltaTooLarge = 10'000'000'000'000'000ULL;  // 10^16

// One standard counter column.
struct CounterColumn {
  std::string_view oid;
  std::string_view name;
};
// The 14 standard columns (counters, then the two states taken as read).
extern const std::vector<CounterColumn> oidMap;

// One Nokia router-interface column and the standard counter it stands for (empty: the column
// of global indexes).
struct vendorToStandard {
  std::string_view oid;
  std::string_view vendorOidName;
  std::string_view standardOidName;
};
extern const std::vector<vendorToStandard> SNMP_Nokia_oids;

// Interface id -> counter name -> value (a delta, or a state as read).
using InterfaceValues =
    std::unordered_map<std::string, std::map<std::string, uint64_t, std::less<>>>;

class InterfaceMetrics {
 public:
  InterfaceMetrics(Logger l, std::shared_ptr<const customs::CustomColumn> customColumns,
                   common::metrics::ClientSnmpMetrics metrics, uint64_t rateMultiplier,
                   interface_limiter::InterfaceTracker* interfaceTracker,
                   kit::legacy::tick::Clock& clock);

  // One interface poll; nothing is published to the tracker when a walk fails.
  platform::Result<Records> Poll(Session& server);
  void DiscardDeltaState();

  // The steps of a poll, for the poll and its tests. `mux` must be held.
  void processStandardResults(std::string_view oid, std::string_view name,
                              const std::vector<mibwire::SnmpPDU>& pdus, InterfaceValues& values);
  // Returns the number of octet rows skipped because their local index has no global index.
  int64_t processNokiaResults(std::string_view oid, std::string_view vendorName,
                              std::string_view standardName,
                              const std::vector<mibwire::SnmpPDU>& pdus, InterfaceValues& values,
                              std::map<std::string, std::string>& localToGlobal);
  Records convertToBVF(const InterfaceValues& values);

 private:
  Logger log_;
  std::shared_ptr<const customs::CustomColumn> customColumns_;
  common::metrics::ClientSnmpMetrics metrics_;
  uint64_t rateMultiplier_;
  interface_limiter::InterfaceTracker* interfaceTracker_;  // may be null in tests
  kit::legacy::tick::Clock& clock_;
  std::mutex mux_;
  // The last raw counters by the agent's row index (guarded by mux_): bounded like every table
  // that what a device answers keys, by as many interfaces as a large router has (65,536) and
  // 16 MiB; an index longer than 256 bytes is not kept and its row is left out.
  platform::bounded::BoundedMap<std::string, counters::CounterSet> intValues_{
      {.max_entries = 65536, .max_bytes = size_t{16} << 20, .max_key_bytes = 256},
      [](const counters::CounterSet& s) { return s.HeapBytes(); }};
};

}  // namespace client::snmp::metrics
