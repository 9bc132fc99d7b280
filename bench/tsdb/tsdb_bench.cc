// OpenTSDB "put" lines: decode alone (lines/s on one core), and the listener end to end over
// loopback (lines read, decoded, batched and turned into records, per second of wall time) with
// all lines on one connection and spread over ten at once. Each connection sends batches of 100
// ports x 12 counters, 30 s of switch time apart, after its port-id lines.
//
// FreshPortIds: the memory that a switch renumbering one interface without end adds to the
// process. Each batch gives the interface a port id never seen before and one counter reading
// for it, as the device's own host (whose tables outlive the connection); the figure is the
// resident memory after the connection has closed and every record was taken, less before.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/legacy/metrics/meter.h"
#include "pkg/client/tsdb/tsdb.h"
#include "platform/zlog/writer.h"

namespace {

namespace t = client::tsdb;

constexpr int kPorts = 100;
constexpr int kBatches = 20;
const char* const kTypes[] = {"Ucast", "Octets", "Errors", "Discards", "Broadcast", "Multicast"};

// The lines of one connection from `host`: port ids, then kBatches counter batches from `base`
// seconds on.
std::string Lines(const std::string& host, uint64_t base, int* count) {
  std::string out;
  int n = 0;
  for (int p = 0; p < kPorts; ++p) {
    out += "put eos.intfport.eth.portid " + std::to_string(base) + " " + std::to_string(p + 1) +
           " host=" + host + " intf=Ethernet" + std::to_string(p + 1) + "\n";
    ++n;
  }
  for (int b = 0; b < kBatches; ++b) {
    const std::string ts = std::to_string(base + 30 * b);
    for (int p = 0; p < kPorts; ++p) {
      for (const char* dir : {"in", "out"}) {
        for (const char* type : kTypes) {
          out += "put eos.intfcounter.counter " + ts + " " + std::to_string(1000000 * b + p) +
                 " host=" + host + " intf=Ethernet" + std::to_string(p + 1) + " type=" + type +
                 " direction=" + dir + "\n";
          ++n;
        }
      }
    }
  }
  *count = n;
  return out;
}

void BM_DecodeLine(benchmark::State& state) {
  const std::string line =
      "put eos.intfcounter.counter 1700000000 123456789 host=10.0.0.1 intf=Ethernet12 "
      "type=Octets direction=in";
  for (auto _ : state) {
    auto s = t::decode(line);
    benchmark::DoNotOptimize(s);
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeLine);

// From 127.0.0.<from>, so that every connection reports a host of its own.
int Connect(const std::string& addr, int from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, ("127.0.0." + std::to_string(from)).c_str(), &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends everything, half-closes, and waits for the listener's close.
void Push(const std::string& addr, int from, const std::string& text) {
  const int fd = Connect(addr, from);
  if (fd < 0) return;
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

void Listener(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  int per_conn = 0;
  auto out = std::make_shared<t::RecordQueue>(10000);
  customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
  for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
  auto met = std::make_shared<common::metrics::ClientDeviceMetrics>();
  auto listener = t::NewTSDBListener(
      "127.0.0.1:0", out, customs::NewCustomColumn(cols), met, 1, "10.0.0.1",
      t::Logger(std::make_shared<platform::zlog::NullWriter>(), platform::zlog::Level::kInfo),
      nullptr);
  if (!listener) {
    state.SkipWithError(listener.error().What().c_str());
    return;
  }
  const std::string addr = (*listener)->Addr();
  // The records are taken off as they come; the marker port (kPorts + 1) ends a round.
  std::atomic<uint64_t> records{0};
  std::atomic<int> markers{0};
  std::jthread reader([&](std::stop_token stop) {
    while (auto r = out->Receive(stop)) {
      ++records;
      if ((*r)->InputPort() == kPorts + 1) ++markers;
    }
  });
  uint64_t rounds = 0, base = 1000000;
  std::vector<std::string> texts(conns);
  for (auto _ : state) {
    state.PauseTiming();
    for (int c = 0; c < conns; ++c)
      texts[c] = Lines("127.0.0." + std::to_string(c + 2), base, &per_conn);
    state.ResumeTiming();
    std::vector<std::jthread> senders;
    for (int c = 0; c < conns; ++c) {
      senders.emplace_back([&, c] { Push(addr, c + 2, texts[c]); });
    }
    senders.clear();
    // Behind everything queued so far: a batch that gives the marker's record.
    const std::string ts = std::to_string(base + 30 * kBatches + 30);
    Push(addr, 1,
         "put eos.intfport.eth.portid " + ts + " " + std::to_string(kPorts + 1) +
             " host=127.0.0.1 intf=Marker\nput eos.intfcounter.counter " + ts +
             " 1 host=127.0.0.1 intf=Marker type=Ucast direction=in\n");
    base += 100000;
    ++rounds;
    while (markers.load() < static_cast<int>(rounds)) std::this_thread::yield();
  }
  const double lines = static_cast<double>(rounds) * conns * per_conn;
  state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records.load()), benchmark::Counter::kIsRate);
  (*listener)->Close();
}
BENCHMARK(Listener)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Waits, a minute at most, until `records` reaches `want`.
bool WaitRecords(const std::atomic<int64_t>& records, int64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (records.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void FreshPortIds(benchmark::State& state) {
  const int64_t ids = state.range(0);
  constexpr int64_t kChunk = 5000;  // pairs sent before waiting for their records
  for (auto _ : state) {
    auto out = std::make_shared<t::RecordQueue>(10000);
    customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
    for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
    // The device's own host has a port table from the start, and keeps it.
    auto listener = t::NewTSDBListener(
        "127.0.0.1:0", out, customs::NewCustomColumn(cols),
        std::make_shared<common::metrics::ClientDeviceMetrics>(), 1, "10.0.0.1",
        t::Logger(std::make_shared<platform::zlog::NullWriter>(), platform::zlog::Level::kInfo),
        [] { return platform::Result<client::api::DeviceData>(client::api::NewDeviceData()); });
    if (!listener) {
      state.SkipWithError(listener.error().What().c_str());
      return;
    }
    std::atomic<int64_t> records{0};
    std::jthread reader([&](std::stop_token stop) {
      while (auto r = out->Receive(stop)) ++records;
    });
    const size_t before = ResidentBytes();
    const int fd = Connect((*listener)->Addr(), 1);
    if (fd < 0) {
      state.SkipWithError("cannot connect");
      return;
    }
    std::string text;
    for (int64_t k = 0; k < ids; ++k) {
      // Port ids from 1,000,000 on, so that none is a seeded one.
      const std::string ts = std::to_string(1000000 + 30 * k);
      text += "put eos.intfport.eth.portid " + ts + " " + std::to_string(1000000 + k) +
              " host=10.0.0.1 intf=Ethernet1\nput eos.intfcounter.counter " + ts + " " +
              std::to_string(k) + " host=10.0.0.1 intf=Ethernet1 type=Octets direction=in\n";
      if ((k + 1) % kChunk != 0 && k + 1 != ids) continue;
      for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      text.clear();
      // The last batch goes to the decoder with the next line (or the close): all before it give
      // their records first, so that the batch queue never fills and drops any.
      if (!WaitRecords(records, k)) break;
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
    if (!WaitRecords(records, ids)) state.SkipWithError("records missing: batches were dropped");
    state.counters["rss_growth_MiB"] =
        (static_cast<double>(ResidentBytes()) - static_cast<double>(before)) / (1 << 20);
    state.counters["counter_ports"] = static_cast<double>((*listener)->counterState().entries);
    state.counters["counter_bytes"] = static_cast<double>((*listener)->counterState().bytes);
    state.counters["dropped"] =
        static_cast<double>((*listener)->droppedQueueFull() + (*listener)->droppedOverBudget());
    state.counters["records"] = static_cast<double>(records.load());
    (*listener)->Close();
  }
}
BENCHMARK(FreshPortIds)->Arg(1500000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
