#include "pkg/zyproxy/forwardproxy/forwardproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serve/serve_testing.h"
#include "platform/zlog/writer.h"

namespace zyproxy::forwardproxy {
namespace {

using namespace platform::serve::testing;

TEST(TargetAllowedTest, SuffixAtALabelBoundary) {
  struct Case {
    const char* allowed;
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {".example.net:443", "api.example.net:443", true},
      {".example.net:443", "a.b.example.net:443", true},
      {".example.net:443", "example.net:443", false},
      {".example.net:443", "api.example.net:8443", false},
      {".example.net:443", "API.EXAMPLE.NET:443", false},
      {".example.net:443", "api.example.net.other.test:443", false},
      {".example.net:443", "api.example.net:4430", false},
      {"localhost:8443", "localhost:8443", true},
      {"localhost:8443", "a.localhost:8443", true},
      {"localhost:8443", "evillocalhost:8443", false},
      {"localhost:8443", "localhost:443", false},
      // No character of the setting has a pattern meaning.
      {".ex*mple.net:443", "a.example.net:443", false},
      {".ex*mple.net:443", "a.ex*mple.net:443", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetAllowed(c.allowed, c.target), c.ok) << c.allowed << " " << c.target;
  }
  EXPECT_EQ(AllowedTarget(".example.net"), ".example.net:443");
  EXPECT_EQ(AllowedTarget("localhost:8443"), "localhost:8443");
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Reads until `want` bytes arrived, the peer closed, or 5 s passed without a byte.
std::string ReadSome(int fd, size_t want = SIZE_MAX) {
  std::string out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `request` through the proxy and returns everything it answers before closing.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string out = ReadSome(fd);
  close(fd);
  return out;
}

// A TCP echo server on loopback.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 8);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 5000) <= 0) break;
          char buf[1024];
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0 || write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        close(c);
      }
    });
  }
  ~Echo() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

struct Captured {
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer};
};

std::string Forbidden(const std::string& body) {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ForwardProxyTest, RefusedRequests) {
  Captured c;
  auto fp = StartForwardProxy("127.0.0.1:0", ".example.net", "", c.log);
  ASSERT_NE(fp, nullptr);
  ASSERT_NE(fp->Port(), 0);
  const std::string https =
      Forbidden("No https proxying available via this proxy except to .example.net:443");
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"CONNECT example.net:443 HTTP/1.1\r\nHost: example.net:443\r\n\r\n", https},
      {"CONNECT api.example.net:8443 HTTP/1.1\r\n\r\n", https},
      {"CONNECT API.EXAMPLE.NET:443 HTTP/1.1\r\n\r\n", https},
      {"CONNECT api.example.net.other.test:443 HTTP/1.1\r\n\r\n", https},
      {"GET http://api.example.net/x HTTP/1.1\r\nHost: api.example.net\r\n\r\n",
       Forbidden("No http proxying available via this proxy")},
      {"POST http://other.test/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       Forbidden("No http proxying available via this proxy")},
      {"GET /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 63\r\n"
       "Connection: close\r\n\r\nThis is a proxy server. Does not respond to non-proxy requests."},
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\nbad request"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
       "Content-Length: 22\r\nConnection: close\r\n\r\nrequest head too large"},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(Exchange(fp->Port(), cs.request), cs.answer) << cs.request.substr(0, 60);
  }
  Shutdown(fp.get());
  EXPECT_NE(c.writer->Text().find("forward proxy exited"), std::string::npos);
}

// Opens a tunnel through the proxy to `target` and checks that it echoes.
void ExpectTunnel(uint16_t proxy_port, const std::string& target) {
  const int fd = Connect(proxy_port);
  // Bytes sent right behind the head travel through the tunnel as well.
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(ReadSome(fd, 19), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(ReadSome(fd, 5), "early");
  ASSERT_EQ(write(fd, "ping", 4), 4);
  EXPECT_EQ(ReadSome(fd, 4), "ping");
  close(fd);
}

TEST(ForwardProxyTest, AllowedTargetsAreTunnelled) {
  Echo echo;
  const std::string target = "localhost:" + std::to_string(echo.port());
  Captured c;
  auto fp = StartForwardProxy("127.0.0.1:0", target, "", c.log);
  ASSERT_NE(fp, nullptr);
  ExpectTunnel(fp->Port(), target);
  // An allowed target that nobody serves.
  auto fp2 = StartForwardProxy("127.0.0.1:0", "127.0.0.1:1", "", c.log);
  const std::string answer = Exchange(fp2->Port(), "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 502 Bad Gateway") << answer;
}

TEST(ForwardProxyTest, TunnelsChainThroughTheUpstream) {
  Echo echo;
  const std::string target = "localhost:" + std::to_string(echo.port());
  Captured up_log;
  // Two upstreams: one that refuses the target, one that allows it.
  auto refusing = StartForwardProxy("127.0.0.1:0", "nowhere.test", "", up_log.log);
  auto allowing = StartForwardProxy("127.0.0.1:0", target, "", up_log.log);
  struct Case {
    const char* name;
    ForwardProxy* upstream;
    bool via_env;
    bool tunnel;
  };
  const Case cases[] = {
      {"refusing upstream", refusing.get(), false, false},
      {"allowing upstream", allowing.get(), false, true},
      {"refusing upstream from HTTPS_PROXY", refusing.get(), true, false},
      {"allowing upstream from HTTPS_PROXY", allowing.get(), true, true},
  };
  for (const Case& cs : cases) {
    const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(cs.upstream->Port());
    Captured c;
    if (cs.via_env) setenv("HTTPS_PROXY", url.c_str(), 1);
    auto fp = StartForwardProxy("127.0.0.1:0", target, cs.via_env ? "" : url, c.log);
    unsetenv("HTTPS_PROXY");
    ASSERT_NE(fp, nullptr);
    if (cs.tunnel) {
      ExpectTunnel(fp->Port(), target);
    } else {
      const std::string answer = Exchange(fp->Port(), "CONNECT " + target + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 502 Bad Gateway") << cs.name;
    }
    if (!cs.via_env) {
      EXPECT_NE(c.writer->Text().find("Set chained proxy: http://user:xxxxx@127.0.0.1:"),
                std::string::npos)
          << c.writer->Text();
    }
    EXPECT_EQ(c.writer->Text().find("s3cret"), std::string::npos) << cs.name;
  }
}

// curl tunnels HTTPS through the proxy to a local TLS server (openssl s_server) and is refused
// elsewhere.
TEST(ForwardProxyTest, ARealClientTunnelsHttps) {
  char tmpl[] = "/tmp/fwdproxy_tls_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                         "-keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  uint16_t tls_port;
  {
    Echo probe;  // a free port, released again
    tls_port = probe.port();
  }
  const std::string server =
      "openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(tls_port) + " -key " +
      key + " -cert " + cert + " >/dev/null 2>&1 & echo $!";
  FILE* p = popen(server.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  // The server starts in the background: wait (at most 10 s) until it accepts.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(tls_port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Captured c;
  const std::string target = "localhost:" + std::to_string(tls_port);
  auto fp = StartForwardProxy("127.0.0.1:0", target, "", c.log);
  ASSERT_NE(fp, nullptr);
  auto curl = [&](const std::string& url) {
    const std::string cmd = "curl -s -k -p -x 127.0.0.1:" + std::to_string(fp->Port()) +
                            " --max-time 10 --retry 20 --retry-connrefused --retry-delay 0 " + url +
                            " -o " + dir + "/out.txt -w '%{http_code} %{http_connect}'";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
      pclose(f);
    }
    return out;
  };
  EXPECT_EQ(curl("https://" + target + "/"), "200 200");
  std::ifstream page(dir + "/out.txt");
  const std::string body((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_NE(body.find("Cipher"), std::string::npos) << body;
  EXPECT_EQ(curl("https://127.0.0.1:" + std::to_string(tls_port) + "/"), "000 403");
  kill(pid, SIGTERM);
  std::filesystem::remove_all(dir);
}

TEST(ForwardProxyTest, StartAndShutdownFailures) {
  Shutdown(nullptr);
  Captured c;
  EXPECT_EQ(StartForwardProxy("127.0.0.1:0", "", "", c.log), nullptr);
  EXPECT_NE(c.writer->Text().find("Failed to compile allowConnect"), std::string::npos);

  // An unusable upstream is left out; its password never shows.
  Captured bad;
  auto fp = StartForwardProxy("127.0.0.1:0", "x.test", "ftp://u:s3cret@host:1", bad.log);
  ASSERT_NE(fp, nullptr);
  EXPECT_NE(bad.writer->Text().find("Error setting chained proxy ftp://u:xxxxx@host:1"),
            std::string::npos)
      << bad.writer->Text();
  EXPECT_EQ(bad.writer->Text().find("s3cret"), std::string::npos);

  // A port in use: logged, and Shutdown still returns.
  Captured busy;
  auto second =
      StartForwardProxy("127.0.0.1:" + std::to_string(fp->Port()), "x.test", "", busy.log);
  ASSERT_NE(second, nullptr);
  Shutdown(second.get());
  EXPECT_NE(busy.writer->Text().find("forward proxy exited prematurely: listen tcp"),
            std::string::npos)
      << busy.writer->Text();
  Shutdown(second.get());
}

// ---- Bounds ----

using namespace std::chrono_literals;

// Connects from `source` (a loopback address) to the proxy.
int ConnectFrom(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// True when the proxy closes (or resets) the connection within 20 s; what it sent first is
// read and dropped.
bool ClosedByProxy(int fd) { return DrainUntilClosed(fd, 20s).closed; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Options Bounded(platform::serve::Limits limits) {
  Options o;
  o.limits = limits;
  return o;
}

const std::string kElsewhere = "CONNECT other.test:443 HTTP/1.1\r\n\r\n";

TEST(ForwardProxyBoundsTest, AnIdleFloodAboveTheCapLeavesRoomForAClientAndKeepsTunnels) {
  Echo echo;
  const std::string target = "localhost:" + std::to_string(echo.port());
  Captured c;
  auto fp = StartForwardProxy("127.0.0.1:0", target, "", c.log,
                              Bounded({.max_connections = 8, .idle_timeout = 60s}));
  ASSERT_NE(fp, nullptr);
  // A tunnel opened before the flood stands through it.
  const int tunnel = Connect(fp->Port());
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(write(tunnel, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(ReadSome(tunnel, 19), "HTTP/1.1 200 OK\r\n\r\n");
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(Connect(fp->Port()));
  // Every idle peer past the cap made room by ending an older idle one, never the tunnel.
  EXPECT_TRUE(WaitFor([&] { return fp->GateStats().evicted >= 33; }));
  ASSERT_EQ(write(tunnel, "ping", 4), 4);
  EXPECT_EQ(ReadSome(tunnel, 4), "ping");
  close(tunnel);  // the echo serves one connection at a time
  // A client that speaks is served while the idle peers still hold their places.
  ExpectTunnel(fp->Port(), target);
  // The oldest were the ones ended.
  for (size_t i = 0; i < 33; ++i) EXPECT_TRUE(ClosedByProxy(idle[i])) << i;
  for (int fd : idle) close(fd);
}

TEST(ForwardProxyBoundsTest, TunnelsOfOneAddressHoldingTheCapMakeRoomForAnother) {
  Echo echo;
  const std::string target = "localhost:" + std::to_string(echo.port());
  Captured c;
  auto fp = StartForwardProxy("127.0.0.1:0", target, "", c.log,
                              Bounded({.max_connections = 2, .idle_timeout = 60s}));
  ASSERT_NE(fp, nullptr);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
  std::vector<int> tunnels;
  for (int i = 0; i < 2; ++i) {
    tunnels.push_back(ConnectFrom("127.0.0.1", fp->Port()));
    ASSERT_EQ(write(tunnels[i], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(ReadSome(tunnels[i], 19), "HTTP/1.1 200 OK\r\n\r\n");
  }
  // Bytes through the first tunnel (the echo serves it): the second is the one silent longest.
  ASSERT_EQ(write(tunnels[0], "ping", 4), 4);
  ASSERT_EQ(ReadSome(tunnels[0], 4), "ping");
  const int other = ConnectFrom("127.0.0.2", fp->Port());
  ASSERT_EQ(write(other, kElsewhere.data(), kElsewhere.size()),
            static_cast<ssize_t>(kElsewhere.size()));
  EXPECT_EQ(ReadSome(other).substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(ClosedByProxy(tunnels[1]));
  ASSERT_EQ(write(tunnels[0], "pong", 4), 4);
  EXPECT_EQ(ReadSome(tunnels[0], 4), "pong");
  EXPECT_EQ(fp->GateStats().evicted, 1u);
  close(other);
  for (int fd : tunnels) close(fd);
}

TEST(ForwardProxyBoundsTest, AnAddressOverItsShareIsAnswered503AndOthersAreServed) {
  Captured c;
  auto fp =
      StartForwardProxy("127.0.0.1:0", ".example.net", "", c.log,
                        Bounded({.max_connections = 100, .per_source = 2, .idle_timeout = 60s}));
  ASSERT_NE(fp, nullptr);
  std::vector<int> held = {ConnectFrom("127.0.0.1", fp->Port()),
                           ConnectFrom("127.0.0.1", fp->Port())};
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectFrom("127.0.0.1", fp->Port());
    const std::string answer = ReadSome(fd);
    EXPECT_EQ(answer.substr(0, 33), "HTTP/1.1 503 Service Unavailable\r") << answer;
    close(fd);
  }
  const int other = ConnectFrom("127.0.0.2", fp->Port());
  ASSERT_EQ(write(other, kElsewhere.data(), kElsewhere.size()),
            static_cast<ssize_t>(kElsewhere.size()));
  EXPECT_EQ(ReadSome(other).substr(0, 22), "HTTP/1.1 403 Forbidden");
  close(other);
  EXPECT_EQ(fp->GateStats().refused, 20u);
  EXPECT_EQ(Count(c.writer->Text(), "refused a connection"), 1u) << c.writer->Text();
  for (int fd : held) close(fd);
}

TEST(ForwardProxyBoundsTest, PerRequestLinesAreThrottledAndQuoteTheTargetInShort) {
  Captured c;
  auto fp = StartForwardProxy("127.0.0.1:0", ".example.net", "", c.log);
  ASSERT_NE(fp, nullptr);
  const std::string long_target = std::string(2000, 'a') + ".other.test:443";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Exchange(fp->Port(), "CONNECT " + long_target + " HTTP/1.1\r\n\r\n").substr(0, 22),
              "HTTP/1.1 403 Forbidden");
  }
  EXPECT_EQ(Count(c.writer->Text(), "refused CONNECT to"), 1u) << c.writer->Text();
  EXPECT_NE(c.writer->Text().find("refused CONNECT to " + std::string(100, 'a') + "..."),
            std::string::npos);
  EXPECT_EQ(c.writer->Text().find(std::string(101, 'a')), std::string::npos);
}

TEST(ForwardProxyBoundsTest, DeadlinesEndConnectionsThatStall) {
  // A target that takes a connection (the kernel's backlog) but never reads from it.
  const int sink = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(sink, 8), 0);
  socklen_t len = sizeof sa;
  getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  struct Case {
    const char* name;
    Options options;
    // What the client does: nothing, a head a byte at a time that never ends, open a tunnel
    // and then send nothing, or open a tunnel and push into it more than the target takes.
    enum { kSilent, kTrickle, kIdleTunnel, kPushTunnel } peer;
  };
  Options idle_tunnel = Bounded({.idle_timeout = 60s});
  idle_tunnel.tunnel_idle = 300ms;
  const Case cases[] = {
      {"silent before its head", Bounded({.idle_timeout = 200ms}), Case::kSilent},
      {"a head that never ends", Bounded({.idle_timeout = 60s, .request_timeout = 300ms}),
       Case::kTrickle},
      {"a tunnel without traffic", idle_tunnel, Case::kIdleTunnel},
      {"a tunnel whose target does not read", idle_tunnel, Case::kPushTunnel},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Captured c;
    auto fp = StartForwardProxy("127.0.0.1:0", target, "", c.log, cs.options);
    ASSERT_NE(fp, nullptr);
    const int fd = Connect(fp->Port());
    std::atomic<bool> stop{false};
    std::thread trickle;
    if (cs.peer == Case::kTrickle) {
      trickle = std::thread([&] {
        while (!stop && send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
      });
    }
    if (cs.peer == Case::kIdleTunnel || cs.peer == Case::kPushTunnel) {
      const std::string req = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
      ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      ASSERT_EQ(ReadSome(fd, 19), "HTTP/1.1 200 OK\r\n\r\n");
    }
    if (cs.peer == Case::kPushTunnel) {
      // The proxy reads on only as the target takes: the client's writes stop being taken
      // long before 256 MiB, and the tunnel then ends for want of traffic.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      const std::string chunk(64 * 1024, 'x');
      size_t pushed = 0;
      while (pushed < (256u << 20)) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
          pushed += static_cast<size_t>(n);
          continue;
        }
        if (errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) break;  // nothing taken for a second
      }
      EXPECT_LT(pushed, 256u << 20);
    }
    EXPECT_TRUE(ClosedByProxy(fd));
    stop = true;
    if (trickle.joinable()) trickle.join();
    EXPECT_TRUE(WaitFor([&] { return fp->GateStats().open == 0; }));
    close(fd);
  }
  close(sink);
}

TEST(ForwardProxyBoundsTest, RunningOutOfDescriptorsPausesAcceptingAndThenGoesOn) {
  Captured c;
  auto fp = StartForwardProxy("127.0.0.1:0", ".example.net", "", c.log,
                              Bounded({.max_connections = 8, .idle_timeout = 60s}));
  ASSERT_NE(fp, nullptr);
  // The proxy's thread has served connections and closed them before descriptors run out; two
  // in turn, so that the first one's teardown is over.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Exchange(fp->Port(), kElsewhere).substr(0, 22), "HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(WaitFor([&] { return fp->GateStats().open == 0; }));
  }
  // The client's socket is made now and connects once every descriptor is in use, so that its
  // connection waits in the backlog.
  const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  OutOfDescriptors out(waiting, fp->Port());
  const FaultStretch stretch = CountAcceptFaults([&] { return fp->AcceptFaults(); });
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_TRUE(stretch.faulted);
  // Paused between tries (a spinning loop makes hundreds of thousands in that time).
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u);
  EXPECT_EQ(Count(c.writer->Text(), "cannot accept"), 1u) << c.writer->Text();
  ASSERT_EQ(write(waiting, kElsewhere.data(), kElsewhere.size()),
            static_cast<ssize_t>(kElsewhere.size()));
  EXPECT_EQ(ReadSome(waiting).substr(0, 22), "HTTP/1.1 403 Forbidden");
  close(waiting);
}

TEST(DefaultRoundTripperTest, NoAddressMeansDirectWhateverTheEnvironmentSays) {
  // A one-shot HTTP server that answers 204.
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  listen(lfd, 1);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::jthread server([lfd] {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int c = accept(lfd, nullptr, nullptr);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string more = ReadSome(c, 1);
      if (more.empty()) break;
      head += more;
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  // Proxies in the environment that cannot be reached would make a proxied request fail.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto rt = MakeDefaultRoundTripper("");
  common::tx::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  auto got = rt->RoundTrip(req);
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->status, 204);
  server.join();
  close(lfd);

  // With an address every request goes through it.
  auto via = MakeDefaultRoundTripper("http://127.0.0.1:1");
  auto refused = via->RoundTrip(req);
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace zyproxy::forwardproxy
