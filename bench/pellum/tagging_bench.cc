// Cost of the tagging client's upload preparation: encoding upserts and cutting them into parts
// of the program's 3,000,000-byte desired size, gzip of one such part, and the compaction that
// merges values equal in lower case.
//
// Counters: ns_per_upsert, parts against parts_bound = ceil(total text / (desired size - 40)),
// allocs_per_part while building; MB/s for gzip; ns_per_value for compaction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pellum/batch_builder.h"
#include "pellum/client.h"
#include "pellum/tagging_json.h"
#include "test/alloc/alloc.h"

namespace {

constexpr int64_t kDesired = 3000000;

// Upserts as the layer-2 SAP tagger makes them, their JSON texts 150 to 250 bytes long.
std::vector<pellum::TagUpsert> SapUpserts(int n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(150, 250);
  std::vector<pellum::TagUpsert> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    pellum::TagCriteria c;
    c.Direction = "src";
    c.DeviceNameRegexes = {{"edge-router-1"}};
    c.Int00 = {{std::to_string(1 + i % 64)}};
    c.Int01 = {{std::to_string(i)}};
    c.DeviceSubtypeRegexes = {{"nokialayer2"}};
    pellum::TagUpsert u{"Cust " + std::to_string(i) + " ", std::vector<pellum::TagCriteria>{c}};
    const size_t base = pellum::MarshalJSON(u).size();
    const size_t want = static_cast<size_t>(length(rng));
    if (want > base) u.Value.append(want - base, 'x');
    out.push_back(std::move(u));
  }
  return out;
}

void BM_BuildParts(benchmark::State& state) {
  const auto upserts = SapUpserts(static_cast<int>(state.range(0)));
  int64_t parts = 0;
  int64_t total = 0;
  size_t build_allocs = 0;
  for (auto _ : state) {
    pellum::BatchBuilder b = pellum::NewBatchBuilder(kDesired, false, 360);
    b.SetSenderInfo({"Nokia L2 SAP Description Tagger", "100:r1:110", "host1"});
    for (const auto& u : upserts) (void)b.AddUpsert(u);
    total = 0;
    for (const auto& t : b.serializedUpserts()) total += static_cast<int64_t>(t.size()) + 1;
    parts = 0;
    test::alloc::Counter counter;
    for (std::string guid;;) {
      b.SetBatchGUID(guid);
      auto r = b.BuildBatchRequest();
      if (!r || !r->body) break;
      benchmark::DoNotOptimize(r->body->data());
      ++parts;
      guid = "0b7a3f52-6c1e-4d7a-9a55-0e4c2f1d9b11";
    }
    build_allocs = counter.Allocations();
  }
  // Inverted rate of n * 1e-9 per iteration: nanoseconds per upsert.
  state.counters["ns_per_upsert"] = benchmark::Counter(
      1e-9 * static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["parts_bound"] = std::ceil(static_cast<double>(total) / (kDesired - 40));
  state.counters["allocs_per_part"] =
      static_cast<double>(build_allocs) / std::max<int64_t>(parts, 1);
}
BENCHMARK(BM_BuildParts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_GzipPart(benchmark::State& state) {
  pellum::BatchBuilder b = pellum::NewBatchBuilder(kDesired, false, 360);
  for (const auto& u : SapUpserts(20000)) (void)b.AddUpsert(u);
  auto r = b.BuildBatchRequest();
  const std::string body(*r->body);
  size_t compressed = 0;
  for (auto _ : state) {
    auto gz = pellum::gzipCompress(body);
    compressed = gz->size();
    benchmark::DoNotOptimize(gz->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["part_bytes"] = static_cast<double>(body.size());
  state.counters["gzip_bytes"] = static_cast<double>(compressed);
}
BENCHMARK(BM_GzipPart)->Unit(benchmark::kMillisecond);

void BM_Compact(benchmark::State& state) {
  pellum::TagBatchPart batch;
  batch.Upserts = SapUpserts(100000);
  // Every tenth value repeats an earlier one in other letter case.
  for (size_t i = 10; i < batch.Upserts->size(); i += 10) {
    std::string v = (*batch.Upserts)[i - 7].Value;
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    (*batch.Upserts)[i].Value = v;
  }
  for (auto _ : state) {
    state.PauseTiming();
    pellum::TagBatchPart copy = batch;  // the copy the by-value call makes is not counted
    state.ResumeTiming();
    auto out = pellum::compactTagBatchPart(std::move(copy));
    benchmark::DoNotOptimize(out.Upserts->data());
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      1e-9 * 100000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);

}  // namespace
