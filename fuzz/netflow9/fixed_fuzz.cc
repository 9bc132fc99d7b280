// Fuzzes the fixed-format NetFlow packets: every input decoded as each of v1, v5, v6 and v7
// (the packets do not check their version), with every text form rendered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netflow/netflow1/netflow1.h"
#include "netflow/netflow5/netflow5.h"
#include "netflow/netflow6/netflow6.h"
#include "netflow/netflow7/netflow7.h"

namespace {

template <typename Packet>
void Decode(std::span<const uint8_t> input) {
  Packet p;
  netflow::read::Buffer b(input);
  auto st = p.Unmarshal(b);
  if (!st) (void)st.error().What();
  if (p.records.size() > netflow::fixed::kMaxFlows) __builtin_trap();
  (void)p.header.String();
  for (const auto& r : p.records) (void)r.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    netflow::netflow1::SetHeaderLog(std::make_shared<common::metrics::LogOnceLogger>(
        platform::zlog::Logger(std::make_shared<platform::zlog::StringWriter>()),
        platform::zlog::Level::kNoLevel, "client_Netflow1Headers^fuzz=fixed"));
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> input(data, size);
  Decode<netflow::netflow1::Packet>(input);
  Decode<netflow::netflow5::Packet>(input);
  Decode<netflow::netflow6::Packet>(input);
  Decode<netflow::netflow7::Packet>(input);
  return 0;
}
