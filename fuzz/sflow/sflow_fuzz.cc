// Fuzzes the sFlow datagram parser and the proxy's sample counter, and checks what they must
// agree on: references handed out point inside the datagram, nothing is reported after a
// datagram is abandoned, and where both read a version-5 datagram cleanly they count the same
// samples.
#include <cstdint>
#include <cstdlib>

#include "pkg/flow/sflow/count_flows.h"
#include "pkg/flow/sflow/sflow.h"

namespace {

using flow::sflow::SFSample;

void Check(bool ok) {
  if (!ok) std::abort();
}

class Checker : public flow::sflow::Callbacks {
 public:
  Checker(const uint8_t* data, size_t size) : begin_(data), end_(data + size) {}

  int callback_sflow_sample(const SFSample* layers) override {
    Live();
    for (int i = 0; i < flow::sflow::kSampleLayers; ++i) {
      const SFSample& l = layers[i];
      if (l.header == nullptr) continue;
      Check(l.headerLen >= 0 && l.header >= begin_ && l.header + l.headerLen <= end_);
    }
    const SFSample& s = layers[0];
    if (s.communities_len > 0) Check(s.communities + 4 * uint64_t{s.communities_len} <= end_);
    if (s.dst_as_path_len > 0) Check(s.dst_as_path + 4 * uint64_t{s.dst_as_path_len} <= end_);
    Check(s.src_user[sizeof s.src_user - 1] == '\0' && s.url[sizeof s.url - 1] == '\0');
    Check(s.gotIPV4 || s.gotIPV4Struct || s.gotIPV6 || s.gotIPV6Struct);
    return 0;
  }
  void callback_sflow_mpls_tunnel() override { Live(); }
  void callback_sflow_mpls_vc() override { Live(); }
  void callback_sflow_mpls_ftn() override { Live(); }
  void callback_sflow_mpls_ldp_fec() override { Live(); }
  void callback_sflow_unknown_warning(const char*, const char*, const char*, uint32_t) override {
    Live();
  }
  void callback_sflow_non_ip_warning(uint32_t, const char*) override { Live(); }
  void callback_sflow_bad_packet_SS(const char*, const char*, const char*) override { Abandon(); }
  void callback_sflow_bad_packet_SII(const char*, const char*, uint32_t, uint32_t) override {
    Abandon();
  }
  void callback_sflow_bad_packet_II(const char*, uint32_t, uint32_t) override { Abandon(); }
  void callback_sflow_bad_packet_IDump(const char*, uint32_t, const char*) override { Abandon(); }
  void callback_sflow_bad_packet_IIIDump(const char*, uint64_t, uint32_t, uint32_t,
                                         const char*) override {
    Abandon();
  }
  void callback_sflow_mispad_IIIDump(const char*, uint64_t, uint32_t, uint32_t,
                                     const char*) override {
    Abandon();
  }
  void callback_sflow_mispad_SIIDump(const char*, const char*, uint32_t, uint32_t,
                                     const char*) override {
    Abandon();
  }
  void OnSampleRead(const SFSample& s) override {
    Live();
    Check(s.datap >= begin_ && s.datap <= end_);
    if (s.datagramVersion == 5) ++(s.sampleType == 1 || s.sampleType == 3 ? flows : counters);
  }

  bool abandoned = false;
  bool warned = false;
  int64_t flows = 0, counters = 0;

 private:
  void Live() { Check(!abandoned); }
  void Abandon() {
    Live();
    abandoned = true;
  }
  const uint8_t* begin_;
  const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  Checker checker(data, size);
  flow::sflow::sflow_decode(data, static_cast<int32_t>(size), checker);

  const flow::sflow::FlowCount count = flow::sflow::CountFlows({data, size});
  Check(count.counters >= 0 && count.flows >= 0);
  if (count.error) {
    Check(count.counters == 0);
  } else if (!checker.abandoned && size >= 8 && data[3] == 5) {
    // Both walked the same sample headers.
    Check(count.flows == checker.flows && count.counters == checker.counters);
  }
  return 0;
}
