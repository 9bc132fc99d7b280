// Decodes one datagram with the NetFlow v5 decoder and checks what came back: an accepted
// datagram is exactly a header and its records, one record each; a rejected one gives none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/netflowv5/v5.h"

namespace {

flow::netflowv5::V5& Decoder() {
  static flow::netflowv5::V5* v5 = [] {
    flow::netflowv5::Config config;  // a logger that writes nothing
    config.custom_cols =
        customs::NewCustomColumn({{"dscp", 1}, {"flow_start_timestamp", 2}, {"flow_duration", 4}});
    config.metric_tags = "^fuzz=v5";
    config.now = [] { return int64_t{1}; };
    return new flow::netflowv5::V5(std::move(config));
  }();
  return *v5;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A group that already holds a record of an earlier datagram, as in the client.
  common::flowadaptor::RecordGroup group;
  group.Add().SetProtocol(99);
  const bool accepted = Decoder().Decode(std::span<const uint8_t>(data, size), group);
  Check(group.size() >= 1 && group[0].Protocol() == 99);
  if (!accepted) {
    Check(group.size() == 1);
    return 0;
  }
  Check(size >= 72 && (size - 24) % 48 == 0);
  Check(group.size() == 1 + (size - 24) / 48);
  for (size_t i = 0; i + 1 < group.size(); ++i) {
    const zyflow::BVF& r = group[i + 1];
    const uint8_t* rec = data + 24 + 48 * i;
    Check(r.Ipv4SrcAddr() ==
          (uint32_t{rec[0]} << 24 | uint32_t{rec[1]} << 16 | uint32_t{rec[2]} << 8 | rec[3]));
    Check(r.Protocol() == rec[38]);
    Check(r.Custom().Len() >= 2 && r.Custom().Len() <= 3);
    Check(r.MarshalJSON().has_value());
  }
  return 0;
}
