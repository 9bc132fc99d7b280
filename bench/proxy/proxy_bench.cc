// The proxy's path from its flow socket to the client sockets: datagrams from 1, 10 and 100
// sources (127.0.0.x) through the listener (datagrams copied into reused slabs) and the forwarder
// (routing task) to one connected UDP socket per device, the way a sender writes to its client. The
// senders here write each datagram at once; the rate limiter between them is measured in
// bench_proxyflow.
//
// Each iteration sends a batch round-robin from the sources, with at most four batches on their
// way to the client sockets at once, so no queue overflows; a drop (forwarder or kernel) would show
// in the "drops" counter. Counters: datagrams per second, process CPU per datagram, and heap
// allocations per datagram (a new slab's, while the slabs grow, included).
// The waiter sleeps between looks, so the CPU figure is mostly the proxy's own.
//
// BM_ProxyPathCpuProfile runs the same path while the profiling service's CPU profile
// (gperftools, 100 samples a second) records the whole process: the difference to BM_ProxyPath
// is what a running profile costs the datagram path.
//
// BM_TelemetryTcpFlood opens 2,000 idle connections to the telemetry TCP port and reports the
// threads and memory they cost and whether the health port still answers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <new>
#include <thread>

#include "pkg/common/metrics/proxy_metrics.h"
#include "pkg/common/prof/runtime.h"
#include "pkg/zyproxy/datagram_slabs.h"
#include "pkg/zyproxy/forwarder.h"
#include "pkg/zyproxy/listener.h"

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

using namespace zyproxy;

class BenchDevice final : public util::DeviceInfo {
 public:
  explicit BenchDevice(int64_t did) : did_(did) {}
  platform::Result<util::ClientCmdspec> Cmdline(
      std::string_view, uint32_t, std::string_view,
      const common::proxyclient::ProxyFlowType&) const override {
    return platform::Fail("unused");
  }
  int64_t CompanyID() const override { return 1; }
  int64_t DeviceID() const override { return did_; }
  std::string DeviceName() const override { return "bench"; }
  std::string DownsamplingMethod() const override { return ""; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return 1 << 30; }
  uint64_t PlanID() const override { return 1; }
  int64_t SamplingInterval() const override { return -1; }

 private:
  int64_t did_;
};

std::atomic<uint64_t> g_written{0};

// Writes every datagram to its client socket at once.
class DirectSender final : public DeviceSender {
 public:
  explicit DirectSender(int fd) : fd_(fd) {}
  ~DirectSender() override { ::close(fd_); }
  void SendUDP(SharedBytes d) override {
    if (::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size())) {
      g_written.fetch_add(1, std::memory_order_release);
    }
  }
  bool Forward(std::stop_token) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return false;
  }
  void NewSource(const std::string&) override {}
  std::string HostPort() const override { return ""; }
  uint32_t ClientPort() const override { return 0; }
  std::string GetClientInfo() const override { return ""; }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

sockaddr_in Loopback(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int BoundUdp(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(ip, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void ProxyPath(benchmark::State& state, bool profiled) {
  const int devices = static_cast<int>(state.range(0));
  constexpr int kBatch = 256;
  // The client sockets: one sink, drained by a reader so that it never overflows.
  int sink = BoundUdp("127.0.0.1");
  const int sink_port = PortOf(sink);
  std::jthread drain([sink](std::stop_token st) {
    char buf[4096];
    timeval tv{0, 100000};
    ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!st.stop_requested()) ::recv(sink, buf, sizeof buf, 0);
  });

  auto metrics = common::metrics::NewProxyMetrics(false);
  std::stop_source ctx;
  ZyproxyForwarder::Deps deps;
  deps.lookup = [](const std::string& address,
                   std::stop_token) -> platform::Result<std::shared_ptr<const util::DeviceInfo>> {
    const int last = std::stoi(address.substr(address.rfind('.') + 1));
    return std::shared_ptr<const util::DeviceInfo>(std::make_shared<BenchDevice>(last));
  };
  deps.new_sender = [sink_port](SenderParams) -> std::shared_ptr<DeviceSender> {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback("127.0.0.1", sink_port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return std::make_shared<DirectSender>(fd);
  };
  ZyproxyForwarder fwdr(ctx.get_token(), kit::v1::logger::Logger(), *metrics, SenderConfig{},
                        std::move(deps));
  ZyproxyListener listener(fwdr, false, kit::v1::logger::Logger());
  if (!listener.Run("127.0.0.1:0", std::nullopt, 8 << 20, "", "")) {
    state.SkipWithError("listener did not start");
    return;
  }
  const int port = std::stoi(listener.UdpAddr().substr(listener.UdpAddr().rfind(':') + 1));
  const sockaddr_in proxy = Loopback("127.0.0.1", port);

  std::vector<int> sources;
  for (int i = 1; i <= devices; ++i) {
    sources.push_back(BoundUdp(("127.0.0." + std::to_string(i)).c_str()));
  }
  // A NetFlow v9 header and a little payload.
  std::vector<uint8_t> datagram(200, 0);
  datagram[1] = 9;
  auto send_batch = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int fd = sources[static_cast<size_t>(i) % sources.size()];
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&proxy),
               sizeof proxy);
    }
  };
  auto await = [](uint64_t target) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_written.load(std::memory_order_acquire) < target) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
  };
  // Every source gets its sender before measuring.
  uint64_t target = g_written.load() + static_cast<uint64_t>(devices);
  send_batch(devices);
  if (!await(target)) {
    state.SkipWithError("warm-up datagrams did not arrive");
    return;
  }

  std::unique_ptr<common::prof::Recording> profile;
  if (profiled) {
    auto rec = common::prof::ProcessRuntime()->StartCpuProfile();
    if (!rec) {
      state.SkipWithError(rec.error().What().c_str());
      return;
    }
    profile = std::move(*rec);
  }
  const uint64_t allocs0 = g_allocs.load();
  const double cpu0 = CpuSeconds();
  uint64_t sent = 0;
  bool lost = false;
  // Up to kInFlight batches are on their way at once, so that the figure is the path's rate and
  // not one batch's trip through the tasks' pauses; far fewer than the socket's buffer holds.
  constexpr uint64_t kInFlight = 4;
  const uint64_t written0 = g_written.load();
  for (auto _ : state) {
    if (sent >= kInFlight * kBatch && !await(written0 + sent - (kInFlight - 1) * kBatch)) {
      lost = true;
      break;
    }
    send_batch(kBatch);
    sent += kBatch;
  }
  if (!lost && !await(written0 + sent)) lost = true;
  const double cpu = CpuSeconds() - cpu0;
  const uint64_t allocs = g_allocs.load() - allocs0;
  if (profile) {
    auto data = profile->Finish();
    state.counters["profile_bytes"] = data ? static_cast<double>(data->size()) : -1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["dgrams/s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["cpu_us/dgram"] = sent ? cpu * 1e6 / static_cast<double>(sent) : 0;
  state.counters["allocs/dgram"] =
      sent ? static_cast<double>(allocs) / static_cast<double>(sent) : 0;
  state.counters["drops"] = static_cast<double>(fwdr.DroppedUdp() + (lost ? 1 : 0));
  listener.Close();
  for (int fd : sources) ::close(fd);
  ctx.request_stop();
  metrics->Unregister();
  drain.request_stop();
  drain.join();
  ::close(sink);
}

// A fresh slab store under a stream whose datagrams (1,400 bytes) are held for a window of
// state.range(0) datagrams, as a sender's reservoir holds a sampling interval or two: the copies
// of the first window all land in fresh memory. Counters: page faults per datagram (each one
// tens of microseconds of CPU on a virtual machine) and CPU per datagram.
void BM_SlabsFreshWindow(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> datagram(1400, 0x5a);
  uint64_t copies = 0;
  long faults = 0;
  double cpu = 0;
  for (auto _ : state) {
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    const double cpu0 = CpuSeconds();
    {
      DatagramSlabs slabs;
      std::deque<SharedBytes> held;
      for (size_t i = 0; i < 2 * window; ++i) {
        held.push_back(slabs.Copy(datagram));
        if (held.size() > window) held.pop_front();
      }
      copies += 2 * window;
    }
    cpu += CpuSeconds() - cpu0;
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    faults += r1.ru_minflt - r0.ru_minflt;
  }
  state.counters["faults/dgram"] = static_cast<double>(faults) / static_cast<double>(copies);
  state.counters["cpu_us/dgram"] = cpu * 1e6 / static_cast<double>(copies);
}

// A field of /proc/self/status ("Threads", "VmRSS" in kB), or -1.
double ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return -1;
}

// state.range(0) connections to the telemetry TCP port, each sending a header that announces
// 66,000 bytes and then nothing, as a flood from the network would; the listener keeps its
// defaults. Counters, with all of them open: the process's threads and resident MB (the bench's
// own client sockets included), connections served, refused and ended to make room, and whether
// the health port ("/hc") still answers (1) or not (0).
void BM_TelemetryTcpFlood(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // two descriptors a connection
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (auto _ : state) {
    ZyproxyListener listener(
        ZyproxyListener::Targets{[](const IpAddr&, SharedBytes) {}, nullptr, nullptr}, false,
        kit::v1::logger::Logger());
    if (!listener.Run("127.0.0.1:0", "127.0.0.1:0", std::nullopt, "127.0.0.1:0", "")) {
      state.SkipWithError("listener did not start");
      return;
    }
    auto port_of = [](const std::string& a) { return std::stoi(a.substr(a.rfind(':') + 1)); };
    const sockaddr_in st = Loopback("127.0.0.1", port_of(listener.StTcpAddr()));
    const uint8_t header[12] = {0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0x01, 0xd0};  // 66,000 bytes
    std::vector<int> conns;
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&st), sizeof st) == 0) {
        ::send(fd, header, sizeof header, MSG_NOSIGNAL);
      }
      conns.push_back(fd);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto stats = listener.GetStTcpStats();
    while (stats.open + stats.refused + stats.evicted < static_cast<uint64_t>(n) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stats = listener.GetStTcpStats();
    }
    state.counters["threads"] = ProcStatus("Threads");
    state.counters["rss_mb"] = ProcStatus("VmRSS") / 1024;
    state.counters["served"] = static_cast<double>(stats.open);
    state.counters["refused"] = static_cast<double>(stats.refused);
    state.counters["evicted"] = static_cast<double>(stats.evicted);
    state.counters["buffered_kb"] = static_cast<double>(stats.buffered_bytes) / 1024;
    // The health port, with the flood still open.
    bool healthy = false;
    const sockaddr_in hc = Loopback("127.0.0.1", port_of(listener.HttpAddr()));
    if (int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd >= 0) {
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string req = "GET /hc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      std::string reply;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&hc), sizeof hc) == 0 &&
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
        char buf[512];
        for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          reply.append(buf, static_cast<size_t>(got));
        }
      }
      healthy = reply.find("GOOD") != std::string::npos;
      ::close(fd);
    }
    state.counters["health_ok"] = healthy ? 1 : 0;
    for (int fd : conns) ::close(fd);
    listener.Close();
  }
}

void BM_ProxyPath(benchmark::State& state) { ProxyPath(state, false); }
void BM_ProxyPathCpuProfile(benchmark::State& state) { ProxyPath(state, true); }

BENCHMARK(BM_TelemetryTcpFlood)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SlabsFreshWindow)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyPath)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyPathCpuProfile)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
