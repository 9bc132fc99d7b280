// Fuzzes the proxy's inspection of datagrams: flow-type detection, the sFlow agent address, the
// IPFIX length check, every message processor and the upload-batch fast count, and feeds what
// the processors make of the input through a sampler's reservoir. The input is inspected whole,
// then read as a sequence of datagrams (each a 2-byte big-endian length and its bytes) given in
// turn to processors that learn templates from one to the next.
//
// Checked: split NetFlow v9 / IPFIX messages are well formed (template message first and always
// sent, the same version, an IPFIX length field equal to the message's size); a sub-message that
// is not split off is the datagram itself; the control notice's total is its discarded flows plus
// the flows held.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pkg/proxy/flow/bytes.h"
#include "pkg/proxy/flow/detect.h"
#include "pkg/proxy/flow/fast_count.h"
#include "pkg/proxy/flow/ipfix_processor.h"
#include "pkg/proxy/flow/message.h"
#include "pkg/proxy/flow/processors.h"
#include "pkg/zyproxy/sender/limiter.h"

namespace {

namespace pf = proxy::flow;
using pf::SharedBytes;
using pf::WhenToSend;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSubMessages(const SharedBytes& d, const pf::SubMessages& out) {
  Check(out.size() == 1 || out.size() == 2);
  if (out.size() == 1) {
    Check(out[0].Data.data() == d.data() && out[0].Data.size() == d.size());
    return;
  }
  const auto& t = out[0];
  const auto& m = out[1];
  Check(t.SendRule == WhenToSend::ALWAYS && t.FlowCount == 0);
  Check(m.SendRule == WhenToSend::AS_PERMITTED || m.SendRule == WhenToSend::ALWAYS);
  const uint16_t version = pf::ReadU16(d.data());
  for (const auto* s : {&t, &m}) {
    Check(s->Data.size() >= 16 && pf::ReadU16(s->Data.data()) == version);
    if (version == 10) Check(pf::ReadU16(s->Data.data() + 2) == s->Data.size());
  }
  const size_t header = version == 10 ? 16 : 20;
  Check(t.Data.size() + m.Data.size() <= d.size() + header);
}

struct State {
  kit::v1::logger::Logger log;  // writes nothing
  pf::IPFixMessageProcessor ipfix{log, "^fuzz", {.max_domains = 4, .max_templates = 8}};
  pf::SFlowMessageProcessor sflow{log, "^fuzz"};
  pf::ZyflowMessageProcessor zyflow{log};
  pf::V5MessageProcessor v5;
  zyproxy::sender::LimiterMeters meters;
  zyproxy::sender::IntervalQuotaManager quotas{std::chrono::seconds(15),
                                               zyproxy::sender::DefaultSamplingConfig, 1};
  zyproxy::sender::Sampler sampler{log, quotas, ipfix, zyproxy::sender::DefaultRandom(), meters};
  pf::SubMessages out;
};

void Inspect(State& s, const SharedBytes& d) {
  pf::DetectFlowType(s.log, d.view);
  pf::IsSFlow(d.view);
  if (auto a = pf::SflowAgentAddress(d.view)) Check(a->size() == 4 || a->size() == 16);
  pf::QuickIpfixLenCheck("192.0.2.1", d.view, s.log, "fuzz");
  if (auto c = pf::ZyFlowFastCount(d.view, 352)) Check(c->element_size >= 0);
  for (pf::MessageProcessor* p :
       std::initializer_list<pf::MessageProcessor*>{&s.ipfix, &s.sflow, &s.zyflow, &s.v5}) {
    p->ProcessMessage(d, s.out);
    if (p == &s.ipfix) {
      CheckSubMessages(d, s.out);
    } else {
      Check(s.out.size() == 1 && s.out[0].Data.data() == d.data());
    }
  }
  s.sampler.OnDatagram(zyproxy::sender::Msg(d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State s;
  std::vector<uint8_t> whole(data, data + size);
  Inspect(s, SharedBytes::Borrow(whole));
  // The same bytes as a sequence of datagrams.
  size_t off = 0;
  while (size - off >= 2) {
    const size_t len = std::min<size_t>(pf::ReadU16(data + off), size - off - 2);
    // A copy of its own, so that reads past a datagram's end are caught.
    auto d = SharedBytes::From(std::vector<uint8_t>(data + off + 2, data + off + 2 + len));
    Inspect(s, d);
    off += 2 + len;
  }
  auto r = s.sampler.EndInterval();
  if (auto first = r->Next()) {
    const auto* d = first->discard();
    Check(d != nullptr && d->total == d->discard + r->currentWeight());
    while (r->Next()) {
    }
  }
  return 0;
}
