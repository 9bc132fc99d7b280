// Decodes a sequence of datagrams with two IPFIX and NetFlow v9 decoders, one that reads
// data-only datagrams through its per-template decode plans and one that reads every datagram
// through the decoding library, and checks that both give the same verdict and the same records.
//
// Input: datagrams, each preceded by its length as two big-endian bytes; a length beyond the
// input takes the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/ipfix2/ipfix2.h"

namespace {

std::shared_ptr<flow::ipfix2::IPFix> Make(bool plans, const char* tags) {
  flow::ipfix2::Config config;  // a logger that writes nothing
  config.CustomCols = customs::NewCustomColumn({{"dscp", 1},
                                                {"flow_start_timestamp", 2},
                                                {"flow_end_timestamp", 3},
                                                {"flow_duration", 4},
                                                {"device_sample_rate", 5},
                                                {"DST_SR_SIDPATH", 6}});
  config.ConfiguredSampleRate = 10;
  config.JuniperODScopedSamplers = true;
  config.Now = [] { return int64_t{1}; };
  config.DecodePlans = plans;
  auto made = flow::ipfix2::NewIPFix(kit::v1::logger::Logger(), tags, std::move(config));
  if (!made) std::abort();
  return *made;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The JSON forms of the group's records from the `from`-th on.
std::vector<std::string> Json(const common::flowadaptor::RecordGroup& g, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < g.size(); ++i) {
    auto j = g[i].MarshalJSON();
    Check(j.has_value());
    out.push_back(*j);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh decoders per input, so that templates of one input do not serve the next.
  auto fast = Make(true, "^fuzz=plans");
  auto slow = Make(false, "^fuzz=library");
  // One group per decoder across the input's datagrams, as the client appends several
  // datagrams' records to one group: each call must append only its own records.
  common::flowadaptor::RecordGroup fast_group;
  common::flowadaptor::RecordGroup slow_group;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = (size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    const auto datagram = in.first(n);
    in = in.subspan(n);
    const size_t fast_mark = fast_group.size();
    const size_t slow_mark = slow_group.size();
    const bool a = fast->Decode(datagram, fast_group);
    const bool b = slow->Decode(datagram, slow_group);
    Check(a == b);
    if (!a) Check(fast_group.size() == fast_mark && slow_group.size() == slow_mark);
    Check(Json(fast_group, fast_mark) == Json(slow_group, slow_mark));
  }
  return 0;
}
