// Cost of marking meters on a data path and of one arbiter pass.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kit/legacy/metrics/meter.h"
#include "pkg/common/metrics/pairs.h"

namespace lm = kit::legacy::metrics;

namespace {

lm::ManualClock bench_clock;

// One meter marked by every benchmark thread, as a device's in-packets meter is.
void BM_MarkShared(benchmark::State& state) {
  static std::shared_ptr<lm::Meter> meter;
  if (state.thread_index() == 0)
    meter = lm::NewMeter(std::make_shared<lm::MeterArbiter>(bench_clock));
  // Threads start the timed loop together; the setup above happens before.
  for (auto _ : state) meter->Mark(1);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) meter.reset();
}
BENCHMARK(BM_MarkShared)->Threads(1)->Threads(8)->UseRealTime();

// Each thread marks a meter of its own.
void BM_MarkOwn(benchmark::State& state) {
  auto meter = lm::NewMeter(std::make_shared<lm::MeterArbiter>(bench_clock));
  for (auto _ : state) meter->Mark(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkOwn)->Threads(1)->Threads(8)->UseRealTime();

struct DirectItem final : common::metrics::Markable {
  bool HTTP() const override { return false; }
};

// The proxy's per-datagram mark: a meter pair found by app protocol.
void BM_MarkByAppProtocol(benchmark::State& state) {
  static std::shared_ptr<common::metrics::MeterPairByAppProtocol> in;
  if (state.thread_index() == 0) {
    in = common::metrics::NewMeterPairByAppProtocol("bench_In", 1, 2, 3, "UDP");
    in->Mark(0, 1, DirectItem());
  }
  DirectItem item;
  for (auto _ : state) in->Mark(0, 1, item);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    in->Unregister();
    in.reset();
  }
}
BENCHMARK(BM_MarkByAppProtocol)->Threads(1)->Threads(8)->UseRealTime();

// One arbiter pass over 100,000 meters, each marked since the last pass.
void BM_ArbiterTick(benchmark::State& state) {
  auto arbiter = std::make_shared<lm::MeterArbiter>(bench_clock);
  std::vector<std::shared_ptr<lm::Meter>> meters;
  meters.reserve(static_cast<size_t>(state.range(0)));
  for (int64_t i = 0; i < state.range(0); ++i) meters.push_back(lm::NewMeter(arbiter));
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& m : meters) m->Mark(3);
    bench_clock.Advance(std::chrono::seconds(5));
    state.ResumeTiming();
    arbiter->TickMeters();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArbiterTick)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
