// The reliable dialer and the agent HTTP client over loopback.
//
//   PlainDial/literal      a plain dial of 127.0.0.1:port (no name to resolve)
//   PlainDial/name         a plain dial of a name that dnsmasq on loopback answers
//   ReliableDial/healthy   the race with that resolver: the plain dial wins
//   ReliableDial/silent    the race with a resolver that never answers: the map wins after 300 ms
//   ReliableDial/first     the first dial of a fresh map, which waits for its first refresh
//   AgentClient/keepalive  GET requests through the agent transport on kept-alive connections
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <list>

#include "platform/zlog/writer.h"
#include "zyagent-capability/agent_http.h"
#include "zyagent-capability/testing_net.h"

namespace zyagent_capability {
namespace {

using namespace std::chrono_literals;
using platform::context::Context;

kit::v1::logger::Logger Quiet() {
  return kit::v1::logger::Logger(std::make_shared<platform::zlog::StringWriter>(),
                                 kit::v1::logger::Level::kInfo);
}

struct Peers {
  std::unique_ptr<testing::Dnsmasq> dns = testing::Dnsmasq::Start({"--host-record=race.test,127.0.0.1"});
  testing::SilentDns silent;
  std::unique_ptr<testing::Listener> plain, mapped;
  Peers() {
    for (int i = 0; i < 20; ++i) {
      plain = std::make_unique<testing::Listener>("127.0.0.1", 0);
      mapped = std::make_unique<testing::Listener>("127.0.0.3", plain->port());
      if (plain->valid() && mapped->valid()) break;
    }
  }
  std::string Target() const { return "race.test:" + std::to_string(plain->port()); }
};

// Created on first use and then shared by the benchmarks, so the resolver and the listeners start
// once and their start-up stays out of the timed loops.
Peers& P() {
  static Peers p;
  return p;
}

// Starts from the built-in entries and adds race.test, replacing an entry of that name if there is
// one. The map gets its own resolver for the given server, separate from the plain dialer's.
std::unique_ptr<ReliableHostMap> Map(bool refresh, const std::string& server) {
  ReliableHostMapOptions o;
  o.config = ReliableHostMapConfig{};
  o.resolver = std::make_shared<DnsResolver>(server);
  HostMap m = BuiltinHostMap();
  for (auto& [h, e] : ParseHostMap("race.test:127.0.0.3")) m[h] = e;
  return std::make_unique<ReliableHostMap>("tarvex", std::move(m), refresh, Quiet(), o);
}

std::shared_ptr<Dialer> PlainVia(const std::string& server) {
  PlainDialerOptions o;
  o.resolver = std::make_shared<DnsResolver>(server);
  return std::make_shared<PlainDialer>(o);
}

void BM_PlainDial(benchmark::State& state) {
  auto& p = P();
  if (!p.dns) return state.SkipWithError("dnsmasq did not start");
  auto d = PlainVia(p.dns->Server());
  const std::string target =
      state.range(0) == 0 ? "127.0.0.1:" + std::to_string(p.plain->port()) : p.Target();
  for (auto _ : state) {
    auto fd = d->DialContext(Context::Background(), "tcp", target);
    if (!fd) return state.SkipWithError(fd.error().What().c_str());
  }
  state.SetLabel(state.range(0) == 0 ? "literal" : "name");
}
// Wall time is reported because a dial spends part of its time waiting, which the CPU time of this
// thread would not show.
BENCHMARK(BM_PlainDial)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReliableDial(benchmark::State& state) {
  auto& p = P();
  if (!p.dns) return state.SkipWithError("dnsmasq did not start");
  const int mode = static_cast<int>(state.range(0));  // 0 healthy, 1 silent, 2 first refresh
  const std::string server = mode == 1 ? p.silent.Server() : p.dns->Server();
  auto rhm = Map(false, server);
  // The dialer holds a bare pointer into rhm. Since d is declared after rhm, it is destroyed first
  // on return.
  auto d = std::make_unique<ReliableDialer>(PlainVia(server), rhm.get());
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      // The old dialer goes before the map it points to is replaced. The rebuild is done with the
      // clock paused, so only the dial against the fresh map is timed.
      d.reset();
      rhm = Map(true, server);
      d = std::make_unique<ReliableDialer>(PlainVia(server), rhm.get());
      state.ResumeTiming();
    }
    auto fd = d->DialContext(Context::Background(), "tcp", p.Target());
    if (!fd) return state.SkipWithError(fd.error().What().c_str());
  }
  // A dial that lost the race may still be running after the loop, so it gets up to 10 s to finish
  // before the dialer and the map are destroyed.
  d->WaitIdle(10s);
  state.SetLabel(mode == 0 ? "healthy" : mode == 1 ? "silent" : "first refresh (16 names)");
}
BENCHMARK(BM_ReliableDial)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The count is fixed because each pass waits about 300 ms, so ten passes already take about 3 s.
BENCHMARK(BM_ReliableDial)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReliableDial)->Arg(2)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A keep-alive HTTP/1.1 server on 127.0.0.1: every request gets a 2-byte answer.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    // The address was bound with port 0, so the port the kernel chose has to be read back. The
    // socket is already listening by then, and clients may connect as soon as the constructor
    // returns.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waiting at most 50 ms at a time lets the loop notice a stop request; a blocking accept
        // would not wake for one.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Only the acceptor thread touches conns_ while it runs, so the list needs no lock. Each
        // jthread passes its own stop token to Serve, and a finished connection's entry stays
        // until the server is destroyed.
        if (c >= 0) conns_.emplace_back([c](std::stop_token st) { Serve(st, c); });
      }
    });
  }
  // The acceptor is joined first, so no connection can be added while the list is cleared.
  // Clearing it requests a stop on each connection thread and joins it in turn, and the listening
  // socket is closed last.
  ~KeepAliveServer() {
    acceptor_.request_stop();
    acceptor_.join();
    conns_.clear();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  static void Serve(std::stop_token st, int c) {
    std::string in;
    char buf[4096];
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    while (!st.stop_requested()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // A request ends at its blank line, and bodies are not expected. Two requests arriving in
      // one read get two answers, while an incomplete head stays in the buffer until the next read
      // completes it.
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        in.erase(0, end + 4);
        if (write(c, kAnswer, sizeof kAnswer - 1) < 0) break;
      }
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::list<std::jthread> conns_;
  std::jthread acceptor_;
};

void BM_AgentClient(benchmark::State& state) {
  auto& p = P();
  if (!p.dns) return state.SkipWithError("dnsmasq did not start");
  KeepAliveServer server;
  auto rhm = Map(false, p.dns->Server());
  auto d = std::make_shared<ReliableDialer>(PlainVia(p.dns->Server()), rhm.get());
  common::tx::http::TransportOptions o =
      NewUserAgentRoundTripper(UserAgent(), false, OptimalHTTPTransportOptions());
  // The callback shares ownership of the dialer, but the dialer only points to the map, so rhm
  // must outlive the transport; the declaration order here ensures that. The transport's time
  // limit and stop token are turned into a context for the dial.
  o.dial = [d](const std::string& hp, std::stop_token stop,
               std::chrono::milliseconds limit) -> platform::Result<int> {
    auto [ctx, cancel] = Context::Background().WithStopToken(stop).WithTimeout(limit);
    auto fd = d->DialContext(ctx, "tcp", hp);
    cancel();
    if (!fd) return platform::Fail(fd.error());
    // Release gives the descriptor up to the transport; otherwise it would be closed when fd goes
    // out of scope.
    return fd->Release();
  };
  common::tx::http::RoundTripper rt(o);
  common::tx::http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  // The first request has to dial. Later ones can reuse that connection, because the server leaves
  // it open and the Content-Length tells the client where each answer ends.
  for (auto _ : state) {
    auto resp = rt.RoundTrip(r);
    if (!resp || resp->status != 200) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("keep-alive, one task");
}
BENCHMARK(BM_AgentClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zyagent_capability
