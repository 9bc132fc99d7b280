#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "pkg/schema/legacy.h"
#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "schemas/alerting/backend/v0/alertproto/mitigations/package.h"
#include "schemas/alerting/backend/v0/alertproto/package.h"
#include "schemas/alerting/types/v202303/package.h"
#include "schemas/alerting/types/v202506/package.h"
#include "schemas/io/prometheus/client/package.h"
#include "schemas/mitroute/v202212/package.h"
#include "schemas/start.h"
#include "schemas/tarvex/core/v202303/package.h"
#include "schemas/tarvex/deviceconf/v202511/package.h"
#include "schemas/tarvex/ingest/devicestat/v0/package.h"
#include "schemas/tarvex/ingest/interface/v202512alpha1/package.h"
#include "schemas/tarvex/monitoring/v1/package.h"
#include "schemas/tarvex/network_class/v202109alpha1/package.h"
#include "schemas/tarvex/nms/v202406/package.h"
#include "schemas/tarvex/nms/v202505/package.h"
#include "schemas/tarvex/nms/v202606/package.h"
#include "schemas/tarvex/zyagent/proxy/v202312/package.h"
#include "schemas/tarvex/zyagent/v202312/package.h"
#include "schemas/tarvex/zyagent/v202401/package.h"
#include "schemas/tarvex/zyptr/v202602/package.h"
#include "schemas/third_party/packages.h"
#include "schemas/zytbgp/v202501/package.h"

namespace {

namespace pb = ::google::protobuf;

long RssKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  }
  std::fclose(f);
  return kb;
}

// One iteration only: the first start-up of the process builds every descriptor; later ones
// find them built. Run this benchmark first (it is registered first).
void BM_FirstStart(benchmark::State& state) {
  long before = RssKb();
  for (auto _ : state) {
    auto st = schemas::Start();
    if (!st) state.SkipWithError(st.error().What().c_str());
  }
  state.counters["rss_added_kb"] = static_cast<double>(RssKb() - before);
  state.counters["files"] = static_cast<double>(schema::Registry::Global().Files().size());
}
BENCHMARK(BM_FirstStart)->Iterations(1)->Unit(benchmark::kMicrosecond);

// A later start-up into a fresh registry: the registration steps over built descriptors.
void BM_StartAgain(benchmark::State& state) {
  for (auto _ : state) {
    schema::Registry r;
    benchmark::DoNotOptimize(schemas::StartInto(r));
  }
}
BENCHMARK(BM_StartAgain)->Unit(benchmark::kMicrosecond);

// Starts the third-party packages (which every package imports) and `imported` untimed, then
// times the first start of `ours`, with the resident memory and the files they add.
void TimeFirstStart(benchmark::State& state, std::span<const schema::PackageSpec* const> imported,
                    std::span<const schema::PackageSpec* const> ours) {
  schema::Registry& r = schema::Registry::Global();
  const schema::PackageSpec* third_party[] = {
      &schemas::third_party::WellKnownTypes(),
      &schemas::third_party::GoogleApi(),
      &schemas::third_party::GoogleRpc(),
      &schemas::third_party::OpenApiOptions(),
  };
  for (auto list : {std::span<const schema::PackageSpec* const>(third_party), imported}) {
    for (const schema::PackageSpec* p : list) {
      if (auto st = schema::StartPackage(*p, r); !st) {
        state.SkipWithError(st.error().What().c_str());
      }
    }
  }
  size_t files_before = r.Files().size();
  long before = RssKb();
  for (auto _ : state) {
    for (const schema::PackageSpec* p : ours) {
      if (auto st = schema::StartPackage(*p, r); !st) {
        state.SkipWithError(st.error().What().c_str());
      }
    }
  }
  state.counters["rss_added_kb"] = static_cast<double>(RssKb() - before);
  state.counters["files_added"] = static_cast<double>(r.Files().size() - files_before);
}

// What the agent-API packages (and the Prometheus data model they import) add to the first
// start-up: every other package is started untimed first. Run it alone in its process:
//   schema_bench --benchmark_filter=BM_FirstStartAgentApi
void BM_FirstStartAgentApi(benchmark::State& state) {
  const schema::PackageSpec* before_ours[] = {
      &schemas::alerting::types::v202303::Package(),
      // Not the BGP and mitigation packages: their services import the core annotations,
      // whose first build belongs to the figure below.
  };
  const schema::PackageSpec* ours[] = {
      &schemas::io::prometheus::client::Package(),
      &schemas::tarvex::core::v202303::Package(),
      &schemas::tarvex::monitoring::v1::Package(),
      &schemas::tarvex::zyagent::v202312::Package(),
      &schemas::tarvex::network_class::v202109alpha1::Package(),
  };
  TimeFirstStart(state, before_ours, ours);
}
BENCHMARK(BM_FirstStartAgentApi)->Iterations(1)->Unit(benchmark::kMicrosecond);

// What the BGP route, mitigation-to-BGP, newer shared-type and mitigation-model packages add to
// the first start-up (their files' descriptors are built here); the packages they import are
// started untimed first. Run it alone in its process:
//   schema_bench --benchmark_filter=BM_FirstStartBgpAndMitigations
void BM_FirstStartBgpAndMitigations(benchmark::State& state) {
  const schema::PackageSpec* before_ours[] = {
      &schemas::tarvex::core::v202303::Package(),
      &schemas::alerting::types::v202303::Package(),
  };
  const schema::PackageSpec* ours[] = {
      &schemas::zytbgp::v202501::Package(),
      &schemas::alerting::types::v202506::Package(),
      &schemas::mitroute::v202212::Package(),
      &schemas::alerting::backend::v0::alertproto::mitigations::Package(),
  };
  TimeFirstStart(state, before_ours, ours);
}
BENCHMARK(BM_FirstStartBgpAndMitigations)->Iterations(1)->Unit(benchmark::kMicrosecond);

// What the agent and device-management packages add to the first start-up, the packages they
// import started untimed first. Run it alone in its process:
//   schema_bench --benchmark_filter=BM_FirstStartAgentMgmt
void BM_FirstStartAgentMgmt(benchmark::State& state) {
  const schema::PackageSpec* imported[] = {
      &schemas::io::prometheus::client::Package(),
      &schemas::tarvex::core::v202303::Package(),
      &schemas::tarvex::monitoring::v1::Package(),
      &schemas::tarvex::zyagent::v202312::Package(),
      &schemas::alerting::types::v202303::Package(),
      &schemas::alerting::backend::v0::alertproto::Package(),
  };
  const schema::PackageSpec* ours[] = {
      &schemas::tarvex::deviceconf::v202511::Package(),
      &schemas::tarvex::ingest::devicestat::v0::Package(),
      &schemas::tarvex::ingest::interface::v202512alpha1::Package(),
      &schemas::tarvex::zyptr::v202602::Package(),
      &schemas::tarvex::nms::v202606::Package(),
      &schemas::tarvex::zyagent::v202401::Package(),
      &schemas::tarvex::nms::v202406::Package(),
      &schemas::tarvex::nms::v202505::Package(),
  };
  TimeFirstStart(state, imported, ours);
}
BENCHMARK(BM_FirstStartAgentMgmt)->Iterations(1)->Unit(benchmark::kMicrosecond);

// What the alerting API package adds to the first start-up: its 26 enum tables, 22 query
// filters, 74 REST path patterns and twelve files (common and filter included), the packages it
// imports started untimed first. Run it alone in its process:
//   schema_bench --benchmark_filter=BM_FirstStartAlerting
void BM_FirstStartAlerting(benchmark::State& state) {
  const schema::PackageSpec* imported[] = {
      &schemas::tarvex::core::v202303::Package(),
      &schemas::alerting::types::v202303::Package(),
      &schemas::zytbgp::v202501::Package(),
      &schemas::alerting::types::v202506::Package(),
      &schemas::mitroute::v202212::Package(),
      &schemas::alerting::backend::v0::alertproto::mitigations::Package(),
  };
  const schema::PackageSpec* ours[] = {&schemas::alerting::backend::v0::alertproto::Package()};
  TimeFirstStart(state, imported, ours);
  state.counters["patterns"] = static_cast<double>(schema::Registry::Global().Patterns().size());
}
BENCHMARK(BM_FirstStartAlerting)->Iterations(1)->Unit(benchmark::kMicrosecond);

// What the agent-proxy API package adds to the first start-up (its fourteen descriptors built
// and registered), every package it imports started untimed first. Run it alone in its process:
//   schema_bench --benchmark_filter=BM_FirstStartProxyApi
void BM_FirstStartProxyApi(benchmark::State& state) {
  const schema::PackageSpec* imported[] = {
      &schemas::io::prometheus::client::Package(),
      &schemas::tarvex::core::v202303::Package(),
      &schemas::tarvex::monitoring::v1::Package(),
      &schemas::tarvex::zyagent::v202312::Package(),
      &schemas::tarvex::deviceconf::v202511::Package(),
      &schemas::tarvex::zyptr::v202602::Package(),
      &schemas::tarvex::nms::v202606::Package(),
      &schemas::tarvex::zyagent::v202401::Package(),
      &schemas::tarvex::nms::v202406::Package(),
  };
  const schema::PackageSpec* ours[] = {&schemas::tarvex::zyagent::proxy::v202312::Package()};
  TimeFirstStart(state, imported, ours);
}
BENCHMARK(BM_FirstStartProxyApi)->Iterations(1)->Unit(benchmark::kMicrosecond);

// The first compressed descriptor of tollen.proto (42 messages, 4 enums) after start-up.
// Run it alone in its process:
//   schema_bench --benchmark_filter=BM_FirstLegacyCopyTollen
void BM_FirstLegacyCopyTollen(benchmark::State& state) {
  if (auto st = schemas::Start(); !st) state.SkipWithError(st.error().What().c_str());
  namespace proxy = schemas::tarvex::zyagent::proxy::v202312;
  const pb::FileDescriptor* tollen = proxy::File_tarvex_zyagent_proxy_v202312_tollen_proto.get();
  if (tollen == nullptr) {
    state.SkipWithError("tollen.proto is not registered");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = schema::FileGzip(tollen).size();
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FirstLegacyCopyTollen)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_FirstLegacyCopy(benchmark::State& state) {
  const pb::FileDescriptor* a10 = pb::DescriptorPool::generated_pool()->FindFileByName(
      "tarvex/alerting/backend/v0/alertproto/mitigations/a10.proto");
  long before = RssKb();
  size_t bytes = 0;
  for (auto _ : state) bytes = schema::FileGzip(a10).size();
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
  state.counters["rss_added_kb"] = static_cast<double>(RssKb() - before);
}
BENCHMARK(BM_FirstLegacyCopy)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_LegacyCopyAgain(benchmark::State& state) {
  const pb::FileDescriptor* a10 = pb::DescriptorPool::generated_pool()->FindFileByName(
      "tarvex/alerting/backend/v0/alertproto/mitigations/a10.proto");
  for (auto _ : state) benchmark::DoNotOptimize(schema::FileGzip(a10).size());
}
BENCHMARK(BM_LegacyCopyAgain);

}  // namespace
