// Cost of inspecting one datagram in the proxy (flow type's processor on the steady path) and of
// the reservoir's Add under an offered load ten times the quota. Each benchmark also counts the
// heap allocations per datagram ("allocs/op"); the steady paths should show 0, a split
// (template and data sets in one datagram) shows the one allocation of its two new messages.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pkg/proxy/flow/ipfix_processor.h"
#include "pkg/proxy/flow/message.h"
#include "pkg/proxy/flow/processors.h"
#include "pkg/proxy/flow/test_util.h"
#include "pkg/proxy/flow/zyflow_fixture.h"
#include "pkg/zyproxy/sender/limiter.h"
#include "pkg/zyproxy/sender/reservoir.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace pf = proxy::flow;
namespace ft = proxy::flow::testing;
namespace zs = zyproxy::sender;

const kit::v1::logger::Logger kNoLog;

void Run(benchmark::State& state, pf::MessageProcessor& p, const pf::SharedBytes& d) {
  pf::SubMessages out;
  p.ProcessMessage(d, out);  // learn what is to be learned
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    p.ProcessMessage(d, out);
    benchmark::DoNotOptimize(out.size());
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                   benchmark::Counter::kAvgIterations);
  state.counters["flows"] = static_cast<double>(out[out.size() - 1].FlowCount);
}

void BM_InspectV5(benchmark::State& state) {
  pf::V5MessageProcessor p;
  Run(state, p, pf::SharedBytes::From(ft::V5Packet(30)));
}
BENCHMARK(BM_InspectV5);

void BM_InspectIpfixDataOnly(benchmark::State& state) {
  pf::IPFixMessageProcessor p(kNoLog, "^bench");
  pf::SubMessages out;
  p.ProcessMessage(pf::SharedBytes::From(ft::IpfixMessage(
                       1, {ft::Set(2, ft::TemplateRecord(256, {4, 4, 2, 2, 1, 1, 4, 4, 8, 8}))})),
                   out);
  // 38-byte records, 36 of them in a 1,388-byte message.
  Run(state, p,
      pf::SharedBytes::From(ft::IpfixMessage(1, {ft::Set(256, ft::Be().Zeros(38 * 36).b)})));
}
BENCHMARK(BM_InspectIpfixDataOnly);

void BM_InspectIpfixMixed(benchmark::State& state) {
  pf::IPFixMessageProcessor p(kNoLog, "^bench");
  Run(state, p,
      pf::SharedBytes::From(
          ft::IpfixMessage(1, {ft::Set(2, ft::TemplateRecord(256, {4, 4, 2, 2, 1, 1, 4, 4, 8, 8})),
                               ft::Set(256, ft::Be().Zeros(38 * 30).b)})));
}
BENCHMARK(BM_InspectIpfixMixed);

void BM_InspectSflow100(benchmark::State& state) {
  pf::SFlowMessageProcessor p(kNoLog, "^bench");
  Run(state, p, pf::SharedBytes::From(ft::SflowDatagram(100, 100, 0)));
}
BENCHMARK(BM_InspectSflow100);

void BM_InspectZyflowCount(benchmark::State& state) {
  pf::ZyflowMessageProcessor p(kNoLog);
  // A batch of 4,000 records in one segment, as the client writes them.
  Run(state, p, pf::SharedBytes::From(ft::LibraryBatch(4000, 8 + 4000 * 44)));
}
BENCHMARK(BM_InspectZyflowCount);

// Add of a 30-flow datagram into a reservoir whose quota is a tenth of the offered flows; a new
// reservoir (same capacities, as the sampler makes them) every 10 × quota / 30 datagrams.
void BM_ReservoirAddTenfold(benchmark::State& state) {
  const uint64_t quota = 30 * 500;
  const int per_interval = 10 * 500;
  zs::Msg msg(pf::SharedBytes::From(ft::V5Packet(30)));
  auto r = std::make_unique<zs::Reservoir>(quota, zs::DefaultRandom(), 0, 500);
  int n = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    r->Add(msg, 30);
    if (++n == per_interval) {
      state.PauseTiming();
      const uint64_t before = g_allocs.load();
      r = std::make_unique<zs::Reservoir>(quota, zs::DefaultRandom(), 0, 500);
      allocs += g_allocs.load() - before;
      n = 0;
      state.ResumeTiming();
    }
  }
  benchmark::DoNotOptimize(r->currentWeight());
  state.counters["kept_flows"] = static_cast<double>(r->currentWeight());
}
BENCHMARK(BM_ReservoirAddTenfold);

// The sampler's whole step for a v5 datagram at ten times the quota: inspection, rules, Add.
void BM_SamplerV5Tenfold(benchmark::State& state) {
  zs::IntervalQuotaManager quotas(std::chrono::seconds(15), zs::DefaultSamplingConfig, 1000);
  pf::V5MessageProcessor counter;
  zs::LimiterMeters meters;
  zs::Sampler sampler(kNoLog, quotas, counter, zs::DefaultRandom(), meters);
  zs::Msg msg(pf::SharedBytes::From(ft::V5Packet(30)));
  for (int i = 0; i < 1000; ++i) sampler.OnDatagram(msg);  // the winners' list is at its size
  const uint64_t before = g_allocs.load();
  for (auto _ : state) sampler.OnDatagram(msg);
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SamplerV5Tenfold);

}  // namespace
