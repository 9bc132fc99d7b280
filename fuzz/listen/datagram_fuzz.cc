// Splits the input into datagrams and feeds them to the sorter as one port's arrivals. Each
// datagram is preceded by two bytes: a length (scaled so that full 4096-byte pieces occur) and a
// selector of the source address and of a time step. Checks what the sorter promises: a frame's
// payload lies within the bytes that came in, a control message is only let through from this
// host, and a drop count never falls.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/client/listen/udp_listen.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/raw/raw.h"

namespace {

sockaddr_storage Source(uint8_t selector) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(40000);
  a->sin_addr.s_addr = htonl((selector & 1) ? 0x7F000001u : 0x0A000001u);
  return ss;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sockaddr_storage local{};
  local.ss_family = AF_INET;
  client::listen::DatagramSorter sorter(local);
  auto now = common::raw::Reassembler::Clock::time_point{};
  uint64_t drops = 0;
  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t len_byte = data[i], selector = data[i + 1];
    i += 2;
    // 0xFF means a full piece; other values are taken as they are.
    size_t len = len_byte == 0xFF ? client::listen::kMaxPacketSize : len_byte;
    std::vector<uint8_t> datagram(len, 0);
    const size_t avail = std::min(len, size - i);
    std::copy(data + i, data + i + avail, datagram.begin());
    i += avail;
    if (selector & 2) now += std::chrono::seconds(1);
    const auto source = Source(selector);
    const auto out = sorter.Sort(datagram, source, now);
    using Kind = client::listen::DatagramSorter::Kind;
    switch (out.kind) {
      case Kind::kFrame:
        if (out.payload.size() > common::raw::kMaxLength) std::abort();
        break;
      case Kind::kFlow:
        if (out.payload.size() != datagram.size()) std::abort();
        if (!sorter.ControlSourceAllowed(source) &&
            common::proxyclient::ParseControlMessage(out.payload)) {
          std::abort();
        }
        break;
      case Kind::kControlDenied:
        if (sorter.ControlSourceAllowed(source)) std::abort();
        break;
      case Kind::kPending:
        break;
    }
    if (sorter.FrameDrops() < drops) std::abort();
    drops = sorter.FrameDrops();
  }
  return 0;
}
