#include "pkg/zyproxy/proxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "kit/legacy/tick/clock.h"
#include "pkg/zyproxy/test_fakes.h"
#include "platform/zlog/writer.h"
#include "test/fakes/fake_service.h"

namespace zyproxy {
namespace {

using namespace zyproxy::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(StatusTextTest, Lists) {
  struct Case {
    const char* name;
    StatusList connected, unregistered;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "GOOD\n\n0 Connected Devices\n\n0 Unregistered Devices\n\n"},
      {"two senders",
       {{"* a", "* b"}, 2},
       {},
       "GOOD\n\n2 Connected Devices\n* a\n* b\n\n0 Unregistered Devices\n\n"},
      {"one of each",
       {{"* a"}, 1},
       {{"* Unregistered: 192.0.2.1. Added x"}, 1},
       "GOOD\n\n1 Connected Devices\n* a\n\n1 Unregistered Devices\n* Unregistered: 192.0.2.1. "
       "Added x\n\n"},
      {"cut short",
       {{"* a"}, 1},
       {{"* u1", "* u2"}, 4321},
       "GOOD\n\n1 Connected Devices\n* a\n\n4321 Unregistered Devices\n* u1\n* u2\n"
       "... 4319 more not listed\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusText(c.connected, c.unregistered), c.want);
  }
}

std::vector<std::pair<std::string, std::string>> PrefixAndMessage(
    const platform::zlog::StringWriter& w) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : w.Lines()) {
    auto j = nlohmann::json::parse(line);
    if (!j.contains("prefix")) continue;
    out.emplace_back(j.value("prefix", ""), j.value("m", ""));
  }
  return out;
}

TEST(StatusLogTest, OneRecordForBothLists) {
  struct Case {
    const char* name;
    StatusList connected, unregistered;
    const char* message;
    const char* connected_list;
    const char* unregistered_list;
  };
  const Case cases[] = {
      {"empty", {}, {}, "0 connected, 0 unregistered", "", ""},
      {"listed",
       {{"* a", "* b"}, 2},
       {{"* u"}, 1},
       "2 connected, 1 unregistered",
       "* a; * b",
       "* u"},
      {"cut short",
       {},
       {{"* u"}, 250},
       "0 connected, 250 unregistered (249 not listed)",
       "",
       "* u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<platform::zlog::StringWriter>();
    logStatusLists(c.connected, c.unregistered, Logger(w));
    const auto lines = w->Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j.value("prefix", ""), "[HC]");
    EXPECT_EQ(j.value("m", ""), c.message);
    EXPECT_EQ(j.value("connected", -1), static_cast<int>(c.connected.total));
    EXPECT_EQ(j.value("unregistered", -1), static_cast<int>(c.unregistered.total));
    EXPECT_EQ(j.value("connected_list", "?"), c.connected_list);
    EXPECT_EQ(j.value("unregistered_list", "?"), c.unregistered_list);
  }
}

// With thousands of failed sources the status answer and the hourly listing keep the counts and
// at most a hundred entries, the listing in one line: the most recent sources.
TEST(StatusLogTest, ManyFailedSourcesAreCountedNotListed) {
  auto w = std::make_shared<platform::zlog::StringWriter>();
  auto metrics = common::metrics::NewProxyMetrics(false);
  std::stop_source stop;
  FakeRegistry registry;
  SenderLog senders;
  ZyproxyForwarder::Deps deps;
  deps.lookup = registry.Func();
  deps.new_sender = senders.Factory();
  auto fwdr = std::make_unique<ZyproxyForwarder>(stop.get_token(), Logger(w), *metrics,
                                                 SenderConfig{}, std::move(deps));
  for (int i = 0; i < 5000; ++i) {
    const IpAddr a = Addr(fmt::format("10.{}.{}.{}", i / 65536, i / 256 % 256, i % 256).c_str());
    fwdr->failer().NewFail(a, a.String());
  }
  w->Clear();
  const std::string status = StatusText(ConnectedList(*fwdr), UnregisteredList(*fwdr));
  logStatuses(*fwdr, Logger(w));
  EXPECT_THAT(status, HasSubstr("\n5000 Unregistered Devices\n"));
  EXPECT_THAT(status, HasSubstr("... 4900 more not listed\n"));
  size_t listed = 0;
  for (size_t at = 0; (at = status.find("* Unregistered: ", at)) != std::string::npos; ++at) {
    ++listed;
  }
  EXPECT_EQ(listed, 100u);
  EXPECT_THAT(status, HasSubstr("* Unregistered: 10.0.19.135. Added"));  // the last one
  EXPECT_THAT(status, Not(HasSubstr("* Unregistered: 10.0.0.0. Added")));
  EXPECT_LT(status.size(), 20000u);
  const auto lines = w->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j.value("unregistered", 0), 5000);
  EXPECT_EQ(j.value("connected", -1), 0);
  EXPECT_EQ(j.value("m", ""), "0 connected, 5000 unregistered (4900 not listed)");
  EXPECT_THAT(j.value("unregistered_list", ""), HasSubstr("* Unregistered: 10.0.19.36. Added"));
  fwdr.reset();
  metrics->Unregister();
}

TEST(SanitizeTest, MasksSecretsAndUrlUserinfo) {
  const std::vector<std::string> flags = DefaultRedactFlags();
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"zyproxy", "-api_pass=hunter2", "-api_email=a@b.c"},
       {"zyproxy", "-api_pass=*****", "-api_email=a@b.c"}},
      {{"zyproxy", "--api_token=t0k"}, {"zyproxy", "-api_token=*****"}},
      {{"zyproxy", "-api_token", "t0k", "--api_pass", "p", "-api_email", "e"},
       {"zyproxy", "-api_token", "*****", "--api_pass", "*****", "-api_email", "e"}},
      {{"zyproxy", "-snmp_community=public", "-st_v1=x", "-snmp_v3={\"UserName\":\"u\"}"},
       {"zyproxy", "-snmp_community=*****", "-st_v1=*****", "-snmp_v3=*****"}},
      {{"zyproxy", "-local_proxy=http://user:secret@10.0.0.1:3128"},
       {"zyproxy", "-local_proxy=http://*****@10.0.0.1:3128"}},
      {{"zyproxy", "-api_pass"}, {"zyproxy", "-api_pass"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize(c.in, flags), c.want);
  }
}

// A proxy over fake senders and a fake registry; the web API is never asked.
struct ProxyHarness {
  explicit ProxyHarness(const std::function<void(ProxySettings&)>& adjust = {},
                        const std::function<void(ProxyDeps&)>& adjust_deps = {}) {
    ProxySettings s;
    s.proxyIP = "127.0.0.1";
    s.basePort = 40000;
    s.lookup.api_url = "http://127.0.0.1:9/api/internal";
    s.lookup.api_email = "ops@example.com";
    s.lookup.api_password = "token";
    if (adjust) adjust(s);
    ProxyDeps deps;
    deps.new_sender = senders.Factory();
    deps.lookup = registry.Func();
    if (adjust_deps) adjust_deps(deps);
    auto p = NewZyproxyProxy(Logger(log), s, std::move(deps));
    EXPECT_TRUE(p) << p.error().What();
    proxy = std::move(*p);
  }
  std::shared_ptr<platform::zlog::StringWriter> log =
      std::make_shared<platform::zlog::StringWriter>();
  FakeRegistry registry;
  SenderLog senders;
  std::unique_ptr<ZyproxyProxy> proxy;
};

TEST(ProxyTest, StatusFollowsTheForwarder) {
  ProxyHarness h;
  ASSERT_TRUE(h.proxy);
  h.registry.Add("127.0.0.1", std::make_shared<FakeDevice>(100, "edge", 11));
  ASSERT_TRUE(h.proxy->listener().Run("127.0.0.1:0", std::nullopt, std::nullopt, "", ""));
  h.proxy->fwdr().Forward(Addr("127.0.0.1"), Bytes({1, 2}));
  h.proxy->fwdr().Forward(Addr("192.0.2.5"), Bytes({1, 2}));
  ASSERT_TRUE(Eventually([&] { return h.proxy->fwdr().GetCurrentFails().size() == 1; }));
  ASSERT_TRUE(Eventually(
      [&] { return h.senders.Count() == 1 && h.proxy->fwdr().GetDeviceIDs().size() == 1; }));
  std::string status = h.proxy->GetStatus();
  EXPECT_THAT(status, HasSubstr("\n1 Connected Devices\n* 100:edge:11 -> fake\n\n"));
  EXPECT_THAT(status, HasSubstr("1 Unregistered Devices\n* Unregistered: 192.0.2.5. Added "));
  // Then the flow socket's kernel drops (counted where the listener reads) and the senders'.
  EXPECT_THAT(status, ::testing::EndsWith("\n\n0 Datagrams Dropped At The Flow Socket\n"
                                          "0 Pauses Of The Flow Socket's Reader, 0 Datagrams "
                                          "Dropped During Them\n"
                                          "0 Memory Blocks The Flow Socket's Reader Mapped "
                                          "Itself, Its Reserve Used Up\n"
                                          "0 Datagrams Dropped At Full Sender Queues\n"));

  auto ticks = std::make_shared<int>(1);
  h.proxy->StartHCLogTicker(std::stop_token(), std::chrono::hours(1),
                            [ticks](std::stop_token) { return (*ticks)-- > 0; });
  const auto lines = h.log->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(R"("connected_list":"* 100:edge:11 -> fake")") !=
                                   std::string::npos;
                          }),
            2);
}

// What the senders' full queues refused is counted per device in the forwarder's book, which
// every sender gets: the status shows the total and the devices, also once the sender is gone.
TEST(ProxyTest, StatusShowsSenderQueueDropsThatOutliveTheSender) {
  ProxyHarness h;
  ASSERT_TRUE(h.proxy);
  h.registry.Add("127.0.0.1", std::make_shared<FakeDevice>(100, "edge", 11));
  h.registry.Add("127.0.0.2", std::make_shared<FakeDevice>(100, "core", 12));
  h.proxy->fwdr().Forward(Addr("127.0.0.1"), Bytes({1, 2}));
  h.proxy->fwdr().Forward(Addr("127.0.0.2"), Bytes({1, 2}));
  ASSERT_TRUE(Eventually([&] { return h.senders.Count() == 2; }));
  for (size_t i = 0; i < 2; ++i) {
    const SenderParams& p = h.senders.At(i)->params;
    ASSERT_TRUE(p.queue_drops);
    ASSERT_TRUE(p.restart_lines);
    const int64_t did = p.device->DeviceID();
    p.queue_drops->Counter(did, common::util::GetClientIDExternal(*p.device), p.l)
        ->fetch_add(did == 11 ? 3 : 40);
  }
  const char* want =
      "43 Datagrams Dropped At Full Sender Queues\n* 100:core:12: 40\n* 100:edge:11: 3\n";
  EXPECT_THAT(h.proxy->GetStatus(), ::testing::EndsWith(want));
  h.senders.At(0)->Finish(false);
  h.senders.At(1)->Finish(false);
  ASSERT_TRUE(Eventually([&] { return h.proxy->fwdr().GetDeviceIDs().empty(); }));
  EXPECT_THAT(h.proxy->GetStatus(), ::testing::EndsWith(want));
}

// The registry's configuration poll stops the client of a device whose launch spec changed: the
// proxy closes that device's sender, and only that one.
TEST(ProxyTest, ConfigPollClosesTheSenderOfAChangedDevice) {
  using test::fakes::FakeService;
  auto record = [](const std::string& id, const std::string& ip, const std::string& name) {
    return nlohmann::json{{"id", id},
                          {"company_id", "5"},
                          {"device_name", name},
                          {"device_sample_rate", "100"},
                          {"custom_columns", "APP=3"},
                          {"sending_ips", {ip}},
                          {"max_flow_rate", 2000},
                          {"plan", {{"id", 11}}},
                          {"updated_date", "2026-12-01T10:00:00Z"}};
  };
  auto api = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"devices", {record("42", "127.0.0.3", "edge"), record("43", "127.0.0.4", "core")}}});
  ASSERT_TRUE(api) << api.error().What();
  kit::legacy::tick::FakeClock clock;
  ProxyHarness h(
      [&](ProxySettings& s) {
        s.lookup.api_url = (*api)->BaseUrl() + "/api/internal";
        s.lookup.agent.program = "/usr/bin/zyproxy";
        s.lookup.agent.environment = [] { return std::vector<std::string>{"PATH=/usr/bin"}; };
      },
      [&](ProxyDeps& d) {
        d.lookup = nullptr;  // the registry over the stand-in web API
        d.lookup_deps.identity = lookup::ApiIdentity{"ops@example.com", "token", "collector-1",
                                                     "1.2.3", [] { return std::string(); }};
        d.lookup_deps.clock = &clock;
        d.lookup_deps.random = [](int64_t) { return int64_t{0}; };
      });
  ASSERT_TRUE(h.proxy);
  h.proxy->fwdr().Forward(Addr("127.0.0.3"), Bytes({1, 2}));
  h.proxy->fwdr().Forward(Addr("127.0.0.4"), Bytes({1, 2}));
  ASSERT_TRUE(Eventually(
      [&] { return h.senders.Count() == 2 && h.proxy->fwdr().GetDeviceIDs().size() == 2; }));
  std::map<int64_t, std::shared_ptr<FakeSender>> by_device;
  for (size_t i = 0; i < 2; ++i)
    by_device[h.senders.At(i)->params.device->DeviceID()] = h.senders.At(i);
  ASSERT_EQ(by_device.size(), 2u);

  // Both changed after they were read; only 42's launch spec changed (it was renamed).
  (*api)->SetScript(
      {{"devices", {record("42", "127.0.0.3", "edge-renamed"), record("43", "127.0.0.4", "core")}},
       {"updated", {{"42", "2026-12-02T10:00:00Z"}, {"43", "2026-12-02T10:00:00Z"}}}});
  const auto first_poll = clock.AwaitSleeper();
  clock.Advance(first_poll - clock.Now());
  // The poll's summary comes after it has stopped what it stops.
  ASSERT_TRUE(Eventually([&] {
    return h.log->Text().find("stopped 1 of 2 updated devices (1 unchanged config): [42]") !=
           std::string::npos;
  })) << h.log->Text();
  EXPECT_TRUE(by_device[42]->Closed());
  EXPECT_FALSE(by_device[43]->Closed());
  const auto lines = h.log->Lines();
  const auto closing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Closing sender due to device config change/removal") != std::string::npos;
  });
  ASSERT_NE(closing, lines.end());
  EXPECT_THAT(*closing, HasSubstr("\"device_id\":42"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Closing sender due to device config change/removal") !=
                                   std::string::npos;
                          }),
            1);
}

TEST(ProxyTest, CloseRunsOnce) {
  ProxyHarness h;
  ASSERT_TRUE(h.proxy);
  ASSERT_TRUE(h.proxy->listener().Run("127.0.0.1:0", std::nullopt, std::nullopt, "", ""));
  h.proxy->Close();
  h.proxy->Close();
  auto text = h.log->Text();
  EXPECT_THAT(text, HasSubstr("Running Proxy.Close()"));
  EXPECT_THAT(text, HasSubstr("Proxy.Close() already called"));
  EXPECT_THAT(text, HasSubstr("BVFProxy Total messages none outstanding"));
}

// Connects to 127.0.0.1:port, sends `request` and returns what comes back until the peer closes
// (at most 2 s); empty when the connection is refused.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!write(fd, request.data(), request.size());
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST(ProxyTest, ForwardProxyAndRpkiServiceFollowTheirFlags) {
  ProxyHarness off;
  ASSERT_TRUE(off.proxy);
  EXPECT_EQ(off.proxy->forwardProxy(), nullptr);
  EXPECT_EQ(off.proxy->rpkiCache(), nullptr);

  const std::string roas = ::testing::TempDir() + "/proxy_test_roas.json";
  {
    std::ofstream f(roas);
    f << R"({"roas": [{"asn": "AS64500", "prefix": "192.0.2.0/24", "maxLength": 24}]})";
  }
  ProxyHarness on([&](ProxySettings& s) {
    s.proxyHttp = "127.0.0.1:0";
    s.proxyHttpAllow = "localhost";
    s.rpkiCache = roas;
    s.rpkiLocalCache = ::testing::TempDir() + "/proxy_test_rpki_local.cache";
    s.rpkiBind = "127.0.0.1:0";
  });
  ASSERT_TRUE(on.proxy);
  ASSERT_NE(on.proxy->forwardProxy(), nullptr);
  ASSERT_NE(on.proxy->rpkiCache(), nullptr);
  EXPECT_NE(on.proxy->rpkiCache()->RtrPort(), 0);
  const uint16_t port = on.proxy->forwardProxy()->Port();
  ASSERT_NE(port, 0);
  EXPECT_THAT(Exchange(port, "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  on.proxy->Close();
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST(ProxyTest, ProcessLogMasksTheCommandLine) {
  ProxyHarness h;
  ASSERT_TRUE(h.proxy);
  h.log->Clear();
  h.proxy->StartProcessLogTicker(
      std::stop_token(), {"zyproxy", "-api_token=secret", "-api_email=ops@example.com"},
      DefaultRedactFlags(), std::chrono::hours(24), [](std::stop_token) { return false; });
  auto recs = PrefixAndMessage(*h.log);
  ASSERT_EQ(recs.size(), 5u) << h.log->Text();
  EXPECT_EQ(recs[0].second, "logging flags and build version every 24h0m0s");
  EXPECT_EQ(recs[1],
            std::make_pair(std::string("[HC][flags]"),
                           std::string("zyproxy -api_token=***** -api_email=ops@example.com")));
  EXPECT_EQ(recs[2].first, "[HC][build]");
  EXPECT_EQ(recs[3].first, "[HC][uptime]");
  EXPECT_EQ(recs[4].second, "stopped logging flags and build version");
  EXPECT_EQ(h.log->Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zyproxy
