// One log event with five fields through the process's JSON line writer (with "kvs") to a sink
// that drops the line; and the same without "kvs" for comparison.
#include <benchmark/benchmark.h>

#include "kit/v1/logger/logger.h"

namespace {

using kit::v1::logger::Options;

// The context fields are bound once, before the timed loop, so their binding is not measured,
// though they belong to every event besides the five that Event adds.
kit::v1::logger::Logger MakeLogger(bool kvs) {
  Options o;
  o.writer = std::make_shared<platform::zlog::NullWriter>();
  o.format = "json";
  o.caller = true;
  o.json_kvs = kvs;
  o.globals = false;
  auto [log, flush] = kit::v1::logger::NewLoggerWithOptions(o);
  return log.With()
      .Int("company_id", 100)
      .Int("device_id", 110)
      .Str("device_name", "default")
      .Str("name", "zyproxy-client")
      .Str("binary_name", "/usr/bin/zyproxy")
      .Int("pid", 4242)
      .Logger();
}

// The flow and byte counts change with each event: the second one logs 2 flows and 3,000 bytes.
void Event(benchmark::State& state, const kit::v1::logger::Logger& log) {
  int64_t i = 0;
  for (auto _ : state) {
    log.Info()
        .Str("sender", "10.0.0.1:2055")
        .Int("flows", ++i)
        .Int("bytes", 1500 * i)
        .Bool("sampled", true)
        .Float("rate", 0.25)
        .Msg("flushed batch");
  }
  state.counters["events/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_EventFiveFieldsKvs(benchmark::State& state) { Event(state, MakeLogger(true)); }
void BM_EventFiveFieldsNoKvs(benchmark::State& state) { Event(state, MakeLogger(false)); }
// The logger's threshold is error while Event logs at info, so this times the field chain of an
// event that is not written; its arguments are still evaluated.
void BM_DisabledEvent(benchmark::State& state) {
  Event(state, MakeLogger(true).AtLevel(platform::zlog::Level::kError));
}

BENCHMARK(BM_EventFiveFieldsKvs);
BENCHMARK(BM_EventFiveFieldsNoKvs);
BENCHMARK(BM_DisabledEvent);
// Each thread runs the function itself and so builds its own logger and writer.
BENCHMARK(BM_EventFiveFieldsKvs)->Threads(4);

}  // namespace
