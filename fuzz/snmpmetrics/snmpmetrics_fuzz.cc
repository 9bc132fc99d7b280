// Input: a list of variables, each [column byte][index length byte][index bytes][type byte]
// [8 value bytes]. The column byte picks one of the columns the poller reads (or the sysDescr,
// whose value then picks the getter); the type byte picks the value's kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/client/snmp/metrics/cisco_ras_metrics.h"
#include "pkg/client/snmp/metrics/device_metrics.h"
#include "pkg/client/snmp/metrics/interface_metrics.h"
#include "pkg/client/snmp/metrics/testing.h"

namespace {

using namespace client::snmp::metrics;

const char* const kColumns[] = {
    "1.3.6.1.2.1.1.1.0",
    "1.3.6.1.2.1.1.3.0",
    "1.3.6.1.2.1.31.1.1.1.6",
    "1.3.6.1.2.1.31.1.1.1.10",
    "1.3.6.1.2.1.2.2.1.14",
    "1.3.6.1.2.1.2.2.1.8",
    "1.3.6.1.4.1.6527.3.1.2.3.4.1.63",
    "1.3.6.1.4.1.6527.3.1.2.3.54.1.43",
    "1.3.6.1.4.1.6527.3.1.2.3.74.1.4",
    "1.3.6.1.4.1.9.9.109.1.1.1.1.2",
    "1.3.6.1.4.1.9.9.109.1.1.1.1.17",
    "1.3.6.1.4.1.9.9.109.1.1.1.1.19",
    "1.3.6.1.2.1.47.1.1.1.1.7",
    "1.3.6.1.4.1.9.9.48.1.1.1.2",
    "1.3.6.1.4.1.9.9.48.1.1.1.5",
    "1.3.6.1.2.1.25.2.3.1.2",
    "1.3.6.1.2.1.25.2.3.1.4",
    "1.3.6.1.2.1.25.2.3.1.5",
    "1.3.6.1.2.1.25.2.3.1.6",
    "1.3.6.1.2.1.25.3.3.1.2",
    "1.3.6.1.4.1.2636.3.1.13.1.10",
    "1.3.6.1.4.1.2636.3.1.13.1.11",
    "1.3.6.1.4.1.2636.3.1.13.1.15",
    "1.3.6.1.2.1.47.1.1.1.1.2",
    "1.3.6.1.4.1.2011.5.25.31.1.1.1.1.5",
    "1.3.6.1.4.1.3375.2.1.1.2.20.2.0",
    "1.3.6.1.4.1.3375.2.1.1.2.20.3.0",
    "1.3.6.1.4.1.1872.2.5.1.2.8.1.0",
    "1.3.6.1.4.1.1872.2.5.1.2.4.1.1.4",
    "1.3.6.1.4.1.42359.2.2.1.1.1.1.2",
    "1.3.6.1.4.1.9.9.392.1.3.6",
    "1.3.6.1.4.1.9.9.392.1.1.1",
};
const char* const kDescr[] = {"Cisco IOS", "Linux",  "Juniper", "Cisco ASA", "Huawei",
                              "BIG-IP",    "Alteon", "TiMOS",   "Versa",     "other"};

mibwire::Value ValueOf(uint8_t kind, uint64_t bits, const std::string& text) {
  switch (kind % 8) {
    case 0:
      return mibwire::Int{static_cast<int64_t>(bits)};
    case 1:
      return mibwire::Uint{bits};
    case 2:
      return bits;
    case 3:
      return static_cast<uint32_t>(bits);
    case 4:
      return mibwire::Bytes(text.begin(), text.end());
    case 5:
      return text;
    case 6:
      return static_cast<double>(bits);
    default:
      return std::monostate{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FakeSession s;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t column = data[at] % (std::size(kColumns) + 1);
    const size_t len = data[at + 1] % 16;
    at += 2;
    if (at + len + 9 > size) break;
    std::string index(reinterpret_cast<const char*>(data + at), len);
    at += len;
    const uint8_t kind = data[at++];
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | data[at++];
    const auto type = static_cast<mibwire::Asn1BER>(kind >> 3 < 2 ? 0x04 : 0x40 + (kind >> 3) % 8);
    if (column == std::size(kColumns)) {
      const std::string d = kDescr[bits % std::size(kDescr)];
      s.Text("1.3.6.1.2.1.1.1.0", d);
      continue;
    }
    std::string name = kColumns[column];
    if (!index.empty()) name += "." + index;
    s.Set(name, type, ValueOf(kind, bits, index));
  }
  kit::legacy::tick::FakeClock clock;
  auto columns = customs::NewCustomColumn(testing::AllColumns());
  client::snmp::metrics::Logger log;
  DeviceMetrics dm(log, columns, clock);
  auto [descr, records] = dm.Poll(s);
  for (const auto& g : dmgS()) dm.convertDMToBVF(g.getDeviceMetrics(log, s));
  client::snmp::interface_limiter::InterfaceTracker tracker(10, log);
  InterfaceMetrics im(log, columns, common::metrics::ClientSnmpMetrics{}, 3, &tracker, clock);
  (void)im.Poll(s);
  (void)im.Poll(s);
  CiscoRasMetrics ras(columns, log, clock);
  auto grouped = poll("cisco-ras", s, CiscoRasTable(), log);
  if (grouped) {
    std::map<std::string, customsTypeField> byName;
    for (const auto& [oid, f] : CiscoRasTable()) byName[f.oidName] = f;
    byName["crasMaxSessionsSupportable"].cType = cTypeString;
    byName["crasGlobalOutPkts"].cType = cTypeInetAddress;
    CounterState state = NewCounterState();
    convertToBVF(*grouped, *columns, 19, byName, state, log, 0);
    convertToBVF(*grouped, *columns, 19, byName, state, log, 0);
  }
  return 0;
}
