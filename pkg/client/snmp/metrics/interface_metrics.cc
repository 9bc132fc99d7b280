/*
 * Polls the interface counters of a device and turns them into flow records. Poll walks the
 * columns of oidMap one by one, and processStandardResults files a delta or a state under the
 * interface index; on some devices a second set of columns then replaces the octet deltas.
 * convertToBVF finally writes one record per interface. The last raw readings live in intValues_
 * between polls, and Poll holds mux_ from start to end so that two polls cannot mix their deltas.
 */
#include "pkg/client/snmp/metrics/interface_metrics.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "pkg/common/common.h"

namespace client::snmp::metrics {

// The names link this table to IsState, IsOctets and kColumnRules by plain text. A counter added
// here is walked and kept as a delta, but reaches no record until it has a rule as well.
const std::vector<CounterColumn> oidMap = {
    {"1.3.6.1.2.1.31.1.1.1.6", "ifHCInOctets"},
    {"1.3.6.1.2.1.31.1.1.1.7", "ifHCInUcastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.10", "ifHCOutOctets"},
    {"1.3.6.1.2.1.31.1.1.1.11", "ifHCOutUcastPkts"},
    {"1.3.6.1.2.1.2.2.1.14", "ifInErrors"},
    {"1.3.6.1.2.1.2.2.1.20", "ifOutErrors"},
    {"1.3.6.1.2.1.2.2.1.13", "ifInDiscards"},
    {"1.3.6.1.2.1.2.2.1.19", "ifOutDiscards"},
    {"1.3.6.1.2.1.31.1.1.1.12", "ifHCOutMulticastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.13", "ifHCOutBroadcastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.8", "ifHCInMulticastPkts"},
    {"1.3.6.1.2.1.31.1.1.1.9", "ifHCInBroadcastPkts"},
    {"1.3.6.1.2.1.2.2.1.7", "ifAdminStatus"},
    {"1.3.6.1.2.1.2.2.1.8", "ifOperStatus"},
};

// The order matters: the index column comes first because its walk fills the map from local to
// global index that the two octet columns need. An empty standard name is what marks it.
const std::vector<vendorToStandard> SNMP_Nokia_oids = {
    {"1.3.6.1.4.1.6527.3.1.2.3.4.1.63", "vRtrIfGlobalIndex", ""},
    {"1.3.6.1.4.1.6527.3.1.2.3.54.1.43", "vRtrIfRxBytes", "ifHCInOctets"},
    {"1.3.6.1.4.1.6527.3.1.2.3.74.1.4", "vRtrIfTxBytes", "ifHCOutOctets"},
};

namespace {

// States are values and not running counts, so they skip the delta step; a difference between two
// states would mean nothing.
bool IsState(std::string_view name) { return name == "ifAdminStatus" || name == "ifOperStatus"; }
// Of the standard columns, only these are fed to the interface limiter.
bool IsOctets(std::string_view name) { return name == "ifHCInOctets" || name == "ifHCOutOctets"; }

// How a counter goes into its record column.
struct ColumnRule {
  std::string_view counter;
  bool uint32;      // written as uint32Val (low 32 bits), else uint64Val
  bool multiplied;  // times the metric sample rate
};
// The order of the rules is the order of the entries in a record's custom list, after the app
// protocol. The multiplication happens before a value is narrowed to 32 bits.
constexpr ColumnRule kColumnRules[] = {
    {"ifHCInUcastPkts", false, true},
    {"ifHCOutUcastPkts", false, true},
    {"ifHCInOctets", false, true},
    {"ifHCOutOctets", false, true},
    {"ifInErrors", true, false},
    {"ifOutErrors", true, false},
    {"ifInDiscards", false, false},
    {"ifOutDiscards", false, false},
    {"ifHCOutMulticastPkts", false, false},
    {"ifHCOutBroadcastPkts", false, false},
    {"ifHCInMulticastPkts", false, false},
    {"ifHCInBroadcastPkts", false, false},
    {"ifAdminStatus", true, false},
    {"ifOperStatus", true, false},
};

// The row index behind `column` in a variable's name: the name split at the column OID must give
// exactly two parts, the second not empty; the index is that part without its first character.
std::optional<std::string> RowIndex(std::string_view name, std::string_view column) {
  // For the column 1.3.6.1.2.1.31.1.1.1.6 and a name that adds .3 to it, rest is 22, the position
  // of the dot, and the result is "3". The search is not anchored, so a name with a leading dot
  // works too.
  const size_t at = name.find(column);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t rest = at + column.size();
  if (name.find(column, rest) != std::string_view::npos) return std::nullopt;
  // The name is the bare column without an index. Past this check rest + 1 is at most the size, so
  // substr cannot throw.
  if (rest >= name.size()) return std::nullopt;
  return std::string(name.substr(rest + 1));
}

// The whole text must be one number that fits 32 bits. "35" gives 35, while "7.2", an empty text
// and 4294967296 give 0.
uint32_t PortOf(const std::string& id) {
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), port);
  if (ec != std::errc() || end != id.data() + id.size()) return 0;
  return port;
}

}  // namespace

// The tracker and the clock are held by pointer and reference and not owned, so both must outlive
// this object.
InterfaceMetrics::InterfaceMetrics(Logger l,
                                   std::shared_ptr<const customs::CustomColumn> customColumns,
                                   common::metrics::ClientSnmpMetrics metrics,
                                   uint64_t rateMultiplier,
                                   interface_limiter::InterfaceTracker* interfaceTracker,
                                   kit::legacy::tick::Clock& clock)
    : log_(l.With().Str("snmp_component", "interface-metrics").Logger()),
      customColumns_(std::move(customColumns)),
      metrics_(std::move(metrics)),
      rateMultiplier_(rateMultiplier),
      interfaceTracker_(interfaceTracker),
      clock_(clock) {}

// Waits for a running poll to finish, since Poll holds the same mutex throughout. The mutex is not
// recursive, so this must not be called from inside a poll.
void InterfaceMetrics::DiscardDeltaState() {
  std::lock_guard lock(mux_);
  intValues_.Clear();
}

platform::Result<Records> InterfaceMetrics::Poll(Session& server) {
  std::lock_guard lock(mux_);
  // Opens a round that only EndCounterPoll below closes. The early returns on a failed walk skip
  // that call, so the tracker never gets a partial round as a complete one.
  if (interfaceTracker_ != nullptr) interfaceTracker_->BeginCounterPoll();
  const auto start = clock_.Now();

  InterfaceValues values;
  for (const auto& col : oidMap) {
    auto pdus = server.WalkOID(std::string(col.oid), log_, "Counter");
    // Columns processed before the failure have already stored their raw readings, so the next
    // deltas count from those readings.
    if (!pdus) return platform::Fail(pdus.error());
    processStandardResults(col.oid, col.name, *pdus, values);
  }

  std::string descr = util::GetDeviceManufacturer(server, log_);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // char above 127 may have.
  std::transform(descr.begin(), descr.end(), descr.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An empty description counts as a possible match, so a device whose description could not be
  // read does not lose its router-interface octets.
  if (descr.empty() || descr.find("timos") != std::string::npos ||
      descr.find("nokia") != std::string::npos) {
    // Collected apart from the standard values and merged only after all three walks, when the
    // interface ids are known.
    InterfaceValues nokia;
    std::map<std::string, std::string> localToGlobal;
    int64_t unmapped = 0;
    for (const auto& col : SNMP_Nokia_oids) {
      auto pdus = server.WalkOID(std::string(col.oid), log_, "Counter");
      if (!pdus) return platform::Fail(pdus.error());
      unmapped += processNokiaResults(col.oid, col.vendorOidName, col.standardOidName, *pdus, nokia,
                                      localToGlobal);
    }
    if (unmapped > 0) {
      log_.Warn().Msgf(
          "SNMP nokia interface metric poll - skipped {} router-interface octet rows without a "
          "global index",
          unmapped);
    }
    log_.Info().Msgf("SNMP nokia interface metric poll - found metrics for {} interfaces",
                     nokia.size());
    // The vendor's octet deltas overwrite the standard ones of the same interface, while its other
    // counters stay. An interface found only here gets a new entry, and its remaining counters are
    // written as 0.
    for (auto& [id, counters] : nokia) {
      auto& into = values[id];
      for (auto& [name, v] : counters) into[name] = v;
    }
  }

  Records records = convertToBVF(values);
  const auto elapsed = clock_.Now() - start;
  if (metrics_.SnmpCounterTime) {
    metrics_.SnmpCounterTime->Update(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  }
  if (interfaceTracker_ != nullptr) interfaceTracker_->EndCounterPoll();
  log_.Info().Msgf(
      "SNMP interface metric poll - found metrics for {} interfaces. poll elapsed time: {} ms.",
      records.size(), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return records;
}

void InterfaceMetrics::processStandardResults(std::string_view oid, std::string_view name,
                                              const std::vector<mibwire::SnmpPDU>& pdus,
                                              InterfaceValues& values) {
  const bool state = IsState(name);
  const bool octets = IsOctets(name);
  const std::string counter(name);
  for (const auto& pdu : pdus) {
    auto id = RowIndex(pdu.Name, oid);
    if (!id) continue;
    const uint64_t raw = RawUint64(pdu.Value);
    uint64_t value = raw;
    std::optional<uint64_t> prev;
    // Must be asked before Upsert, which creates the entry; inside the callback a new entry could
    // no longer be told from an old one.
    const bool fresh = !intValues_.Contains(*id);
    const bool kept = intValues_.Upsert(*id, [&](counters::CounterSet& set) {
      if (fresh) set = counters::NewCounterSetWithId(*id);
      if (state) return;
      // The previous reading has to be fetched first, because the next call replaces it with the
      // new one.
      prev = set.GetCur(counter);
      value = set.SetValueAndReturnDelta(counter, raw);
    }) != nullptr;
    // A row that the bounded table does not accept is dropped, since there would be no base for
    // its next delta.
    if (!kept) continue;
    // The tracker gets the raw running count and not the delta.
    if (octets && interfaceTracker_ != nullptr) interfaceTracker_->ConsumeCounterData(*id, raw);
    // Only a warning: the value is still sent. With 5 before and 20,000,000,000,000,005 now, the
    // delta of 2 x 10^16 exceeds the limit of 10^16. A first reading has no previous value and
    // cannot trigger it.
    if (prev && value > deltaTooLarge) {
      log_.Warn().Msgf("deltaTooLarge intId: {} varName: {}, prev: {}, cur: {}", *id, counter,
                       *prev, raw);
    }
    values[*id][counter] = value;
  }
}

int64_t InterfaceMetrics::processNokiaResults(std::string_view oid, std::string_view vendorName,
                                              std::string_view standardName,
                                              const std::vector<mibwire::SnmpPDU>& pdus,
                                              InterfaceValues& values,
                                              std::map<std::string, std::string>& localToGlobal) {
  int64_t unmapped = 0;
  // One interface can have a standard and a vendor reading of the same counter in one CounterSet.
  // The prefix keeps them apart; under a shared key each would be subtracted from the other.
  const std::string stateName = "nokia-" + std::string(standardName);
  // The per-row lines are costly on large routers: built only when they are written.
  const bool debug = log_.Enabled(platform::zlog::Level::kDebug);
  for (const auto& pdu : pdus) {
    if (debug) {
      log_.Debug().Msgf("SNMP {}:{{Name:{} Type:{} Value:{}}}", vendorName, pdu.Name,
                        mibwire::String(pdu.Type), mibwire::Plain(pdu.Value));
    }
    auto local = RowIndex(pdu.Name, oid);
    if (!local) {
      log_.Warn().Msgf("Could not parse {}", pdu.Name);
      continue;
    }
    if (standardName.empty()) {
      const std::string global = mibwire::Plain(pdu.Value);
      if (debug) {
        log_.Debug().Msgf("{} localIndex is {}", vendorName, *local);
        log_.Debug().Msgf("{} -> globalIndex {}", vendorName, global);
      }
      // Keyed by the local index, such as "1.4" to "35". The octet walks that follow look their
      // rows up here.
      localToGlobal[*local] = global;
      continue;
    }
    auto g = localToGlobal.find(*local);
    const std::string global = g == localToGlobal.end() ? std::string() : g->second;
    if (debug) log_.Debug().Msgf("{} localIndex: {}, globalIndex: {}", vendorName, *local, global);
    // A row without a global index names no interface: filing it under an empty id would mix
    // the counters of different router interfaces into one record and one limiter entry.
    if (global.empty()) {
      ++unmapped;
      continue;
    }
    const uint64_t raw = RawUint64(pdu.Value);
    uint64_t delta = 0;
    const bool fresh = !intValues_.Contains(global);
    const bool kept = intValues_.Upsert(global, [&](counters::CounterSet& set) {
      if (fresh) set = counters::NewCounterSetWithId(global);
      delta = set.SetValueAndReturnDelta(stateName, raw);
    }) != nullptr;
    if (!kept) continue;
    // There is no check for octets because both named vendor columns are octet columns. A column
    // of another kind added to SNMP_Nokia_oids would be fed to the tracker as well.
    if (interfaceTracker_ != nullptr) interfaceTracker_->ConsumeCounterData(global, raw);
    values[global][std::string(standardName)] = delta;
  }
  return unmapped;
}

Records InterfaceMetrics::convertToBVF(const InterfaceValues& values) {
  // Without such a column the id is 0, and the entry is written all the same.
  const uint32_t appId = customColumns_->LookupColumn("APP_PROTOCOL").value_or(0);
  const int64_t now = UnixNano(clock_.Now());

  struct Resolved {
    const ColumnRule* rule;
    uint32_t id;
  };
  // Resolved once and reused for all interfaces. The rule pointers stay valid because the table is
  // a constant with static lifetime.
  std::vector<Resolved> columns;
  for (const auto& rule : kColumnRules) {
    auto column = common::AppColumn(rule.counter);
    if (!column) continue;
    if (auto id = customColumns_->LookupColumn(*column)) columns.push_back({&rule, *id});
  }

  Records out;
  int64_t skipped = 0;
  // Without a single metric column the records would carry only the app protocol, so none are
  // built and the interfaces are counted for the warning.
  if (columns.empty()) {
    skipped = static_cast<int64_t>(values.size());
  } else {
    out.reserve(values.size());
    for (const auto& [id, counters] : values) {
      zyflow::Record r = zyflow::NewBVF();
      r->SetTimestampNano(now);
      r->SetAppProtocol(common::APP_PROTO_SNMP);
      r->SetProtocol(30);
      r->SetSampleRate(1);
      r->SetSampleAdj(true);
      // The interface index stands in both port fields; an index that is not a plain number gives
      // 0 in both.
      const uint32_t port = PortOf(id);
      r->SetInputPort(port);
      r->SetOutputPort(port);
      // The list size is fixed here: one entry for the app protocol and one per resolved column.
      // The loop below must fill exactly the places from 1 on.
      zyflow::Custom_List list = zyflow::NewCustomList(r, static_cast<int>(columns.size()) + 1);
      zyflow::Custom app = list.At(0);
      app.SetId(appId);
      app.Value().SetUint32Val(common::APP_PROTO_SNMP);
      int i = 1;
      for (const auto& [rule, column] : columns) {
        auto v = counters.find(rule->counter);
        // A counter that was not answered becomes 0, so the records of a poll all have the same
        // columns.
        uint64_t value = v == counters.end() ? 0 : v->second;
        if (rule->multiplied) value *= rateMultiplier_;
        zyflow::Custom c = list.At(i++);
        c.SetId(column);
        if (rule->uint32) {
          c.Value().SetUint32Val(static_cast<uint32_t>(value));
        } else {
          c.Value().SetUint64Val(value);
        }
      }
      r->SetCustom(list);
      out.push_back(std::move(r));
    }
  }
  if (skipped > 0) {
    log_.Warn().Msgf("customs is missing entirely skipping {} interface metric records", skipped);
  }
  return out;
}

}  // namespace client::snmp::metrics
