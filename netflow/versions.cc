// The version decoders that Decoder::Read dispatches to.
//
// To add one: a case below returning the version library's reader (a VersionReader that wraps
// its result with MakeMessage), and its library in DEPS of this directory's CMakeLists.txt.
// Versions without a case are "netflow: unsupported version N".
#include "netflow/decoder.h"
#include "netflow/ipfix/ipfix.h"

namespace netflow {
namespace {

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
    case ipfix::kVersion:
      return &ReadIpfix;
    default:
      return nullptr;
  }
}

}  // namespace netflow
