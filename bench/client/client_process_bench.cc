// Drives a client process (-type=v5) with NetFlow v5 datagrams of 30 records on loopback, as fast
// as one sender thread can write them (second argument 0) or at a set number of datagrams per
// second, for a fixed time, into the ingest stand-in, and reports what came out:
//   records_per_s   records the client uploaded per second of sending
//   cpu_s_per_M     user + system CPU seconds of the client per million uploaded records
//   peak_rss_MB     the client's peak resident set
//   delivered       uploaded records / records sent (the rest were dropped at the full queue)
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZY_BENCH=ON
//   cmake --build build/release --target client_process_bench
//   build/release/bench/client/client_process_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/proxyclient/proxyclient.h"
#include "test/fakes/fake_service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRecordsPerDatagram = 30;

std::vector<uint8_t> V5Datagram(uint32_t seq) {
  std::vector<uint8_t> d;
  auto u8 = [&](uint8_t v) { d.push_back(v); };
  auto u16 = [&](uint16_t v) { u8(v >> 8), u8(v & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
  u16(5), u16(kRecordsPerDatagram), u32(100000), u32(static_cast<uint32_t>(time(nullptr)));
  u32(0), u32(seq), u8(0), u8(0), u16((1 << 14) | 10);
  for (int i = 0; i < kRecordsPerDatagram; ++i) {
    u32(0x0a000000u | static_cast<uint32_t>(i)), u32(0xc0a80000u | seq % 65536), u32(0);
    u16(1), u16(2), u32(5), u32(1500), u32(90000), u32(99000);
    u16(static_cast<uint16_t>(1024 + i)), u16(443), u8(0), u8(0x18), u8(6), u8(0);
    u16(64512), u16(64513), u8(24), u8(16), u16(0);
  }
  return d;
}

int FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    close(u);
    int port = ntohs(a.sin_port);
    if (port < 65534) return port;
  }
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// User + system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double PeakRssMB(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int64_t FlowsOut(int health_port) {
  auto dto = common::proxyclient::QueryFlowsOut("127.0.0.1:" + std::to_string(health_port), 8s);
  return dto ? dto->FlowsOut : -1;
}

void BM_ClientProcessV5(benchmark::State& state) {
  const auto duration = std::chrono::seconds(state.range(0));
  // Datagrams per second to offer; 0 sends as fast as the socket takes them.
  const int64_t rate = state.range(1);
  auto ingest = test::fakes::FakeService::Start(test::fakes::FakeService::Kind::kIngest);
  if (!ingest) {
    state.SkipWithError(ingest.error().What().c_str());
    return;
  }
  for (auto _ : state) {
    const int port = FreePort();
    std::vector<std::string> args = {ZY_PROGRAM,
                                     "-type=v5",
                                     "-host=127.0.0.1",
                                     "-port=" + std::to_string(port),
                                     "-client_id=7:bench:42",
                                     "-custom_cols=dscp=1,flow_start_timestamp=2,flow_end_timestamp=3,flow_duration=4,"
                                     "device_sample_rate=5,APP=6",
                                     "-sample_rate=10",
                                     "-servers=" + (*ingest)->BaseUrl(),
                                     "-api_email=bench@example.com",
                                     "-api_token=tok",
                                     "-logstash=DISABLE",
                                     "-metrics=none",
                                     "-log_level=warn",
                                     "-stdout"};
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      putenv(const_cast<char*>("ZYPROXY_TEST_HEALTH_WAIT_MS=0"));
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Ready once the health port answers.
    while (FlowsOut(port + 1) < 0) std::this_thread::sleep_for(50ms);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t i = 0; i < 256; ++i) datagrams.push_back(V5Datagram(i));

    const double cpu0 = CpuSeconds(pid);
    int64_t sent = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
      if (rate > 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
      }
      for (int i = 0; i < 64; ++i) {
        const auto& d = datagrams[static_cast<size_t>(sent) % datagrams.size()];
        if (send(s, d.data(), d.size(), 0) > 0) ++sent;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(s);
    // Wait until the uploads settle: two dump periods without change.
    int64_t out = FlowsOut(port + 1), prev = -1;
    while (out != prev) {
      std::this_thread::sleep_for(2500ms);
      prev = out;
      out = FlowsOut(port + 1);
    }
    const double cpu = CpuSeconds(pid) - cpu0;
    const double rss = PeakRssMB(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = static_cast<double>(out) / seconds;
    state.counters["cpu_s_per_M"] = out > 0 ? cpu / static_cast<double>(out) * 1e6 : 0;
    state.counters["peak_rss_MB"] = rss;
    state.counters["delivered"] =
        sent > 0 ? static_cast<double>(out) / static_cast<double>(sent * kRecordsPerDatagram) : 0;
  }
}
BENCHMARK(BM_ClientProcessV5)
    ->Args({10, 0})
    ->Args({10, 2000})
    ->Args({10, 4000})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
