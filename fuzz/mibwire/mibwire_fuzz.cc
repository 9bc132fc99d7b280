// Fuzzes the decoding of a received SNMP datagram (message header, then the PDU) and checks what
// a decoded packet must satisfy: names are dotted OIDs, octet strings lie within the datagram's
// size, and a packet whose varbinds encode again reads back with the same names and types.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mibwire/packet.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct CountingLogger : mibwire::Logger {
  void Print(std::string_view line) override { bytes += line.size(); }
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mibwire;
  if (size > 65535) return 0;
  const ByteSpan datagram(data, size);
  CountingLogger log;
  SnmpPacket p;
  p.Logger = (size % 2) ? &log : nullptr;  // both the quiet and the logging paths
  auto cursor = UnmarshalHeader(datagram, &p);
  if (!cursor) return 0;
  Check(*cursor <= size);
  if (!UnmarshalPayload(datagram, *cursor, p)) return 0;
  for (const auto& v : p.Variables) {
    Check(!v.Name.empty() && v.Name[0] == '.');
    if (const auto* b = std::get_if<Bytes>(&v.Value)) Check(b->size() <= size);
  }
  p.Logger = nullptr;
  if (p.Version == SnmpVersion::Version3) return 0;
  auto again = MarshalMsg(p);
  if (!again) return 0;
  SnmpPacket back;
  auto c2 = UnmarshalHeader(*again, &back);
  Check(c2.has_value());
  Check(UnmarshalPayload(*again, *c2, back).has_value());
  Check(back.Variables.size() == p.Variables.size());
  for (size_t i = 0; i < p.Variables.size(); ++i) {
    Check(back.Variables[i].Name == p.Variables[i].Name);
    Check(back.Variables[i].Type == p.Variables[i].Type);
  }
  return 0;
}
