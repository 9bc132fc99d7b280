// The version decoders that Decoder::Read dispatches to.
//
// To add one: a case below returning the version library's reader (a VersionReader that wraps
// its result with MakeMessage), and its library in DEPS of this directory's CMakeLists.txt.
// Versions without a case are "netflow: unsupported version N".
#include "netflow/decoder.h"
#include "netflow/ipfix/ipfix.h"
#include "netflow/netflow1/netflow1.h"
#include "netflow/netflow5/netflow5.h"
#include "netflow/netflow6/netflow6.h"
#include "netflow/netflow7/netflow7.h"
#include "netflow/netflow9/netflow9.h"

namespace netflow {
namespace {

// A fixed-format packet: the packet comes back also when its decoding failed.
template <typename Packet>
ReadResult ReadFixed(std::span<const uint8_t> datagram, session::Session*) {
  read::Buffer b(datagram);
  Packet packet;
  ReadResult result;
  if (auto st = packet.Unmarshal(b); !st) result.error = std::move(st.error());
  result.message = MakeMessage(read::LoadBig16(datagram.data()), std::move(packet));
  return result;
}

ReadResult ReadNetflow9(std::span<const uint8_t> datagram, session::Session* session) {
  netflow9::ReadResult r = netflow9::Read(datagram, session);
  ReadResult result;
  if (r.packet) result.message = MakeMessage(netflow9::kVersion, std::move(*r.packet));
  result.error = std::move(r.error);
  return result;
}

ReadResult ReadIpfix(std::span<const uint8_t> datagram, session::Session* session) {
  ipfix::ReadResult r = ipfix::Read(datagram, session);
  ReadResult out;
  if (r.message) out.message = MakeMessage(ipfix::kVersion, std::move(*r.message));
  out.error = std::move(r.error);
  return out;
}

}  // namespace

VersionReader ReaderFor(uint16_t version) {
  switch (version) {
    case netflow1::kVersion:
      return &ReadFixed<netflow1::Packet>;
    case netflow5::kVersion:
      return &ReadFixed<netflow5::Packet>;
    case netflow6::kVersion:
      return &ReadFixed<netflow6::Packet>;
    case netflow7::kVersion:
      return &ReadFixed<netflow7::Packet>;
    case netflow9::kVersion:
      return &ReadNetflow9;
    case ipfix::kVersion:
      return &ReadIpfix;
    default:
      return nullptr;
  }
}

}  // namespace netflow
