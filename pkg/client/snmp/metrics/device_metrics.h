// Device health of one device (processor load, memory, uptime per processor, memory pool,
// storage area or board): a getter chosen by the words of the device's sysDescr walks the
// vendor's tables, and each row it returns becomes one record of app protocol 12.
//
//   DeviceMetrics dm(log, columns, clock);
//   auto [sysDescr, records] = dm.Poll(session);   // never fails: failures become rows
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "pkg/client/snmp/metrics/session.h"
#include "pkg/common/customs/customs.h"

namespace client::snmp::metrics {

// One row of a getter's result. Only the first eight fields become record columns; the rest are
// the getters' working values.
struct deviceMetricRow {
  std::string Error;
  std::string Component;
  int64_t CPU = 0;
  int64_t MemoryTotal = 0;
  int64_t MemoryUsed = 0;
  int64_t MemoryFree = 0;
  int64_t MemoryUtilization = 0;
  int64_t Uptime = 0;

  int64_t juniperOperatingDRAMSize = 0;
  int64_t juniperOperatingMemory = 0;
  int64_t juniperOperatingBuffer = 0;
  int64_t hrStorageAllocationUnits = 0;
  int64_t hrStorageSize = 0;
  int64_t hrStorageUsed = 0;
  std::string hrStorageType;
  int64_t cpmCPUTotal5min = 0;
  int64_t cpmCPUTotal5minRev = 0;
  int64_t cpmCPUMemoryUsed = 0;
  int64_t cpmCPUMemoryFree = 0;
};
using Rows = std::vector<deviceMetricRow>;
using RowMap = std::map<std::string, deviceMetricRow>;

using GetterFunc = Rows (*)(const Logger& l, Session& s);

// One device type: its name, its getter and the lower-case words that pick it.
struct deviceMetricsGetter {
  std::string deviceType;
  GetterFunc getDeviceMetrics;
  std::vector<std::string> identifiers;
};

// The nine device types in the order they are tried, and the default (host resources).
const std::vector<deviceMetricsGetter>& dmgS();
const deviceMetricsGetter& defaultDmg();

Rows getCiscoDeviceMetrics(const Logger& l, Session& s);
Rows getHostResourcesDeviceMetrics(const Logger& l, Session& s);
Rows getJuniperDeviceMetrics(const Logger& l, Session& s);
Rows getHuaweiDeviceMetrics(const Logger& l, Session& s);
Rows getBigIpDeviceMetrics(const Logger& l, Session& s);
Rows getAlteonDeviceMetrics(const Logger& l, Session& s);
Rows getVersaDeviceMetrics(const Logger& l, Session& s);
Rows noOpGetDeviceMetrics(const Logger& l, Session& s);

// The memory fields of a Cisco row from its processor or pool figures.
void calculateCiscoMemory(deviceMetricRow& row);
// used / total in whole percent, computed in single precision and truncated toward zero.
int64_t Percentage(int64_t used, int64_t total);

class DeviceMetrics {
 public:
  DeviceMetrics(Logger l, std::shared_ptr<const customs::CustomColumn> customColumns,
                kit::legacy::tick::Clock& clock);

  // The sysDescr text read and the records of this poll.
  std::pair<std::string, Records> Poll(Session& session);

  const deviceMetricsGetter& getDmgBySysDescr(const std::string& sysDescr);
  const deviceMetricsGetter& findDmgBySysDescr(const std::string& sysDescr) const;
  Records convertDMToBVF(const Rows& rows);

 private:
  Logger log_;
  std::shared_ptr<const customs::CustomColumn> customColumns_;
  kit::legacy::tick::Clock& clock_;
  std::map<std::string, const deviceMetricsGetter*> dmgBySysDescr_;
};

}  // namespace client::snmp::metrics
