// Decodes a sequence of datagrams with two IPFIX and NetFlow v9 decoders, one that reads
// data-only datagrams through its per-template decode plans and one that reads every datagram
// through the decoding library, and checks that both give the same verdict and the same records.
//
// Input: datagrams, each preceded by its length as two big-endian bytes; a length beyond the
// input takes the rest. Only the first kMaxDatagrams are decoded: a datagram may cost as many
// fields as the decoding library's bound per datagram allows, and the cost of an input stays
// bounded so that the fuzzer keeps exploring.
#include <capnp/any.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "pkg/common/customs/customs.h"
#include "pkg/flow/ipfix2/ipfix2.h"

namespace {

constexpr int kMaxDatagrams = 16;

std::shared_ptr<flow::ipfix2::IPFix> Make(bool plans, const char* tags) {
  // Read-only, so made once and shared by every decoder.
  static const std::shared_ptr<const customs::CustomColumn> columns =
      customs::NewCustomColumn({{"dscp", 1},
                                {"flow_start_timestamp", 2},
                                {"flow_end_timestamp", 3},
                                {"flow_duration", 4},
                                {"device_sample_rate", 5},
                                {"DST_SR_SIDPATH", 6}});
  flow::ipfix2::Config config;  // a logger that writes nothing
  config.CustomCols = columns;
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

// Whether the two groups hold equal records from their marks on: every field and custom value
// compared as Cap'n Proto structures, and the JSON forms of the first records compared too (the
// form the tests compare; rendering every record would cost more than the decoding).
bool SameRecords(const common::flowadaptor::RecordGroup& a, size_t a_from,
                 const common::flowadaptor::RecordGroup& b, size_t b_from) {
  if (a.size() - a_from != b.size() - b_from) return false;
  for (size_t i = 0; a_from + i < a.size(); ++i) {
    const zyflow::BVF& x = a[a_from + i];
    const zyflow::BVF& y = b[b_from + i];
    if (capnp::AnyStruct::Reader(x.reader()).equals(capnp::AnyStruct::Reader(y.reader())) !=
        capnp::Equality::EQUAL) {
      return false;
    }
    if (i == 0) {
      auto jx = x.MarshalJSON();
      auto jy = y.MarshalJSON();
      Check(jx.has_value() && jy.has_value());
      if (*jx != *jy) return false;
    }
  }
  return true;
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
  for (int datagrams = 0; datagrams < kMaxDatagrams && in.size() >= 2; ++datagrams) {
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
    Check(SameRecords(fast_group, fast_mark, slow_group, slow_mark));
  }
  return 0;
}
