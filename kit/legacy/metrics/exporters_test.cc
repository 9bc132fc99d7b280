/*
 * Pins the exact text of each export form and the behaviour of the flush loops. Meters and float
 * gauges with set readings make the expected strings predictable, while the loop tests run an
 * exporter on a jthread against a local socket and wait for what arrives. A jthread requests a
 * stop and joins when it is destroyed, so whatever its exporter uses by reference must be declared
 * before it.
 */
#include "kit/legacy/metrics/exporters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/net_testing.h"
#include "platform/syslog/syslog.h"
#include "platform/syslog/syslog_testing.h"

namespace kit::legacy::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A meter with fixed readings.
class FixedMeter final : public Meter {
 public:
  FixedMeter(int64_t count, double r1, double r5, double r15, double mean)
      : count_(count), r1_(r1), r5_(r5), r15_(r15), mean_(mean) {}
  int64_t Count() const override { return count_; }
  // Ignored, so that the readings stay as constructed.
  void Mark(int64_t) override {}
  double Rate1() const override { return r1_; }
  double Rate15() const override { return r15_; }
  double Rate5() const override { return r5_; }
  double RateMean() const override { return mean_; }
  std::shared_ptr<Meter> Snapshot() const override { return std::make_shared<FixedMeter>(*this); }

 private:
  int64_t count_;
  double r1_, r5_, r15_, mean_;
};

// GaugeFloat64 is abstract and has no factory, so the tests bring their own class for it. Its
// value is not atomic, which suits the single-threaded tests that use it.
class FloatGauge final : public GaugeFloat64 {
 public:
  explicit FloatGauge(double v) : v_(v) {}
  std::shared_ptr<GaugeFloat64> Snapshot() const override {
    return std::make_shared<FloatGauge>(v_);
  }
  void Update(double v) override { v_ = v; }
  double Value() const override { return v_; }

 private:
  double v_;
};

// Goes through the factory, so the count reads n only while UseNilMetrics() is false; a NilCounter
// would read 0.
std::shared_ptr<Counter> CounterAt(int64_t n) {
  auto c = NewCounter();
  c->Inc(n);
  return c;
}

std::shared_ptr<Gauge> GaugeAt(int64_t n) {
  auto g = NewGauge();
  g->Update(n);
  return g;
}

// Leaves Addr and registry unset: GraphiteLines needs neither, and the flush tests fill them in as
// required.
GraphiteConfig Graphite(std::chrono::nanoseconds unit) {
  GraphiteConfig c;
  c.DurationUnit = unit;
  c.Prefix = "metrics";
  c.Percentiles = {0.5, 0.75, 0.95, 0.99, 0.999};
  return c;
}

// Expects each line to end in a newline, as Graphite lines do, and drops it: "a\nb\n" gives "a"
// and "b", and empty text gives no elements.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(GraphiteTest, LinesPerKind) {
  // The clock is not moved during the test, and the timer's mean rate is expected to be 0.00.
  ManualClock clock;
  auto timer = NewTimer(std::make_shared<MeterArbiter>(clock), clock);
  // 2.5 ms is chosen to show the rounding: in milliseconds min and max are cut to 2, while the
  // mean keeps 2.50.
  timer->Update(2500000ns);
  auto empty = NewHistogram(NewUniformSample(100));
  const int64_t t = 1700000000;
  EXPECT_EQ(GraphiteLines(Graphite(1ns), "proxy_Total", CounterAt(5), t),
            "metrics.proxy_Total.count 5 1700000000\n");
  EXPECT_EQ(GraphiteLines(Graphite(1ns), "g", GaugeAt(-3), t), "metrics.g.value -3 1700000000\n");
  EXPECT_EQ(GraphiteLines(Graphite(1ns), "f", std::make_shared<FloatGauge>(0.5), t),
            "metrics.f.value 0.500000 1700000000\n");
  // The mean of 0.125 is exactly halfway between two printable values and comes out as 0.12,
  // because printf rounds such a tie to the even digit. Characters such as ^ and = in a name pass
  // through unchanged.
  EXPECT_THAT(Split(GraphiteLines(Graphite(1ns), "client_Flows^cid=1^did=2",
                                  std::make_shared<FixedMeter>(7, 1.5, 2.25, 3, 0.125), t)),
              ElementsAre("metrics.client_Flows^cid=1^did=2.count 7 1700000000",
                          "metrics.client_Flows^cid=1^did=2.one-minute 1.50 1700000000",
                          "metrics.client_Flows^cid=1^did=2.five-minute 2.25 1700000000",
                          "metrics.client_Flows^cid=1^did=2.fifteen-minute 3.00 1700000000",
                          "metrics.client_Flows^cid=1^did=2.mean 0.12 1700000000"));
  // A histogram without samples still gives its full set of lines, all zero.
  EXPECT_THAT(Split(GraphiteLines(Graphite(1ns), "h", empty, t)),
              ElementsAre("metrics.h.count 0 1700000000", "metrics.h.sum 0 1700000000",
                          "metrics.h.min 0 1700000000", "metrics.h.max 0 1700000000",
                          "metrics.h.mean 0.00 1700000000", "metrics.h.std-dev 0.00 1700000000",
                          "metrics.h.50-percentile 0.00 1700000000",
                          "metrics.h.75-percentile 0.00 1700000000",
                          "metrics.h.95-percentile 0.00 1700000000",
                          "metrics.h.99-percentile 0.00 1700000000",
                          "metrics.h.999-percentile 0.00 1700000000"));
  auto ms = Split(GraphiteLines(Graphite(1ms), "t", timer, t));
  auto ns = Split(GraphiteLines(Graphite(1ns), "t", timer, t));
  // Six lines from count to std-dev, five percentiles and four rates.
  ASSERT_EQ(ms.size(), 15u);
  EXPECT_EQ(ms[1], "metrics.t.sum 2500000 1700000000");
  EXPECT_EQ(ms[2], "metrics.t.min 2 1700000000");
  EXPECT_EQ(ms[3], "metrics.t.max 2 1700000000");
  EXPECT_EQ(ms[4], "metrics.t.mean 2.50 1700000000");
  EXPECT_EQ(ns[2], "metrics.t.min 2500000 1700000000");
  EXPECT_EQ(ns[4], "metrics.t.mean 2500000.00 1700000000");
  EXPECT_EQ(ms[6], "metrics.t.50-percentile 2500000.00 1700000000");  // not scaled
  // Count, sum and the five percentiles are the same for both units, since DurationUnit is not
  // applied to them.
  for (size_t i : {0u, 1u, 6u, 7u, 8u, 9u, 10u}) EXPECT_EQ(ms[i], ns[i]) << i;
  EXPECT_EQ(ms[14], "metrics.t.mean-rate 0.00 1700000000");
}

TEST(GraphiteTest, PercentileKeys) {
  // 0.1234 becomes 12.34 and then 1234, which shows that only the point is removed and no digits
  // are.
  const std::pair<double, const char*> cases[] = {{0.5, "50"},  {0.75, "75"},   {0.95, "95"},
                                                  {0.99, "99"}, {0.999, "999"}, {0.1234, "1234"}};
  for (const auto& [p, want] : cases) EXPECT_EQ(PercentileKey(p), want) << p;
}

TEST(GraphiteTest, EveryFlushConnectsAndSends) {
  platform::net::testing::TcpSink sink;
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register("proxy_Total", CounterAt(5)));
  auto c = Graphite(1ns);
  c.Addr = *platform::net::Resolve("tcp", sink.Address());
  c.registry = reg.get();
  c.FlushInterval = 20ms;
  {
    // The inner scope stops and joins the exporter before c.registry is changed below; the loop
    // reads c by reference.
    std::jthread exporter([&](std::stop_token st) { GraphiteWithConfig(c, st); });
    // Two connections show that each flush dials anew instead of keeping the first connection
    // open.
    auto conns = sink.WaitConnections(2);
    ASSERT_GE(conns.size(), 2u);
    for (const auto& data : conns) {
      // The time is the wall clock's, so the pattern accepts any digits there.
      EXPECT_THAT(data, ::testing::MatchesRegex("metrics\\.proxy_Total\\.count 5 [0-9]+\n"));
    }
  }
  // An empty registry: a connection that carries nothing.
  auto none = NewRegistry();
  c.registry = none.get();
  // The loop may have made more than two connections, so the new one is counted from here.
  size_t before = sink.Connections().size();
  ASSERT_TRUE(GraphiteOnce(c, 1));
  auto conns = sink.WaitConnections(before + 1);
  ASSERT_EQ(conns.size(), before + 1);
  EXPECT_EQ(conns.back(), "");
}

TEST(GraphiteTest, FailedConnectionsAreReportedAndTheLoopGoesOn) {
  auto reg = NewRegistry();
  std::mutex mu;
  std::vector<std::string> errors;
  auto c = Graphite(1ns);
  c.registry = reg.get();
  c.FlushInterval = 10ms;
  c.ErrorLine = [&](std::string_view e) {
    std::lock_guard lock(mu);
    errors.emplace_back(e);
  };
  // No address at all (it did not resolve), then a closed port.
  for (bool with_addr : {false, true}) {
    {
      std::lock_guard lock(mu);
      errors.clear();
    }
    if (with_addr) {
      // Port 1 on the loopback address is expected to have no listener, so the connection is
      // refused at once instead of timing out.
      auto a = *platform::net::Resolve("tcp", "127.0.0.1:1");
      c.Addr = a;
    }
    // Lives for one round only: it is joined before the next round sets c.Addr, which the loop
    // reads.
    std::jthread exporter([&](std::stop_token st) { GraphiteWithConfig(c, st); });
    // Polls for at most 500 × 5 ms, about 2.5 s, and stops early once two errors have come in.
    for (int i = 0; i < 500; ++i) {
      std::lock_guard lock(mu);
      if (errors.size() >= 2) break;
      // Released during the sleep so that ErrorLine can append, then taken again because the guard
      // unlocks it at the end of each pass.
      mu.unlock();
      std::this_thread::sleep_for(5ms);
      mu.lock();
    }
    exporter.request_stop();
    exporter.join();
    std::lock_guard lock(mu);
    // A second error can only come from a later flush, so the loop has outlived the first failure.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr(with_addr ? "Connection refused" : "missing address"))
        << errors[0];
  }
}

TEST(GraphiteTest, StalledPeerDelaysOnlyItsOwnFlush) {
  // A peer that accepts and never reads, behind a small receive buffer.
  platform::net::testing::TcpSink stalled(/*read=*/false, /*rcvbuf=*/4096);
  auto reg = NewRegistry();
  // At up to 68 bytes a line this makes about 1.3 MB per flush, meant to be far more than the
  // socket buffers take when nobody reads.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(reg->Register("client_Series_with_a_long_name_" + std::to_string(i), CounterAt(i)));
  }
  auto c = Graphite(1ns);
  c.Addr = *platform::net::Resolve("tcp", stalled.Address());
  c.registry = reg.get();
  c.FlushInterval = 10ms;
  // With the default of 5 s, the two flushes that must give up before a third connection would
  // take at least 10 s.
  c.WriteTimeout = 100ms;
  std::jthread exporter([&](std::stop_token st) { GraphiteWithConfig(c, st); });
  // Without write limits the first flush would hang for good; with them the flushes go on.
  EXPECT_TRUE(stalled.WaitAccepted(3));
}

TEST(LogExporterTest, Blocks) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register("g", GaugeAt(42)));
  ASSERT_TRUE(reg->Register("m", std::make_shared<FixedMeter>(3, 0.5, 0.25, 0.125, 1)));
  std::vector<std::string> got;
  LogOnce(*reg, [&](const std::string& s) { got.push_back(s); });
  std::sort(got.begin(), got.end());  // entries come in no defined order
  // Sorted by byte: spaces come before letters, which puts the indented lines ahead of the
  // headings, and "1-min" precedes "15-min" because '-' is below '5'.
  EXPECT_THAT(got, ElementsAre("  1-min rate:          0.50\n", "  15-min rate:         0.12\n",
                               "  5-min rate:          0.25\n", "  count:               3\n",
                               "  mean rate:           1.00\n", "  value:              42\n",
                               "gauge g\n", "meter m\n"));
  got.clear();
  auto h = NewRegistry();
  ASSERT_TRUE(h->Register("h", NewHistogram(NewUniformSample(10))));
  LogOnce(*h, [&](const std::string& s) { got.push_back(s); });
  // The heading and eleven figures. The doubled percent sign in the format must come out as a
  // single one, which the check of got[7] covers.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], "histogram h\n");
  EXPECT_EQ(got[7], "  75%:                 0.00\n");
  EXPECT_EQ(got[11], "  sum:                 0\n");
}

TEST(SyslogExporterTest, OneInformationalLinePerMetric) {
  platform::syslog::testing::LogSocket sock;
  ASSERT_TRUE(sock.ok());
  platform::syslog::Options o;
  o.facility = platform::syslog::kKern;
  o.tag = "metrics";
  o.pid = true;
  auto w = platform::syslog::Dial(sock.path(), o);
  ASSERT_TRUE(w);
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register("proxy_Total", CounterAt(5)));
  // Declared after reg and w, so it is joined before they are destroyed; it keeps running through
  // the checks below.
  std::jthread exporter([&](std::stop_token st) {
    Syslog(
        *reg, 10ms, [&](const std::string& line) { (*w)->Write(platform::syslog::kInfo, line); },
        st);
  });
  auto got = sock.Next();
  ASSERT_TRUE(got);
  // <6> is the syslog priority, facility × 8 + severity: 0 × 8 + 6 for a kernel-facility message
  // at informational level.
  EXPECT_THAT(*got, ::testing::MatchesRegex("<6>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} metrics\\[" +
                                            std::to_string(getpid()) +
                                            "\\]: counter proxy_Total: count: 5\n"));
  EXPECT_THAT(SyslogLines(*reg), ElementsAre("counter proxy_Total: count: 5"));
  auto m = NewRegistry();
  ASSERT_TRUE(m->Register("m", std::make_shared<FixedMeter>(3, 0.5, 0.25, 0.125, 1)));
  EXPECT_THAT(SyslogLines(*m),
              ElementsAre("meter m: count: 3 1-min: 0.50 5-min: 0.25 15-min: 0.12 mean: 1.00"));
}

TEST(MarshalJsonTest, Forms) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register("b<&>", CounterAt(2)));
  ASSERT_TRUE(reg->Register("a", GaugeAt(-1)));
  ASSERT_TRUE(reg->Register("f", std::make_shared<FloatGauge>(1.5)));
  ASSERT_TRUE(reg->Register("m", std::make_shared<FixedMeter>(3, 0.5, 0.25, 0.125, 1)));
  auto j = MarshalJSON(*reg);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j,
            "{\"a\":{\"value\":-1},\"b\\u003c\\u0026\\u003e\":{\"count\":2},\"f\":{\"value\":1.5},"
            "\"m\":{\"15m.rate\":0.125,\"1m.rate\":0.5,\"5m.rate\":0.25,\"count\":3,\"mean.rate\":"
            "1}}");
  // The other four entries remain valid, yet the whole result must fail.
  ASSERT_TRUE(reg->Register("nan", std::make_shared<FloatGauge>(std::nan(""))));
  EXPECT_FALSE(MarshalJSON(*reg));
}

TEST(TickerTest, ZeroIntervalNeverFlushes) {
  std::atomic<int> flushes{0};
  // The join below also shows that the stop wakes a ticker that has no deadline; otherwise the
  // test would hang.
  std::jthread t([&](std::stop_token st) { RunTicker(0ns, st, [&] { ++flushes; }); });
  std::this_thread::sleep_for(30ms);
  t.request_stop();
  t.join();
  EXPECT_EQ(flushes, 0);
}

}  // namespace
}  // namespace kit::legacy::metrics
