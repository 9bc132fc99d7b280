// The source tables of the element dictionary, generated from tables/*.csv at build time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace netflow::translate::tables {

// One row as the table gives it: the key, the type name (resolved when loaded) and the name.
struct TableRow {
  uint32_t enterprise;
  uint16_t id;
  std::string_view type;
  std::string_view name;
};

// Vendor tables.
std::span<const TableRow> A10();
std::span<const TableRow> Cert();
std::span<const TableRow> Cisco();  // Cisco under enterprises 0 and 9, NetScaler under 5951.
std::span<const TableRow> Gigamon();
std::span<const TableRow> Juniper();
std::span<const TableRow> Nprobe();
std::span<const TableRow> Paloalto();
std::span<const TableRow> Silverpeak();
std::span<const TableRow> Velocloud();
std::span<const TableRow> Versa();
std::span<const TableRow> Viptela();
std::span<const TableRow> Vmware();
// The IANA-assigned elements, enterprise 0.
std::span<const TableRow> Rfc5102();

}  // namespace netflow::translate::tables
