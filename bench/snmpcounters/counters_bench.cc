// The counter poller of a large device:
//
// - BM_CombinedPoll: one combined poll (device health, the 14 counter columns and the three
//   Nokia router-interface columns of 5,000 interfaces) against snmpsimd serving a generated
//   device on loopback, through a relay that counts the requests. The poll must end well inside
//   its 300-s period.
// - BM_ConvertToBVF: the interface values of 5,000 interfaces into records (records per second).
//
// snmpsimd must be on PATH (Debian package snmpsim); the bench starts and stops it itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/client/snmp/interface_limiter/interface_tracker.h"
#include "pkg/client/snmp/metrics/poll.h"

// Measures the counter poller in two ways: over real SNMP traffic on loopback, and in its
// conversion step alone. For the first, Agent writes the device file and runs snmpsimd on it,
// Relay listens on a port of its own in front of that agent, and Session connects to the relay, so
// each request of a poll passes the relay's counter. The order is fixed: the agent's port must be
// known before the relay is built, and the relay's before the session connects. The second builds
// its interface values in memory and uses neither sockets nor a child process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using client::snmp::metrics::InterfaceValues;

// Sizes both benchmarks: the rows of the generated device and the items that BM_ConvertToBVF
// reports for each iteration.
constexpr int kInterfaces = 5000;

customs::ColumnMap Columns() {
  customs::ColumnMap m{{"APP_PROTOCOL", 1}, {"STR00", 30}, {"STR01", 31}};
  for (int i = 0; i < 10; ++i) {
    // INT00 to INT09 take ids 10 to 19 and INT64_00 to INT64_09 take 20 to 29, clear of 1, 30 and
    // 31, so no two columns share an id.
    m["INT0" + std::to_string(i)] = 10 + i;
    m["INT64_0" + std::to_string(i)] = 20 + i;
  }
  return m;
}

// The generated device: sysDescr of a Nokia router, 5,000 interfaces with the 14 standard
// columns, and 5,000 router interfaces (router 1) mapped to global indexes 1..5,000.
void WriteDevice(const fs::path& file) {
  // Keyed by the arcs as numbers because a .snmprec file has to be in OID order: as text,
  // interface 10 would sort before interface 2.
  std::map<std::vector<int>, std::string> mib;
  auto oid = [](const std::string& text) {
    std::vector<int> arcs;
    size_t start = 0;
    while (start < text.size()) {
      size_t dot = text.find('.', start);
      // The last arc has no dot after it: taking the end of the text as its end puts start past
      // the size, which ends the loop.
      if (dot == std::string::npos) dot = text.size();
      arcs.push_back(std::stoi(text.substr(start, dot - start)));
      start = dot + 1;
    }
    return arcs;
  };
  auto put = [&](const std::string& o, int type, const std::string& v) {
    mib[oid(o)] = o + "|" + std::to_string(type) + "|" + v;
  };
  put("1.3.6.1.2.1.1.1.0", 4, "TiMOS-C-20.10.R12 cpm/hops64 Nokia 7750 SR");
  put("1.3.6.1.2.1.1.3.0", 67, "12345");
  put("1.3.6.1.6.3.10.2.1.3.0", 2, "4242");
  const char* hc[] = {"6", "7", "8", "9", "10", "11", "12", "13"};
  const char* ifTable[] = {"13", "14", "19", "20"};
  for (int i = 1; i <= kInterfaces; ++i) {
    const std::string ix = std::to_string(i);
    for (const char* c : hc) {
      put(std::string("1.3.6.1.2.1.31.1.1.1.") + c + "." + ix, 70, std::to_string(i * 1000));
    }
    for (const char* c : ifTable) {
      put(std::string("1.3.6.1.2.1.2.2.1.") + c + "." + ix, 65, std::to_string(i));
    }
    put("1.3.6.1.2.1.2.2.1.7." + ix, 2, "1");
    put("1.3.6.1.2.1.2.2.1.8." + ix, 2, "1");
    put("1.3.6.1.4.1.6527.3.1.2.3.4.1.63.1." + ix, 66, ix);
    put("1.3.6.1.4.1.6527.3.1.2.3.54.1.43.1." + ix, 70, std::to_string(i * 10));
    put("1.3.6.1.4.1.6527.3.1.2.3.74.1.4.1." + ix, 70, std::to_string(i * 20));
  }
  std::ofstream out(file);
  for (const auto& [arcs, line] : mib) out << line << "\n";
}

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed before the return so that snmpsimd can bind the number itself.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Forwards datagrams between one client and the agent, counting the client's.
class Relay {
 public:
  explicit Relay(int agent_port) {
    down_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(down_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(down_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    up_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Reuses the loopback address with only the port changed. Connecting the UDP socket lets Run
    // use plain send and recv, and limits what it receives to datagrams from the agent.
    a.sin_port = htons(static_cast<uint16_t>(agent_port));
    connect(up_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Started last, since Run uses both sockets at once.
    task_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~Relay() {
    // Assigning an empty jthread asks the old one to stop and joins it, so Run has left its loop
    // before its sockets are closed. The wait is normally 100 ms at most, the poll timeout.
    task_ = {};
    close(down_);
    close(up_);
  }
  int port() const { return port_; }
  int64_t requests() const { return requests_.load(); }

 private:
  void Run(std::stop_token st) {
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::vector<char> buf(65535);
    sockaddr_storage client{};
    socklen_t client_len = 0;
    while (!st.stop_requested()) {
      pollfd p[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        // Reset before each receive because recvfrom overwrites it with the sender's address
        // length. Replies go to whoever sent last, hence the limit of one client.
        client_len = sizeof client;
        const ssize_t n = recvfrom(down_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) {
          // Counted before it is forwarded, so a request is in the count by the time its reply can
          // reach the client.
          ++requests_;
          send(up_, buf.data(), static_cast<size_t>(n), 0);
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = recv(up_, buf.data(), buf.size(), 0);
        // client_len stays 0 until a first request has come in; before that there is no address to
        // reply to.
        if (n > 0 && client_len > 0) {
          sendto(down_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                 client_len);
        }
      }
    }
  }

  int down_ = -1, up_ = -1, port_ = 0;
  std::atomic<int64_t> requests_{0};
  std::jthread task_;
};

// snmpsimd serving the generated device as community "big".
class Agent {
 public:
  Agent() {
    // The process id in the name keeps runs at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("snmpcounters-bench-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "cache");
    // Others keep read and search rights, and the cache directory is open to all, because under
    // root snmpsimd runs as nobody and must still read the data and write its index.
    fs::permissions(dir_, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    fs::permissions(dir_ / "cache", fs::perms::all);
    WriteDevice(dir_ / "data" / "big.snmprec");
    port_ = FreeUdpPort();
    std::vector<std::string> args = {"snmpsimd", "--data-dir=" + (dir_ / "data").string(),
                                     "--cache-dir=" + (dir_ / "cache").string(),
                                     "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port_),
                                     "--logging-method=null"};
    if (geteuid() == 0) {
      args.push_back("--process-user=nobody");
      args.push_back("--process-group=nogroup");
    }
    // The pointers lead into the strings of args, which must not change from here until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting errno. On failure pid_ goes back to
    // 0, which started() reports and the destructor checks: kill with pid 0 would signal this
    // process's whole group.
    if (posix_spawnp(&pid_, "snmpsimd", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child before its directory is removed, so snmpsimd is no longer using the files.
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }
  int port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

std::unique_ptr<mibwire::MibSession> Session(int port) {
  auto s = std::make_unique<mibwire::MibSession>();
  s->Target = "127.0.0.1";
  s->Port = static_cast<uint16_t>(port);
  s->Transport = "udp";
  // snmpsimd picks the data file by community name, so this must match big.snmprec in Agent.
  s->Community = "big";
  s->Version = mibwire::SnmpVersion::Version2c;
  s->Timeout = std::chrono::seconds(5);
  s->Retries = 0;
  s->ExponentialTimeout = true;
  s->MaxOids = 60;
  s->MaxRepetitions = 50;
  if (!s->Connect()) return nullptr;
  return s;
}

// The locals are destroyed in reverse order: the session goes before the relay, and the relay
// before the agent it forwards to.
void BM_CombinedPoll(benchmark::State& state) {
  Agent agent;
  if (!agent.started()) {
    state.SkipWithError("snmpsimd did not start");
    return;
  }
  Relay relay(agent.port());
  auto session = Session(relay.port());
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  // snmpsimd indexes its data before it answers.
  bool ready = false;
  // The pauses alone add up to two minutes (1,200 x 100 ms); tries that wait for their timeout
  // make it longer.
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = session->Get({"1.3.6.1.2.1.1.3.0"}).has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    state.SkipWithError("snmpsimd did not answer");
    return;
  }
  client::snmp::metrics::MibSessionAdaptor adaptor(*session);
  client::snmp::interface_limiter::InterfaceTracker tracker(500, {});
  client::snmp::metrics::RecordQueue queue(1);
  auto poller = client::snmp::metrics::NewPoller(
      {}, adaptor, &tracker, 1, customs::NewCustomColumn(Columns()), queue,
      common::metrics::ClientSnmpMetrics{}, platform::trace::Tracer());
  size_t records = 0;
  int64_t requests = 0;
  for (auto _ : state) {
    // The relay has already counted the readiness requests and any earlier poll, so only the
    // difference belongs to this one. Both counters end up with the last poll's figures.
    const int64_t before = relay.requests();
    auto r = poller->Poll();
    if (!r) {
      state.SkipWithError(r.error().What().c_str());
      return;
    }
    records = r->size();
    requests = relay.requests() - before;
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["requests"] = static_cast<double>(requests);
}
// Wall time, because a poll mostly waits for another process, which this thread's CPU time would
// not show.
BENCHMARK(BM_CombinedPoll)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_ConvertToBVF(benchmark::State& state) {
  kit::legacy::tick::FakeClock clock;
  client::snmp::metrics::InterfaceMetrics m({}, customs::NewCustomColumn(Columns()),
                                            common::metrics::ClientSnmpMetrics{}, 1, nullptr,
                                            clock);
  InterfaceValues values;
  // Filled outside the timed loop: each interface, keyed by its index as text, gets every column
  // of oidMap with the index as value. All iterations convert these same values.
  for (int i = 1; i <= kInterfaces; ++i) {
    auto& v = values[std::to_string(i)];
    for (const auto& c : client::snmp::metrics::oidMap) v[std::string(c.name)] = i;
  }
  for (auto _ : state) {
    auto r = m.convertToBVF(values);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * kInterfaces);
}
BENCHMARK(BM_ConvertToBVF)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
