// Speed of sFlow datagrams of 7 flow samples, each a 128-byte sampled Ethernet/IPv4/TCP header:
// samples per second on one core through the parser alone and through the client's decoder (one
// record per sample, with the device's usual custom columns), also with the router and gateway
// records of the yardstick kit's samples. Also the proxy's sample count of the same datagram.
#include <benchmark/benchmark.h>

#include "pkg/flow/sflow/adaptor.h"
#include "pkg/flow/sflow/count_flows.h"
#include "pkg/flow/sflow/sflow.h"
#include "pkg/flow/sflow/test_util.h"

namespace {

using flow::sflow::SFSample;
using namespace flow::sflow::testing;

// With `routing`, each sample also carries the router and gateway records (a two-AS path) that
// the yardstick kit's generator sends, as in the end-to-end runs.
std::vector<uint8_t> SevenSampleDatagram(bool routing = false) {
  Xdr d;
  d.W(5).Add(Addr4(10, 0, 0, 1)).W(0).W(7).W(1000).W(7);
  for (int i = 0; i < 7; ++i) {
    Frame f = Frame().Ethernet(0x8100).U16(100).U16(0x0800);
    f.Ipv4(6, {10, 1, 1, static_cast<uint8_t>(i)}, {10, 2, 2, 2}).Tcp(40000 + i, 443, 0x18);
    f.Zeros(128 - f.b.size());
    const Xdr header = HeaderRecord(1, f.b, 1500);
    const Xdr vlans = Xdr().Tlv(1001, Xdr().W(100).W(0).W(200).W(0));
    if (!routing) {
      d.Add(FlowSample({header, vlans}));
      continue;
    }
    const Xdr router = Xdr().Tlv(1002, Xdr().Add(Addr4(10, 0, 0, 254)).W(8).W(24));
    Xdr gateway = Xdr().Add(Addr4(10, 0, 0, 254)).W(64496).W(64500).W(64500);
    gateway.W(1).W(2).W(2).W(64497).W(64510).W(0).W(100);  // one AS sequence, no communities
    d.Add(FlowSample({header, vlans, router, Xdr().Tlv(1003, gateway)}));
  }
  return d.b;
}

class Sink : public flow::sflow::Callbacks {
 public:
  int callback_sflow_sample(const SFSample* l) override {
    sum += l[0].dcd_sport + l[0].ipsrc.address.ip_v4[3] + l[0].sampledPacketSize;
    ++samples;
    return 0;
  }
  void callback_sflow_mpls_tunnel() override {}
  void callback_sflow_mpls_vc() override {}
  void callback_sflow_mpls_ftn() override {}
  void callback_sflow_mpls_ldp_fec() override {}
  void callback_sflow_unknown_warning(const char*, const char*, const char*, uint32_t) override {}
  void callback_sflow_non_ip_warning(uint32_t, const char*) override {}
  void callback_sflow_bad_packet_SS(const char*, const char*, const char*) override { ++bad; }
  void callback_sflow_bad_packet_SII(const char*, const char*, uint32_t, uint32_t) override {
    ++bad;
  }
  void callback_sflow_bad_packet_II(const char*, uint32_t, uint32_t) override { ++bad; }
  void callback_sflow_bad_packet_IDump(const char*, uint32_t, const char*) override { ++bad; }
  void callback_sflow_bad_packet_IIIDump(const char*, uint64_t, uint32_t, uint32_t,
                                         const char*) override {
    ++bad;
  }
  void callback_sflow_mispad_IIIDump(const char*, uint64_t, uint32_t, uint32_t,
                                     const char*) override {
    ++bad;
  }
  void callback_sflow_mispad_SIIDump(const char*, const char*, uint32_t, uint32_t,
                                     const char*) override {
    ++bad;
  }
  uint64_t sum = 0;
  int64_t samples = 0;
  int bad = 0;
};

void BM_ParseSevenSamples(benchmark::State& state) {
  const std::vector<uint8_t> datagram = SevenSampleDatagram();
  Sink sink;
  for (auto _ : state) {
    flow::sflow::sflow_decode(datagram, sink);
    benchmark::DoNotOptimize(sink.sum);
  }
  if (sink.bad != 0 || sink.samples != 7 * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("datagram did not parse cleanly");
  }
  state.SetItemsProcessed(sink.samples);  // items = samples
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_ParseSevenSamples);

void BM_CountFlowsSevenSamples(benchmark::State& state) {
  const std::vector<uint8_t> datagram = SevenSampleDatagram();
  int64_t flows = 0;
  for (auto _ : state) {
    auto c = flow::sflow::CountFlows(datagram);
    flows += c.flows;
    benchmark::DoNotOptimize(flows);
  }
  if (flows != 7 * static_cast<int64_t>(state.iterations())) state.SkipWithError("bad count");
  state.SetItemsProcessed(flows);
}
BENCHMARK(BM_CountFlowsSevenSamples);

void DecodeToRecords(benchmark::State& state, const std::vector<uint8_t>& datagram) {
  flow::sflow::Config config;
  config.client_id = "100:bench:110";
  config.metric_tags = "^cid=100^did=110";
  config.custom_cols = customs::NewCustomColumn({{"dscp", 1},
                                                 {"ecn", 2},
                                                 {"flow_start_timestamp", 3},
                                                 {"flow_end_timestamp", 4},
                                                 {"flow_duration", 5},
                                                 {"device_sample_rate", 6}});
  auto sflow = flow::sflow::NewSflow(std::move(config));
  int64_t records = 0;
  common::flowadaptor::RecordGroup group;
  for (auto _ : state) {
    group.Clear();
    sflow->Decode(datagram, group);
    records += static_cast<int64_t>(group.size());
    benchmark::DoNotOptimize(group);
  }
  if (records != 7 * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("datagram did not decode into 7 records");
  }
  state.SetItemsProcessed(records);  // items = samples
  // Samples a record group takes before the client hands it on (half its arena used): fewer
  // means more groups, arenas and hand-offs per sample.
  group.Clear();
  while (!group.HalfFull()) sflow->Decode(datagram, group);
  state.counters["samples_per_group"] = static_cast<double>(group.size());
  state.counters["arena_words_per_sample"] =
      static_cast<double>(group.arena().Builder().sizeInWords()) /
      static_cast<double>(group.size());
}

void BM_DecodeSevenSamplesToRecords(benchmark::State& state) {
  DecodeToRecords(state, SevenSampleDatagram());
}
BENCHMARK(BM_DecodeSevenSamplesToRecords);

void BM_DecodeSevenRoutedSamplesToRecords(benchmark::State& state) {
  DecodeToRecords(state, SevenSampleDatagram(/*routing=*/true));
}
BENCHMARK(BM_DecodeSevenRoutedSamplesToRecords);

}  // namespace
