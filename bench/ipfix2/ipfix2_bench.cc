// Records per second of the IPFIX and NetFlow v9 decoder on data-only datagrams of 30 records
// of 15 fields each (addresses, counters, ports, protocol, TOS, masks, interfaces, uptimes,
// direction), on one task and on several tasks over one decoder, as the client runs it.
//
//   build/release/bench/ipfix2/ipfix2_bench
//
// items_per_second is records per second of CPU time (so per core) and cpu_per_record its inverse
// (printed with an SI prefix, 300n = 300 ns); the plan:0 rows
// read every datagram through the decoding library, for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "netflow/ipfix/wire_builder.h"
#include "pkg/common/customs/customs.h"
#include "pkg/flow/ipfix2/ipfix2.h"
#include "pkg/flow/ipfix2/test_wire.h"

namespace {

using flow::ipfix2::testing::Rec;
using flow::ipfix2::testing::V9Builder;
using netflow::ipfix::WireBuilder;

constexpr int kRecords = 30;
const std::vector<std::pair<uint16_t, uint16_t>> kFields = {
    {8, 4}, {12, 4}, {1, 8},  {2, 4},  {4, 1},  {7, 2},  {11, 2}, {5, 1},
    {9, 1}, {13, 1}, {10, 4}, {14, 4}, {22, 4}, {21, 4}, {61, 1}};

std::vector<uint8_t> Records() {
  Rec all;
  for (int i = 0; i < kRecords; ++i) {
    all.U32(0x0A010000 + i).U32(0x0A020000 + i).U64(1000 + i).U32(10).U8(6).U16(40000 + i);
    all.U16(443).U8(184).U8(24).U8(16).U32(3).U32(7).U32(4000).U32(9000).U8(0);
  }
  return all.bytes();
}

struct Setup {
  std::shared_ptr<flow::ipfix2::IPFix> ipfix;
  std::vector<uint8_t> datagram;
};

Setup Make(bool v9, bool plans) {
  flow::ipfix2::Config c;
  c.CustomCols = customs::NewCustomColumn(
      {{"dscp", 1}, {"flow_start_timestamp", 2}, {"flow_end_timestamp", 3}, {"flow_duration", 4}});
  c.ConfiguredSampleRate = 1;
  c.DecodePlans = plans;
  Setup s;
  s.ipfix = *flow::ipfix2::NewIPFix(kit::v1::logger::Logger(), "^bench=ipfix2", std::move(c));
  if (v9) {
    std::vector<flow::ipfix2::testing::V9Field> fields;
    for (auto [t, l] : kFields) fields.push_back({t, l});
    common::flowadaptor::RecordGroup group;
    s.ipfix->Decode(V9Builder(1, 10000, 1700000000).Template(256, fields).Finish(), group);
    s.datagram = V9Builder(1, 10000, 1700000000).Data(256, Records()).Finish();
  } else {
    std::vector<netflow::ipfix::SpecifierSpec> fields;
    for (auto [t, l] : kFields) fields.emplace_back(t, l);
    common::flowadaptor::RecordGroup group;
    s.ipfix->Decode(WireBuilder(1, 1700000000).TemplateSet({{256, fields}}).Finish(), group);
    s.datagram = WireBuilder(1, 1700000000).DataSet(256, Records()).Finish();
  }
  return s;
}

void Decode(benchmark::State& state, bool v9) {
  static Setup setup;
  if (state.thread_index() == 0) setup = Make(v9, state.range(0) != 0);
  // Every task decodes over the one shared decoder, into a group of its own that it reuses.
  common::flowadaptor::RecordGroup group;
  for (auto _ : state) {
    group.Clear();
    setup.ipfix->Decode(setup.datagram, group);
    if (group.size() != kRecords) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(group);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["cpu_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecords),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DecodeIpfix(benchmark::State& state) { Decode(state, false); }
void BM_DecodeV9(benchmark::State& state) { Decode(state, true); }

// A NetFlow v9 template of 1,000 zero-length fields between the addresses and the byte count:
// records of 12 bytes and 1,003 fields. 32 records (32,096 fields) are decoded; 116 records (a
// datagram of 1,412 bytes, 116,348 fields) pass the bound on fields per packet and are refused.
// Time per datagram, against about 30 times the per-record time above for an ordinary one.
void BM_DecodeV9ZeroLengthFields(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(1));
  flow::ipfix2::Config c;
  c.ConfiguredSampleRate = 1;
  c.DecodePlans = state.range(0) != 0;
  auto ipfix = *flow::ipfix2::NewIPFix(kit::v1::logger::Logger(), "^bench=ipfix2", std::move(c));
  std::vector<flow::ipfix2::testing::V9Field> fields = {{8, 4}, {12, 4}};
  fields.insert(fields.end(), 1000, flow::ipfix2::testing::V9Field{999, 0});
  fields.push_back({1, 4});
  common::flowadaptor::RecordGroup group;
  ipfix->Decode(V9Builder(1, 10000, 1700000000).Template(256, fields).Finish(), group);
  Rec all;
  for (uint32_t i = 0; i < records; ++i) all.U32(0x0A010000 + i).U32(0x0A020000 + i).U32(1000);
  const auto datagram = V9Builder(1, 10000, 1700000000).Data(256, all.bytes()).Finish();
  const size_t expect = records <= 32 ? records : 0;
  for (auto _ : state) {
    group.Clear();
    ipfix->Decode(datagram, group);
    if (group.size() != expect) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(group);
  }
}

BENCHMARK(BM_DecodeV9ZeroLengthFields)
    ->ArgNames({"plan", "records"})
    ->Args({1, 32})
    ->Args({0, 32})
    ->Args({1, 116})
    ->Args({0, 116});
BENCHMARK(BM_DecodeIpfix)->ArgName("plan")->Arg(1)->Arg(0)->Threads(1)->Threads(4);
BENCHMARK(BM_DecodeV9)->ArgName("plan")->Arg(1)->Arg(0)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
