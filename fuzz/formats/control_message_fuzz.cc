// Any datagram through the control-message parser: a message it accepts must be written back to
// the same bytes, and its multiplier must be a finite number of at least 1.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "pkg/common/proxyclient/proxyclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace common::proxyclient;
  std::span<const uint8_t> in(data, size);
  auto msg = ParseControlMessage(in);
  if (!msg) return 0;
  const auto& d = std::get<DiscardedFlowMessage>(*msg);
  auto back = DiscardedFlowMsg(d.Discarded, d.Total);
  if (size != back.size() || std::memcmp(back.data(), data, size) != 0) std::abort();
  const double rate = d.GetSampleRate();
  if (!std::isfinite(rate) || rate < 1) std::abort();
  return 0;
}
