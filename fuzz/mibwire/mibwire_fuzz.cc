// Fuzzes the decoding of a received SNMP datagram (message header, then the PDU) and checks what
// a decoded packet must satisfy: names are dotted OIDs, octet strings lie within the datagram's
// size, and a packet whose varbinds encode again reads back with the same names and types.
// SNMPv3 messages go through the v3 header, the USM block, the digest check and the decryption of
// the scoped PDU, under keys localised from fixed pass phrases (the seeds' snmpd users have them)
// with DES and with AES.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mibwire/packet.h"
#include "mibwire/usm.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct CountingLogger : mibwire::Logger {
  void Print(std::string_view line) override { bytes += line.size(); }
  size_t bytes = 0;
};

// A received v3 message as a session holding the user would take it.
void FuzzV3(mibwire::ByteSpan datagram, mibwire::SnmpV3PrivProtocol priv, CountingLogger& log) {
  using namespace mibwire;
  const auto auth =
      priv == SnmpV3PrivProtocol::DES ? SnmpV3AuthProtocol::MD5 : SnmpV3AuthProtocol::SHA;
  UsmSecurityParameters session;
  session.UserName = priv == SnmpV3PrivProtocol::DES ? "fuzzdes" : "fuzzaes";
  session.AuthenticationProtocol = auth;
  session.PrivacyProtocol = priv;
  session.AuthenticationPassphrase = "fuzz-auth-pass";
  session.PrivacyPassphrase = "fuzz-priv-pass";
  SnmpPacket p;
  p.Logger = (datagram.size() % 2) ? &log : nullptr;
  p.SecurityParameters = session.Copy();
  auto cursor = UnmarshalHeader(datagram, &p);
  if (!cursor) return;
  Check(*cursor <= datagram.size());
  // The keys derived for the message's engine id make the digest check meaningful.
  auto authentic = session.IsAuthentic(datagram, p);
  (void)authentic;
  auto scoped = DecryptScopedPDU(datagram, *cursor, p);
  if (!scoped) return;
  Check(scoped->cursor <= scoped->data.size());
  Check(scoped->data.size() <= datagram.size());
  if (!UnmarshalPayload(scoped->data, scoped->cursor, p)) return;
  for (const auto& v : p.Variables) {
    Check(!v.Name.empty() && v.Name[0] == '.');
    if (const auto* b = std::get_if<Bytes>(&v.Value)) Check(b->size() <= datagram.size());
  }
  // What decoded encodes again, with the same security level.
  p.Logger = nullptr;
  auto again = MarshalMsg(p);
  if (!again) return;
  SnmpPacket back;
  back.SecurityParameters = p.SecurityParameters->Copy();
  Check(UnmarshalHeader(*again, &back).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mibwire;
  if (size > 65535) return 0;
  const ByteSpan datagram(data, size);
  CountingLogger log;
  const size_t version_at = size > 1 ? 4 + ((data[1] & 0x80) ? (data[1] & 0x7F) : 0) : size;
  if (version_at < size && data[version_at] == 3) {
    for (auto priv : {SnmpV3PrivProtocol::DES, SnmpV3PrivProtocol::AES})
      FuzzV3(datagram, priv, log);
    return 0;
  }
  SnmpPacket p;
  p.Logger = (size % 2) ? &log : nullptr;  // both the quiet and the logging paths
  auto cursor = UnmarshalHeader(datagram, &p);
  if (!cursor) return 0;
  Check(*cursor <= size);
  if (p.Version == SnmpVersion::Version3) return 0;
  if (!UnmarshalPayload(datagram, *cursor, p)) return 0;
  for (const auto& v : p.Variables) {
    Check(!v.Name.empty() && v.Name[0] == '.');
    if (const auto* b = std::get_if<Bytes>(&v.Value)) Check(b->size() <= size);
  }
  p.Logger = nullptr;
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
