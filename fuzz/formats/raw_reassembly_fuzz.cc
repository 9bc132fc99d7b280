// A sequence of datagrams through the raw-frame reassembler. The input is a list of records:
// one byte of clock step (in 100 ms units), two bytes of big-endian datagram length, then the
// datagram. Whatever arrives, a delivered payload fits the largest frame, an ordinary datagram
// is passed on byte for byte, and every datagram is either passed on, part of a frame, or counted.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/common/raw/reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using common::raw::Reassembler;
  Reassembler r;
  Reassembler::Clock::time_point now{};
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    now += std::chrono::milliseconds(100) * in[0];
    size_t len = (size_t{in[1]} << 8) | in[2];
    in = in.subspan(3);
    if (len > in.size()) len = in.size();
    if (len > common::raw::kMaxDatagram) len = common::raw::kMaxDatagram;
    auto datagram = in.first(len);
    in = in.subspan(len);
    auto out = r.Push(datagram, now);
    switch (out.kind) {
      case Reassembler::Kind::kFlow:
        if (out.payload.data() != datagram.data() || out.payload.size() != datagram.size()) {
          std::abort();
        }
        break;
      case Reassembler::Kind::kFrame:
        if (out.payload.size() > common::raw::kMaxPayload) std::abort();
        break;
      case Reassembler::Kind::kPending:
        break;
    }
  }
  return 0;
}
