// OpenTSDB "put" lines: decode alone (lines/s on one core), and the listener end to end over
// loopback (lines read, decoded, batched and turned into records, per second of wall time) with
// all lines on one connection and spread over ten at once. Each connection sends batches of 100
// ports x 12 counters, 30 s of switch time apart, after its port-id lines.
//
// FreshPortIds: the memory that a switch renumbering one interface without end adds to the
// process. Each batch gives the interface a port id never seen before and one counter reading
// for it, as the device's own host (whose tables outlive the connection); the figure is the
// resident memory after the connection has closed and every record was taken, less before.
//
// WorstCase/<hosts>/<connections a host>: the memory the listener holds at its bounds, with the
// default options, each case in a process of its own. Every place is taken (32 connections, from
// <hosts> addresses) and the tables are full: those of the connections' addresses as far as their
// budget lets them (each host sends 4,096 interface names of 64 bytes, the port table's 256 KiB,
// with 12 counters for each port; hosts past the budget get none, and one may get part), and the
// -snmp_ip host's, outside the budget, to its own bounds. Then the decoder is stalled behind the
// record queue, the batch queue filled to its byte budget and the open batches of the connections
// to theirs. Figures: the resident memory added once the tables are full (tables_MiB), and once the
// queue and the open batches are full too (full_MiB); the heap in use that the allocator counts at
// the same points (tables_heap_MiB, full_heap_MiB), which leaves out freed memory it keeps for
// reuse; the hosts with tables and the bytes the budget counts of them (host_tables, budget_MiB).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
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

// Sends all of `text`; false when the connection refused it.
bool SendAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Sends everything, half-closes, and waits for the listener's close.
void Push(const std::string& addr, int from, const std::string& text) {
  const int fd = Connect(addr, from);
  if (fd < 0) return;
  SendAll(fd, text);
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
      SendAll(fd, text);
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

// The bytes the allocator has handed out and not had back, of all its arenas.
size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Waits, two minutes at most, until `done`.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Interface names of 64 bytes: 4,096 of them fill a port table's 256 KiB.
std::string LongName(int port) {
  char name[80];
  std::snprintf(name, sizeof name, "Ethernet%056d", port);
  return name;
}

std::string CounterLine(uint64_t ts, const std::string& host, int port, int counter,
                        uint64_t value) {
  return "put eos.intfcounter.counter " + std::to_string(ts) + " " + std::to_string(value) +
         " host=" + host + " intf=" + LongName(port) + " type=" + kTypes[counter % 6] +
         " direction=" + (counter < 6 ? "in" : "out") + "\n";
}

// The figures of one WorstCase, or the error that stopped it.
struct Figures {
  std::vector<std::pair<std::string, double>> counters;
  std::string error;
};

Figures MeasureWorstCase(int hosts, int per_host) {
  Figures figures;
  const t::Options defaults;
  const int ports = static_cast<int>(defaults.max_host_ports);
  constexpr int kCounters = 12;
  constexpr int kPortsABatch = 512;   // 6,144 lines of about 800 bytes: within a batch's 8 MiB
  constexpr int kSnmpPorts = 100000;  // the -snmp_ip host's port ids follow it
  const std::string snmp_ip = "10.0.0.1";
  constexpr size_t kRecordQueue = 1000;
  auto out = std::make_shared<t::RecordQueue>(kRecordQueue);
  customs::ColumnMap cols = {{"APP_PROTOCOL", 1}, {"INT00", 2}, {"INT01", 3}};
  for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 10 + i;
  auto met = std::make_shared<common::metrics::ClientDeviceMetrics>();
  met->HTTPPkts = kit::legacy::metrics::NewMeter();
  auto listener = t::NewTSDBListener(
      "127.0.0.1:0", out, customs::NewCustomColumn(cols), met, 1, snmp_ip,
      t::Logger(std::make_shared<platform::zlog::NullWriter>(), platform::zlog::Level::kInfo),
      [] { return platform::Result<client::api::DeviceData>(client::api::NewDeviceData()); });
  if (!listener) {
    figures.error = listener.error().What();
    return figures;
  }
  t::TSDBListen& l = **listener;
  // Records are taken while `take` holds; the decoder stalls once the queue is full without.
  std::atomic<bool> take{true}, snmp_done{false};
  std::atomic<int64_t> records{0};
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!take.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else if (auto r = out->ReceiveFor(std::chrono::milliseconds(100))) {
        ++records;
        if ((*r)->InputPort() == static_cast<uint32_t>(kSnmpPorts + ports)) snmp_done = true;
      }
    }
  });
  int64_t lines = 0;  // sent, to wait until the listener has read them all
  auto send = [&](int fd, const std::string& text, int64_t count) {
    lines += count;
    return SendAll(fd, text) && WaitUntil([&] { return met->HTTPPkts->Count() == lines; });
  };
  std::vector<int> fds;
  std::vector<std::string> from;  // the host of each connection
  auto fail = [&](const char* why) {
    figures.error = why;
    take = true;
    for (int fd : fds) ::close(fd);
    return figures;
  };
  const size_t before = ResidentBytes(), heap_before = HeapInUse();
  for (int h = 0; h < hosts; ++h) {
    for (int c = 0; c < per_host; ++c) {
      fds.push_back(Connect(l.Addr(), 2 + h));
      from.push_back("127.0.0." + std::to_string(2 + h));
    }
  }
  if (!WaitUntil([&] { return l.connStats().open == fds.size(); })) {
    return fail("connections not taken");
  }
  // Every host's tables, as full as the budget lets them be, filled over the first connection
  // of its address, and last the -snmp_ip host's (outside the budget: its own bounds alone)
  // over the first connection: port ids, then 12 counters of each port, batch by batch 30 s
  // of switch time apart. A connection's lines go on in time: a line of an earlier time would
  // join its open batch. The -snmp_ip host's port ids are its own, so that the record of its
  // last port tells that the decoder has taken every batch before it.
  std::vector<std::pair<std::string, int>> fill;
  for (int h = 0; h < hosts; ++h) fill.emplace_back(from[h * per_host], fds[h * per_host]);
  fill.emplace_back(snmp_ip, fds[0]);
  uint64_t clock = 1000000;
  for (const auto& [host, fd] : fill) {
    const int base = host == snmp_ip ? kSnmpPorts : 0;
    std::string text;
    clock += 30;
    for (int p = 0; p < ports; ++p) {
      text += "put eos.intfport.eth.portid " + std::to_string(clock) + " " +
              std::to_string(base + p + 1) + " host=" + host + " intf=" + LongName(p) + "\n";
    }
    if (!send(fd, text, ports)) return fail("port ids not read");
    for (int first = 0; first < ports; first += kPortsABatch) {
      clock += 30;
      text.clear();
      for (int p = first; p < first + kPortsABatch; ++p) {
        for (int k = 0; k < kCounters; ++k) text += CounterLine(clock, host, p, k, 1000 + p);
      }
      if (!send(fd, text, kPortsABatch * kCounters)) return fail("counters not read");
    }
    // The last batch goes to the decoder with a line of a later time: a port id it has.
    clock += 30;
    if (!send(fd,
              "put eos.intfport.eth.portid " + std::to_string(clock) + " " +
                  std::to_string(base + 1) + " host=" + host + " intf=" + LongName(0) + "\n",
              1)) {
      return fail("a line not read");
    }
  }
  if (!WaitUntil([&] { return snmp_done.load(); })) return fail("records missing");
  const size_t tables = ResidentBytes(), heap_tables = HeapInUse();
  const platform::bounded::Stats counters = l.counterState();
  const size_t tables_held = l.hostTables(), table_bytes = l.tableBytes();

  // The decoder stalls behind the record queue: one more batch of counters of the -snmp_ip
  // host gives more records than the queue holds, and nobody takes them.
  take = false;
  std::string text;
  const uint64_t stall = clock + 30;
  for (int p = 0; p < static_cast<int>(kRecordQueue) + 10; ++p) {
    text += CounterLine(stall, snmp_ip, p, 0, 5000 + p);
  }
  text += CounterLine(stall + 1, snmp_ip, 0, 0, 1);
  if (!send(fds[0], text, static_cast<int64_t>(kRecordQueue) + 11)) {
    return fail("stall lines not read");
  }
  if (!WaitUntil([&] { return out->Size() == kRecordQueue; })) {
    return fail("the decoder did not stall");
  }
  // Batches of counter lines as large as a connection's open batch holds, on one connection,
  // each sent to the queue by the first line of the next, until one finds the queue's byte
  // budget full; then each connection's open batch as large, until the open batches hold
  // their budget.
  std::vector<uint64_t> ts(fds.size(), stall + 2);
  // Lines up to a connection's bound of an open batch, as the listener counts them.
  auto batch = [&](size_t c) {
    std::string text;
    ++ts[c];
    size_t bytes = 0;
    int count = 0;
    for (;; ++count) {
      const std::string line = CounterLine(ts[c], from[c], count % ports, count % kCounters, 7);
      bytes += t::SampleBytes(*t::decode(std::string_view(line).substr(0, line.size() - 1)));
      if (bytes > defaults.max_batch_bytes) break;
      text += line;
    }
    return send(fds[c], text, count);
  };
  for (int queued = 0; l.droppedOverBudget() == 0 && queued < 64; ++queued) {
    if (!batch(0)) return fail("batch not read");
  }
  const uint64_t dropped_before = l.droppedSamples();
  for (size_t c = 0; c < fds.size() && l.droppedSamples() == dropped_before; ++c) {
    if (!batch(c)) return fail("batch not read");
  }
  const size_t full = ResidentBytes(), heap_full = HeapInUse();
  const auto mib = [](size_t after, size_t at_start) {
    return (static_cast<double>(after) - static_cast<double>(at_start)) / (1 << 20);
  };
  figures.counters = {
      {"tables_MiB", mib(tables, before)},
      {"full_MiB", mib(full, before)},
      {"tables_heap_MiB", mib(heap_tables, heap_before)},
      {"full_heap_MiB", mib(heap_full, heap_before)},
      {"hosts", static_cast<double>(fill.size())},
      {"host_tables", static_cast<double>(tables_held)},
      {"budget_MiB", static_cast<double>(table_bytes) / (1 << 20)},
      {"counter_ports", static_cast<double>(counters.entries)},
      {"counter_bytes", static_cast<double>(counters.bytes)},
      {"dropped_ports", static_cast<double>(l.droppedPorts())},
      {"refused_readings", static_cast<double>(l.refusedReadings())},
      {"no_room_lines", static_cast<double>(l.droppedNoRoom())},
      {"over_budget", static_cast<double>(l.droppedOverBudget())},
      {"open_full", static_cast<double>(l.droppedSamples())},
  };
  take = true;
  for (int fd : fds) ::close(fd);
  l.Close();
  return figures;
}

// Each case in a process of its own (a fork of this one, before any case ran in it), so that
// what one leaves in the allocator's arenas is not read as the next one's.
void WorstCase(benchmark::State& state) {
  for (auto _ : state) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      const Figures f =
          MeasureWorstCase(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
      std::string text = f.error.empty() ? "" : "error " + f.error + "\n";
      for (const auto& [name, value] : f.counters) {
        text += name + " " + std::to_string(value) + "\n";
      }
      for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(pipefd[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream in(text);
    for (std::string name; in >> name;) {
      if (name == "error") {
        std::string why;
        std::getline(in, why);
        state.SkipWithError(why.c_str());
        return;
      }
      double value = 0;
      in >> value;
      state.counters[name] = value;
    }
    if (text.empty()) state.SkipWithError("the case's process gave no figures");
  }
}
BENCHMARK(WorstCase)
    ->Args({32, 1})
    ->Args({4, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
