// Calls over the capability server's Unix socket, as the host agent makes them. Each benchmark
// reports, beside Google Benchmark's mean, the p50 and p99 latency of single calls (µs) and the
// reply size (bytes). Echo runs with 1 and 16 concurrent callers on one channel; its p50 and p99
// are each caller's, averaged over the callers.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "pkg/zyproxy/capability/capability.h"
#include "pkg/zyproxy/capability/supervised_service.h"
#include "pkg/zyproxy/prommetrics/zymetrics/zymetrics.h"
#include "platform/zlog/writer.h"
#include "tarvex/zyagent/proxy/v202312/zydummy.grpc.pb.h"
#include "tarvex/zyagent/v202312/supervised.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace cap = zyproxy::capability;
namespace v202312 = tarvex::zyagent::v202312;

// Runs a capability server on a thread of the benchmark process and times calls to it over a Unix
// socket. The first call to F() builds the one Fixture, which seeds the metrics, starts the server
// and opens a single channel shared by both stubs. Each benchmark passes Run a callback that makes
// one call and returns the reply size; Run times it and turns the samples into counters. A failed
// call aborts the process, so no percentile includes one.
struct Fixture {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<kit::v1::metrics::Manager> manager;
  zyproxy::prommetrics::zymetrics::ProxyFlowMetrics flows;
  zyproxy::prommetrics::zymetrics::BasicZyAgentMetrics agent;
  std::jthread server;
  std::unique_ptr<v202312::SupervisedService::Stub> stub;
  std::unique_ptr<tarvex::zyagent::proxy::v202312::ZydummyService::Stub> echo;

  Fixture() {
    // The process id keeps benchmark processes that run at the same time from sharing a socket
    // directory.
    dir = std::filesystem::temp_directory_path() / ("capability_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "cap.sock").string();
    // Stands in for the process environment, so the result does not depend on the machine; a name
    // not listed here reads as an empty string.
    auto env = [](const char* name) -> std::string {
      if (std::string(name) == "TARVEX_CAPABILITY_NAME") return "flowrelay";
      if (std::string(name) == "TARVEX_AGENT_ID") return "agent-1";
      if (std::string(name) == "TARVEX_COMPANY_ID") return "1001";
      return "";
    };
    cap::Logger quiet(std::make_shared<platform::zlog::StringWriter>(),
                      kit::v1::logger::Level::kError);
    manager = cap::NewMetricsManager(quiet, env);
    flows.Register(*manager);
    agent.Register(*manager);
    std::map<int64_t, uint64_t> out;
    // Gives 100 clients distinct values to report: client 7 gets 7,000 flows in and 6,300 out.
    for (int64_t d = 1; d <= 100; ++d) {
      flows.GetClientMetrics(d, 10)->IncFlowsIn(1000 * d);
      out[d] = 900 * d;
    }
    flows.UpdateClientRates(out, std::chrono::system_clock::now() + 1s);
    zyagent_capability::ServerOptions o;
    o.socket_path = path;
    // The thread copies quiet and o but reads manager through this, so the Fixture must stay in
    // place until the thread is joined. The stop token is the jthread's own, the one request_stop
    // signals.
    server = std::jthread([this, quiet, o](std::stop_token st) {
      cap::RunServer(
          st, [](const std::string&) {}, manager, quiet, o);
    });
    // The channel connects lazily, so it may be created before the server thread has bound the
    // socket.
    auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
    stub = v202312::SupervisedService::NewStub(channel);
    echo = tarvex::zyagent::proxy::v202312::ZydummyService::NewStub(channel);
  }
  // The join comes before the removal, so the directory is not deleted under a running server.
  ~Fixture() {
    server.request_stop();
    server.join();
    std::filesystem::remove_all(dir);
  }
};

// Initialisation of a local static is thread-safe, so concurrent Echo callers get the same
// Fixture.
Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

template <class Call>
void Run(benchmark::State& state, Call call) {
  // Each benchmark thread runs its own Run, so the samples need no lock.
  std::vector<double> us;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    // Makes a call wait for the connection instead of failing at once while the server is still
    // starting; the deadline bounds that wait.
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    bytes = call(ctx);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    // With 10 sorted samples p50 takes index 5 and p99 index 9; the min keeps the index in range
    // even for p = 1.
    return us.empty() ? 0 : us[std::min(us.size() - 1, size_t(p * us.size()))];
  };
  const auto per_caller = benchmark::Counter::kAvgThreads;
  state.counters["p50_us"] = benchmark::Counter(pct(0.50), per_caller);
  state.counters["p99_us"] = benchmark::Counter(pct(0.99), per_caller);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(bytes), per_caller);
  // Unlike the averaged counters, this one is summed over the threads before the division by time,
  // giving the rate of all callers together.
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_CapabilityState(benchmark::State& state) {
  Run(state, [](grpc::ClientContext& ctx) {
    v202312::CapabilityStateResponse resp;
    auto st = F().stub->CapabilityState(&ctx, {}, &resp);
    if (!st.ok()) std::abort();
    return resp.ByteSizeLong();
  });
}
// Real time is used because the caller mostly sleeps until the reply comes, which its CPU time
// would not show.
BENCHMARK(BM_CapabilityState)->UseRealTime();

void BM_GatherMetrics(benchmark::State& state) {
  Run(state, [](grpc::ClientContext& ctx) {
    v202312::GatherMetricsResponse resp;
    auto st = F().stub->GatherMetrics(&ctx, {}, &resp);
    if (!st.ok()) std::abort();
    return resp.ByteSizeLong();
  });
}
BENCHMARK(BM_GatherMetrics)->UseRealTime();

void BM_Echo(benchmark::State& state) {
  tarvex::zyagent::proxy::v202312::EchoRequest req;
  req.set_message("hello from the agent");
  Run(state, [&req](grpc::ClientContext& ctx) {
    tarvex::zyagent::proxy::v202312::EchoResponse resp;
    auto st = F().echo->Echo(&ctx, req, &resp);
    if (!st.ok()) std::abort();
    return resp.ByteSizeLong();
  });
}
BENCHMARK(BM_Echo)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
