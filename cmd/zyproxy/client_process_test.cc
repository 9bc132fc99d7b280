// The client process of one device, run as the real program against the ingest stand-in on
// loopback: start-up, decoding and upload, the health port, and every way it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zyproxy/program_process.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/tx/http/http.h"
#include "pkg/zyproxy_client/test_ingest.h"
#include "test/fakes/fake_service.h"
#include "test/promtool/promtool.h"
#include "zyflow/batch.h"

namespace cmd::zyproxy {
namespace {

using namespace std::chrono_literals;
using test::fakes::FakeService;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A UDP port whose neighbour (the health port) is free for TCP as well.
int FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = FreeUdpPort();
    if (port >= 65534) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free_pair = true;
    for (int p : {port, port + 1}) {
      int t = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b = a;
      b.sin_port = htons(static_cast<uint16_t>(p));
      free_pair = free_pair && bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      close(t);
    }
    if (free_pair) return port;
  }
  return 0;
}

// NetFlow v5 with one flow record per entry of `last_octets` (source 10.0.0.x, destination
// 10.0.1.x, TCP 1234 -> 80) and the sampling field `samp`.
std::vector<uint8_t> V5Datagram(const std::vector<uint8_t>& last_octets, uint16_t samp) {
  std::vector<uint8_t> d;
  auto u8 = [&](uint8_t v) { d.push_back(v); };
  auto u16 = [&](uint16_t v) { u8(v >> 8), u8(v & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
  u16(5), u16(static_cast<uint16_t>(last_octets.size()));
  u32(100000), u32(static_cast<uint32_t>(time(nullptr))), u32(0), u32(1), u8(0), u8(0), u16(samp);
  for (uint8_t o : last_octets) {
    u32(0x0a000000u | o), u32(0x0a000100u | o), u32(0), u16(1), u16(2);
    u32(5), u32(500), u32(90000), u32(99000), u16(1234), u16(80);
    u8(0), u8(0x18), u8(6), u8(0), u16(0), u16(0), u8(24), u8(24), u16(0);
  }
  return d;
}

void SendUdp(int port, const std::vector<uint8_t>& data) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
}

// One line to the health port; the reply up to the server's close.
std::string AskHealthPort(int port, const std::string& line) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(s, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return reply;
}

// One run of the program in client mode.
using ClientProcess = ProgramProcess;

std::vector<std::string> ClientArgs(const std::string& type, int port, const std::string& servers) {
  return {"-type=" + type,
          "-host=127.0.0.1",
          "-port=" + std::to_string(port),
          "-client_id=7:edge:42",
          "-custom_cols=APP=3",
          "-sample_rate=10",
          "-servers=" + servers,
          "-api_email=ops@example.com",
          "-api_token=tok",
          "-logstash=DISABLE",
          "-metrics=none",
          "-stdout",
          "-dump=100"};
}

const std::vector<std::string> kFastHealth = {"ZYPROXY_TEST_HEALTH_WAIT_MS=50"};

// Records uploaded so far, over every batch posted to /bvf.
std::vector<zyflow::BVF> Uploaded(FakeService& ingest, std::vector<zyflow::Batch>& keep) {
  std::vector<zyflow::BVF> out;
  keep.clear();
  for (const auto& r : ingest.Requests()) {
    if (r.path != "/bvf" || r.body.size() < 80) continue;
    auto batch = zyflow::ReadPackedBatch(std::string_view(r.body).substr(80));
    if (!batch) continue;
    keep.push_back(std::move(*batch));
  }
  for (auto& b : keep) {
    for (int i = 0; i < b.Msgs().Len(); ++i) out.push_back(b.Msgs().At(i));
  }
  return out;
}

TEST(ClientProcessTest, V5RecordsReachTheIngestScaledByTheControlMessage) {
  auto ingest = FakeService::Start(FakeService::Kind::kIngest);
  ASSERT_TRUE(ingest) << ingest.error().What();
  const int port = FreePortPair();
  ClientProcess p(ClientArgs("v5", port, (*ingest)->BaseUrl()), kFastHealth);
  ASSERT_TRUE(p.WaitForLog("Ready to go. Listening for v5 on 127.0.0.1:" + std::to_string(port)))
      << p.Log();
  ASSERT_TRUE(p.WaitForLog("HC online")) << p.Log();

  auto control = common::proxyclient::DiscardedFlowMsg(250, 1000);
  SendUdp(port, std::vector<uint8_t>(control.begin(), control.end()));
  SendUdp(port, V5Datagram({1, 2, 3}, (1 << 14) | 10));  // sampled 1 in 10

  std::vector<zyflow::Batch> keep;
  ASSERT_TRUE(Eventually([&] { return Uploaded(**ingest, keep).size() >= 3; })) << p.Log();
  auto records = Uploaded(**ingest, keep);
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // 10 from the exporter, x100 once, x1000/750 for the flows the proxy discarded.
    EXPECT_EQ(records[i].SampleRate(), 1333u);
    EXPECT_EQ(records[i].DeviceId(), 42u);
    EXPECT_EQ(records[i].Ipv4SrcAddr() & 0xffffff00u, 0x0a000000u);
    EXPECT_EQ(records[i].Protocol(), 6u);
  }

  std::string reply;
  EXPECT_TRUE(Eventually([&] {
    reply = AskHealthPort(port + 1, "total_flows_out\n");
    return reply == R"({"flowsOut":3})";
  })) << reply;

  const std::string status = AskHealthPort(port + 1, "status\n");
  EXPECT_EQ(status.rfind("GOOD\n\nConnected\n\nSending To: " + (*ingest)->BaseUrl() + "/bvf\n", 0),
            0u)
      << status;
  EXPECT_THAT(status, HasSubstr("+ Device 1 of 1: 7:edge:42\n"));
  EXPECT_THAT(status, HasSubstr("Enrichment: \n"));
  EXPECT_THAT(AskHealthPort(port + 1, "Total_flows_out\n"),
              HasSubstr("Unknown command: \"Total_flows_out\""));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  EXPECT_THAT(p.Log(), HasSubstr("Graceful shutdown complete, using code 0"));
  EXPECT_THAT(p.Log(), HasSubstr("No outstanding buffered message after Close"));
}

// A pcap with two flows: 3 TCP packets 10.1.1.1:40000 -> 10.2.2.2:443 and 2 UDP packets
// 10.1.1.3:5353 -> 10.2.2.4:53, each with 100 bytes of payload.
std::string WriteFlowsPcap() {
  std::string out;
  auto le32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  le32(0xa1b2c3d4), le16(2), le16(4), le32(0), le32(0), le32(65535), le32(1);
  struct Flow {
    uint8_t src, dst, proto;
    uint16_t sport, dport;
    int packets;
  };
  uint32_t t = 1700000000;
  for (Flow f : {Flow{1, 2, 6, 40000, 443, 3}, Flow{3, 4, 17, 5353, 53, 2}}) {
    for (int k = 0; k < f.packets; ++k) {
      std::vector<uint8_t> l4;
      auto b16 = [&](uint16_t v) { l4.push_back(v >> 8), l4.push_back(v & 0xff); };
      const std::string payload(100, 'x');
      if (f.proto == 6) {
        b16(f.sport), b16(f.dport), b16(0), b16(1), b16(0), b16(0), l4.push_back(0x50);
        l4.push_back(0x18), b16(1024), b16(0), b16(0);
      } else {
        b16(f.sport), b16(f.dport), b16(static_cast<uint16_t>(8 + payload.size())), b16(0);
      }
      l4.insert(l4.end(), payload.begin(), payload.end());
      std::vector<uint8_t> ip = {0x45, 0, 0,  0, 0, 1,     0,  0, 64, f.proto,
                                 0,    0, 10, 1, 1, f.src, 10, 2, 2,  f.dst};
      const uint16_t total = static_cast<uint16_t>(20 + l4.size());
      ip[2] = total >> 8, ip[3] = total & 0xff;
      uint32_t sum = 0;
      for (size_t i = 0; i < ip.size(); i += 2) sum += (ip[i] << 8) | ip[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      ip[10] = static_cast<uint8_t>(~sum >> 8), ip[11] = static_cast<uint8_t>(~sum & 0xff);
      std::string frame(12, '\0');
      frame += std::string("\x08\x00", 2);
      frame.append(ip.begin(), ip.end());
      frame.append(l4.begin(), l4.end());
      le32(t + static_cast<uint32_t>(k)), le32(0);
      le32(static_cast<uint32_t>(frame.size())), le32(static_cast<uint32_t>(frame.size()));
      out += frame;
    }
  }
  char path[] = "/tmp/zyflowsXXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  close(fd);
  return path;
}

// A real exporter: softflowd reads the pcap and exports its flows as NetFlow v5, NetFlow v9 and
// IPFIX, each to a client of that type.
TEST(ClientProcessTest, SoftflowdExportsArriveAsTheirFlows) {
  const std::pair<std::string, std::string> kinds[] = {{"v5", "5"}, {"v9", "9"}, {"ipfix", "10"}};
  for (const auto& [type, version] : kinds) {
    SCOPED_TRACE(type);
    auto ingest = FakeService::Start(FakeService::Kind::kIngest);
    ASSERT_TRUE(ingest) << ingest.error().What();
    const int port = FreePortPair();
    auto args = ClientArgs(type, port, (*ingest)->BaseUrl());
    args.push_back("-healthcheck=off");
    ClientProcess p(args);
    ASSERT_TRUE(p.WaitForLog("Running UDP Processor")) << p.Log();
    const std::string pcap = WriteFlowsPcap();
    const std::string cmd = "softflowd -D -v " + version + " -r " + pcap +
                            " -n 127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    unlink(pcap.c_str());

    std::vector<zyflow::Batch> keep;
    ASSERT_TRUE(Eventually([&] { return Uploaded(**ingest, keep).size() >= 2; })) << p.Log();
    auto records = Uploaded(**ingest, keep);
    ASSERT_EQ(records.size(), 2u);
    std::sort(records.begin(), records.end(), [](const zyflow::BVF& a, const zyflow::BVF& b) {
      return a.Protocol() < b.Protocol();
    });
    struct Want {
      uint32_t src, dst, proto, sport, dport;
      uint64_t pkts, bytes;
    };
    const Want want[] = {{0x0a010101, 0x0a020202, 6, 40000, 443, 3, 420},
                         {0x0a010103, 0x0a020204, 17, 5353, 53, 2, 256}};
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const zyflow::BVF& r = records[i];
      EXPECT_EQ(r.Ipv4SrcAddr(), want[i].src);
      EXPECT_EQ(r.Ipv4DstAddr(), want[i].dst);
      EXPECT_EQ(r.Protocol(), want[i].proto);
      EXPECT_EQ(r.L4SrcPort(), want[i].sport);
      EXPECT_EQ(r.L4DstPort(), want[i].dport);
      EXPECT_EQ(r.InPkts(), want[i].pkts);
      EXPECT_EQ(r.InBytes(), want[i].bytes);
      EXPECT_EQ(r.DeviceId(), 42u);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }
}

// An orderly stop uploads what is still waiting for the next dump.
TEST(ClientProcessTest, StopSignalsDrainThePipeline) {
  auto ingest = FakeService::Start(FakeService::Kind::kIngest);
  ASSERT_TRUE(ingest) << ingest.error().What();
  struct Case {
    int signo;
    int code;
  };
  for (Case c : {Case{SIGINT, 0}, Case{SIGQUIT, 0}, Case{SIGUSR1, 60}}) {
    SCOPED_TRACE(c.signo);
    const size_t before = (*ingest)->Requests().size();
    const int port = FreePortPair();
    auto args = ClientArgs("v5", port, (*ingest)->BaseUrl());
    args.push_back("-dump=3600000");  // nothing leaves before the stop
    args.push_back("-healthcheck=off");
    ClientProcess p(args);
    ASSERT_TRUE(p.WaitForLog("Ready to go.")) << p.Log();
    ASSERT_TRUE(p.WaitForLog("Running UDP Processor")) << p.Log();
    SendUdp(port, V5Datagram({7, 8}, 0));
    std::this_thread::sleep_for(300ms);  // let the datagram reach the packer's group
    p.Signal(c.signo);
    EXPECT_EQ(p.Wait(), c.code) << p.Log();
    EXPECT_THAT(p.Log(),
                HasSubstr("Graceful shutdown complete, using code " + std::to_string(c.code)));
    EXPECT_EQ((*ingest)->Requests().size(), before + 1) << p.Log();
  }
}

// An ingest that asks for an hour's pause does not hold up a stop: the client exits at once and
// logs what it left behind.
TEST(ClientProcessTest, StopDuringARetryAfterPauseExitsPromptly) {
  auto ingest = FakeService::Start(
      FakeService::Kind::kIngest,
      {{"routes",
        {{{"method", "POST"},
          {"path", "/bvf"},
          {"responses", {{{"status", 503}, {"headers", {{"Retry-After", "3600"}}}}}}}}}});
  ASSERT_TRUE(ingest) << ingest.error().What();
  const int port = FreePortPair();
  auto args = ClientArgs("v5", port, (*ingest)->BaseUrl());
  args.push_back("-dump=50");
  args.push_back("-healthcheck=off");
  ClientProcess p(args);
  ASSERT_TRUE(p.WaitForLog("Running UDP Processor")) << p.Log();
  SendUdp(port, V5Datagram({5}, 0));
  ASSERT_TRUE(p.WaitForLog("Retrying in 1m0s")) << p.Log();
  p.Signal(SIGTERM);
  // Well within the pause (which is capped at the 60 s upload time-out, not an hour).
  EXPECT_EQ(p.Wait(30s), 0) << p.Log();
  const std::string log = p.Log();
  EXPECT_THAT(log, HasSubstr("runHttpSender: giving up POST at close"));
  // Answered, if with a refusal: dropped, not in flight.
  EXPECT_THAT(log, HasSubstr(R"("batches":1,"records":1,"batches_in_flight":0,)"
                             R"("records_in_flight":0,"flow_dropped":true)"));
  EXPECT_THAT(log, HasSubstr("Graceful shutdown complete, using code 0"));
  EXPECT_EQ((*ingest)->Requests().size(), 2u) << "the batch in hand is sent once more";
}

// An ingest that takes connections and never answers: every way out ends the process within the
// stop budget (6 s here) with its own code, and the last line counts the records not uploaded.
TEST(ClientProcessTest, EveryExitIsBoundedWhenTheIngestNeverAnswers) {
  struct Case {
    const char* name;
    int signo;  // 0: the low-traffic exit
    int code;
    std::string last;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 0, "Graceful shutdown complete, using code 0"},
      {"SIGUSR1", SIGUSR1, 60, "Graceful shutdown complete, using code 60"},
      {"low traffic", 0, 50, "Low traffic shutdown complete, using code 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zyproxy_client::testing::StalledIngest ingest;
    const int port = FreePortPair();
    auto args = ClientArgs("v5", port, ingest.BaseUrl());
    args.push_back("-dump=50");
    args.push_back("-healthcheck=off");
    std::vector<std::string> env = {"ZYPROXY_TEST_SHUTDOWN_BUDGET_MS=6000"};
    if (c.signo == 0) {
      args.push_back("-exit_low_traffic");
      env.push_back("ZYPROXY_TEST_IDLE_LIMIT_MS=1500");
    }
    ClientProcess p(args, env);
    ASSERT_TRUE(p.WaitForLog("Running UDP Processor")) << p.Log();
    SendUdp(port, V5Datagram({1, 2, 3}, 0));
    // A sender is waiting for the ingest's answer.
    ASSERT_TRUE(ingest.AwaitConnection(20s)) << p.Log();
    if (c.signo != 0) p.Signal(c.signo);
    const int code = p.Wait(20s);
    ingest.Shut();
    EXPECT_EQ(code, c.code) << p.Log();
    const std::string log = p.Log();
    const auto at = log.rfind(c.last);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string last = log.substr(log.rfind('\n', at) + 1);
    // The counts are numbers, and each of the three records is counted once: dropped, or in
    // flight when its request was out at the grace's end (the ingest takes the connection).
    const auto count = [&last](const std::string& name) -> int64_t {
      const std::string key = "\"" + name + "\":";
      const auto at = last.find(key);
      if (at == std::string::npos) return -1;
      const auto end = last.find_first_not_of("0123456789", at + key.size());
      if (end == at + key.size() || end == std::string::npos) return -1;
      if (last[end] != ',' && last[end] != '}') return -1;
      return std::stoll(last.substr(at + key.size(), end - at - key.size()));
    };
    const int64_t batches_dropped = count("batches_dropped"),
                  records_dropped = count("records_dropped"),
                  batches_in_flight = count("batches_in_flight"),
                  records_in_flight = count("records_in_flight");
    ASSERT_GE(batches_dropped, 0) << last;
    ASSERT_GE(records_dropped, 0) << last;
    ASSERT_GE(batches_in_flight, 0) << last;
    ASSERT_GE(records_in_flight, 0) << last;
    EXPECT_EQ(records_dropped + records_in_flight, 3) << last;
    EXPECT_GE(batches_dropped + batches_in_flight, 1) << last;
    EXPECT_LE(batches_dropped + batches_in_flight, 3) << last;
    EXPECT_GE(batches_in_flight, 1) << "the batch waiting for the answer: " << last;
  }
}

TEST(ClientProcessTest, BusyPortEndsWith70) {
  const int port = FreePortPair();
  int holder = socket(AF_INET, SOCK_DGRAM, 0);  // no address reuse
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ClientProcess p(ClientArgs("v5", port, "http://127.0.0.1:9"));
  EXPECT_EQ(p.Wait(), 70) << p.Log();
  EXPECT_THAT(p.Log(), HasSubstr("Cannot start client after "));
  close(holder);
}

// The program raises the soft descriptor limit it inherits to the hard one before it starts,
// and says so.
TEST(ClientProcessTest, RaisesTheDescriptorLimitAtStart) {
  const int port = FreePortPair();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ClientProcess p(ClientArgs("v5", port, "http://127.0.0.1:9"));  // inherits the low limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(p.WaitForLog("Open files limit (RLIMIT_NOFILE)")) << p.Log();
  const std::string hard = std::to_string(saved.rlim_max);
  EXPECT_THAT(p.Log(), HasSubstr(R"("before":512,"after":)" + hard + R"(,"hard":)" + hard));
}

// The HTTP listener on the flow port serves the process's own figures for Prometheus.
TEST(ClientProcessTest, MetricsExpositionOnTheHttpListener) {
  const int port = FreePortPair();
  auto args = ClientArgs("v5", port, "http://127.0.0.1:9");
  args.push_back("-healthcheck=off");
  ClientProcess p(args);
  ASSERT_TRUE(p.WaitForLog("Running UDP Processor")) << p.Log();
  common::tx::http::TransportOptions options;
  options.total_timeout = 5s;
  common::tx::http::RoundTripper client(std::move(options));
  auto r = client.RoundTrip(common::tx::http::Request{
      "GET", "http://127.0.0.1:" + std::to_string(port) + "/metrics", {}, ""});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("\nprocess_cpu_seconds_total "));
  EXPECT_THAT(r->body, HasSubstr("\nprocess_open_fds "));
  // The page may hold the /expo drop counts, whose name is exported as it is.
  auto check = test::promtool::CheckMetrics(r->body);
  EXPECT_TRUE(test::promtool::Passes(
      check, {"client_ExpoDrops counter metrics should have \"_total\" suffix",
              "client_ExpoDrops metric names should be written in 'snake_case' not 'camelCase'"}))
      << ::testing::PrintToString(check.problems);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// Metric families posted to "/expo" on the client's own port (as the proxy hands it) arrive at
// the ingest service as records of the device; "/hc" answers on the same port throughout.
TEST(ClientProcessTest, MetricFamiliesOnTheClientsPort) {
  auto ingest = FakeService::Start(FakeService::Kind::kIngest);
  ASSERT_TRUE(ingest) << ingest.error().What();
  const int port = FreePortPair();
  auto args = ClientArgs("zyflow", port, (*ingest)->BaseUrl());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  args.push_back("-http_udr=" + addr);
  args.push_back("-custom_cols=APP_PROTOCOL=1,INT64_00=20,INT00=10,STR00=30");
  ClientProcess p(args, kFastHealth);
  ASSERT_TRUE(p.WaitForLog("Expo CLIENT HTTP listener bound on " + addr + "/expo")) << p.Log();
  ASSERT_TRUE(p.WaitForLog("HC online")) << p.Log();
  common::tx::http::TransportOptions options;
  options.total_timeout = 5s;
  common::tx::http::RoundTripper client(std::move(options));
  auto post = client.RoundTrip(common::tx::http::Request{
      "POST", "http://" + addr + "/expo", {}, "# TYPE foo gauge\nfoo{a=\"b\"} -2.5\n"});
  ASSERT_TRUE(post) << post.error().What();
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "GOOD");
  auto hc = client.RoundTrip(common::tx::http::Request{"GET", "http://" + addr + "/hc", {}, ""});
  ASSERT_TRUE(hc) << hc.error().What();
  EXPECT_EQ(hc->status, 200);
  // The receiver's drop counts are on the process's "/metrics", beside its own figures.
  auto page =
      client.RoundTrip(common::tx::http::Request{"GET", "http://" + addr + "/metrics", {}, ""});
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_THAT(page->body, HasSubstr("\nclient_ExpoDrops{reason=\"queue_full\"} 0\n"));
  EXPECT_THAT(page->body, HasSubstr("\nprocess_open_fds "));

  std::vector<zyflow::Batch> keep;
  ASSERT_TRUE(Eventually([&] { return !Uploaded(**ingest, keep).empty(); })) << p.Log();
  auto records = Uploaded(**ingest, keep);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].DeviceId(), 42u);
  EXPECT_EQ(records[0].AppProtocol(), 7u);
  bool value_seen = false;
  for (const auto& c : records[0].Custom().ToArray()) {
    if (c.Id() == 20) {
      EXPECT_EQ(c.Value().Uint64Val(), 0xFFFFFFFFFFFFFFFEu);
      value_seen = true;
    }
  }
  EXPECT_TRUE(value_seen);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  for (const char* line :
       {"Expo Client HTTP listener stopping", "Expo Halted", "Expo Client HTTP listener exiting"}) {
    EXPECT_THAT(p.Log(), HasSubstr(line));
  }
}

// A port on loopback that nothing listens on.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// URL passwords (of -servers, -api and of a -local_proxy that does not parse) reach no log line,
// no printed text, no error and no health-port reply.
TEST(ClientProcessTest, UrlPasswordsStayOutOfEveryOutput) {
  // A word that no path or name in the output holds by chance.
  const std::string kSecret = "pw4Tq9zK";
  // The ingest refuses the first upload, so the sender logs the URL of a try.
  auto ingest = FakeService::Start(FakeService::Kind::kIngest, {{"statuses", {503, 200}}});
  ASSERT_TRUE(ingest) << ingest.error().What();
  const std::string servers =
      "http://u:" + kSecret + "@127.0.0.1:" + std::to_string((*ingest)->port());
  const int port = FreePortPair();
  auto args = ClientArgs("v5", port, servers);
  args.push_back("-local_proxy=http://u:" + kSecret + "@%zz");
  ClientProcess accepted(args, kFastHealth);

  // An ingest that cannot be reached: transport errors and the give-up line name the URL.
  const int unreachable_port = FreePortPair();
  auto unreachable_args = ClientArgs(
      "v5", unreachable_port, "http://u:" + kSecret + "@127.0.0.1:" + std::to_string(ClosedPort()));
  unreachable_args.push_back("-healthcheck=off");
  ClientProcess unreachable(unreachable_args);

  // Proxy mode stops at its identity request; its fatal line quotes the API URL and the error
  // of a proxy that does not parse, in both ways a proxy text can fail.
  std::vector<std::unique_ptr<ClientProcess>> proxies;
  for (const std::string& proxy :
       {"http://u:" + kSecret + "@%zz", "http://u:" + kSecret + "@h st"}) {
    proxies.push_back(std::make_unique<ClientProcess>(std::vector<std::string>{
        "-type=proxy", "-api=http://u:" + kSecret + "@127.0.0.1:" + std::to_string(ClosedPort()),
        "-servers=" + servers, "-local_proxy=" + proxy, "-api_email=ops@example.com",
        "-api_token=tok", "-logstash=DISABLE", "-metrics=none", "-stdout", "-healthcheck=off"}));
  }

  ASSERT_TRUE(accepted.WaitForLog("HC online")) << accepted.Log();
  ASSERT_TRUE(unreachable.WaitForLog("Running UDP Processor")) << unreachable.Log();
  SendUdp(port, V5Datagram({1}, 0));
  SendUdp(unreachable_port, V5Datagram({1}, 0));
  ASSERT_TRUE(Eventually([&] { return (*ingest)->Requests().size() >= 2; })) << accepted.Log();
  const std::string status = AskHealthPort(port + 1, "status\n");
  EXPECT_THAT(status, HasSubstr("Sending To: http://u:xxxxx@127.0.0.1:" +
                                std::to_string((*ingest)->port()) + "/bvf\n"));
  EXPECT_THAT(status, Not(HasSubstr(kSecret)));
  accepted.Signal(SIGTERM);
  EXPECT_EQ(accepted.Wait(), 0) << accepted.Log();
  std::string log = accepted.Log();
  EXPECT_THAT(log, HasSubstr("Unable to parse local proxy to url. No local proxy will be used."));
  EXPECT_THAT(log, HasSubstr("\"local_proxy_str\":\"http://u:xxxxx@%zz\""));
  EXPECT_THAT(log, Not(HasSubstr("Using local proxy")));
  EXPECT_THAT(log, Not(HasSubstr("Error setting proxy"))) << "an unparsed proxy is not used";
  EXPECT_THAT(log, HasSubstr("\"destination_url\":\"http://u:xxxxx@127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("got non-200"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));

  ASSERT_TRUE(unreachable.WaitForLog("giving up POST after multiple failed tries"))
      << unreachable.Log();
  log = unreachable.Log();
  EXPECT_THAT(log, HasSubstr("send POST request failed"));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));

  for (auto& p : proxies) {
    ASSERT_TRUE(p->WaitForLog("Invalid API information http://u:xxxxx@127.0.0.1:")) << p->Log();
    // The message is printed as well as logged; both are in the output by now.
    ASSERT_TRUE(p->WaitForLog("\nInvalid API information")) << p->Log();
    EXPECT_THAT(p->Log(), HasSubstr("region: http://u:xxxxx@127.0.0.1:"));
    EXPECT_THAT(p->Log(), Not(HasSubstr(kSecret)));
  }
}

// A stop signal during the pause ends start-up with 51, however long the pause (an hour's ends
// at once).
TEST(ClientProcessTest, SignalDuringSleepEndsWith51) {
  for (const char* ms : {"1500", "3600000"}) {
    SCOPED_TRACE(ms);
    const int port = FreePortPair();
    auto args = ClientArgs("v5", port, "http://127.0.0.1:9");
    args.push_back(std::string("-sleep=") + ms);
    ClientProcess p(args);
    ASSERT_TRUE(p.WaitForLog(std::string("Sleeping ") + ms + " ms before continuing")) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 51) << p.Log();
    EXPECT_THAT(p.Log(), HasSubstr("Signaled during startup after "));
  }
}

// A web API that takes the connection and never answers holds construction (the layer-2 SAP
// tagger's dimension check); a stop signal then ends start-up at once, with 51.
TEST(ClientProcessTest, SignalWhileConstructionWaitsOnTheWebApiEndsWith51) {
  const int api = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(api, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(api, 4), 0);
  socklen_t len = sizeof a;
  getsockname(api, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = FreePortPair();
  auto args = ClientArgs("v5", port, "http://127.0.0.1:9");
  args.push_back("-snmp_ip=127.0.0.1");
  args.push_back("-device_subtype=nokialayer2");
  args.push_back("-tag_url=http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                 "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags");
  ClientProcess p(args);
  pollfd waiting{api, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 20000), 1) << p.Log();
  const int held = accept(api, nullptr, nullptr);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 51) << p.Log();
  EXPECT_THAT(p.Log(), HasSubstr("Signaled during startup after "));
  EXPECT_THAT(p.Log(), Not(HasSubstr("Ready to go.")));
  close(held);
  close(api);
}

// Settings that ask for parts this build does not have end start-up with a clear message.
TEST(ClientProcessTest, UnbuiltComponentsRefuseToStart) {
  const int port = FreePortPair();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-dns=127.0.0.1:53", "couldn't create resolver: neither internal nor private IPs specified"},
  };
  std::vector<std::unique_ptr<ClientProcess>> runs;
  for (const auto& [flag, text] : cases) {
    auto args = ClientArgs("v5", port, "http://127.0.0.1:9");
    args.push_back(flag);
    runs.push_back(std::make_unique<ClientProcess>(args));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(runs[i]->Wait(), 10) << runs[i]->Log();
    EXPECT_THAT(runs[i]->Log(), HasSubstr(cases[i].second));
  }
}

// Mask files that cannot be used end start-up with the reason; the log names the file.
TEST(ClientProcessTest, UnusableMaskFileRefusesToStart) {
  const int port = FreePortPair();
  struct Case {
    std::string content;  // empty: no such file
    std::string text;     // after the quoted file name
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"24, 96\n",
       ": invalid v6 CIDR in \\\"24, 96\\\": strconv.Atoi: parsing \\\" 96\\\": invalid syntax"},
      {"24\n",
       ": expected comma-separated v4 and v6 CIDR masks (e.g. \\\"24,96\\\"), but got "
       "\\\"24\\\""},
      {"24,96\n" + std::string(70000, '1') + "\n", ""},
  };
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<ClientProcess>> runs;
  for (const Case& c : cases) {
    char path[] = "/tmp/maskXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    paths.push_back(path);
    if (c.content.empty()) {
      unlink(path);
    } else {
      std::ofstream(path) << c.content;
    }
    auto args = ClientArgs("v5", port, "http://127.0.0.1:9");
    args.push_back(std::string("-mask_file=") + path);
    runs.push_back(std::make_unique<ClientProcess>(args));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content.substr(0, 10));
    EXPECT_EQ(runs[i]->Wait(), 10) << runs[i]->Log();
    const std::string name = "\\\"" + paths[i] + "\\\"";
    const std::string failed = "create IP Masker failed: " + paths[i] + ", ";
    std::string want = failed + "bad IP mask file " + name + cases[i].text;
    if (i == 0) want = failed + "failed to open " + name;
    if (i == 3) want = "failure scanning IP mask file " + name + ": bufio.Scanner: token too long";
    EXPECT_THAT(runs[i]->Log(), HasSubstr(want));
    unlink(paths[i].c_str());
  }
}

// A silent device ends with 50, but first uploads what it holds and logs why.
TEST(ClientProcessTest, LowTrafficExitDrainsFirst) {
  auto ingest = FakeService::Start(FakeService::Kind::kIngest);
  ASSERT_TRUE(ingest) << ingest.error().What();
  const int port = FreePortPair();
  auto args = ClientArgs("v5", port, (*ingest)->BaseUrl());
  args.push_back("-dump=3600000");
  args.push_back("-exit_low_traffic");
  args.push_back("-healthcheck=off");
  ClientProcess p(args, {"ZYPROXY_TEST_IDLE_LIMIT_MS=1500"});
  ASSERT_TRUE(p.WaitForLog("Running UDP Processor")) << p.Log();
  SendUdp(port, V5Datagram({9}, 0));
  EXPECT_EQ(p.Wait(), 50) << p.Log();
  const std::string log = p.Log();
  EXPECT_THAT(log, HasSubstr("Exiting due to low traffic: udp "));
  EXPECT_THAT(log, HasSubstr("Low traffic shutdown complete, using code 50"));
  std::vector<zyflow::Batch> keep;
  auto records = Uploaded(**ingest, keep);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Ipv4SrcAddr(), 0x0a000009u);
}

// The internal type has a real listener but never leaves for low traffic.
TEST(ClientProcessTest, InternalNeverExitsForLowTraffic) {
  const int port = FreePortPair();
  auto args = ClientArgs("internal", port, "http://127.0.0.1:9");
  args.push_back("-exit_low_traffic");
  args.push_back("-healthcheck=off");
  ClientProcess p(args, {"ZYPROXY_TEST_IDLE_LIMIT_MS=100"});
  ASSERT_TRUE(p.WaitForLog("Will not check devices for low traffic")) << p.Log();
  EXPECT_THAT(p.Log(), HasSubstr("Turning off case of exiting on low traffic"));
  std::this_thread::sleep_for(1s);  // ten idle limits
  EXPECT_TRUE(p.Running()) << p.Log();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

}  // namespace
}  // namespace cmd::zyproxy
