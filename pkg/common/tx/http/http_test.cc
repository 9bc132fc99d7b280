#include "pkg/common/tx/http/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/version/version.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/loopback.h"

namespace common::tx::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HttpDefaultsTest, ApiTimeoutFromEnvironment) {
  const std::pair<const char*, std::chrono::seconds> cases[] = {
      {"5", 5s}, {"600", 600s},  {"0", 60s},  {"-3", 60s},  {"5s", 60s},
      {"", 60s}, {nullptr, 60s}, {" 5", 60s}, {"1.5", 60s},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ApiTimeoutFrom(value), want) << (value ? value : "(unset)");
  }
}

TEST(HttpDefaultsTest, IdentityOfTheHost) {
  EXPECT_EQ(USER_AGENT_BASE(), "Tarvex: " + ::version::GetUserAgentBase());
  EXPECT_EQ(ResolveAddresses("localhost").find("127.0.0.1") != std::string::npos ||
                ResolveAddresses("localhost").find("::1") != std::string::npos,
            true);
  EXPECT_EQ(ResolveAddresses("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ResolveAddresses(""), "");
}

TEST(HttpDefaultsTest, RequestHelpers) {
  Request r;
  r.url = "https://api.example.test/api/v5/devices?x=1#top";
  EXPECT_EQ(r.Path(), "/api/v5/devices");
  r.url = "https://api.example.test";
  EXPECT_EQ(r.Path(), "/");
  r.AddHeader("X-A", "1");
  r.AddHeader("x-a", "2");
  EXPECT_EQ(r.Header("X-a"), "1");
  EXPECT_THAT(r.HeaderValues("X-A"), ::testing::ElementsAre("1", "2"));
  EXPECT_FALSE(r.Header("X-B"));
}

class RecordingLogger : public kit::legacy::logging::Logger {
 public:
  std::vector<std::pair<kit::legacy::logging::Severity, std::string>> lines;

 protected:
  bool Enabled(kit::legacy::logging::Severity) const override { return true; }
  void Write(kit::legacy::logging::Severity s, std::string_view, std::string_view msg,
             platform::zlog::SourceLocation) override {
    lines.emplace_back(s, std::string(msg));
  }
};

TEST(HttpDefaultsTest, ProxyURLs) {
  RecordingLogger log;
  auto& logged = log.lines;
  auto bad = makeRoundTripper("http://[::1", &log);
  EXPECT_EQ(bad->options().proxy_url, "");
  auto good = makeRoundTripper("http://alice:s3cret@proxy.local:3128", &log);
  EXPECT_EQ(good->options().proxy_url, "http://alice:s3cret@proxy.local:3128");
  EXPECT_EQ(good->options().dial_timeout, API_TIMEOUT());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].first, kit::legacy::logging::Severity::kError);
  EXPECT_THAT(logged[0].second, HasSubstr("Error setting proxy: "));
  EXPECT_EQ(logged[1].first, kit::legacy::logging::Severity::kInfo);
  EXPECT_EQ(logged[1].second, "Set outbound proxy: http://alice:xxxxx@proxy.local:3128");
  makeRoundTripper("", &log);
  EXPECT_EQ(logged.size(), 2u) << "no proxy, nothing to say";

  // A proxy text that does not parse is reported without its password.
  for (const char* text : {"http://alice:s3cret@%zz", "http://alice:s3cret@[::1",
                           "http://alice:s3cret@ho st:1", "http://alice:s3cret@host:1%"}) {
    auto st = ParseProxyURL(text);
    ASSERT_FALSE(st) << text;
    EXPECT_THAT(st.error().What(), HasSubstr("alice:xxxxx@")) << st.error().What();
    EXPECT_THAT(st.error().What(), Not(HasSubstr("s3cret")));
    makeRoundTripper(text, &log);
    EXPECT_THAT(logged.back().second, Not(HasSubstr("s3cret")));
  }
}

// A loopback HTTP/1.1 server that records each request's head and body and answers "ok", keeping
// connections open.
class Recorder {
 public:
  Recorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~Recorder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> heads;
  std::vector<std::string> bodies;
  std::atomic<int> connections{0};

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      std::string buf;
      while (!st.stop_requested()) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        char tmp[4096];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, n);
        for (;;) {
          auto end = buf.find("\r\n\r\n");
          if (end == std::string::npos) break;
          std::string head = buf.substr(0, end);
          size_t body_len = 0;
          auto cl = head.find("Content-Length: ");
          if (cl != std::string::npos) body_len = std::stoul(head.substr(cl + 16));
          if (buf.size() < end + 4 + body_len) break;
          heads.push_back(head);
          bodies.push_back(buf.substr(end + 4, body_len));
          buf.erase(0, end + 4 + body_len);
          static const char kReply[] =
              "HTTP/1.1 201 Created\r\nX-Reply: yes\r\nContent-Length: 2\r\n\r\nok";
          ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  int fd_;
  int port_;
  std::jthread thread_;
};

std::vector<std::string> HeaderLines(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = head.find("\r\n" + name + ": ", pos)) != std::string::npos) {
    pos += 2 + name.size() + 2;
    out.push_back(head.substr(pos, head.find("\r\n", pos) - pos));
  }
  return out;
}

TEST(RoundTripperTest, SendsOverOneKeptConnection) {
  Recorder server;
  auto rt = MakeRoundTripper("");
  Request get;
  get.url = server.Url("/hc");
  auto r1 = rt->RoundTrip(get);
  ASSERT_TRUE(r1) << r1.error().What();
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, "ok");
  EXPECT_THAT(r1->headers,
              ::testing::Contains(std::pair<std::string, std::string>("X-Reply", "yes")));

  Request post;
  post.method = "POST";
  post.url = server.Url("/bvf?sid=1");
  post.body = std::string("\0\1batch", 7);
  post.AddHeader("User-Agent", "first");
  post.AddHeader("User-Agent", "second");
  ASSERT_TRUE(rt->RoundTrip(post));
  // Everything is read on the server's task; the round trips have returned.
  ASSERT_EQ(server.heads.size(), 2u);
  EXPECT_THAT(server.heads[0], ::testing::StartsWith("GET /hc HTTP/1.1"));
  EXPECT_THAT(HeaderLines(server.heads[0], "User-Agent"),
              ::testing::ElementsAre(USER_AGENT_BASE()));
  EXPECT_THAT(server.heads[1], ::testing::StartsWith("POST /bvf?sid=1 HTTP/1.1"));
  EXPECT_THAT(HeaderLines(server.heads[1], "User-Agent"), ::testing::ElementsAre("first"));
  EXPECT_EQ(server.bodies[1], std::string("\0\1batch", 7));
  EXPECT_EQ(server.connections, 1);
}

TEST(RoundTripperTest, GoesThroughTheOutboundProxy) {
  Recorder proxy;
  auto rt = MakeRoundTripper("http://" + proxy.HostPort());
  Request get;
  get.url = "http://ingest.example.invalid/bvf";
  auto r = rt->RoundTrip(get);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(proxy.heads.size(), 1u);
  EXPECT_THAT(proxy.heads[0],
              ::testing::StartsWith("GET http://ingest.example.invalid/bvf HTTP/1.1"));
}

TEST(RoundTripperTest, TakesTheProxyFromTheEnvironmentOnlyWhenAsked) {
  Recorder proxy;
  const char* old = std::getenv("http_proxy");
  const std::string saved = old ? old : "";
  ::setenv("http_proxy", ("http://" + proxy.HostPort()).c_str(), 1);
  Request get;
  get.url = "http://ingest.example.invalid/bvf";
  TransportOptions from_env;
  from_env.proxy_from_environment = true;
  auto via_env = RoundTripper(from_env).RoundTrip(get);
  Recorder target;
  Request direct_get;
  direct_get.url = target.Url("/direct");
  auto direct = MakeRoundTripper("")->RoundTrip(direct_get);
  if (old) {
    ::setenv("http_proxy", saved.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(via_env) << via_env.error().What();
  ASSERT_TRUE(direct) << direct.error().What();
  ASSERT_EQ(proxy.heads.size(), 1u) << "a transport without the flag ignores the environment";
  EXPECT_THAT(proxy.heads[0], ::testing::StartsWith("GET http://ingest.example.invalid/bvf"));
  ASSERT_EQ(target.heads.size(), 1u);
}

// Connects to 127.0.0.1:port, noting every address it was asked for.
struct HookDialer {
  explicit HookDialer(int p) : port(p) {}
  int port;
  std::mutex mu;
  std::vector<std::string> asked;
  platform::Result<int> Dial(const std::string& host_port) {
    {
      std::lock_guard lock(mu);
      asked.push_back(host_port);
    }
    if (host_port.starts_with("refused.test")) return platform::Fail("dial tcp: no way in");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return platform::Fail("connect failed");
    }
    return fd;
  }
};

TEST(RoundTripperTest, DialHookOpensEveryConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    std::string proxy;  // HTTP_PROXY as the transport reads it
    std::vector<std::string> want_dials;
    std::string want_first_line;  // of the last request the server saw; "" for a failure
    std::string want_error;
  };
  const std::vector<Case> cases = {
      // Names no resolver knows: only the hook can reach them; a kept connection is reused.
      {"name", {"http://hooked.test:8080/a", "http://hooked.test:8080/b"}, "",
       {"hooked.test:8080"}, "GET /b HTTP/1.1", ""},
      {"default port", {"http://hooked.test/a"}, "", {"hooked.test:80"}, "GET /a HTTP/1.1", ""},
      {"literal", {"http://[::1]:9/x"}, "", {"[::1]:9"}, "GET /x HTTP/1.1", ""},
      // Through a proxy the hook dials the proxy, which gets the whole URL.
      {"proxy", {"http://hooked.test:8080/p"}, "http://proxy.test:3128", {"proxy.test:3128"},
       "GET http://hooked.test:8080/p HTTP/1.1", ""},
      {"failing hook", {"http://refused.test/x"}, "", {"refused.test:80"}, "",
       "dial tcp: no way in"},
  };
  for (const auto& c : cases) {
    Recorder server;
    const std::string hp = server.HostPort();
    HookDialer hook(std::stoi(hp.substr(hp.rfind(':') + 1)));
    TransportOptions o;
    o.proxy_per_request = true;
    o.getenv = [&c](const char* name) {
      return std::string(name) == "HTTP_PROXY" ? c.proxy : std::string();
    };
    o.dial = [&hook](const std::string& hp, std::stop_token, std::chrono::milliseconds) {
      return hook.Dial(hp);
    };
    RoundTripper rt(o);
    platform::Result<Response> last = platform::Fail("no request");
    for (const auto& url : c.urls) {
      Request r;
      r.url = url;
      last = rt.RoundTrip(r);
    }
    EXPECT_EQ(hook.asked, c.want_dials) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(last) << c.name << ": " << last.error().What();
      ASSERT_FALSE(server.heads.empty()) << c.name;
      EXPECT_THAT(server.heads.back(), ::testing::StartsWith(c.want_first_line)) << c.name;
      // The hook's own connection, then the library's to the address it answered from.
      EXPECT_EQ(server.connections, 2) << c.name;
    } else {
      ASSERT_FALSE(last) << c.name;
      EXPECT_THAT(last.error().What(), HasSubstr(c.want_error)) << c.name;
      EXPECT_EQ(server.connections, 0) << c.name;
    }
  }
}

TEST(RoundTripperTest, UserAgentOfTheTransport) {
  struct Case {
    std::string transport_agent;
    bool override_;
    std::string request_agent;  // "" for none
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", false, "", USER_AGENT_BASE()},
      {"cap/v1 (linux; amd64)", false, "", "cap/v1 (linux; amd64)"},
      {"cap/v1 (linux; amd64)", false, "mine/2", "mine/2"},
      {"cap/v1 (linux; amd64)", true, "mine/2", "cap/v1 (linux; amd64)"},
      {"", true, "mine/2", "mine/2"},
  };
  for (const auto& c : cases) {
    Recorder server;
    TransportOptions o;
    o.user_agent = c.transport_agent;
    o.user_agent_override = c.override_;
    Request r;
    r.url = server.Url("/ua");
    if (!c.request_agent.empty()) r.AddHeader("User-Agent", c.request_agent);
    const Request before = r;
    ASSERT_TRUE(RoundTripper(o).RoundTrip(r));
    ASSERT_EQ(server.heads.size(), 1u);
    EXPECT_THAT(HeaderLines(server.heads[0], "User-Agent"), ::testing::ElementsAre(c.want))
        << c.transport_agent << " / " << c.request_agent;
    EXPECT_EQ(r.headers, before.headers);
  }
}

TEST(RoundTripperTest, UsesTheGivenCaFile) {
  Recorder server;
  TransportOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  Request get;
  get.url = "https://" + server.HostPort() + "/";
  auto r = RoundTripper(options).RoundTrip(get);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("/nonexistent/ca.pem"));
}

TEST(RoundTripperTest, TransportFailureIsAnError) {
  const test::fakes::LoopbackListener refusing = test::fakes::BindLoopback();
  Request get;
  get.url = "http://127.0.0.1:" + std::to_string(refusing.port) + "/";
  auto r = MakeRoundTripper("")->RoundTrip(get);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr(get.url));

  // The error names the URL without its password.
  get.url = "http://bob:s3cret@127.0.0.1:" + std::to_string(refusing.port) + "/bvf";
  r = MakeRoundTripper("")->RoundTrip(get);
  ::close(refusing.fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("GET http://bob:xxxxx@127.0.0.1:"));
  EXPECT_THAT(r.error().What(), Not(HasSubstr("s3cret")));
  // So does the library's complaint about a proxy it cannot use, which quotes the proxy.
  TransportOptions bad_proxy;
  bad_proxy.proxy_url = "http://bob:s3cret@%zz";
  r = RoundTripper(bad_proxy).RoundTrip(get);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), Not(HasSubstr("s3cret")));
}

TEST(RoundTripperTest, StopTokenEndsAnExchangeInFlight) {
  // A server that takes the request and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Request post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow";
  post.body = "x";
  RoundTripper rt{TransportOptions{}};

  std::stop_source stopped;
  stopped.request_stop();
  auto early = rt.RoundTrip(post, ExchangeLimits{{}, {}, stopped.get_token(), {}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().What(), "POST " + post.url + ": context canceled");

  std::stop_source source;
  auto pending = std::async(std::launch::async, [&] {
    return rt.RoundTrip(post, ExchangeLimits{{}, {}, source.get_token(), {}});
  });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no connection";
  int c = ::accept(fd, nullptr, nullptr);
  pollfd q{c, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 10000), 1) << "no request";
  source.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ::close(c);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "POST " + post.url + ": context canceled");
}

TEST(RoundTripperTest, SpeaksOnlyHttp) {
  // A file this test can read: without the scheme check the transport would hand it back.
  const std::string path = ::testing::TempDir() + "/speaks_only_http.txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("secret", f);
  std::fclose(f);
  Request get;
  get.url = "file://" + path;
  auto r = MakeRoundTripper("")->RoundTrip(get);
  std::remove(path.c_str());
  EXPECT_FALSE(r) << "answered " << (r ? r->body : "");
}

}  // namespace
}  // namespace common::tx::http

namespace common::tx::http {
namespace {

TEST(ProxyForURLTest, ChoosesByTheEnvironmentConvention) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, want;
  };
  const std::map<std::string, std::string> both = {{"HTTPS_PROXY", "https-proxy.test:3128"},
                                                   {"HTTP_PROXY", "http://plain-proxy.test"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = both;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const std::vector<Case> cases = {
      {both, "https://api.test/x", "http://https-proxy.test:3128"},
      {both, "http://api.test/x", "http://plain-proxy.test:80"},
      {{{"https_proxy", "http://low.test:1"}}, "https://api.test/", "http://low.test:1"},
      {{{"HTTPS_PROXY", "http://up.test:2"}, {"https_proxy", "http://low.test:1"}},
       "https://api.test/", "http://up.test:2"},
      {{{"HTTPS_PROXY", "https://secure.test"}}, "https://api.test/", "https://secure.test:443"},
      {{{"HTTPS_PROXY", "http://u:p%40ss@p.test:8"}}, "https://api.test/", "http://u:p%40ss@p.test:8"},
      {{{"HTTP_PROXY", "http://p.test:8"}}, "https://api.test/", ""},
      {{}, "https://api.test/", ""},
      {both, "https://localhost:8443/", ""},
      {both, "https://127.0.0.2/", ""},
      {both, "https://[::1]:9/", ""},
      {with({{"NO_PROXY", "*"}}), "https://api.test/", ""},
      {with({{"NO_PROXY", "other.test, api.test"}}), "https://api.test/", ""},
      {with({{"NO_PROXY", "test"}}), "https://api.test/", ""},
      {with({{"NO_PROXY", "i.test"}}), "https://api.test/", "http://https-proxy.test:3128"},
      {with({{"NO_PROXY", ".api.test"}}), "https://api.test/", "http://https-proxy.test:3128"},
      {with({{"NO_PROXY", ".api.test"}}), "https://x.api.test/", ""},
      {with({{"NO_PROXY", "API.test:443"}}), "https://api.test/", ""},
      {with({{"NO_PROXY", "api.test:8443"}}), "https://api.test/", "http://https-proxy.test:3128"},
      {with({{"NO_PROXY", "10.0.0.0/8"}}), "https://10.1.2.3/", ""},
      {with({{"NO_PROXY", "10.0.0.0/8"}}), "https://11.1.2.3/", "http://https-proxy.test:3128"},
      {with({{"no_proxy", "api.test"}}), "https://api.test/", ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ProxyForURL(c.url, env), c.want) << c.url << " NO_PROXY="
                                               << env("NO_PROXY") << env("no_proxy");
  }
}

}  // namespace
}  // namespace common::tx::http

namespace common::tx::http {
namespace {

TEST(BodyExcerptTest, CutsLongBodies) {
  const std::string b512(512, 'b');
  const struct {
    std::string body;
    size_t limit;
    std::string want;
  } cases[] = {
      {"", 512, ""},
      {"short answer", 512, "short answer"},
      {b512, 512, b512},
      {b512 + "c", 512, b512 + "... [513 bytes]"},
      {"0123456789", 4, "0123... [10 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyExcerpt(c.body, c.limit), c.want) << c.body.size() << "/" << c.limit;
  }
  EXPECT_EQ(BodyExcerpt(std::string(100000, 'x')), std::string(512, 'x') + "... [100000 bytes]");
}

using test::fakes::BigAnswer;

TEST(RoundTripperTest, AnswerBodiesHaveTheTransportsBound) {
  constexpr size_t kMiB = 1 << 20;
  const struct {
    size_t max;
    int status;
    size_t length;
    std::string want_error;  // "" for an answer taken whole
  } cases[] = {
      {0, 200, 3 * kMiB, ""},
      {kMiB, 200, kMiB, ""},
      {kMiB, 200, kMiB + 1, "answer body of status 200 exceeds 1048576 bytes"},
      {kMiB, 500, 256 * kMiB, "answer body of status 500 exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, bound " + std::to_string(c.max));
    BigAnswer server(c.status, c.length);
    TransportOptions o;
    o.max_body_bytes = c.max;
    Request get;
    get.url = server.Url("/big");
    auto r = RoundTripper(o).RoundTrip(get);
    ASSERT_TRUE(server.AwaitAnswers(1));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(r->body.size(), c.length);
      continue;
    }
    ASSERT_FALSE(r) << "took " << r->body.size() << " bytes";
    EXPECT_TRUE(r.error().Is(kBodyTooLarge));
    EXPECT_EQ(r.error().What(), "GET " + get.url + ": " + c.want_error);
    // The exchange was cut off: the rest of the body was never read.
    if (c.length > 8 * kMiB) {
      EXPECT_LT(server.sent(), c.length / 2);
    }
  }
}

// Takes TCP connections (the kernel completes them) and never answers a byte.
class SilentServer {
 public:
  SilentServer() {
    auto l = test::fakes::ListenLoopback(8);
    fd_ = l.fd;
    port_ = l.port;
  }
  ~SilentServer() { ::close(fd_); }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_;
};

// The TLS handshake has a limit of its own, far below that of the connect; an answer that comes
// after the handshake is not cut by it, on a new connection or on a kept one.
TEST(RoundTripperTest, TlsHandshakeHasItsOwnLimit) {
  TransportOptions o;
  o.dial_timeout = std::chrono::seconds(30);
  o.tls_timeout = std::chrono::milliseconds(300);

  SilentServer silent;
  Request get;
  get.url = silent.Url();
  RoundTripper rt(o);
  auto pending = std::async(std::launch::async, [&] { return rt.RoundTrip(get); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the handshake ran on to the connect limit";
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTLSHandshakeTimeout)) << r.error().What();
  EXPECT_EQ(r.error().What(), "GET " + get.url + ": TLS handshake timeout");

  const std::string dir = ::testing::TempDir() + "/tls_handshake_limit";
  std::filesystem::create_directories(dir);
  auto files = test::fakes::MakeTlsFiles(dir, {}, {"127.0.0.1"});
  ASSERT_TRUE(files) << files.error().What();
  auto slow = test::fakes::FakeService::Start(
      test::fakes::FakeService::Kind::kWebApi,
      {{"routes",
        {{{"path", "/slow"},
          {"responses", {{{"status", 200}, {"body", "late"}, {"delay_ms", 1500}}}}}}}},
      {"127.0.0.1", files->cert, files->key});
  ASSERT_TRUE(slow) << slow.error().What();
  o.ca_file = files->ca_cert;
  RoundTripper kept(o);
  get.url = (*slow)->BaseUrl() + "/slow";
  for (int i = 0; i < 2; ++i) {
    auto answer = kept.RoundTrip(get);
    ASSERT_TRUE(answer) << i << ": " << answer.error().What();
    EXPECT_EQ(answer->body, "late");
  }
  EXPECT_EQ((*slow)->Requests().size(), 2u);
}

// An exchange tells its caller once its request has started to go out, while it still waits for
// the answer, and only then: not for a request that found no connection or no TLS session.
TEST(RoundTripperTest, TellsOnceTheRequestHasGoneOut) {
  Recorder answering;
  // Takes connections (the kernel completes them) and never reads or answers.
  const test::fakes::LoopbackListener taking = test::fakes::ListenLoopback(8);
  SilentServer silent;
  const test::fakes::LoopbackListener refusing = test::fakes::BindLoopback();
  const std::string loop = "http://127.0.0.1:";
  struct Case {
    const char* name;
    std::string url;
    bool answered;
    bool sent;
  };
  const Case cases[] = {
      {"answered", answering.Url("/bvf"), true, true},
      {"taken and never answered", loop + std::to_string(taking.port) + "/bvf", false, true},
      {"refused", loop + std::to_string(refusing.port) + "/bvf", false, false},
      {"TLS handshake never done", silent.Url(), false, false},
  };
  TransportOptions o;
  o.tls_timeout = std::chrono::milliseconds(300);
  RoundTripper rt(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request post;
    post.method = "POST";
    post.url = c.url;
    post.body = "batch";
    std::atomic<int> calls{0};
    std::promise<void> gone;
    std::future<void> gone_out = gone.get_future();
    std::stop_source stop;
    ExchangeLimits limits;
    limits.stop = stop.get_token();
    limits.sent = [&] {
      if (calls++ == 0) gone.set_value();
    };
    auto pending = std::async(std::launch::async, [&] { return rt.RoundTrip(post, limits); });
    if (c.sent && !c.answered) {
      ASSERT_EQ(gone_out.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "not told while the exchange waits";
      EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      stop.request_stop();
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto r = pending.get();
    EXPECT_EQ(r.has_value(), c.answered) << (r ? "" : r.error().What());
    EXPECT_EQ(calls.load(), c.sent ? 1 : 0);
  }
  ::close(refusing.fd);
  ::close(taking.fd);
}

}  // namespace
}  // namespace common::tx::http
