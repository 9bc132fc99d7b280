// 5,000 interfaces × 12 counters every 30 s is 2,000 updates a second. BM_SplitAndUpdate reports
// updates a second through the splitter and the update state (one message per interface: the
// prefix and the twelve counters, as a router streams them); BM_RecordTick the time one record
// tick of 5,000 interfaces takes, all of it under the state's lock; BM_ServedPaths messages a
// second through the reader's match against the subscribed paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/client/st/gnmi/split.h"
#include "pkg/client/st/gnmi/update.h"

namespace {

namespace g = client::st::gnmi;

constexpr int kInterfaces = 5000;

std::vector<::telemetry::OpenConfigData> Messages(uint64_t base) {
  std::vector<::telemetry::OpenConfigData> out;
  for (int i = 0; i < kInterfaces; ++i) {
    ::telemetry::OpenConfigData m;
    m.set_system_id("router-1");
    auto* kv = m.add_kv();
    kv->set_key("__prefix__");
    kv->set_str_value("/interfaces/interface[name='xe-0/0/" + std::to_string(i) +
                      "']/subinterfaces/subinterface[index='0']/");
    kv = m.add_kv();
    kv->set_key("state/ifindex");
    kv->set_uint_value(1000 + i);
    for (const g::AppCol& c : g::ST_APP_COLS) {
      kv = m.add_kv();
      kv->set_key("state/counters/" + std::string(c.counter));
      kv->set_uint_value(base + i);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<const customs::CustomColumn> Columns() {
  customs::ColumnMap m = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
  for (int i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = 10 + i;
  return customs::NewCustomColumn(m);
}

void Apply(g::UpdateState& state, const std::vector<::telemetry::OpenConfigData>& msgs,
           int64_t& updates) {
  for (const auto& m : msgs) {
    g::SplitMessage(m, g::Logger(), [&](g::SensorUpdate&& u) {
      if (u.systemId.empty()) (void)state.processSingleUpdate(u);
      ++updates;
      return true;
    });
  }
}

void BM_SplitAndUpdate(benchmark::State& s) {
  g::UpdateState state(g::Logger(), nullptr);
  auto msgs = Messages(100);
  int64_t updates = 0;
  for (auto _ : s) Apply(state, msgs, updates);
  s.SetItemsProcessed(updates);
  s.counters["updates"] = static_cast<double>(updates);
}
BENCHMARK(BM_SplitAndUpdate)->Unit(benchmark::kMillisecond);

void BM_RecordTick(benchmark::State& s) {
  g::UpdateState state(g::Logger(), nullptr);
  auto cols = Columns();
  auto first = Messages(100), second = Messages(200);
  g::RecordQueue queue(kInterfaces);
  int64_t updates = 0;
  Apply(state, first, updates);
  state.sendAsBVF(queue, cols.get(), 1);  // the delta basis
  while (queue.TryReceive()) {
  }
  for (auto _ : s) {
    s.PauseTiming();
    Apply(state, second, updates);
    s.ResumeTiming();
    state.sendAsBVF(queue, cols.get(), 1);
    s.PauseTiming();
    int n = 0;
    while (queue.TryReceive()) ++n;
    if (n != kInterfaces) s.SkipWithError("a record per interface expected");
    s.ResumeTiming();
  }
  s.SetItemsProcessed(s.iterations() * kInterfaces);
}
BENCHMARK(BM_RecordTick)->Unit(benchmark::kMillisecond);

// What the stream's reader does with every message besides parsing it: which of the eight
// subscribed paths the message serves, for the idle watch.
void BM_ServedPaths(benchmark::State& s) {
  const g::AskedPaths& asked = g::SubscribedPaths();
  auto msgs = Messages(100);
  uint32_t served = 0;
  for (auto _ : s) {
    for (const auto& m : msgs) served |= asked.Served(m);
  }
  // Bits 2 and 7: the subinterface ifIndex and counters.
  if (served != 0b10000100) s.SkipWithError("the subinterface ifIndex and counters expected");
  s.SetItemsProcessed(s.iterations() * kInterfaces);
}
BENCHMARK(BM_ServedPaths)->Unit(benchmark::kMillisecond);

}  // namespace
