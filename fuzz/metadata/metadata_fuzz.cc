// Rows as an agent may send them to the metadata walk: each line of the input is one row,
// "<column>|<type>|<index>|<value>", with <column> a number into the walk's columns (standard,
// address table, Nokia, Arista, Huawei) and <type> one of i s a o g c t (Integer, OctetString,
// IPAddress, OID, Gauge32, Counter64, TimeTicks). Consecutive rows of one column are applied
// together, as a walk hands them over. The whole input also goes through every index parser.
// Checked: nothing reads outside its input, and every record sits under its own index.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/client/snmp/metadata/metadata.h"

namespace {

namespace md = client::snmp::metadata;
using mibwire::Asn1BER;
using mibwire::SnmpPDU;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Column {
  const md::OidName* column;
  int table;  // 0 standard, 1 Nokia VRF, 2 Nokia interface, 3 Arista, 4 Huawei
};

std::vector<Column> Columns() {
  static const md::OidName huawei{md::SNMP_Huawei_16bit_index_OID, "huawei"};
  std::vector<Column> out;
  for (const auto& c : md::SNMP_Interface_OIDS) out.push_back({&c, 0});
  for (const auto& c : md::SNMP_IPAddressTable_OIDS) out.push_back({&c, 0});
  for (const auto& c : md::SNMP_Nokia_vrf_oids) out.push_back({&c, 1});
  for (const auto& c : md::SNMP_Nokia_interface_oids) out.push_back({&c, 2});
  for (const auto& c : md::SNMP_Arista_oids) out.push_back({&c, 3});
  out.push_back({&huawei, 4});
  return out;
}

int64_t Number(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

SnmpPDU Row(const std::string& name, char type, std::string_view value) {
  switch (type) {
    case 'i':
      return {name, Asn1BER::Integer, mibwire::Int{Number(value)}};
    case 's':
      return {name, Asn1BER::OctetString, mibwire::Bytes(value.begin(), value.end())};
    case 'a':
      return {name, Asn1BER::IPAddress, std::string(value)};
    case 'o':
      return {name, Asn1BER::ObjectIdentifier, std::string(value)};
    case 'g':
      return {name, Asn1BER::Gauge32, static_cast<uint32_t>(Number(value))};
    case 'c':
      return {name, Asn1BER::Counter64, static_cast<uint64_t>(Number(value))};
    case 't':
      return {name, Asn1BER::TimeTicks, static_cast<uint32_t>(Number(value))};
    default:
      return {name, Asn1BER::Null, {}};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)md::parseIPFromInetAddressIndex(in);
  (void)md::parseIPv6FromOIDIndex(in);
  (void)md::parseIfIndexAndNetmaskFromOIDIndex("ipAddressPrefix", in);
  (void)md::expandASDotNotationRouteTarget(in);
  (void)md::parseStringIndexEncoding(in);
  (void)md::parseOIDIndexFromResultName(in, "1.3.6.1.2.1.2.2.1.2");
  (void)md::isHuawei16BitFixRequired(in);
  (void)md::NokiaRDText(std::vector<uint8_t>(in.begin(), in.end()));

  static const std::vector<Column> columns = Columns();
  md::InterfaceMetadata m(kit::v1::logger::Logger(), 64889, true, false, nullptr);
  md::ifDataMap byIndex, byDescr;
  md::StringMap addresses, localToGlobal;
  md::StringSet aliases, descrs;
  md::id2vrf vrfs, aristaVrfs;
  auto dd = client::api::NewDeviceData();

  auto apply = [&](const Column& c, const std::vector<SnmpPDU>& rows) {
    const std::string& oid = c.column->oid;
    const std::string& name = c.column->name;
    switch (c.table) {
      case 0:
        m.processInterfaceMetadata(oid, name, rows, byIndex, byDescr, addresses, aliases, descrs,
                                   vrfs);
        break;
      case 1:
        m.processNokiaVrfResults(oid, name, rows, vrfs);
        break;
      case 2:
        m.processNokiaInterfaceResults(oid, name, rows, localToGlobal, byIndex, byDescr, aliases,
                                       descrs, vrfs);
        break;
      case 3:
        m.processAristaVrfResults(oid, name, rows, byIndex, aristaVrfs);
        break;
      default:
        for (const auto& [k, r] : byIndex) (*dd.InterfaceData)[k] = *r;
        m.updateHuaweiMetadataTo16Bit(rows, dd);
        break;
    }
  };

  const Column* current = nullptr;
  std::vector<SnmpPDU> rows;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(pos, end - pos);
    pos = end + 1;
    const size_t a = line.find('|');
    if (a == std::string_view::npos || a + 2 >= line.size() || line[a + 2] != '|') continue;
    const size_t b = line.find('|', a + 3);
    if (b == std::string_view::npos) continue;
    const Column& c = columns[static_cast<size_t>(Number(line.substr(0, a))) % columns.size()];
    if (current != &c && !rows.empty()) {
      apply(*current, rows);
      rows.clear();
    }
    current = &c;
    rows.push_back(
        Row("." + c.column->oid + std::string(line.substr(a + 3, b - a - 3)), line[a + 1],
            line.substr(b + 1)));
  }
  if (current != nullptr && !rows.empty()) apply(*current, rows);

  md::ifDataMap kept = m.omitInvalidSnmpId(byIndex);
  m.copyInterfaceMetadata(kept, byDescr, "juniper qfx");
  for (const auto& [k, r] : byIndex) Check(r != nullptr && r->Index == k);
  for (const auto& [k, i] : *dd.InterfaceDataDeleted) Check(i.Index == k);
  return 0;
}
