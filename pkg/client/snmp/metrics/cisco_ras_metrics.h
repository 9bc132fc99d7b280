// Remote-access session figures of a Cisco ASA, table-driven: every OID of a fixed table is
// walked, the variables are grouped by table index, and each index becomes one record of app
// protocol 19; objects of counter syntax are sent as deltas against the previous poll.
//
//   CiscoRasMetrics ras(columns, log, clock);
//   auto records = ras.Poll(sysDescr, session);   // nothing walked unless sysDescr names an ASA
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/legacy/tick/clock.h"
#include "pkg/client/snmp/metrics/session.h"
#include "pkg/common/customs/customs.h"
#include "pkg/util/counters/counters.h"
#include "platform/bounded/bounded_map.h"

namespace client::snmp::metrics {

enum CType { cTypeUint32 = 0, cTypeUint64 = 1, cTypeString = 2, cTypeInetAddress = 3 };
enum MIBSyntax {
  integer = 0,
  gauge = 1,
  counter = 2,
  timeTicks = 3,
  octetString = 4,
  objectIdentifier = 5,
  nullSyntax = 6,
  ipAddress = 7,
  opaque = 8,
};

struct customsTypeField {
  CType cType;
  std::string customName;
  std::string oidName;
  MIBSyntax mibSyntax;
};

struct metricsConfig {
  uint64_t appProtocolID = 0;
  std::map<std::string, customsTypeField> oidMetricsAppProtocolMapping;      // by OID
  std::map<std::string, customsTypeField> oidNameMetricsAppProtocolMapping;  // by oidName
};

// The remote-access table: OID -> row.
const std::map<std::string, customsTypeField>& CiscoRasTable();

// Table index -> oidName -> variable.
using Grouped = std::map<std::string, std::map<std::string, mibwire::SnmpPDU>>;
// Table index -> last readings of its counter rows. The indexes are what the device answers, so
// the table is bounded: an ASA's remote-access figures sit under one index, and 1,024 indexes in
// 1 MiB leave room for any device while a device that answers ever new indexes costs no more.
// An index longer than 128 bytes is not kept; its counters are sent as 0, as on a first poll.
using CounterState = platform::bounded::BoundedMap<std::string, counters::CounterSet>;
inline constexpr platform::bounded::Limits kCounterStateLimits{
    .max_entries = 1024, .max_bytes = size_t{1} << 20, .max_key_bytes = 128};
inline CounterState NewCounterState() {
  return CounterState(kCounterStateLimits,
                      [](const counters::CounterSet& s) { return s.HeapBytes(); });
}

// Walks every OID of `mapping`; the first walk that fails ends the poll with its error.
platform::Result<Grouped> poll(const std::string& pollName, Session& session,
                               const std::map<std::string, customsTypeField>& mapping,
                               const Logger& l);
// One record per index (see the file comment); `now` is the records' time in Unix nanoseconds.
Records convertToBVF(const Grouped& grouped, const customs::CustomColumn& customColumns,
                     uint64_t appProtocolID,
                     const std::map<std::string, customsTypeField>& byOidName, CounterState& state,
                     const Logger& l, int64_t now);

class CiscoRasMetrics {
 public:
  // NewCiscoRasMetrics.
  CiscoRasMetrics(std::shared_ptr<const customs::CustomColumn> customColumns, Logger l,
                  kit::legacy::tick::Clock& clock);

  platform::Result<Records> Poll(const std::string& sysDescr, Session& session);
  void DiscardDeltaState();

 private:
  std::string pollName_ = "cisco-ras";
  Logger l_;
  std::shared_ptr<const customs::CustomColumn> customColumns_;
  metricsConfig metricsConfig_;
  kit::legacy::tick::Clock& clock_;
  std::mutex mux_;
  CounterState counterDiffs_ = NewCounterState();  // guarded by mux_
};

}  // namespace client::snmp::metrics
