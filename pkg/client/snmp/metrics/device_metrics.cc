/*
 * Turns SNMP walks into device health records. Poll reads the sysDescr, picks a getter by the
 * words in it, lets that getter walk its tables and hands the rows to the conversion. Getters
 * collect cells in a map keyed by table index, because a walk delivers a table column by column
 * and the cells of one row arrive far apart; derived figures are computed once the cells are in. A
 * failed walk adds a row holding an error text and the getter carries on with what the other walks
 * returned.
 */
#include "pkg/client/snmp/metrics/device_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "pkg/common/common.h"
#include "platform/gotext/quote.h"

namespace client::snmp::metrics {

namespace {

using mibwire::SnmpPDU;
using PDUs = std::vector<SnmpPDU>;

constexpr char kUptimeOid[] = "1.3.6.1.2.1.1.3.0";

std::string FailureText(std::string_view oid, const platform::Error& e) {
  return fmt::format("Walking {}: {}", oid, e.What());
}

// Only Error is set; the figures stay 0, so the later memory calculations leave such a row without
// a percentage.
deviceMetricRow FailureRow(std::string_view oid, const platform::Error& e) {
  deviceMetricRow r;
  r.Error = FailureText(oid, e);
  return r;
}

// A text field's value: a byte string byte for byte, a text (an OID or an address) as it is.
std::string TextValue(const mibwire::Value& v) {
  if (const auto* b = std::get_if<mibwire::Bytes>(&v)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// Getters skip variables without a value, so these neither create a row nor overwrite a field with
// 0.
bool HasValue(const SnmpPDU& p) { return !std::holds_alternative<std::monostate>(p.Value); }

// The text behind the first occurrence of `column` in `name`, when it occurs.
std::optional<std::string> After(const std::string& name, std::string_view column) {
  // The search is not anchored, so a leading dot in the name does no harm. Callers pass the column
  // with its closing dot: "48.1.1.1.2." in a name ending "48.1.1.1.2.7" yields "7", whereas column
  // 20 would not match.
  const size_t at = name.find(column);
  if (at == std::string::npos) return std::nullopt;
  return name.substr(at + column.size());
}

// Reads a table, adding a failure row under `key` when the walk fails.
PDUs WalkInto(Session& s, const Logger& l, const std::string& logName, const std::string& oid,
              RowMap& rows, const std::string& key, const std::string& shownOid) {
  auto pdus = s.WalkOID(oid, l, logName);
  if (!pdus) {
    // Keys such as "err1" can't collide with table indexes, which are made of numbers and dots.
    rows[key] = FailureRow(shownOid, pdus.error());
    return {};
  }
  return std::move(*pdus);
}

// Gives 0 both when the walk fails and when it returns nothing, but only a failure leaves a row,
// keyed "uptime". Call it before the loop that stamps the uptime on the rows.
int64_t getUpTime(Session& s, RowMap& rows, const std::string& logName, const Logger& l) {
  auto pdus = s.WalkOID(kUptimeOid, l, logName);
  if (!pdus) {
    rows["uptime"] = FailureRow(kUptimeOid, pdus.error());
    return 0;
  }
  if (pdus->empty()) return 0;
  return IntValue(pdus->front().Value);
}

struct NamedOid {
  const char* name;
  const char* oid;
};

// Every variable of every walk, in one list, and the failure rows keyed "err-<name>".
std::pair<PDUs, RowMap> getPduS(Session& s, const std::vector<NamedOid>& oids,
                                const std::string& logName, const Logger& l) {
  // The walks are merged, so callers tell the columns apart again by the OID in each variable's
  // name.
  PDUs all;
  RowMap failures;
  for (const auto& [name, oid] : oids) {
    auto pdus = s.WalkOID(oid, l, logName);
    if (!pdus) {
      failures[fmt::format("err-{}", name)] = FailureRow(oid, pdus.error());
      continue;
    }
    for (auto& p : *pdus) all.push_back(std::move(p));
  }
  return {std::move(all), std::move(failures)};
}

// Arithmetic on device readings wraps at 64 bits, as the counters it stands for do.
int64_t Add(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is taken on unsigned values, where it wraps,
  // and then converted back.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t Mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The map decides the output order, which is by key as text: index "10" comes before "2".
Rows ToList(const RowMap& rows) {
  Rows out;
  out.reserve(rows.size());
  for (const auto& [key, row] : rows) out.push_back(row);
  return out;
}

}  // namespace

// Callers check for a zero total first, since dividing by it gives infinity or not-a-number and so
// the minimum value. Example: 2 of 3 is 66.67 and returns 66.
int64_t Percentage(int64_t used, int64_t total) {
  const float p = static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  // Out of range (or not a number) gives the value x86's truncating conversion gives.
  if (!(p > -9.2233720e18f && p < 9.2233720e18f)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(p);
}

// A nonzero processor free figure selects the processor figures, which are scaled by 1024;
// otherwise the pool figures are used as read. Example: used 300 and free 100 give 307,200 of
// 409,600 bytes, or 75 percent.
void calculateCiscoMemory(deviceMetricRow& row) {
  if (row.cpmCPUMemoryFree != 0) {
    row.MemoryUsed = Mul(row.cpmCPUMemoryUsed, 1024);
    row.MemoryFree = Mul(row.cpmCPUMemoryFree, 1024);
    row.MemoryTotal = Add(row.MemoryUsed, row.MemoryFree);
    if (row.MemoryTotal != 0) row.MemoryUtilization = Percentage(row.MemoryUsed, row.MemoryTotal);
    return;
  }
  row.MemoryTotal = Add(row.MemoryUsed, row.MemoryFree);
  if (row.MemoryTotal > 0) {
    // These pools can be full by nature; without the exception a row with nothing free would
    // report 100 percent.
    if ((row.Component == "image" || row.Component == "reserved") && row.MemoryFree == 0) {
      row.MemoryUtilization = 0;
    } else {
      row.MemoryUtilization = Percentage(row.MemoryUsed, row.MemoryTotal);
    }
  }
}

// ---- the getters ----

Rows getCiscoDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "CiscoDeviceMetrics";
  RowMap rows;
  const PDUs cpu = WalkInto(s, l, logName, "1.3.6.1.4.1.9.9.109.1.1.1.1", rows, "err1",
                            "1.3.6.1.4.1.9.9.109.1.1.1.1");
  const PDUs names =
      WalkInto(s, l, logName, "1.3.6.1.2.1.47.1.1.1.1.7", rows, "err2", "1.3.6.1.2.1.47.1.1.1.1.7");
  const PDUs pools =
      WalkInto(s, l, logName, "1.3.6.1.4.1.9.9.48.1.1.1", rows, "err3", "1.3.6.1.4.1.9.9.48.1.1.1");
  const int64_t uptime = getUpTime(s, rows, logName, l);

  // Must be filled before the processor table is read, because a processor row finds its name here
  // by entity number.
  std::map<int64_t, std::string> entityNames;
  for (const auto& p : names) {
    auto index = After(p.Name, "1.3.6.1.2.1.47.1.1.1.1.7.");
    if (!index) continue;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(index->data(), index->data() + index->size(), n);
    // The whole remainder has to be one number; an empty, partly numeric or too large index is
    // passed over.
    if (index->empty() || ec != std::errc() || end != index->data() + index->size()) continue;
    entityNames[n] = TextValue(p.Value);
  }

  enum Field {
    kPhys,
    k5min,
    k5minRev,
    kUsed12,
    kUsed17,
    kFree13,
    kFree19,
    kPool,
    kPoolUsed,
    kPoolFree
  };
  // Each prefix ends in a dot so that a column number is matched whole.
  static constexpr std::pair<std::string_view, Field> kColumns[] = {
      {"1.3.6.1.4.1.9.9.109.1.1.1.1.2.", kPhys},    {"1.3.6.1.4.1.9.9.109.1.1.1.1.5.", k5min},
      {"1.3.6.1.4.1.9.9.109.1.1.1.1.8.", k5minRev}, {"1.3.6.1.4.1.9.9.109.1.1.1.1.12.", kUsed12},
      {"1.3.6.1.4.1.9.9.109.1.1.1.1.17.", kUsed17}, {"1.3.6.1.4.1.9.9.109.1.1.1.1.13.", kFree13},
      {"1.3.6.1.4.1.9.9.109.1.1.1.1.19.", kFree19}, {"1.3.6.1.4.1.9.9.48.1.1.1.2.", kPool},
      {"1.3.6.1.4.1.9.9.48.1.1.1.5.", kPoolUsed},   {"1.3.6.1.4.1.9.9.48.1.1.1.6.", kPoolFree},
  };
  // Files one variable under its row, creating the row on first sight. The first matching column
  // decides, and variables of other columns are ignored.
  auto take = [&](const SnmpPDU& p) {
    if (!HasValue(p)) return;
    for (const auto& [column, field] : kColumns) {
      auto index = After(p.Name, column);
      if (!index) continue;
      const int64_t v = IntValue(p.Value);
      if (field == kPool || field == kPoolUsed || field == kPoolFree) {
        deviceMetricRow& row = rows[*index];
        if (field == kPool) row.Component = TextValue(p.Value);
        if (field == kPoolUsed) row.MemoryUsed = v;
        if (field == kPoolFree) row.MemoryFree = v;
        return;
      }
      deviceMetricRow& row = rows["cpu:" + *index];
      switch (field) {
        case kPhys: {
          auto n = entityNames.find(v);
          // The cell holds an entity number, not a name; with no entry for it the component is
          // left empty.
          row.Component = n == entityNames.end() ? std::string() : n->second;
          break;
        }
        case k5min:
          row.cpmCPUTotal5min = v;
          break;
        case k5minRev:
          row.cpmCPUTotal5minRev = v;
          break;
        case kUsed12:
          // Columns 12 and 17 feed the same field and 17 takes precedence. Since 12 writes only
          // into a zero field and 17 overwrites, the result doesn't depend on arrival order: 900
          // from column 12 and 5000 from column 17 end as 5000 either way.
          if (row.cpmCPUMemoryUsed == 0) row.cpmCPUMemoryUsed = v;
          break;
        case kUsed17:
          row.cpmCPUMemoryUsed = v;
          break;
        case kFree13:
          // Columns 13 and 19 share the free figure in the same manner, with 19 preferred.
          if (row.cpmCPUMemoryFree == 0) row.cpmCPUMemoryFree = v;
          break;
        case kFree19:
          row.cpmCPUMemoryFree = v;
          break;
        default:
          break;
      }
      return;
    }
  };
  for (const auto& p : cpu) take(p);
  for (const auto& p : pools) take(p);

  for (auto& [key, row] : rows) {
    row.Uptime = uptime;
    // The Rev reading is preferred; the older column fills in when it is 0 or was not answered.
    if (row.cpmCPUTotal5minRev > 0) {
      row.CPU = row.cpmCPUTotal5minRev;
    } else if (row.cpmCPUTotal5min > 0) {
      row.CPU = row.cpmCPUTotal5min;
    }
    // Needs both the used and the free figure, so it can't run until every variable has been
    // taken.
    calculateCiscoMemory(row);
  }
  return ToList(rows);
}

// Builds two sets of rows: storage areas of one type with their memory figures, and processors
// with their load. They come from tables with separate indexes, so they are kept in separate maps
// and joined only in the output.
Rows getHostResourcesDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "HOST-RESOURCES-MIB";
  RowMap storage;
  const PDUs load =
      WalkInto(s, l, logName, "1.3.6.1.2.1.25.3.3.1.2", storage, "err2", "1.3.6.1.2.1.25.3.3.1.2");
  const PDUs devices =
      WalkInto(s, l, logName, "1.3.6.1.2.1.25.3.2.1", storage, "err3", "1.3.6.1.2.1.25.3.2.1");
  const PDUs table =
      WalkInto(s, l, logName, "1.3.6.1.2.1.25.2.3.1", storage, "err1", "1.3.6.1.2.1.25.2.3.1");
  const int64_t uptime = getUpTime(s, storage, logName, l);

  for (const auto& p : table) {
    if (!HasValue(p)) continue;
    if (auto i = After(p.Name, "1.3.6.1.2.1.25.2.3.1.3.")) {
      storage[*i].Component = TextValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.2.1.25.2.3.1.2.")) {
      storage[*i].hrStorageType = TextValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.2.1.25.2.3.1.4.")) {
      storage[*i].hrStorageAllocationUnits = IntValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.2.1.25.2.3.1.5.")) {
      storage[*i].hrStorageSize = IntValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.2.1.25.2.3.1.6.")) {
      storage[*i].hrStorageUsed = IntValue(p.Value);
    }
  }
  // Keeps the one storage type wanted here. Rows without a type stay as well, which is what
  // preserves the failure rows already in this map.
  std::erase_if(storage, [](const auto& e) {
    const std::string& type = e.second.hrStorageType;
    return !type.empty() && type.find("1.3.6.1.2.1.25.2.1.2") == std::string::npos;
  });

  // Covers every device that has a description; which of them are processors is decided by the
  // load table below.
  std::map<std::string, std::string> descriptions;
  for (const auto& p : devices) {
    if (!HasValue(p)) continue;
    if (auto i = After(p.Name, "1.3.6.1.2.1.25.3.2.1.3.")) descriptions[*i] = TextValue(p.Value);
  }
  RowMap processors;
  for (const auto& p : load) {
    if (!HasValue(p)) continue;
    auto i = After(p.Name, "1.3.6.1.2.1.25.3.3.1.2.");
    if (!i) continue;
    deviceMetricRow& row = processors[*i];
    auto d = descriptions.find(*i);
    // A processor without a description is named after its index, for example "Processor (3)".
    row.Component = d == descriptions.end() ? "Processor (" + *i + ")" : d->second;
    row.CPU = IntValue(p.Value);
  }

  for (auto& [key, row] : storage) {
    row.Uptime = uptime;
    // Sizes are counted in allocation units: 1000 units of 4096 bytes are 4,096,000 bytes, and 250
    // units used are 1,024,000 bytes, or 25 percent.
    row.MemoryTotal = Mul(row.hrStorageSize, row.hrStorageAllocationUnits);
    if (row.MemoryTotal != 0) {
      row.MemoryUsed = Mul(row.hrStorageUsed, row.hrStorageAllocationUnits);
      row.MemoryFree = Sub(row.MemoryTotal, row.MemoryUsed);
      row.MemoryUtilization = Percentage(row.MemoryUsed, row.MemoryTotal);
    }
  }
  for (auto& [key, row] : processors) row.Uptime = uptime;
  // Storage rows come first, failure rows among them, followed by the processors.
  Rows out = ToList(storage);
  for (auto& r : ToList(processors)) out.push_back(std::move(r));
  return out;
}

// Here the device supplies the percentage and the used amount is derived from it, the reverse of
// the getters that divide used by total.
Rows getJuniperDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "JuniperDeviceMetrics";
  // The closing dot is cut off for the walk and kept for the error text.
  static constexpr const char* jnxOids[] = {
      "1.3.6.1.4.1.2636.3.1.13.1.8.", "1.3.6.1.4.1.2636.3.1.13.1.5.",
      "1.3.6.1.4.1.2636.3.1.13.1.10.", "1.3.6.1.4.1.2636.3.1.13.1.11.",
      "1.3.6.1.4.1.2636.3.1.13.1.15."};
  RowMap rows;
  PDUs all;
  for (size_t n = 0; n < std::size(jnxOids); ++n) {
    const std::string dotted = jnxOids[n];
    const std::string oid = dotted.substr(0, dotted.size() - 1);
    for (auto& p : WalkInto(s, l, logName, oid, rows, fmt::format("err-{}", n), dotted)) {
      all.push_back(std::move(p));
    }
  }
  const int64_t uptime = getUpTime(s, rows, logName, l);
  for (const auto& p : all) {
    if (!HasValue(p)) continue;
    if (auto i = After(p.Name, "1.3.6.1.4.1.2636.3.1.13.1.5.")) {
      rows[*i].Component = TextValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.4.1.2636.3.1.13.1.8.")) {
      rows[*i].CPU = IntValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.4.1.2636.3.1.13.1.10.")) {
      rows[*i].juniperOperatingDRAMSize = IntValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.4.1.2636.3.1.13.1.11.")) {
      rows[*i].juniperOperatingBuffer = IntValue(p.Value);
    } else if (auto i = After(p.Name, "1.3.6.1.4.1.2636.3.1.13.1.15.")) {
      rows[*i].juniperOperatingMemory = IntValue(p.Value);
    }
  }
  for (auto& [key, row] : rows) {
    row.Uptime = uptime;
    // The DRAM size is taken as it is; without one, the memory figure is multiplied by 1,048,576,
    // so 2048 becomes 2,147,483,648.
    row.MemoryTotal = row.juniperOperatingDRAMSize != 0 ? row.juniperOperatingDRAMSize
                                                        : Mul(row.juniperOperatingMemory, 1048576);
    // Dividing first keeps the product small and drops the remainder: a total of 1,000,050 at 37
    // percent gives 10,000 * 37 = 370,000.
    row.MemoryUsed = Mul(row.MemoryTotal / 100, row.juniperOperatingBuffer);
    if (row.MemoryTotal != 0) row.MemoryFree = Sub(row.MemoryTotal, row.MemoryUsed);
    row.MemoryUtilization = row.juniperOperatingBuffer;
  }
  return ToList(rows);
}

// Joins four columns by entity index. The uptime is the board's own, so the system uptime is not
// read here.
Rows getHuaweiDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "huawei-entity-extent-mib";
  static const std::vector<NamedOid> kOids = {
      {"entPhysicalDescr", "1.3.6.1.2.1.47.1.1.1.1.2"},
      {"hwEntityCpuUsage", "1.3.6.1.4.1.2011.5.25.31.1.1.1.1.5"},
      {"hwEntityMemUsage", "1.3.6.1.4.1.2011.5.25.31.1.1.1.1.7"},
      {"hwEntityUpTime", "1.3.6.1.4.1.2011.5.25.31.1.1.1.1.10"},
  };
  RowMap rows;
  for (size_t n = 0; n < kOids.size(); ++n) {
    const auto& [name, oid] = kOids[n];
    auto pdus = s.WalkOID(oid, l, logName);
    if (!pdus) {
      rows[fmt::format("err-{}", name)] = FailureRow(oid, pdus.error());
      continue;
    }
    if (pdus->empty()) {
      // An empty answer is not an error: it is logged, adds no row and the next column is tried.
      l.Warn().Msgf("huawei-entity-extent-mib no results found for {} {}",
                    platform::gotext::Quote(name), platform::gotext::Quote(oid));
      continue;
    }
    // Every variable counts, the first board's included.
    for (const auto& p : *pdus) {
      if (!HasValue(p)) continue;
      // The column is recognized by the variable's own name, not by the walk that returned it.
      for (size_t c = 0; c < kOids.size(); ++c) {
        if (p.Name.find(kOids[c].oid) == std::string::npos) continue;
        const std::string index = util::TrimOidPrefix(p.Name, kOids[c].oid);
        deviceMetricRow& row = rows[index];
        switch (c) {
          case 0:
            row.Component = "[" + index + "]" + util::ReadOctetString(p, util::TRUNCATE).first;
            break;
          case 1:
            row.CPU = IntValue(p.Value);
            break;
          case 2:
            row.MemoryUtilization = IntValue(p.Value);
            break;
          case 3:
            row.Uptime = IntValue(p.Value);
            break;
        }
        // Leaves the loop over the columns; the breaks above end only the switch.
        break;
      }
    }
  }
  Rows out;
  for (const auto& [key, row] : rows) {
    if (key == "16777216") continue;
    // An entity with neither load nor memory usage yields no record, which drops the many entries
    // that merely have a description.
    if (row.CPU != 0 || row.MemoryUtilization != 0) out.push_back(row);
  }
  return out;
}

// Reads single values rather than tables: every metric is walked by its full OID and stored in the
// row of its group, so the groups are the rows.
Rows getBigIpDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "BigIPDeviceMetrics";
  enum Set { kTotal, kUsed, kCpu };
  struct snmpMetric {
    const char* name;
    const char* oid;
    Set set;
  };
  static const std::vector<std::pair<const char*, std::vector<snmpMetric>>> kGroups = {
      {"Global",
       {{"sysGlobalHostMemTotal", "1.3.6.1.4.1.3375.2.1.1.2.20.2.0", kTotal},
        {"sysGlobalHostMemUsed", "1.3.6.1.4.1.3375.2.1.1.2.20.3.0", kUsed},
        {"sysGlobalHostCpuUsageRatio5m", "1.3.6.1.4.1.3375.2.1.1.2.20.37.0", kCpu}}},
      {"TMM",
       {{"sysStatMemoryTotal", "1.3.6.1.4.1.3375.2.1.1.2.1.44.0", kTotal},
        {"sysStatMemoryUsed", "1.3.6.1.4.1.3375.2.1.1.2.1.45.0", kUsed}}},
      {"Other",
       {{"sysGlobalHostOtherMemoryTotal", "1.3.6.1.4.1.3375.2.1.1.2.20.44.0", kTotal},
        {"sysGlobalHostOtherMemoryUsed", "1.3.6.1.4.1.3375.2.1.1.2.20.45.0", kUsed}}},
      {"Swap",
       {{"sysGlobalHostSwapTotal", "1.3.6.1.4.1.3375.2.1.1.2.20.46.0", kTotal},
        {"sysGlobalHostSwapUsed", "1.3.6.1.4.1.3375.2.1.1.2.20.47.0", kUsed}}},
  };
  RowMap rows;
  const int64_t uptime = getUpTime(s, rows, logName, l);
  for (const auto& [group, metrics] : kGroups) {
    // Creates the group's row up front, so the group is reported even when its walks fail. Adding
    // failure rows later leaves this reference valid, as std::map does not move its elements.
    deviceMetricRow& row = rows[group];
    row.Component = group;
    for (const auto& m : metrics) {
      auto pdus = s.WalkOID(m.oid, l, logName);
      if (!pdus) {
        rows[fmt::format("err-{}", m.name)] = FailureRow(m.oid, pdus.error());
        continue;
      }
      // An empty answer counts as 0.
      const int64_t v = pdus->empty() ? 0 : IntValue(pdus->front().Value);
      deviceMetricRow& r = rows[group];
      if (m.set == kTotal) r.MemoryTotal = v;
      if (m.set == kUsed) r.MemoryUsed = v;
      if (m.set == kCpu) r.CPU = v;
    }
    deviceMetricRow& r = rows[group];
    r.Uptime = uptime;
    // Runs after the group's last metric, when both total and used are known; a zero total leaves
    // free and utilization at 0.
    if (r.MemoryTotal != 0) {
      r.MemoryFree = Sub(r.MemoryTotal, r.MemoryUsed);
      r.MemoryUtilization = Percentage(r.MemoryUsed, r.MemoryTotal);
    }
  }
  return ToList(rows);
}

// The MP values meet in one row, while each SP index gets a row of its own holding just a load.
Rows getAlteonDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "Alteon Device Metrics";
  static const std::vector<NamedOid> kOids = {
      {"MP CPU Load", "1.3.6.1.4.1.1872.2.5.1.2.2.3.0"},
      {"MP Total Memory", "1.3.6.1.4.1.1872.2.5.1.2.8.1.0"},
      {"MP Free Memory", "1.3.6.1.4.1.1872.2.5.1.2.8.3.0"},
      {"SP CPU Load", "1.3.6.1.4.1.1872.2.5.1.2.4.1.1.4"},
  };
  // Failures stay out of the row map because the loop below names each row after its key and
  // stamps the uptime; these rows keep an empty component instead.
  auto [pdus, failures] = getPduS(s, kOids, logName, l);
  RowMap rows;
  for (const auto& p : pdus) {
    if (!HasValue(p)) continue;
    for (size_t c = 0; c < kOids.size(); ++c) {
      if (p.Name.find(kOids[c].oid) == std::string::npos) continue;
      const int64_t v = IntValue(p.Value);
      if (c == 0) rows["MP"].CPU = v;
      if (c == 1) rows["MP"].MemoryTotal = v;
      if (c == 2) rows["MP"].MemoryFree = v;
      if (c == 3) rows["SP " + util::TrimOidPrefix(p.Name, kOids[c].oid)].CPU = v;
      break;
    }
  }
  Rows out = ToList(failures);
  const int64_t uptime = getUpTime(s, rows, logName, l);
  for (auto& [key, row] : rows) {
    row.Uptime = uptime;
    row.Component = key;
    if (row.MemoryTotal != 0) {
      // Total and free are read and used is derived: 1000 with 250 free gives 750, or 75 percent.
      row.MemoryUsed = Sub(row.MemoryTotal, row.MemoryFree);
      row.MemoryUtilization = Percentage(row.MemoryUsed, row.MemoryTotal);
    }
    out.push_back(row);
  }
  return out;
}

Rows getVersaDeviceMetrics(const Logger& l, Session& s) {
  const std::string logName = "VersaDeviceMetrics";
  static const std::vector<NamedOid> kOids = {
      {"deviceCPULoad", "1.3.6.1.4.1.42359.2.2.1.1.1.1.2"},
      {"deviceMemoryLoad", "1.3.6.1.4.1.42359.2.2.1.1.1.1.3"},
  };
  // Unlike the Alteon getter, this one adds its rows to the failure map, so a failure row is named
  // after its key, for example "err-deviceCPULoad".
  auto [pdus, rows] = getPduS(s, kOids, logName, l);
  const int64_t uptime = getUpTime(s, rows, logName, l);
  for (const auto& p : pdus) {
    if (!HasValue(p)) continue;
    for (size_t c = 0; c < kOids.size(); ++c) {
      if (p.Name.find(kOids[c].oid) == std::string::npos) continue;
      deviceMetricRow& row = rows[util::TrimOidPrefix(p.Name, kOids[c].oid)];
      if (c == 0) row.CPU = IntValue(p.Value);
      if (c == 1) row.MemoryUtilization = IntValue(p.Value);
      break;
    }
  }
  for (auto& [key, row] : rows) {
    row.Component = key;
    row.Uptime = uptime;
  }
  return ToList(rows);
}

// Lets a device type be recognized without walking anything; with no entry for it, such a device
// would get the default getter and a warning.
Rows noOpGetDeviceMetrics(const Logger&, Session&) { return {}; }

// ---- device types ----

const std::vector<deviceMetricsGetter>& dmgS() {
  // The first entry with a matching word wins, so narrow words must come before wide ones: "cisco
  // identity services engine" has to be tried ahead of plain "cisco". Words are compared with
  // lowered text and must be lower case. The table is static because references and cached
  // pointers to its entries are handed out.
  static const std::vector<deviceMetricsGetter> table = {
      {"Cisco IOS", getCiscoDeviceMetrics, {"cisco ios"}},
      {"HOST-RESOURCES-MIB",
       getHostResourcesDeviceMetrics,
       {"arista", "palo alto", "fortigate", "linux", "asyncos", "cisco identity services engine"}},
      {"Juniper", getJuniperDeviceMetrics, {"juniper", "junos"}},
      {"Cisco", getCiscoDeviceMetrics, {"cisco"}},
      {"Huawei", getHuaweiDeviceMetrics, {"huawei"}},
      {"Big IP", getBigIpDeviceMetrics, {"big-ip"}},
      {"Alteon", getAlteonDeviceMetrics, {"alteon"}},
      {"Nokia", noOpGetDeviceMetrics, {"nokia", "timos"}},
      {"Versa", getVersaDeviceMetrics, {"versa"}},
  };
  return table;
}

// Refers to the HOST-RESOURCES-MIB entry by position, so inserting or moving entries ahead of it
// changes the default.
const deviceMetricsGetter& defaultDmg() { return dmgS()[1]; }

// The clock is held by reference and must outlive this object.
DeviceMetrics::DeviceMetrics(Logger l, std::shared_ptr<const customs::CustomColumn> customColumns,
                             kit::legacy::tick::Clock& clock)
    : log_(l.With().Str("snmp_component", "device-metrics").Logger()),
      customColumns_(std::move(customColumns)),
      clock_(clock) {}

const deviceMetricsGetter& DeviceMetrics::findDmgBySysDescr(const std::string& sysDescr) const {
  std::string lower = sysDescr;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& g : dmgS()) {
    if (util::ContainsAny(lower, g.identifiers)) return g;
  }
  log_.Warn().Msgf("{} matches none of {} known SNMP device types - using *default* device",
                   platform::gotext::Quote(sysDescr), dmgS().size());
  return defaultDmg();
}

// Remembers the choice per exact sysDescr text. The table is searched, and the outcome logged,
// once for each text and not at every poll.
const deviceMetricsGetter& DeviceMetrics::getDmgBySysDescr(const std::string& sysDescr) {
  auto it = dmgBySysDescr_.find(sysDescr);
  if (it != dmgBySysDescr_.end()) return *it->second;
  const deviceMetricsGetter& g = findDmgBySysDescr(sysDescr);
  dmgBySysDescr_[sysDescr] = &g;
  log_.Info().Msgf("{} -> {} device", platform::gotext::Quote(sysDescr), g.deviceType);
  return g;
}

// Has no error result: failed walks arrive as rows with an error text and are converted like the
// others. The getter reference points into the static table, so moving the text out afterwards is
// harmless.
std::pair<std::string, Records> DeviceMetrics::Poll(Session& session) {
  std::string sysDescr = util::GetDeviceManufacturer(session, log_);
  const deviceMetricsGetter& g = getDmgBySysDescr(sysDescr);
  Rows rows = g.getDeviceMetrics(log_, session);
  return {std::move(sysDescr), convertDMToBVF(rows)};
}

// Looks the columns up once for the whole batch; a key whose column is not in the catalogue is
// left out of every record.
Records DeviceMetrics::convertDMToBVF(const Rows& rows) {
  const uint32_t appId = customColumns_->LookupColumn("APP_PROTOCOL").value_or(0);
  const int64_t now = UnixNano(clock_.Now());
  // The position is significant: 0 and 1 are the text fields, and the rest index the numbers array
  // below.
  static constexpr std::string_view kKeys[] = {
      "DM_error",       "DM_component",          "DM_cpu",   "DM_memory_total", "DM_memory_used",
      "DM_memory_free", "DM_memory_utilization", "DM_uptime"};
  std::vector<std::pair<size_t, uint32_t>> columns;  // key position, column id
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    if (auto id = customColumns_->LookupColumn(*common::AppColumn(kKeys[k]))) {
      columns.emplace_back(k, *id);
    }
  }
  Records out;
  int64_t dropped = 0;
  for (const auto& row : rows) {
    // With no column to fill, rows are merely counted, so that one warning covers the batch.
    if (columns.empty()) {
      ++dropped;
      continue;
    }
    zyflow::Record r = zyflow::NewBVF();
    r->SetTimestampNano(now);
    // One extra entry holds APP_PROTOCOL in front; with all eight columns known the list has nine.
    zyflow::Custom_List list = zyflow::NewCustomList(r, static_cast<int>(columns.size()) + 1);
    zyflow::Custom app = list.At(0);
    app.SetId(appId);
    app.Value().SetUint32Val(common::APP_PROTO_SNMP_DM);
    // The two leading zeros stand in for the text fields so that numbers[k] lines up with the key
    // positions.
    const int64_t numbers[] = {0,
                               0,
                               row.CPU,
                               row.MemoryTotal,
                               row.MemoryUsed,
                               row.MemoryFree,
                               row.MemoryUtilization,
                               row.Uptime};
    int i = 1;
    for (const auto& [k, id] : columns) {
      zyflow::Custom c = list.At(i++);
      c.SetId(id);
      if (k == 0) {
        c.Value().SetStrVal(row.Error);
      } else if (k == 1) {
        c.Value().SetStrVal(row.Component);
      } else {
        // The bits are kept as they are, so a negative figure shows up as a large one: the minimum
        // that Percentage can return becomes 9,223,372,036,854,775,808.
        c.Value().SetUint64Val(static_cast<uint64_t>(numbers[k]));
      }
    }
    r->SetCustom(list);
    r->SetSampleRate(1);
    r->SetSampleAdj(true);
    r->SetProtocol(30);
    r->SetAppProtocol(common::APP_PROTO_SNMP_DM);
    out.push_back(std::move(r));
  }
  if (dropped > 0) {
    log_.Warn().Msgf("customs is missing entirely skipping {} device metric records", dropped);
  }
  return out;
}

}  // namespace client::snmp::metrics
