/*
 * Turns SNMP walks of a Cisco ASA into flow records. Poll checks the system description, lets poll
 * collect the variables by table index and then object name, and passes that grouping to
 * convertToBVF, which resolves each object to a custom column and writes its value by the row's
 * declared type. The constructor prepares the one fixed table under two keys: by OID for walking
 * and by object name for converting. The only state carried between polls is the counter readings,
 * which conversion and DiscardDeltaState both touch under the mutex.
 */
#include "pkg/client/snmp/metrics/cisco_ras_metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "pkg/common/common.h"

namespace client::snmp::metrics {

namespace {

std::map<std::string, customsTypeField> BuildTable() {
  struct Row {
    const char* oid;
    const char* oidName;
    const char* customName;
    CType cType;
    MIBSyntax syntax;
  };
  // crasGlobalInPkts is sent as its reading although it is a counter on the device: stored data
  // relies on that.
  static constexpr Row kRows[] = {
      {"1.3.6.1.4.1.9.9.392.1.1.1", "crasMaxSessionsSupportable", "INT00", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.1.2", "crasMaxUsersSupportable", "INT01", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.1.3", "crasMaxGroupsSupportable", "INT02", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.1", "crasNumSessions", "INT64_00", cTypeUint64, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.3", "crasNumUsers", "INT64_01", cTypeUint64, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.4", "crasNumGroups", "INT64_02", cTypeUint64, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.5", "crasGlobalInPkts", "INT64_03", cTypeUint64, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.6", "crasGlobalOutPkts", "INT64_04", cTypeUint64, counter},
      {"1.3.6.1.4.1.9.9.392.1.3.7", "crasGlobalInOctets", "INT64_05", cTypeUint64, counter},
      {"1.3.6.1.4.1.9.9.392.1.3.9", "crasGlobalOutOctets", "INT64_06", cTypeUint64, counter},
      {"1.3.6.1.4.1.9.9.392.1.3.11", "crasGlobalInDropPkts", "INT64_07", cTypeUint64, counter},
      {"1.3.6.1.4.1.9.9.392.1.3.12", "crasGlobalOutDropPkts", "INT64_08", cTypeUint64, counter},
      {"1.3.6.1.4.1.9.9.392.1.3.35", "crasSVCNumSessions", "INT64_09", cTypeUint64, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.37", "crasSVCPeakConcurrentSessions", "INT03", cTypeUint32,
       integer},
      {"1.3.6.1.4.1.9.9.392.1.3.38", "crasWebvpnNumSessions", "INT04", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.40", "crasWebvpnPeakConcurrentSessions", "INT05", cTypeUint32,
       integer},
      {"1.3.6.1.4.1.9.9.392.1.3.23", "crasEmailNumSessions", "INT06", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.26", "crasIPSecNumSessions", "INT07", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.29", "crasL2LNumSessions", "INT08", cTypeUint32, integer},
      {"1.3.6.1.4.1.9.9.392.1.3.32", "crasLBNumSessions", "INT09", cTypeUint32, integer},
  };
  std::map<std::string, customsTypeField> out;
  // The two strings swap places here: customsTypeField takes customName before oidName, while Row
  // lists oidName first. Keying by OID string makes the walk order lexicographic, so the OID
  // ending in 1.3.11 comes before the one ending in 1.3.3. A repeated OID would keep only its last
  // row.
  for (const auto& r : kRows) out[r.oid] = {r.cType, r.customName, r.oidName, r.syntax};
  return out;
}

// The value as an unsigned 64-bit number: an integer's magnitude, cut to 64 bits.
uint64_t Magnitude(const mibwire::Value& v) {
  const __int128 n = mibwire::ToBigInt(v);
  const unsigned __int128 m =
      n < 0 ? static_cast<unsigned __int128>(-n) : static_cast<unsigned __int128>(n);
  // The sign is dropped before the cut, so -5 gives 5, and 2^64 + 3 gives 3.
  return static_cast<uint64_t>(m);
}

// Accepts either representation of a byte value; a value of any other kind yields an empty string.
std::string BytesOf(const mibwire::Value& v) {
  if (const auto* b = std::get_if<mibwire::Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

}  // namespace

const std::map<std::string, customsTypeField>& CiscoRasTable() {
  // Built on the first call, with initialization that is thread-safe in C++, and then shared by
  // reference for the rest of the program.
  static const auto table = BuildTable();
  return table;
}

// Walks run one after another in the order of the map. On a failure the variables already
// collected are dropped, so the caller gets either the complete grouping or an error.
platform::Result<Grouped> poll(const std::string& pollName, Session& session,
                               const std::map<std::string, customsTypeField>& mapping,
                               const Logger& l) {
  Grouped grouped;
  for (const auto& [oid, field] : mapping) {
    auto pdus = session.WalkOID(oid, l, pollName);
    if (!pdus) return platform::Fail(pdus.error());
    for (auto& p : *pdus) {
      // The index must be taken from the name before p is moved on the next line. Variables from
      // different walks that share an index meet in one inner map, which is what later makes them
      // one record.
      std::string index = util::TrimOidPrefix(p.Name, oid);
      grouped[std::move(index)][field.oidName] = std::move(p);
    }
  }
  return grouped;
}

Records convertToBVF(const Grouped& grouped, const customs::CustomColumn& customColumns,
                     uint64_t appProtocolID,
                     const std::map<std::string, customsTypeField>& byOidName, CounterState& state,
                     const Logger& l, int64_t now) {
  // Without an APP_PROTOCOL column the first entry of each record is still written, under id 0.
  const uint32_t appId = customColumns.LookupColumn("APP_PROTOCOL").value_or(0);
  Records out;
  for (const auto& [index, vars] : grouped) {
    zyflow::Record r = zyflow::NewBVF();
    r->SetTimestampNano(now);
    // Sized for the largest case: one entry for the app protocol plus one for each variable of the
    // index.
    zyflow::Custom_List list = zyflow::NewCustomList(r, static_cast<int>(vars.size()) + 1);
    zyflow::Custom app = list.At(0);
    app.SetId(appId);
    app.Value().SetUint64Val(appProtocolID);
    // Entry 0 holds the app protocol, so variables start at 1. The position advances only once a
    // variable has both a table row and a column, which keeps the filled entries contiguous.
    int next = 1;
    for (const auto& [oidName, pdu] : vars) {
      auto row = byOidName.find(oidName);
      if (row == byOidName.end()) continue;
      const customsTypeField& f = row->second;
      auto column = customColumns.LookupColumn(f.customName);
      if (!column) continue;
      zyflow::Custom c = list.At(next++);
      c.SetId(*column);
      switch (f.cType) {
        case cTypeUint32:
        case cTypeUint64: {
          uint64_t v = Magnitude(pdu.Value);
          if (f.mibSyntax == counter) {
            const std::string& key = index;
            const uint64_t reading = v;
            // Must be read before Upsert, which may create the entry. All counters of an index
            // share one set, so only the first counter met for a new index sees it as fresh; the
            // later ones must not reset the set.
            const bool fresh = !state.Contains(key);
            // This 0 is what gets sent if the state does not take the key and the callback never
            // runs. Otherwise the callback overwrites it with the delta: readings of 1000 and then
            // 1500 send 0 and then 500.
            v = 0;
            state.Upsert(key, [&](counters::CounterSet& set) {
              if (fresh) set = counters::NewCounterSetWithId(key);
              v = set.SetValueAndReturnDelta(f.customName, reading);
            });
          }
          // Narrowing comes after the delta step, so the stored reading keeps its full 64 bits. A
          // value too large for the column wraps: 4294967301 is sent as 5.
          if (f.cType == cTypeUint32) {
            c.Value().SetUint32Val(static_cast<uint32_t>(v));
          } else {
            c.Value().SetUint64Val(v);
          }
          break;
        }
        case cTypeString:
          switch (pdu.Type) {
            case mibwire::Asn1BER::Integer:
            case mibwire::Asn1BER::Gauge32:
            case mibwire::Asn1BER::Uinteger32:
              // Unlike the numeric columns, text keeps the sign: -5 becomes "-5".
              c.Value().SetStrVal(
                  std::to_string(static_cast<int64_t>(mibwire::ToBigInt(pdu.Value))));
              break;
            case mibwire::Asn1BER::OctetString:
            case mibwire::Asn1BER::IPAddress:
              c.Value().SetStrVal(BytesOf(pdu.Value));
              break;
            default:
              l.Warn().Msgf("cTypeString. Asn1BER type not supported: val.Type: {}, val.Value: {}",
                            mibwire::String(pdu.Type), mibwire::Plain(pdu.Value));
          }
          break;
        case cTypeInetAddress: {
          const auto* b = std::get_if<mibwire::Bytes>(&pdu.Value);
          // The type is tested before the bytes, and the next branch rejects a null b, so the last
          // branch can dereference it.
          if (pdu.Type != mibwire::Asn1BER::OctetString) {
            l.Warn().Msgf(
                "cTypeInetAddress. Asn1BER type not supported: val.Type: {}, val.Value: {}",
                mibwire::String(pdu.Type), mibwire::Plain(pdu.Value));
          } else if (b == nullptr || (b->size() != 4 && b->size() != 16)) {
            // Only 4 and 16 bytes are addresses; anything else is reported like a missing one.
            l.Warn().Msgf("IP is invalid from {}, {}, {}", pdu.Name, mibwire::String(pdu.Type),
                          mibwire::Plain(pdu.Value));
          } else {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(b->size() == 4 ? AF_INET : AF_INET6, b->data(), text, sizeof text);
            c.Value().SetStrVal(text);
          }
          break;
        }
      }
    }
    r->SetCustom(list);
    r->SetSampleRate(1);
    r->SetSampleAdj(true);
    r->SetProtocol(30);
    r->SetAppProtocol(static_cast<uint32_t>(appProtocolID));
    // A record is emitted for every index, even when none of its variables matched a column.
    out.push_back(std::move(r));
  }
  return out;
}

// The clock is held by reference and must outlive this object, while the column lookup is kept
// alive by shared ownership.
CiscoRasMetrics::CiscoRasMetrics(std::shared_ptr<const customs::CustomColumn> customColumns,
                                 Logger l, kit::legacy::tick::Clock& clock)
    : l_(std::move(l)), customColumns_(std::move(customColumns)), clock_(clock) {
  metricsConfig_.appProtocolID = common::APP_PROTO_CISCO_RAS_METRICS;
  metricsConfig_.oidMetricsAppProtocolMapping = CiscoRasTable();
  for (const auto& [oid, f] : CiscoRasTable()) {
    // Rekeys the table by object name, because the grouping no longer carries the OID a variable
    // was walked under. Object names therefore have to be unique in the table, or a later row
    // would replace an earlier one.
    metricsConfig_.oidNameMetricsAppProtocolMapping[f.oidName] = f;
  }
}

// After this, each index counts as new again, so its counters restart from a fresh baseline on the
// next conversion.
void CiscoRasMetrics::DiscardDeltaState() {
  std::lock_guard lock(mux_);
  counterDiffs_.Clear();
}

platform::Result<Records> CiscoRasMetrics::Poll(const std::string& sysDescr, Session& session) {
  // Any other device gets an empty success, not an error, and the session is not used.
  if (sysDescr.find("Cisco Adaptive Security Appliance") == std::string::npos) return Records{};
  auto grouped = poll(pollName_, session, metricsConfig_.oidMetricsAppProtocolMapping, l_);
  // Returning here leaves the counter readings untouched, so the next successful poll computes its
  // deltas against the last converted one.
  if (!grouped) return platform::Fail(grouped.error());
  Records records;
  {
    // Taken only after the walks, so a slow device does not block DiscardDeltaState. The lock has
    // to span the whole conversion, which reads and updates counterDiffs_ for every index.
    std::lock_guard lock(mux_);
    records = convertToBVF(*grouped, *customColumns_, metricsConfig_.appProtocolID,
                           metricsConfig_.oidNameMetricsAppProtocolMapping, counterDiffs_, l_,
                           UnixNano(clock_.Now()));
  }
  // The number logged counts table indexes, not variables.
  l_.Info().Msgf("SNMP {} metric poll - found metrics for {}", pollName_, grouped->size());
  return records;
}

}  // namespace client::snmp::metrics
