// Throughput of the bounded queue: one producer, one consumer, items of one machine word.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "platform/chan/chan.h"

namespace {

// Measures the queue in two ways: handing 1,048,576 items between two threads at several
// capacities, and a non-blocking send and receive pair on one thread, which has no contention.
void BM_OneProducerOneConsumer(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr std::int64_t kItems = 1 << 20;
  for (auto _ : state) {
    platform::Chan<std::uint64_t> ch(capacity);
    std::uint64_t sum = 0;
    std::jthread consumer([&] {
      while (auto v = ch.Receive()) sum += *v;
    });
    for (std::int64_t i = 0; i < kItems; ++i) ch.Send(static_cast<std::uint64_t>(i));
    // Closing ends the consumer's Receive loop; without it the join would wait forever. After the
    // join, sum can be read without a race.
    ch.Close();
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_OneProducerOneConsumer)->Arg(1)->Arg(64)->Arg(1500)->Arg(10000)->UseRealTime();

void BM_TrySendTryReceiveOneThread(benchmark::State& state) {
  platform::Chan<std::uint64_t> ch(1024);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Each item is taken out straight away, so the queue never fills.
    ch.TrySend(i++);
    benchmark::DoNotOptimize(ch.TryReceive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryReceiveOneThread);

}  // namespace
