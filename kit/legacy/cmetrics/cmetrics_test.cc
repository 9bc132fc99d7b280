#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "kit/legacy/cmetrics/influx.h"
#include "kit/legacy/cmetrics/setconf.h"
#include "kit/legacy/cmetrics/tsdb.h"
#include "platform/net/net_testing.h"
#include "platform/syslog/syslog_testing.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/tls_server.h"

namespace kit::legacy::cmetrics {
namespace {

using test::fakes::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace m = kit::legacy::metrics;

// Records what is logged through the older interface.
class RecordingLogger final : public kit::legacy::logging::Logger {
 public:
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 protected:
  bool Enabled(kit::legacy::logging::Severity) const override { return true; }
  void Write(kit::legacy::logging::Severity s, std::string_view prefix, std::string_view msg,
             platform::zlog::SourceLocation) override {
    static const char* names[] = {"debug", "info", "warn", "error", "panic"};
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(names[static_cast<int>(s)]) + " " + std::string(prefix) +
                     std::string(msg));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A meter with fixed readings.
class FixedMeter final : public m::Meter {
 public:
  FixedMeter(int64_t count, double r1) : count_(count), r1_(r1) {}
  int64_t Count() const override { return count_; }
  void Mark(int64_t) override {}
  double Rate1() const override { return r1_; }
  double Rate15() const override { return 0; }
  double Rate5() const override { return 0; }
  double RateMean() const override { return 0; }
  std::shared_ptr<Meter> Snapshot() const override { return std::make_shared<FixedMeter>(*this); }

 private:
  int64_t count_;
  double r1_;
};

std::shared_ptr<m::Counter> CounterAt(int64_t n) {
  auto c = m::NewCounter();
  c->Inc(n);
  return c;
}
std::shared_ptr<m::Gauge> GaugeAt(int64_t n) {
  auto g = m::NewGauge();
  g->Update(n);
  return g;
}

std::chrono::system_clock::time_point At(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// Reads what a memstream holds.
class Captured {
 public:
  Captured() : f_(open_memstream(&buf_, &len_)) {}
  ~Captured() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

TEST(ExpandTagsTest, Names) {
  struct Case {
    std::string name;
    Tags base, extra;
    std::string want_series;
    Tags want_tags;
  };
  const Case cases[] = {
      {"client_Pkts", {}, {}, "bvf.client_Pkts", {{"host", "h1"}}},
      {"client_Pkts^cid=5", {}, {}, "bvf.client_Pkts", {{"cid", "5"}, {"host", "h1"}}},
      {"client_Pkts^$did=42",
       {{"device", "$did"}},
       {},
       "bvf.client_Pkts",
       {{"device", "42"}, {"host", "h1"}}},
      {"a^x^=y^k=v=w",
       {{"b", "1"}},
       {{"e", "2"}},
       "bvf.a",
       {{"b", "1"}, {"e", "2"}, {"host", "h1"}, {"k", "v"}}},
      {"a^k=", {}, {}, "bvf.a", {{"host", "h1"}, {"k", ""}}},
      {"a^host=mine",
       {{"host", "base"}},
       {{"ver", "1"}},
       "bvf.a",
       {{"host", "mine"}, {"ver", "1"}}},
      {"a", {{"host", "base"}}, {{"host", "extra"}}, "bvf.a", {{"host", "extra"}}},
  };
  for (const Case& c : cases) {
    auto [series, tags] = ExpandTags(c.name, "bvf", "h1", c.base, c.extra);
    EXPECT_EQ(series, c.want_series) << c.name;
    EXPECT_EQ(tags, c.want_tags) << c.name;
  }
  EXPECT_EQ(ExpandTags("a^k=v", "", "h", {}, {}).first, "a");
}

TEST(InfluxWireTest, EscapingAndLines) {
  const std::pair<std::string, std::string> esc[] = {
      {"plain", "plain"},
      {"a b,c=d", "a\\ b\\,c\\=d"},
      {"t\tn\nf\fr\r", "t\\tn\\nf\\fr\\r"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, want] : esc) EXPECT_EQ(influxEscape(in), want) << in;

  auto tags = std::make_shared<const Tags>(Tags{{"cid", "5"}, {"host", "h1"}, {"sp", "a b"}});
  INFLUXMetric line{"bvf.client Pkts", 1700000000000000000, 1234, "count", tags};
  EXPECT_EQ(line.ToWire(),
            "bvf.client Pkts,type=count,cid=5,host=h1,sp=a\\ b value=1234 1700000000000000000\n");
  auto typed = std::make_shared<const Tags>(Tags{{"type", "x"}});
  EXPECT_EQ((INFLUXMetric{"s", 1, -3, "value", typed}.ToWire()),
            "s,type=value,type=x value=-3 1\n");
}

TEST(InfluxWireTest, ChunksStayUnderTheBodyLimit) {
  INFLUXMetricSet set(false);
  auto tags = std::make_shared<const Tags>(Tags{{"host", "h1"}, {"pad", std::string(40, 'x')}});
  for (int i = 0; i < 25000; ++i)
    set.Add({"bvf.client_Series" + std::to_string(i), 1, i + 1, "count", tags});
  std::string wire = set.ToWire();
  ASSERT_GT(wire.size(), 2'400'000u);
  auto bodies = set.toWireChunks(maxHttpBodyLen);
  ASSERT_EQ(bodies.size(), 3u);
  std::string joined;
  for (const auto& b : bodies) {
    EXPECT_LT(b.size(), maxHttpBodyLen);
    EXPECT_EQ(b.back(), '\n');
    joined += b;
  }
  EXPECT_EQ(joined, wire);
  // A line longer than the limit travels alone.
  INFLUXMetricSet big(false);
  big.Add({"a", 1, 1, "count", tags});
  big.Add({std::string(300, 'b'), 1, 1, "count", tags});
  big.Add({"c", 1, 1, "count", tags});
  auto parts = big.toWireChunks(100);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].substr(0, 300), std::string(300, 'b'));
}

OpenINFLUXConfig InfluxConfig(m::Registry* reg, std::map<std::string, std::string> args = {}) {
  OpenINFLUXConfig c;
  c.Addr = "http://127.0.0.1:1/write";
  c.Registry = reg;
  c.Prefix = "bvf";
  c.Send = std::make_shared<SetQueue>(MAX_HTTP_REQ);
  c.Args = std::move(args);
  c.Now = [] { return At(1700000000); };
  c.HostName = "h1";
  c.Stats = std::make_shared<SenderStats>();
  return c;
}

std::vector<std::string> FlushLines(const OpenINFLUXConfig& c) {
  openINFLUX(c);
  auto set = c.Send->TryReceive();
  if (!set) return {};
  std::vector<std::string> out;
  for (const auto& line : (*set)->metrics()) out.push_back(line.ToWire());
  return out;
}

TEST(InfluxFlushTest, ValuesPerKind) {
  struct Case {
    const char* name;
    std::function<void(m::Registry&)> fill;
    std::map<std::string, std::string> args;
    std::vector<std::string> want;
  };
  const std::string t = " 1700000000000000000\n";
  const Case cases[] = {
      {"zero and negative values are left out",
       [](m::Registry& r) {
         (void)r.Register("c", CounterAt(0));
         (void)r.Register("g", GaugeAt(-3));
       },
       {},
       {}},
      {"keep_zero=true keeps them",
       [](m::Registry& r) { (void)r.Register("g", GaugeAt(-3)); },
       {{"keep_zero", "true"}},
       {"bvf.g,type=value,host=h1 value=-3" + t}},
      {"keep_zero=TRUE does not",
       [](m::Registry& r) { (void)r.Register("g", GaugeAt(-3)); },
       {{"keep_zero", "TRUE"}},
       {}},
      {"a meter's rate below one is truncated away",
       [](m::Registry& r) { (void)r.Register("mtr^cid=5", std::make_shared<FixedMeter>(9, 0.7)); },
       {},
       {"bvf.mtr,type=count,cid=5,host=h1 value=9" + t}},
      {"timer in milliseconds",
       [](m::Registry& r) {
         auto timer = m::NewTimer();
         timer->Update(std::chrono::microseconds(1500));
         timer->Update(std::chrono::microseconds(2500));
         (void)r.Register("tm", timer);
       },
       {},
       {"bvf.tm,type=count,host=h1 value=2" + t, "bvf.tm,type=min,host=h1 value=1" + t,
        "bvf.tm,type=max,host=h1 value=2" + t, "bvf.tm,type=mean,host=h1 value=2" + t,
        "bvf.tm,type=95-percentile,host=h1 value=2" + t,
        "bvf.tm,type=99-percentile,host=h1 value=2" + t}},
  };
  for (const Case& c : cases) {
    auto reg = m::NewRegistry();
    c.fill(*reg);
    auto cfg = InfluxConfig(reg.get(), c.args);
    EXPECT_EQ(FlushLines(cfg), c.want) << c.name;
  }
}

TEST(InfluxFlushTest, HistogramsAreClearedEveryFlush) {
  auto reg = m::NewRegistry();
  auto h = m::NewHistogram(m::NewUniformSample(100));
  ASSERT_TRUE(reg->Register("h", h));
  auto cfg = InfluxConfig(reg.get());
  EXPECT_TRUE(FlushLines(cfg).empty());  // no samples, no lines
  h->Update(7);
  EXPECT_EQ(FlushLines(cfg).size(), 6u);
  EXPECT_EQ(h->Count(), 0);
  h->Update(3);
  auto lines = FlushLines(cfg);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "bvf.h,type=count,host=h1 value=1 1700000000000000000\n");
}

TEST(InfluxFlushTest, FullQueueDropsTheSet) {
  auto reg = m::NewRegistry();
  ASSERT_TRUE(reg->Register("c", CounterAt(1)));
  for (bool quiet : {false, true}) {
    Captured out;
    auto cfg = InfluxConfig(reg.get());
    cfg.Out = out.file();
    cfg.Quiet = quiet;
    for (int i = 0; i < 4; ++i) openINFLUX(cfg);  // nobody sends: three wait, the fourth drops
    EXPECT_EQ(cfg.Send->Size(), 3u);
    EXPECT_EQ(cfg.Stats->dropped, 1);
    EXPECT_EQ(out.Text(), quiet ? "" : "Dropping flow: Q at 3\n");
  }
}

nlohmann::json Routes(nlohmann::json responses) {
  return {{"routes", {{{"method", "POST"}, {"path", "/*"}, {"responses", responses}}}}};
}

std::vector<test::fakes::RecordedRequest> WaitRequests(const FakeService& svc, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::vector<test::fakes::RecordedRequest> got;
  while (std::chrono::steady_clock::now() < until) {
    got = svc.Requests();
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

// Queues one set and lets the sender take it; returns after the queue is closed and drained.
void SendOnce(OpenINFLUXConfig& c, std::shared_ptr<INFLUXMetricSet> set) {
  ASSERT_EQ(c.Send->TrySend(std::move(set)), platform::SendStatus::kOk);
  c.Send->Close();
  runSend(c, {});
}

std::shared_ptr<INFLUXMetricSet> OneLineSet() {
  auto set = std::make_shared<INFLUXMetricSet>(false);
  set->Add({"bvf.client_Pkts", 1, 1234, "count",
            std::make_shared<const Tags>(Tags{{"cid", "5"}, {"host", "h1"}})});
  return set;
}

TEST(InfluxHttpTest, PostsChunksWithTheFormContentType) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi, Routes({{{"status", 204}}}));
  ASSERT_TRUE(svc) << svc.error().What();
  RecordingLogger log;
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Addr = (*svc)->BaseUrl() + "/write?db=m";
  cfg.SenderLog = &log;
  std::string email = "me@x.com", token = "tok";
  cfg.ApiEmail = &email;
  cfg.ApiPassword = &token;
  auto set = std::make_shared<INFLUXMetricSet>(false);
  auto tags = std::make_shared<const Tags>(Tags{{"host", "h1"}, {"pad", std::string(40, 'x')}});
  for (int i = 0; i < 25000; ++i) set->Add({"bvf.s" + std::to_string(i), 1, 1, "count", tags});
  SendOnce(cfg, set);
  auto reqs = (*svc)->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::string joined;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/write");
    EXPECT_EQ(r.query, "db=m");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.Header("X-BV-Auth-API-Token"));  // plain http
    EXPECT_LT(r.body.size(), maxHttpBodyLen);
    joined += r.body;
  }
  EXPECT_EQ(joined, set->ToWire());
  EXPECT_EQ(cfg.Stats->sent, 3);
  // One warning for the withheld credentials, not one per body.
  auto lines = log.Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("withheld") != std::string::npos; }),
      1);
}

TEST(InfluxHttpTest, CredentialsGoOverHttps) {
  auto tls = test::fakes::TlsServer::Start();
  ASSERT_TRUE(tls) << tls.error().What();
  ::common::tx::http::TransportOptions t;
  t.ca_file = (*tls)->CaFile();
  t.http1_only = true;  // the stand-in reads HTTP/1.1 headers
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Addr = (*tls)->Url("/write");
  cfg.Client = std::make_shared<::common::tx::http::RoundTripper>(t);
  std::string email = "me@x.com", token = "tok";
  cfg.ApiEmail = &email;
  cfg.ApiPassword = &token;
  RecordingLogger log;
  cfg.SenderLog = &log;
  SendOnce(cfg, OneLineSet());
  auto headers = (*tls)->Headers();
  EXPECT_THAT(headers, ::testing::Contains("X-BV-Auth-Email: me@x.com"));
  EXPECT_THAT(headers, ::testing::Contains("X-BV-Auth-API-Token: tok"));
  EXPECT_THAT(headers, ::testing::Contains("Content-Type: application/x-www-form-urlencoded"));
  EXPECT_EQ(cfg.Stats->sent, 1);
}

TEST(InfluxHttpTest, OnlyTwoHundredsCount) {
  struct Case {
    const char* name;
    nlohmann::json responses;
    size_t want_requests;
    int64_t sent, rejected;
  };
  const Case cases[] = {
      {"ok", {{{"status", 200}}}, 1, 1, 0},
      {"a server fault is tried once more", {{{"status", 503}}, {{"status", 200}}}, 2, 1, 0},
      {"two server faults give up", {{{"status", 500}}}, 2, 0, 1},
      {"a client error is not retried", {{{"status", 400}}}, 1, 0, 1},
      {"a redirect is not followed",
       {{{"status", 307}, {"headers", {{"Location", "http://127.0.0.2:1/steal"}}}}},
       1,
       0,
       1},
  };
  for (const Case& c : cases) {
    auto svc = FakeService::Start(FakeService::Kind::kWebApi, Routes(c.responses));
    ASSERT_TRUE(svc);
    RecordingLogger log;
    auto reg = m::NewRegistry();
    auto cfg = InfluxConfig(reg.get());
    cfg.Addr = (*svc)->BaseUrl() + "/write";
    cfg.SenderLog = &log;
    SendOnce(cfg, OneLineSet());
    EXPECT_EQ((*svc)->Requests().size(), c.want_requests) << c.name;
    EXPECT_EQ(cfg.Stats->sent, c.sent) << c.name;
    EXPECT_EQ(cfg.Stats->rejected, c.rejected) << c.name;
    if (c.rejected) {
      EXPECT_THAT(log.All(), HasSubstr("rejected with status")) << c.name;
    }
  }
}

TEST(InfluxHttpTest, TransportFailureRetriedOnceThenDropped) {
  RecordingLogger log;
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Addr = "http://u:secret@127.0.0.1:1/write";
  cfg.SenderLog = &log;
  SendOnce(cfg, OneLineSet());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr("warn [influx metrics]retrying post to http://u:xxxxx@127.0.0.1:1/write: "));
  EXPECT_THAT(
      lines[1],
      HasSubstr(
          "error [influx metrics]posting to http://u:xxxxx@127.0.0.1:1/write failed, giving up: "));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(cfg.Stats->failed, 1);
}

// A client handed in (the agent's, in capability mode) has no request limit of its own: the
// sender's limit still ends a request that an endpoint accepts and never answers.
TEST(InfluxHttpTest, AGivenClientIsBoundedLikeTheOwnOne) {
  auto sink = std::make_unique<platform::net::testing::TcpSink>(/*read=*/false);
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Addr = "http://" + sink->Address() + "/write";
  cfg.Client = std::make_shared<::common::tx::http::RoundTripper>(
      ::common::tx::http::TransportOptions{});  // no overall limit
  cfg.ResponseTimeout = std::chrono::milliseconds(200);
  RecordingLogger log;
  cfg.SenderLog = &log;
  auto sent = std::async(std::launch::async, [&] { SendOnce(cfg, OneLineSet()); });
  const bool ended = sent.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) sink.reset();  // the peer goes, so that a request without a limit ends too
  sent.wait();
  ASSERT_TRUE(ended) << "a request to a peer that never answers did not end";
  EXPECT_EQ(sink->Accepted(), 2u);  // the first try and the one retry
  EXPECT_EQ(cfg.Stats->failed, 1);
}

TEST(InfluxHttpTest, DebugLogsInsteadOfSending) {
  RecordingLogger log;
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Debug = true;
  cfg.SenderLog = &log;
  SendOnce(cfg, OneLineSet());
  EXPECT_THAT(log.Lines(),
              ElementsAre("info [influx metrics]metrics: bvf.client_Pkts,type=count,cid=5,host=h1 "
                          "value=1234 1\n"));
}

TEST(InfluxSocketTest, TcpAndUdp) {
  platform::net::testing::TcpSink tcp;
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Addr = "tcp://" + tcp.Address();
  SendOnce(cfg, OneLineSet());
  EXPECT_THAT(tcp.WaitConnections(1),
              ElementsAre("bvf.client_Pkts,type=count,cid=5,host=h1 value=1234 1\n"));

  // Over UDP a set is cut at line ends into datagrams that fit.
  platform::net::testing::UdpSink udp;
  auto ucfg = InfluxConfig(reg.get());
  ucfg.Addr = "udp://" + udp.Address();
  ucfg.MaxDatagram = 200;
  auto set = std::make_shared<INFLUXMetricSet>(false);
  auto tags = std::make_shared<const Tags>(Tags{{"host", "h1"}});
  for (int i = 0; i < 40; ++i)
    set->Add({"bvf.series" + std::to_string(i), 1, i + 1, "count", tags});
  SendOnce(ucfg, set);
  auto grams = udp.Receive();
  ASSERT_GT(grams.size(), 5u);
  std::string joined;
  for (const auto& g : grams) {
    EXPECT_LE(g.size(), 200u);
    EXPECT_EQ(g.back(), '\n');
    joined += g;
  }
  EXPECT_EQ(joined, set->ToWire());
  EXPECT_EQ(ucfg.Stats->send_errors, 0);
}

TEST(InfluxSocketTest, FailuresAreCountedAndPrinted) {
  struct Case {
    std::string addr;
    std::string printed;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:1", "Invalid metrics address: tcp://127.0.0.1:1, dial 127.0.0.1:1: "},
      {"tcp:/127.0.0.1:1", "Invalid metrics address: tcp:/127.0.0.1:1\n"},
      // A datagram larger than UDP allows fails to send, and is counted.
      {"udp://127.0.0.1:9", ""},
  };
  for (const Case& c : cases) {
    Captured out;
    auto reg = m::NewRegistry();
    auto cfg = InfluxConfig(reg.get());
    cfg.Addr = c.addr;
    cfg.Out = out.file();
    auto set = OneLineSet();
    if (c.addr.rfind("udp", 0) == 0) {
      set->Add({std::string(70000, 'x'), 1, 1, "count", nullptr});
    }
    SendOnce(cfg, set);
    EXPECT_EQ(cfg.Stats->send_errors, 1) << c.addr;
    EXPECT_EQ(out.Text().substr(0, c.printed.size()), c.printed) << c.addr;
  }
}

TEST(InfluxSocketTest, StalledTcpPeerDoesNotHoldLaterSets) {
  platform::net::testing::TcpSink stalled(/*read=*/false, /*rcvbuf=*/4096);
  auto reg = m::NewRegistry();
  auto cfg = InfluxConfig(reg.get());
  cfg.Addr = "tcp://" + stalled.Address();
  cfg.SocketTimeout = std::chrono::milliseconds(100);
  auto set = std::make_shared<INFLUXMetricSet>(false);
  auto tags = std::make_shared<const Tags>(Tags{{"host", "h1"}});
  for (int i = 0; i < 100000; ++i)
    set->Add({"bvf.series_with_a_long_name", 1, i + 1, "count", tags});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cfg.Send->TrySend(set), platform::SendStatus::kOk);
  cfg.Send->Close();
  runSend(cfg, {});
  EXPECT_EQ(stalled.Accepted(), 3u);
  EXPECT_EQ(cfg.Stats->send_errors, 3);
}

TEST(TsdbTest, HttpPointsAndChunks) {
  auto reg = m::NewRegistry();
  ASSERT_TRUE(reg->Register("client_Pkts^cid=5", CounterAt(1234)));
  ASSERT_TRUE(reg->Register("zero", CounterAt(0)));
  ASSERT_TRUE(reg->Register("neg", GaugeAt(-3)));
  ASSERT_TRUE(reg->Register("x^type=mine", CounterAt(2)));
  OpenHTTPTSDBConfig c;
  c.Registry = reg.get();
  c.Prefix = "bvf";
  c.Now = [] { return At(1700000000); };
  c.HostName = "h<1>";
  auto points = tsdbPoints(c);
  std::sort(points.begin(), points.end(),
            [](const TSDBMetric& a, const TSDBMetric& b) { return a.Metric < b.Metric; });
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].ToJSON(),
            "{\"metric\":\"bvf.client_Pkts\",\"timestamp\":1700000000,\"value\":1234,\"tags\":"
            "{\"cid\":\"5\",\"host\":\"h\\u003c1\\u003e\",\"type\":\"count\"}}");
  EXPECT_EQ(points[1].tags.at("type"), "count");  // the kind replaces a name tag called type

  std::vector<TSDBMetric> many(30000,
                               TSDBMetric{"bvf.client_Series_name", 1700000000, 7,
                                          Tags{{"host", "h1"}, {"pad", std::string(20, 'p')}}});
  auto bodies = toChunks(many, maxHttpTsdbBodyLen);
  ASSERT_GE(bodies.size(), 3u);
  size_t total = 0;
  for (const auto& b : bodies) {
    EXPECT_LE(b.size(), maxHttpTsdbBodyLen);
    EXPECT_EQ(b.front(), '[');
    EXPECT_EQ(b.back(), ']');
    total += static_cast<size_t>(nlohmann::json::parse(b).size());
  }
  EXPECT_EQ(total, 30000u);
}

TEST(TsdbTest, HttpSenderPostsJsonAndDebugOnlyLogs) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi, Routes({{{"status", 200}}}));
  ASSERT_TRUE(svc);
  for (bool debug : {false, true}) {
    RecordingLogger log;
    OpenHTTPTSDBConfig c;
    c.Addr = (*svc)->BaseUrl() + "/api/put";
    c.Debug = debug;
    c.Send = std::make_shared<BodyQueue>(MAX_HTTP_REQ);
    c.l = &log;
    c.logPrefix = "[BVF] ";
    c.Stats = std::make_shared<SenderStats>();
    ASSERT_EQ(c.Send->TrySend("[{\"metric\":\"m\"}]"), platform::SendStatus::kOk);
    c.Send->Close();
    runTsdbSend(c, {});
    if (debug) {
      EXPECT_THAT(log.Lines(), ElementsAre("info [BVF] Metrics [{\"metric\":\"m\"}]"));
    }
  }
  auto reqs = (*svc)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "[{\"metric\":\"m\"}]");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
}

TEST(TsdbTest, TcpLines) {
  auto timer = m::NewTimer();
  timer->Update(std::chrono::microseconds(2500));
  OpenTSDBConfig c;
  c.Prefix = "bvf";
  const int64_t t = 1700000000;
  EXPECT_EQ(tsdbLines(c, "client_Pkts^cid=5", CounterAt(1234), "h1", t),
            "put bvf.bvf.client_Pkts 1700000000 1234 cid=5 host=h1 type=count\n");
  EXPECT_EQ(tsdbLines(c, "z", CounterAt(0), "h1", t),
            "put bvf.bvf.z 1700000000 0 host=h1 type=count\n");
  EXPECT_EQ(tsdbLines(c, "g", GaugeAt(-3), "h1", t),
            "put bvf.bvf.g 1700000000 -3 host=h1 type=value\n");
  EXPECT_EQ(tsdbLines(c, "m", std::make_shared<FixedMeter>(3, 0.7), "h1", t),
            "put bvf.bvf.m 1700000000 3 host=h1 type=count\n"
            "put bvf.bvf.m 1700000000 0.70 host=h1 type=one-minute\n");
  auto timer_lines = tsdbLines(c, "t", timer, "h1", t);
  EXPECT_THAT(timer_lines, HasSubstr("put bvf.bvf.t 1700000000 2.50 host=h1 type=mean\n"));
  EXPECT_THAT(timer_lines, HasSubstr("put bvf.bvf.t 1700000000 2 host=h1 type=min\n"));
  c.Prefix = "";
  EXPECT_EQ(tsdbLines(c, "z", CounterAt(1), "h1", t), "put .z 1700000000 1 host=h1 type=count\n");
}

TEST(TsdbTest, TcpFlushAndDownEndpoint) {
  platform::net::testing::TcpSink sink;
  auto reg = m::NewRegistry();
  ASSERT_TRUE(reg->Register("client_Pkts^cid=5", CounterAt(1234)));
  OpenTSDBConfig c;
  c.Addr = *platform::net::Resolve("tcp", sink.Address());
  c.Registry = reg.get();
  c.Prefix = "bvf";
  c.HostName = "h1";
  c.Now = [] { return At(1700000000); };
  ASSERT_TRUE(openTSDB(c));
  EXPECT_THAT(sink.WaitConnections(1),
              ElementsAre("put bvf.bvf.client_Pkts 1700000000 1234 cid=5 host=h1 type=count\n"));
  c.Addr = *platform::net::Resolve("tcp", "127.0.0.1:1");
  auto st = openTSDB(c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("Connection refused"));
}

TEST(SetConfTest, TagsMapAndRedaction) {
  EXPECT_EQ(TagsMap({"a=b=c", "novalue", "x=1", "x=2", "=e"}),
            (Tags{{"", "e"}, {"a", "b=c"}, {"x", "2"}}));
  const std::pair<const char*, const char*> cases[] = {
      {"influx:https://u:pw@h/write?db=m&p=secret^keep_zero=true",
       "influx:https://*****@h/write?db=m&p=*****^keep_zero=true"},
      {"influx:http://h/write?u=me&password=x&token=y",
       "influx:http://h/write?u=me&password=*****&token=*****"},
      {"graphite:10.0.0.5:2003", "graphite:10.0.0.5:2003"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactDestination(in), want) << in;
}

TEST(SetConfTest, Destinations) {
  platform::syslog::testing::LogSocket sock;
  ASSERT_TRUE(sock.ok());
  struct Case {
    std::string conf;
    std::string kind;  // empty: nothing started
    std::chrono::seconds interval{0};
    std::string addr;
    bool debug = false, quiet = false;
    std::map<std::string, std::string> args;
    std::string logged;  // a line that must be logged
  };
  using namespace std::chrono_literals;
  const Case cases[] = {
      {"none", "", 0s, "", false, false, {}, "info [BVF] Setting metrics: none"},
      {"NONE", "", 0s, "", false, false, {}, "info [BVF] Setting metrics: NONE"},
      {"", "", 0s, "", false, false, {}, "info [BVF] Setting metrics: "},
      {"stderr:x", "", 0s, "", false, false, {}, ""},
      {"syslog:x", "", 0s, "", false, false, {}, ""},
      {"graphite", "", 0s, "", false, false, {}, ""},
      {"stderr", "stderr", 60s, "", false, false, {}, ""},
      {"syslog", "syslog", 60s, "", false, false, {}, ""},
      {"graphite:10.0.0.5:2003",
       "graphite",
       10s,
       "10.0.0.5:2003",
       false,
       false,
       {},
       "info [BVF] Metrics: Connecting to graphite: 10.0.0.5:2003"},
      {"tsdb:10.0.0.5:4242",
       "tsdb-tcp",
       60s,
       "10.0.0.5:4242",
       false,
       false,
       {},
       "info [BVF] Metrics: Connecting to [tsdb]: 10.0.0.5:4242. [TCP]. Debug=false"},
      {"tsdb_debug:http://10.0.0.5:4242/api/put",
       "tsdb-http",
       30s,
       "http://10.0.0.5:4242/api/put",
       true,
       false,
       {},
       "info [BVF] Metrics: Connecting to [tsdb_debug]: http://10.0.0.5:4242/api/put. [HTTP]"},
      {"tsdb:no-port",
       "",
       0s,
       "",
       false,
       false,
       {},
       "error [BVF] Could not resolve address: no-port "},
      {"influx:https://10.0.0.5/write?db=m^keep_zero=true^junk",
       "influx",
       60s,
       "https://10.0.0.5/write?db=m",
       false,
       false,
       {{"keep_zero", "true"}},
       "info [BVF] Metrics: Connecting Influx to [influx]: https://10.0.0.5/write?db=m. "
       "[HTTP|TCP|UDP]"},
      {"influx:ftp://10.0.0.5",
       "",
       0s,
       "",
       false,
       false,
       {},
       "error [BVF] Only HTTP|TCP|UDP endpoint for influx currently supported"},
      {"influx_quiet:udp://10.0.0.5:8089",
       "influx",
       60s,
       "udp://10.0.0.5:8089",
       false,
       true,
       {},
       ""},
      {"influx_debug:tcp://10.0.0.5:8094",
       "influx",
       30s,
       "tcp://10.0.0.5:8094",
       true,
       false,
       {},
       ""},
      {"influx:https://u:pw@h/w?p=secret",
       "influx",
       60s,
       "https://u:pw@h/w?p=secret",
       false,
       false,
       {},
       "info [BVF] Setting metrics: influx:https://*****@h/w?p=*****"},
  };
  Hooks hooks;
  hooks.syslog_path = sock.path();
  hooks.interval_scale = 1000;  // nothing flushes while the test looks
  hooks.influx_first_flush = std::chrono::hours(1);
  auto reg = m::NewRegistry();
  for (const Case& c : cases) {
    RecordingLogger log;
    auto exp = SetConfWithRegistryAndClient(c.conf, log, "[BVF] ", "bvf", {}, {"ver=1"}, nullptr,
                                            nullptr, *reg, nullptr, hooks);
    if (c.kind.empty()) {
      EXPECT_EQ(exp, nullptr) << c.conf;
    } else {
      ASSERT_NE(exp, nullptr) << c.conf;
      EXPECT_EQ(exp->kind, c.kind) << c.conf;
      EXPECT_EQ(exp->interval, c.interval) << c.conf;
      EXPECT_EQ(exp->addr, c.addr) << c.conf;
      EXPECT_EQ(exp->debug, c.debug) << c.conf;
      EXPECT_EQ(exp->quiet, c.quiet) << c.conf;
      EXPECT_EQ(exp->args, c.args) << c.conf;
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(log.All(), HasSubstr(c.logged)) << c.conf;
    }
    EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("pw@"))) << c.conf;
  }
  RecordingLogger log;
  hooks.syslog_path = "/nonexistent/log";
  EXPECT_EQ(SetConfWithRegistryAndClient("syslog", log, "[BVF] ", "bvf", {}, {}, nullptr, nullptr,
                                         *reg, nullptr, hooks),
            nullptr);
  EXPECT_THAT(log.All(), HasSubstr("error [BVF] Could not start syslog metrics: "));
}

TEST(SetConfTest, InfluxEndToEnd) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi, Routes({{{"status", 204}}}));
  ASSERT_TRUE(svc);
  auto reg = m::NewRegistry();
  ASSERT_TRUE(reg->Register("client_Pkts^cid=5", CounterAt(1234)));
  Hooks hooks;
  hooks.influx_first_flush = std::chrono::milliseconds(10);
  hooks.interval_scale = 0.001;
  RecordingLogger log, sender;
  hooks.influx_sender_log = &sender;
  auto exp =
      SetConfWithRegistryAndClient("influx:" + (*svc)->BaseUrl() + "/write", log, "[BVF] ", "bvf",
                                   {}, {"ver=9"}, nullptr, nullptr, *reg, nullptr, hooks);
  ASSERT_NE(exp, nullptr);
  auto reqs = WaitRequests(**svc, 2);  // the first flush and at least one more
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, ::testing::MatchesRegex(
                                "bvf\\.client_Pkts,type=count,cid=5,host=[^ ,]+,ver=9 value=1234 "
                                "[0-9]{19}\n"));
}

TEST(SetConfTest, SyslogAndGraphiteEndToEnd) {
  platform::syslog::testing::LogSocket sock;
  ASSERT_TRUE(sock.ok());
  platform::net::testing::TcpSink sink;
  auto reg = m::NewRegistry();
  ASSERT_TRUE(reg->Register("proxy_Total", CounterAt(5)));
  Hooks hooks;
  hooks.syslog_path = sock.path();
  hooks.interval_scale = 0.001;
  RecordingLogger log;
  auto sys = SetConfWithRegistryAndClient("syslog", log, "[BVF] ", "bvf", {}, {}, nullptr, nullptr,
                                          *reg, nullptr, hooks);
  ASSERT_NE(sys, nullptr);
  auto line = sock.Next();
  ASSERT_TRUE(line);
  EXPECT_THAT(
      *line, ::testing::MatchesRegex("<6>.* metrics\\[[0-9]+\\]: counter proxy_Total: count: 5\n"));
  auto gr = SetConfWithRegistryAndClient("graphite:" + sink.Address(), log, "[BVF] ", "bvf", {}, {},
                                         nullptr, nullptr, *reg, nullptr, hooks);
  ASSERT_NE(gr, nullptr);
  auto conns = sink.WaitConnections(2);
  ASSERT_GE(conns.size(), 2u);
  EXPECT_THAT(conns[1], ::testing::MatchesRegex("metrics\\.proxy_Total\\.count 5 [0-9]+\n"));
}

}  // namespace
}  // namespace kit::legacy::cmetrics
