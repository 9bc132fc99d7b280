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

std::vector<std::string> Json(const common::flowadaptor::DecodeResult& r) {
  std::vector<std::string> out;
  for (const auto& record : r.records) {
    auto j = record->MarshalJSON();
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
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = (size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    const auto datagram = in.first(n);
    in = in.subspan(n);
    auto a = fast->Decode(datagram);
    auto b = slow->Decode(datagram);
    Check(a.accepted == b.accepted);
    if (!a.accepted) Check(a.records.empty());
    Check(Json(a) == Json(b));
  }
  return 0;
}
