#include "pkg/client/tsdb/tsdb.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/legacy/metrics/meter.h"
#include "platform/bounded/bounded_map.h"
#include "platform/serve/fd_limit.h"
#include "platform/serve/serve_testing.h"
#include "platform/zlog/writer.h"

namespace client::tsdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace platform::serve::testing;

TEST(DecodeTest, Lines) {
  struct Case {
    std::string line;
    std::string error;  // empty: decodes
    uint32_t mtype = 0;
    uint64_t time = 0, value = 0;
    std::map<std::string, std::string> tags = {};
  };
  const std::string overflow = "18446744073709551616";
  const Case cases[] = {
      {"put eos.intfcounter.counter 1000 5 host=10.0.0.1 intf=Ethernet1 type=Ucast direction=in",
       "",
       metricPortCounter,
       1000,
       5,
       {{"host", "10.0.0.1"}, {"intf", "Ethernet1"}, {"type", "Ucast"}, {"direction", "in"}}},
      {"put eos.intfport.eth.portid 1 18446744073709551615 host=h intf=Ethernet2",
       "",
       metricPortId,
       1,
       18446744073709551615u,
       {{"host", "h"}, {"intf", "Ethernet2"}}},
      {"put eos.intfpktcounter.counter 0 0 host=h", "", metricPktCounter, 0, 0, {{"host", "h"}}},
      // A later tag of the same name wins; a carriage return stays in the last value; a tab
      // between tags is no blank, so it stays inside a value.
      {"put eos.intfpktcounter.counter 7 8 host=a host=b",
       "",
       metricPktCounter,
       7,
       8,
       {{"host", "b"}}},
      {"put eos.intfpktcounter.counter 7 8 host=a\r",
       "",
       metricPktCounter,
       7,
       8,
       {{"host", "a\r"}}},
      {"put eos.intfpktcounter.counter 7 8 x=a\thost=b",
       "Parsing error: invalid host tag in, "
       "put eos.intfpktcounter.counter 7 8 "
       "x=a\thost=b"},
      {"put eos.intfcounter.counter 1 1 host=a intf=Ethernet1/1",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 1 host=a "
       "intf=Ethernet1/1"},
      {"put eos.intfcounter.counter 1 1 host=a intf=Port-Channel1",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 1 host=a "
       "intf=Port-Channel1"},
      {"put x 1 1 a=b", "Parsing error: invalid metric x in, put x 1 1 a=b"},
      {"put eos.intfcounter.counter 1 1 a=b",
       "Parsing error: invalid host tag in, put eos.intfcounter.counter 1 1 a=b"},
      {"put eos.corecpu.cpu.utilization.total 1 1 host=a", "Drop unknown metric"},
      {"put x.eos.totalcpu.cpu.utilization 1 1 host=a", "Drop unknown metric"},
      {"put eos.intfcounter.counter " + overflow + " 1 host=a",
       "Parsing error: invalid timestamp in, put eos.intfcounter.counter " + overflow +
           " 1 host=a"},
      {"put eos.intfcounter.counter 1 " + overflow + " host=a",
       "Parsing error: invalid value in, put eos.intfcounter.counter 1 " + overflow + " host=a"},
      // A trailing blank matches the pattern but leaves an empty tag.
      {"put eos.intfcounter.counter 1 1 host=a ",
       "Parsing error: invalid tags in, put eos.intfcounter.counter 1 1 host=a "},
      {"put eos.intfcounter.counter 1 -1 host=a",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 -1 host=a"},
      {"put eos.intfcounter.counter 1 1.5 host=a",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 1.5 host=a"},
      {"put  eos.intfcounter.counter 1 1 host=a",
       "Parsing error: invalid format in, put  eos.intfcounter.counter 1 1 host=a"},
      {"put eos.intfcounter.counter 1 1 host=a  intf=b",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 1 host=a  intf=b"},
      {"put eos.intfcounter.counter 1 1 host1=a",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 1 host1=a"},
      {"PUT eos.intfcounter.counter 1 1 host=a",
       "Parsing error: invalid format in, PUT eos.intfcounter.counter 1 1 host=a"},
      {"", "Parsing error: invalid format in, "},
      // Bad input is quoted up to 80 bytes.
      {"put eos.intfcounter.counter 1 1 host=" + std::string(200, 'a') + "/",
       "Parsing error: invalid format in, put eos.intfcounter.counter 1 1 host=" +
           std::string(43, 'a') + "... (238 bytes)"},
      {"put " + std::string(100, 'x') + " 1 1 a=b",
       "Parsing error: invalid metric " + std::string(80, 'x') + "... (100 bytes) in, put " +
           std::string(76, 'x') + "... (112 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = decode(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().What(), c.error);
      const bool cpu = c.error == "Drop unknown metric";
      EXPECT_EQ(s.error().Is(errDropUnknownMetric), cpu);
      EXPECT_EQ(s.error().Is(ParserError), !cpu);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().What();
    EXPECT_EQ(s->mtype, c.mtype);
    EXPECT_EQ(s->time, c.time);
    EXPECT_EQ(s->value, c.value);
    EXPECT_EQ(s->tags, c.tags);
  }
}

// Column ids: APP_PROTOCOL 1, INT00 20, INT01 21, INT64_0i 100 + i.
std::shared_ptr<const customs::CustomColumn> Columns() {
  customs::ColumnMap m{{"APP_PROTOCOL", 1}, {"INT00", 20}, {"INT01", 21}};
  for (int i = 0; i < 10; ++i) m["INT64_0" + std::to_string(i)] = 100 + i;
  return customs::NewCustomColumn(m);
}

using Customs = std::map<uint32_t, std::pair<char, uint64_t>>;
Customs CustomsOf(const zyflow::Record& r) {
  Customs out;
  zyflow::Custom_List l = r->Custom();
  for (int i = 0; i < l.Len(); ++i) {
    zyflow::Custom c = l.At(i);
    switch (c.Value().Which()) {
      case zyflow::CUSTOMVALUE_UINT32VAL:
        out[c.Id()] = {'u', c.Value().Uint32Val()};
        break;
      case zyflow::CUSTOMVALUE_UINT64VAL:
        out[c.Id()] = {'U', c.Value().Uint64Val()};
        break;
      default:
        out[c.Id()] = {'?', 0};
    }
  }
  return out;
}

// A TCP connection to the listener, from loopback address `from`; Close half-closes and waits
// for the listener to close its side, so that every complete line sent has been read.
class Conn {
 public:
  explicit Conn(const std::string& addr, const std::string& from = "127.0.0.1") {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{}, src{};
    sa.sin_family = src.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { Close(); }
  void Send(const std::string& text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    char c;
    EXPECT_LE(::recv(fd_, &c, 1, 0), 0);  // the listener's close (a reset once it stopped)
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class TsdbTest : public ::testing::Test {
 protected:
  void Start(uint64_t sample_rate = 1, Options options = {}, InterfaceLookup lookup = nullptr,
             std::string snmp_ip = "10.9.9.9") {
    met_->HTTPPkts = kit::legacy::metrics::NewMeter();
    met_->HTTPTotal = kit::legacy::metrics::NewMeter();
    if (!options.now_nano) options.now_nano = [] { return int64_t{1700000000000000000}; };
    // A batch goes on with the first line of a later time (or the connection's end), not at a
    // pause that a busy machine may put between the lines of a test.
    if (options.round_pause == Options().round_pause) options.round_pause = std::chrono::minutes(5);
    if (!options.throttle_now) {
      options.throttle_now = [c = throttle_clock_] {
        return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(c->load()));
      };
    }
    if (!options.clock) {
      options.clock = [c = clock_] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(c->load()));
      };
    }
    // Not limited per call site: the lines a test looks for are there however many came before
    // in the process.
    auto t = NewTSDBListener("127.0.0.1:0", out_, Columns(), met_, sample_rate, snmp_ip,
                             Logger(log_, platform::zlog::Level::kDebug).WithLineNet(nullptr),
                             std::move(lookup), std::move(options));
    ASSERT_TRUE(t.has_value()) << t.error().What();
    t_ = std::move(*t);
  }
  // Starts with the -snmp_ip host's table seeded with "Marker" as port 99: its lines of a type
  // without a counter give a record whatever happens to the other hosts' tables.
  void StartWithMarker(std::string snmp_ip, Options options = {}) {
    client::api::DeviceData seed = client::api::NewDeviceData();
    (*seed.InterfaceData)["99"].Index = "99";
    (*seed.InterfaceData)["99"].Description = "Marker";
    Start(
        1, std::move(options),
        [seed]() -> platform::Result<client::api::DeviceData> { return seed; }, std::move(snmp_ip));
  }
  void TearDown() override {
    if (t_) t_->Close();
  }
  // Sends the lines over one connection and closes it.
  void Push(const std::string& lines) {
    Conn c(t_->Addr());
    c.Send(lines);
    c.Close();
  }
  // Records up to and including the one of port `marker`, which a batch pushed last makes.
  std::vector<zyflow::Record> Until(uint32_t marker) {
    std::vector<zyflow::Record> out;
    while (auto r = out_->ReceiveFor(std::chrono::seconds(30))) {
      const bool last = (*r)->InputPort() == marker;
      out.push_back(std::move(*r));
      if (last) return out;
    }
    ADD_FAILURE() << "no record of port " << marker << "; log:\n" << log_->Text();
    return out;
  }
  std::string Log() const { return log_->Text(); }
  // Moves the clock of the log throttles past their interval.
  void Later() { *throttle_clock_ += 11; }
  // Moves the clock that hosts' grace is counted in.
  void Advance(int64_t seconds) { *clock_ += seconds; }

  std::shared_ptr<RecordQueue> out_ = std::make_shared<RecordQueue>(1000);
  std::shared_ptr<common::metrics::ClientDeviceMetrics> met_ =
      std::make_shared<common::metrics::ClientDeviceMetrics>();
  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  std::unique_ptr<TSDBListen> t_;
  std::shared_ptr<std::atomic<int64_t>> throttle_clock_ =
      std::make_shared<std::atomic<int64_t>>(1000);
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(5000);
};

std::string Counter(uint64_t ts, const std::string& intf, const std::string& type,
                    const std::string& dir, uint64_t value, const std::string& host = "127.0.0.1") {
  return "put eos.intfcounter.counter " + std::to_string(ts) + " " + std::to_string(value) +
         " host=" + host + " intf=" + intf + " type=" + type + " direction=" + dir + "\n";
}
std::string PortId(uint64_t ts, const std::string& intf, uint64_t id,
                   const std::string& host = "127.0.0.1") {
  return "put eos.intfport.eth.portid " + std::to_string(ts) + " " + std::to_string(id) +
         " host=" + host + " intf=" + intf + "\n";
}

// The deltas of ifHCInOctets (column 100) by port, of the records of one batch ending with the
// marker's.
std::map<uint32_t, uint64_t> InOctets(const std::vector<zyflow::Record>& records) {
  std::map<uint32_t, uint64_t> out;
  for (const auto& r : records) {
    const Customs c = CustomsOf(r);
    if (auto it = c.find(100); it != c.end()) out[r->InputPort()] = it->second.second;
  }
  return out;
}

// The messages of the counts' lines: a host's own, and the one naming hosts.
const std::string kLostMessage =
    "Readings of the host dropped, past its grace without a connection or to make room for a host "
    "whose readings are used: the interval up to its next batch cannot be computed";
const std::string kLostSummary = "Readings of the hosts named dropped";
const std::string kNoRoomMessage =
    "Lines of the host dropped: no room for its tables, held by hosts whose readings are used";
const std::string kNoRoomSummary = "Lines of the hosts named dropped: no room for their tables";
const std::string kRefusedReadingsMessage =
    "Readings of the host not kept: no room for new ports or counters, the tables held by hosts "
    "whose readings are used";
const std::string kRefusedReadingsSummary = "Readings of the hosts named not kept for want of room";
const std::string kUnknownPortMessage =
    "Counter lines of the host dropped: they name an interface it has no port id for";
const std::string kUnknownPortSummary =
    "Counter lines of the hosts named dropped: interfaces without a port id";
const std::string kEarlyMessage =
    "Batches of the host skipped as older than the readings used: they came late, or from before "
    "a reset";
const std::string kEarlySummary =
    "Batches of the hosts named skipped as older than the readings used";
const std::string kRefusedMessage = "Connections refused since the last line";
const std::string kRefusedSummary = "Connections refused, by reason";

// The log's lines with one of the messages, as JSON.
std::vector<nlohmann::json> LinesOf(const std::string& text, const std::string& message,
                                    const std::string& or_message = "") {
  std::vector<nlohmann::json> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("m")) continue;
    if (j["m"] == message || (!or_message.empty() && j["m"] == or_message)) out.push_back(j);
  }
  return out;
}

// The sum of a count's field over lines.
uint64_t Sum(const std::vector<nlohmann::json>& lines, const std::string& field) {
  uint64_t n = 0;
  for (const auto& l : lines) n += l.value(field, uint64_t{0});
  return n;
}

// A count told per host, by host: its own lines and the lines naming hosts.
std::map<std::string, uint64_t> ToldByHost(const std::string& text, const std::string& message,
                                           const std::string& summary, const std::string& field) {
  std::map<std::string, uint64_t> by_host;
  for (const auto& l : LinesOf(text, message, summary)) {
    if (l.contains("host")) by_host[l["host"]] += l[field].get<uint64_t>();
    if (l.contains("hosts") && l["hosts"].is_object()) {
      for (const auto& [h, v] : l["hosts"].items()) by_host[h] += v[field].get<uint64_t>();
    }
  }
  return by_host;
}

TEST_F(TsdbTest, BatchesAtLeastThirtySecondsApartGiveDeltas) {
  // Third batch at 1030 is used (30 s after 1000); at 1025 it is dropped like the one at 1010.
  struct Case {
    uint64_t third;
    bool used;
  };
  for (const Case& c : {Case{1030, true}, Case{1025, false}}) {
    SCOPED_TRACE(c.third);
    Start(10);
    std::string lines = PortId(1000, "Ethernet1", 3) + PortId(1000, "Marker", 99);
    lines += Counter(1000, "Ethernet1", "Ucast", "in", 5) +
             Counter(1000, "Ethernet1", "Octets", "in", 5);
    lines += Counter(1010, "Ethernet1", "Ucast", "in", 6) +
             Counter(1010, "Ethernet1", "Octets", "in", 6);
    lines += Counter(c.third, "Ethernet1", "Ucast", "in", 8) +
             Counter(c.third, "Ethernet1", "Octets", "in", 8);
    lines += Counter(2000, "Marker", "Octets", "in", 1);
    Push(lines);
    auto got = Until(99);
    ASSERT_EQ(got.size(), c.used ? 3u : 2u);
    const zyflow::Record& first = got[0];
    EXPECT_EQ(first->InputPort(), 3u);
    EXPECT_EQ(first->OutputPort(), 3u);
    EXPECT_EQ(first->AppProtocol(), 6u);
    EXPECT_EQ(first->Protocol(), 30u);
    EXPECT_EQ(first->SampleRate(), 1u);
    EXPECT_TRUE(first->SampleAdj());
    EXPECT_EQ(first->TimestampNano(), 1700000000000000000);
    EXPECT_EQ(CustomsOf(first), (Customs{{1, {'u', 6}}, {100, {'U', 0}}, {101, {'U', 0}}}));
    if (c.used) {
      // Ucast 5 then 8 at sample rate 10: 30; octets 5 then 8: 3.
      const zyflow::Record& r = got[1];
      EXPECT_EQ(CustomsOf(r), (Customs{{1, {'u', 6}}, {100, {'U', 3}}, {101, {'U', 30}}}));
      EXPECT_EQ(r->InPkts(), 30u);
      EXPECT_EQ(r->InBytes(), 3u);
      EXPECT_EQ(r->OutPkts(), 0u);
    }
    t_->Close();
    t_.reset();
  }
  EXPECT_THAT(Log(), HasSubstr("Listener bound on 127.0.0.1:0"));
  EXPECT_THAT(Log(), HasSubstr("Stopping decoder"));
  EXPECT_THAT(Log(), HasSubstr("Stopping listener"));
}

TEST_F(TsdbTest, CountersWithinABatch) {
  Start(1);
  std::string lines = PortId(1000, "Et1", 1) + PortId(1000, "Et2", 2) + PortId(1000, "Et3", 3) +
                      PortId(1000, "Marker", 99);
  // Bases for every counter.
  for (const char* dir : {"in", "out"}) {
    for (const char* type : {"Ucast", "Octets", "Errors", "Discards", "Broadcast", "Multicast"}) {
      lines += Counter(1000, "Et1", type, dir, 100);
    }
  }
  lines += Counter(1000, "Et2", "Ucast", "in", 100);
  lines += Counter(1000, "Et3", "Ucast", "in", 100);
  // 30 s later: every counter of Et1 up by its own amount; the second "in Ucast" line of Et1 is
  // ignored. Et2's first line gives 0 (no change), so its second line counts. Et3 goes down, and
  // a line of an unknown type still makes a record.
  int step = 1;
  for (const char* dir : {"in", "out"}) {
    for (const char* type : {"Ucast", "Octets", "Errors", "Discards", "Broadcast", "Multicast"}) {
      lines += Counter(1030, "Et1", type, dir, 100 + step++);
    }
  }
  lines += Counter(1030, "Et1", "Ucast", "in", 500);
  lines += Counter(1030, "Et2", "Ucast", "in", 100) + Counter(1030, "Et2", "Ucast", "in", 107);
  lines += Counter(1030, "Et3", "Ucast", "in", 40);
  lines += Counter(1030, "Et3", "Gauge", "in", 1) + Counter(1030, "Et3", "Ucast", "both", 1);
  lines += Counter(1060, "Et3", "Ucast", "in", 45);
  lines += Counter(2000, "Marker", "Octets", "in", 1);
  Push(lines);
  std::map<std::pair<uint32_t, int>, Customs> seen;  // (port, nth record of it)
  std::map<uint32_t, int> count;
  std::map<uint32_t, uint64_t> out_pkts;
  for (auto& r : Until(99)) {
    const uint32_t port = r->InputPort();
    seen[{port, count[port]++}] = CustomsOf(r);
    if (port == 1 && count[port] == 2) out_pkts[port] = r->OutPkts();
  }
  // Et1: ifHCInOctets 100 (+2), ifHCInUcastPkts 101 (+1), ifHCOutOctets 102 (+8),
  // ifHCOutUcastPkts 103 (+7), ifInErrors INT00 20 (+3), ifOutErrors INT01 21 (+9), discards
  // 104 (+4) and 105 (+10), out multicast 106 (+12), out broadcast 107 (+11), in multicast 108
  // (+6), in broadcast 109 (+5); the error deltas as uint64 too.
  const Customs et1{{1, {'u', 6}},    {20, {'U', 3}},   {21, {'U', 9}},   {100, {'U', 2}},
                    {101, {'U', 1}},  {102, {'U', 8}},  {103, {'U', 7}},  {104, {'U', 4}},
                    {105, {'U', 10}}, {106, {'U', 12}}, {107, {'U', 11}}, {108, {'U', 6}},
                    {109, {'U', 5}}};
  EXPECT_EQ(seen[std::make_pair(1u, 1)], et1);
  EXPECT_EQ(out_pkts[1], 7u);
  EXPECT_EQ(seen[std::make_pair(2u, 1)], (Customs{{1, {'u', 6}}, {101, {'U', 7}}}));
  EXPECT_EQ(seen[std::make_pair(3u, 1)], (Customs{{1, {'u', 6}}, {101, {'U', 0}}}));
  EXPECT_EQ(seen[std::make_pair(3u, 2)],
            (Customs{{1, {'u', 6}}, {101, {'U', 5}}}));  // from the lower 40
  EXPECT_EQ(count[3], 3);
  EXPECT_EQ(met_->HTTPPkts->Count(), 38);  // every line, used or not
}

TEST_F(TsdbTest, HostsAndPorts) {
  client::api::DeviceData seed = client::api::NewDeviceData();
  (*seed.InterfaceData)["7"].Index = "7";
  (*seed.InterfaceData)["7"].Description = "Ethernet7";
  (*seed.InterfaceData)["x"].Index = "x";
  (*seed.InterfaceData)["x"].Description = "Bad";
  Start(1, {}, [seed]() -> platform::Result<client::api::DeviceData> { return seed; });
  EXPECT_THAT(Log(), HasSubstr("TSDB Listener pulled down 2 interfaces for 10.9.9.9 and stored 1 "
                               "locally."));
  // The SNMP address's table is seeded; another host's lines and an unknown interface are
  // dropped with a warning.
  Push(PortId(1000, "Ethernet1", 1) + PortId(1000, "Ethernet8", 8, "10.1.1.1") +
       Counter(1000, "Ethernet7", "Ucast", "in", 1, "10.9.9.9") +
       Counter(1000, "Ethernet7", "Ucast", "in", 1, "10.1.1.1") +
       Counter(1000, "Ethernet9", "Ucast", "in", 1, "10.9.9.9") +
       // A line with no line feed at the end is not used.
       "put eos.intfport.eth.portid 2000 50 host=10.9.9.9 intf=Ethernet7");
  auto got = Until(7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(Log(), HasSubstr("Unknown host 10.1.1.1"));
  EXPECT_THAT(Log(), HasSubstr("Unknown port Ethernet9 host 10.9.9.9"));
  // The SNMP address's table stays, still at port 7.
  Push(Counter(3000, "Ethernet7", "Ucast", "in", 3, "10.9.9.9"));
  got = Until(7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(CustomsOf(got[0])[101], (std::pair<char, uint64_t>{'U', 2}));
  EXPECT_THAT(Log(), HasSubstr("Starting client 127.0.0.1:"));
  EXPECT_THAT(Log(), HasSubstr("Stopping client 127.0.0.1:"));
}

// Bad lines are counted; one line an interval tells of them.
TEST_F(TsdbTest, ParserErrorsAreLoggedAndTheConnectionGoesOn) {
  Start(1);
  Push(
      "put eos.intfcounter.counter 1 1 host=a intf=Ethernet1/1\n"
      "put x 1 1 a=b\n"
      "put eos.totalcpu.cpu.utilization 1 1 host=a\n" +
      PortId(1000, "Marker", 99) + Counter(1000, "Marker", "Ucast", "in", 1));
  Until(99);
  EXPECT_THAT(Log(), HasSubstr("Parsing error: invalid format in, put eos.intfcounter.counter 1 1 "
                               "host=a intf=Ethernet1/1"));
  EXPECT_THAT(Log(), Not(HasSubstr("invalid metric x")));
  EXPECT_EQ(t_->badLines(), 2u);
  EXPECT_THAT(Log(), Not(HasSubstr("cpu.utilization")));
  Later();
  Push("put y 1 1 a=b\n" + PortId(1000, "Marker", 99) + Counter(2000, "Marker", "Ucast", "in", 1));
  Until(99);
  EXPECT_THAT(Log(), HasSubstr(R"("suppressed":1)"));
  EXPECT_THAT(Log(), HasSubstr("Parsing error: invalid metric y in"));
  EXPECT_EQ(t_->badLines(), 3u);
}

// What a bound of all connections drops is counted and told in the host's lines in full: lines
// past the open batches' bytes (a connection's own open batch goes on first to make room, so
// those of another connection), and a line alone past a batch's bytes. Long lines are dropped up
// to their line feed.
TEST_F(TsdbTest, LongLinesAndLinesPastTheBoundsAreDroppedAndTold) {
  // Bounds that hold one counter line: no port id beside it (two port ids hold more than a counter
  // line of four tags), or any line but a port id of a long interface name.
  const std::string marker_line = Counter(2000, "Marker", "Ucast", "in", 1);
  const size_t marker = SampleBytes(*decode(marker_line.substr(0, marker_line.size() - 1)));
  struct Case {
    const char* name;
    Options options;
    std::string port_ids;
    uint64_t dropped;
    std::string line;
  };
  Options open, one;
  open.max_open_bytes = marker;
  one.max_batch_bytes = marker;
  std::string five;
  for (int i = 0; i < 5; ++i) five += PortId(1000, "Et" + std::to_string(i), i);
  const Case cases[] = {
      {"the open batches", open, five, 5, "the open batches hold " + std::to_string(marker)},
      {"a line past a batch", one, five + PortId(1000, std::string(400, 'E'), 7), 1,
       "bytes, past a batch's " + std::to_string(marker) + ", from 127.0.0.1:"},
  };
  const std::string kDroppedMessage =
      "Lines of the host dropped before they were decoded: the open batches of all connections, "
      "or the batch queue, held their bound";
  const std::string kDroppedSummary = "Lines of the hosts named dropped before they were decoded";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    Start(1, c.options);
    // Another connection's open batch holds a counter line meanwhile.
    auto holder = std::make_unique<Conn>(t_->Addr());
    holder->Send(Counter(1000, "Et9", "Octets", "in", 1));
    ASSERT_TRUE(WaitFor([&] { return met_->HTTPPkts->Count() == 1; }));
    Conn c2(t_->Addr());
    c2.Send(c.port_ids + std::string(100 * 1024, 'a') + "\n");
    ASSERT_TRUE(WaitFor([&] { return t_->droppedSamples() == c.dropped; }));
    holder.reset();
    c2.Close();
    Push(PortId(1000, "Marker", 99) + marker_line);
    Until(99);
    EXPECT_EQ(t_->droppedSamples(), c.dropped);
    EXPECT_THAT(Log(), HasSubstr("Parsing error: line longer than 65536 bytes"));
    EXPECT_THAT(Log(), HasSubstr(c.line));
    t_->Close();
    EXPECT_EQ(ToldByHost(Log(), kDroppedMessage, kDroppedSummary, "dropped_samples"),
              (std::map<std::string, uint64_t>{{"127.0.0.1", c.dropped}}));
    t_.reset();
  }
}

// A host's port table holds a bounded number of names and bytes: a new name past either is
// dropped and counted, while the names it holds still change their ids.
TEST_F(TsdbTest, PortTablesAreBounded) {
  struct Case {
    const char* name;
    size_t ports, bytes;
  } const cases[] = {{"names", 3, 1 << 20}, {"bytes", 100, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<RecordQueue>(1000);
    Options o;
    o.max_host_ports = c.ports;
    o.max_host_port_bytes = c.bytes;
    Start(1, o);
    // "Marker", "Et1" and "Et2" fill the table (12 bytes); "Et3" and "Et4" find no room.
    Push(PortId(1000, "Marker", 99) + PortId(1000, "Et1", 1) + PortId(1000, "Et2", 2) +
         PortId(1000, "Et3", 3) + PortId(1000, "Et4", 4) + PortId(1010, "Et1", 11) +
         Counter(1010, "Et1", "Ucast", "in", 1) + Counter(1010, "Et3", "Ucast", "in", 1) +
         Counter(1010, "Marker", "Ucast", "in", 1) + Counter(2000, "Marker", "Ucast", "in", 1));
    auto got = Until(99);
    ASSERT_EQ(got.size(), 2u) << Log();
    EXPECT_EQ(got[0]->InputPort(), 11u);
    EXPECT_EQ(t_->droppedPorts(), 2u);
    EXPECT_THAT(Log(), HasSubstr("Dropping interface Et3 of host 127.0.0.1: its port table is "
                                 "full"));
    EXPECT_THAT(Log(), Not(HasSubstr("Dropping interface Et4")));
    EXPECT_THAT(Log(), HasSubstr("Unknown port Et3 host 127.0.0.1"));
    t_->Close();
    t_.reset();
  }
}

// A switch's tables outlive its last connection for the grace, however it reconnects, and
// whoever else comes meanwhile. Past the grace its readings are dropped, counted and told in the
// host's lines, and its first batch after that gives new bases and no record. The -snmp_ip
// host's stay.
TEST_F(TsdbTest, AHostsTablesOutliveItsConnectionsForAGrace) {
  enum class Way { kCloseThenOpen, kOpenThenClose, kAnotherHostComes };
  struct Case {
    const char* name;
    std::string snmp_ip;
    Way way;
    int64_t away;  // seconds of the grace clock from the old connection's end to the new one
    // In-octets deltas by port of the new connection's first batch.
    std::map<uint32_t, uint64_t> first;
    uint64_t lost;
    bool older_first = false;  // the new connection first sends a batch older than the last used
  };
  const Case cases[] = {
      {"close, then open within the grace", "10.9.9.9", Way::kCloseThenOpen, 119, {{1, 30}}, 0},
      {"open, then close the old one", "10.9.9.9", Way::kOpenThenClose, 0, {{1, 30}}, 0},
      {"another host comes within the grace", "10.9.9.9", Way::kAnotherHostComes, 0, {{1, 30}}, 0},
      {"past the grace", "10.9.9.9", Way::kCloseThenOpen, 120, {}, 1},
      // Stamped before the last used batch, it is skipped rather than taken for bases.
      {"past the grace, an older batch first", "10.9.9.9", Way::kCloseThenOpen, 120, {}, 1, true},
      {"the -snmp_ip host past the grace", "127.0.0.1", Way::kCloseThenOpen, 3600, {{1, 30}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    // The -snmp_ip host and one more.
    Options o;
    o.max_hosts = 2;
    StartWithMarker(c.snmp_ip, o);
    auto batch = [&](uint64_t ts, uint64_t octets) {
      return PortId(ts, "Et1", 1) + Counter(ts, "Et1", "Octets", "in", octets) +
             Counter(ts, "Marker", "Gauge", "in", 1, c.snmp_ip) + PortId(ts + 30, "Et1", 1);
    };
    auto old = std::make_unique<Conn>(t_->Addr());
    old->Send(batch(1000, 100));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 0}}));
    std::unique_ptr<Conn> next;
    if (c.way == Way::kOpenThenClose) next = std::make_unique<Conn>(t_->Addr());
    old.reset();
    if (c.snmp_ip != "127.0.0.1" && c.way != Way::kOpenThenClose) {
      ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
    }
    Advance(c.away);
    if (c.way == Way::kAnotherHostComes) {
      Conn other(t_->Addr(), "127.0.0.2");
      other.Send(PortId(1000, "Et1", 1, "127.0.0.2") +
                 Counter(1000, "Et1", "Octets", "in", 5, "127.0.0.2") +
                 PortId(1001, "Et1", 1, "127.0.0.2"));
      ASSERT_TRUE(WaitFor([&] { return t_->droppedNoRoom() == 1; }));
    } else if (c.lost > 0) {
      // The decoder drops it by itself, with nothing on the queue.
      ASSERT_TRUE(WaitFor([&] { return t_->lostReadings() == 1; }));
    }
    if (!next) next = std::make_unique<Conn>(t_->Addr());
    if (c.older_first) {
      next->Send(PortId(990, "Et1", 1) + Counter(990, "Et1", "Octets", "in", 90) +
                 PortId(991, "Et1", 1));
      ASSERT_TRUE(WaitFor([&] { return t_->stampedEarly() == 1; }));
    }
    next->Send(batch(1030, 130));
    EXPECT_EQ(InOctets(Until(99)), c.first);
    next->Send(batch(1060, 150));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 20}}));
    EXPECT_EQ(t_->lostReadings(), c.lost);
    next.reset();
    t_->Close();
    const auto lost = LinesOf(Log(), kLostMessage);
    EXPECT_EQ(Sum(lost, "lost_readings"), c.lost);
    if (c.lost > 0) {
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_EQ(lost[0]["host"], "127.0.0.1");
      EXPECT_EQ(lost[0]["grace_s"], 120);
      EXPECT_EQ(lost[0]["ports"], 1);
      EXPECT_THAT(Log(), HasSubstr("Host 127.0.0.1 is back after its readings were dropped: this "
                                   "batch gives new bases and no records"));
    }
    EXPECT_THAT(Log(), Not(HasSubstr("Unknown")));
    t_.reset();
  }
}

// After a host's readings were lost, each port's first batch back gives a base and no record,
// whichever batch it comes in, and a batch from before the loss never becomes a base; a stamp a
// day ahead that the switch did not confirm since does not hold the return back.
TEST_F(TsdbTest, AfterALossEachPortsFirstBatchBackGivesABase) {
  struct Case {
    const char* name;
    bool ahead;  // one batch a day ahead before the switch goes away
  };
  for (const Case& c : {Case{"the clock right", false}, Case{"a day ahead for one batch", true}}) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    Options o;
    o.max_hosts = 2;
    StartWithMarker("10.9.9.9", o);
    // A batch of the ports given (1: Et1, 2: Et2) and the marker; port ids with the first. A
    // connection's open batch goes on with a line of a later stamp: `end` sends one.
    auto batch = [](uint64_t ts, std::map<int, uint64_t> octets, bool ids = false,
                    bool end = false) {
      std::string lines;
      if (ids) lines += PortId(ts, "Et1", 1) + PortId(ts, "Et2", 2);
      for (const auto& [port, v] : octets) {
        lines += Counter(ts, "Et" + std::to_string(port), "Octets", "in", v);
      }
      lines += Counter(ts, "Marker", "Gauge", "in", 1, "10.9.9.9");
      return end ? lines + PortId(ts + 1, "Et1", 1) : lines;
    };
    auto conn = std::make_unique<Conn>(t_->Addr());
    conn->Send(batch(1000, {{1, 100}, {2, 200}}, true) +
               batch(1030, {{1, 130}, {2, 230}}, false, true));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 0}, {2, 0}}));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 30}, {2, 30}}));
    if (c.ahead) {
      conn->Send(batch(1060 + 86400, {{1, 160}, {2, 260}}) +
                 batch(1065, {{1, 165}, {2, 265}}, false, true));
      EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 30}, {2, 30}}));
      EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 5}, {2, 5}}));
    }
    conn.reset();
    ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
    Advance(120);
    ASSERT_TRUE(WaitFor([&] { return t_->lostReadings() == 1; }));
    // Back 200 s on, a port a batch: each first batch a base without a record.
    conn = std::make_unique<Conn>(t_->Addr());
    conn->Send(batch(1265, {{1, 365}}, true) + batch(1270, {{2, 470}}, false, true));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{}));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{}));
    // A batch from before the loss: skipped, not taken for port 2's base.
    conn->Send(Counter(1020, "Et1", "Octets", "in", 120) +
               Counter(1020, "Et2", "Octets", "in", 220) +
               batch(1300, {{1, 400}, {2, 500}}, false, true));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{1, 35}, {2, 30}}));
    EXPECT_EQ(t_->stampedEarly(), 1u);
    conn.reset();
    t_->Close();
    EXPECT_EQ(LinesOf(Log(), kLostMessage).size(), 1u);
    t_.reset();
  }
}

// A switch back past its grace on a clock behind sends batches stamped before its readings were
// lost: skipped, and kept as what the port saw, in whatever order they come, whole rounds or split
// over two stamps. Restarted again on a clock further behind once its first readings back are
// taken as a new port's, it counts from the readings of then; a replay of the skipped batches
// (stamped ahead of those, reading more), whole or half a round, is skipped too, never counted
// against them. So after a second loss.
TEST_F(TsdbTest, BatchesSkippedAfterALossAreNeverCountedLater) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sent;  // the seconds after 400 the skipped batches are stamped, in order
    int strays = 0;  // batches of an older run, stamped 300-360 s before them, 50 s apart
    bool strays_after = false;  // they come after them, not before
    bool halves = false;        // replayed as the out-octets half of each round alone
    int losses = 1;
    bool split = false;  // each round in two batches: in-octets, then out-octets a second on
  };
  const Case cases[] = {
      {"in order", {0, 30, 60}},
      {"a stray batch first", {0, 30, 60}, 1},
      {"four stray batches after them", {0, 30, 60}, 4, true},
      {"out of order", {0, 60, 90, 30}},
      {"far out of order, the gaps filled last", {0, 60, 120, 180, 30, 90, 150, 240}},
      {"replayed as half rounds", {0, 30, 60}, 0, false, true},
      {"split rounds, replayed as half rounds", {0, 30, 60}, 0, false, true, 1, true},
      {"after a second loss", {0, 30, 60}, 0, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    StartWithMarker("10.9.9.9");
    // In-octets counting from `in`, out-octets half as many; either alone.
    auto batch = [](uint64_t ts, std::optional<uint64_t> in, std::optional<uint64_t> out,
                    bool ids = false) {
      std::string lines = ids ? PortId(ts, "Et1", 1) : "";
      if (in) lines += Counter(ts, "Et1", "Octets", "in", *in);
      if (out) lines += Counter(ts, "Et1", "Octets", "out", *out);
      lines += Counter(ts, "Marker", "Gauge", "in", 1, "10.9.9.9");
      return lines + PortId(ts + 1, "Et1", 1);
    };
    // The in- and out-octets deltas of port 1 in the records of one batch.
    using Deltas = std::map<uint32_t, std::pair<uint64_t, uint64_t>>;
    auto deltas = [](const std::vector<zyflow::Record>& records) {
      Deltas out;
      for (const auto& r : records) {
        const Customs cs = CustomsOf(r);
        const auto in = cs.find(100), o = cs.find(102);
        if (in == cs.end() && o == cs.end()) continue;
        out[r->InputPort()] = {in != cs.end() ? in->second.second : 0,
                               o != cs.end() ? o->second.second : 0};
      }
      return out;
    };
    auto conn = std::make_unique<Conn>(t_->Addr());
    conn->Send(batch(10000, 1'000'000, 500'000, true));
    EXPECT_EQ(deltas(Until(99)), (Deltas{{1, {0, 0}}}));
    Advance(30);
    conn->Send(batch(10030, 1'030'000, 515'000));
    EXPECT_EQ(deltas(Until(99)), (Deltas{{1, {30000, 15000}}}));
    for (int loss = 1; loss <= c.losses; ++loss) {
      conn.reset();
      ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
      Advance(120);
      ASSERT_TRUE(WaitFor([&] { return t_->lostReadings() == static_cast<uint64_t>(loss); }));
      // Back, restarted with the clock behind: stamped before the loss, skipped. (Its connection
      // stays open from here on: the host is not in its grace again while the clock moves on.)
      const uint64_t base = 10000 - 2000 * static_cast<uint64_t>(loss);
      conn = std::make_unique<Conn>(t_->Addr());
      auto strays = [&] {
        for (int k = 0; k < c.strays; ++k) {
          Advance(5);
          Push(batch(base + 100 + 50 * static_cast<uint64_t>(k), 5'000, 2'500, true));
          EXPECT_EQ(deltas(Until(99)), Deltas{});
        }
      };
      if (!c.strays_after) strays();
      for (const uint64_t t : c.sent) {
        Advance(10);
        const uint64_t ts = base + 400 + t, in = 20'000 + 1000 * t, out = 10'000 + 500 * t;
        if (c.split) {
          conn->Send(batch(ts, in, std::nullopt, true));
          EXPECT_EQ(deltas(Until(99)), Deltas{});
          conn->Send(batch(ts + 1, std::nullopt, out));
        } else {
          conn->Send(batch(ts, in, out, true));
        }
        EXPECT_EQ(deltas(Until(99)), Deltas{});
      }
      if (c.strays_after) strays();
      // Restarted again, 200 s further behind; past the host's return its first batch is a base.
      Advance(130);
      conn->Send(batch(base + 200, 2'000, 1'000, true));
      EXPECT_EQ(deltas(Until(99)), Deltas{});
      Advance(30);
      conn->Send(batch(base + 230, 32'000, 16'000));
      EXPECT_EQ(deltas(Until(99)), (Deltas{{1, {0, 0}}}));
      Advance(30);
      conn->Send(batch(base + 260, 62'000, 31'000));
      EXPECT_EQ(deltas(Until(99)), (Deltas{{1, {30000, 15000}}}));
      // A relay lets go the batches skipped: none is counted against those of the present.
      std::vector<uint64_t> replayed = c.sent;
      std::sort(replayed.begin(), replayed.end());
      for (const uint64_t t : replayed) {
        Advance(5);
        const uint64_t ts = base + 400 + t + (c.split && c.halves ? 1 : 0);
        const uint64_t in = 20'000 + 1000 * t, out = 10'000 + 500 * t;
        Push(batch(ts, c.halves ? std::nullopt : std::optional<uint64_t>(in), out));
        EXPECT_EQ(deltas(Until(99)), Deltas{}) << "replay of " << ts;
      }
      Advance(15);
      conn->Send(batch(base + 290, 92'000, 46'000));
      EXPECT_EQ(deltas(Until(99)), (Deltas{{1, {30000, 15000}}}));
    }
    conn.reset();
    t_->Close();
    t_.reset();
  }
}

// Hosts with tables number at most max_hosts. A host that finds them all held keeps its port
// table apart as long as its tables would live (through a reconnect), its counter lines dropped,
// counted and told in its lines; it gets tables once a host no longer holds its room, and its
// ports' readings from then on, whatever its connection sent before. A host holds its room while
// its readings were used within its grace and an interval (150 s): one that only sends port ids, or
// then only connects and closes, holds it no longer; one whose readings are used keeps it.
TEST_F(TsdbTest, AHostHoldsItsRoomOnlyWhileItsReadingsAreUsed) {
  enum class First { kPortIdsOnly, kReconnects, kReadingsUsed };
  struct Case {
    const char* name;
    First first;
    int room_at;                       // the step at which the newcomer gets tables (0: never)
    bool newcomer_reconnects = false;  // closes its connection and opens another meanwhile
  } const cases[] = {
      {"port ids only", First::kPortIdsOnly, 5},
      {"port ids only, the newcomer reconnecting", First::kPortIdsOnly, 5, true},
      {"port ids, then only connecting once a minute", First::kReconnects, 5},
      {"readings used", First::kReadingsUsed, 0},
  };
  const std::string a = "127.0.0.2", b = "127.0.0.3", snmp = "10.9.9.9";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    out_ = std::make_shared<RecordQueue>(1000);
    Options o;
    o.max_hosts = 2;  // the -snmp_ip host's and one more
    client::api::DeviceData seed = client::api::NewDeviceData();
    (*seed.InterfaceData)["99"].Index = "99";
    (*seed.InterfaceData)["99"].Description = "Marker";
    Start(
        1, o, [seed]() -> platform::Result<client::api::DeviceData> { return seed; }, snmp);
    auto first = std::make_unique<Conn>(t_->Addr(), a);
    first->Send(
        PortId(1000, "Et1", 11, a) +
        (c.first == First::kReadingsUsed ? Counter(1000, "Et1", "Octets", "in", 0, a) : "") +
        PortId(1001, "Et1", 11, a));
    ASSERT_TRUE(WaitFor([&] { return t_->hostTables() == 2; }));
    // The newcomer sends its port ids as its connection begins, then readings every interval.
    auto newcomer = std::make_unique<Conn>(t_->Addr(), b);
    newcomer->Send(PortId(1000, "Et1", 1, b) + PortId(1000, "Et2", 2, b));
    uint64_t dropped = 0;
    for (int step = 0; step <= 6; ++step) {
      SCOPED_TRACE(step);
      const uint64_t ts = 1000 + 30 * step;
      if (step > 0) Advance(30);
      if (c.first == First::kReadingsUsed && step > 0) {
        first->Send(Counter(ts, "Et1", "Octets", "in", 30 * step, a) +
                    PortId(ts + 1, "Et1", 11, a));
        // Its reading is used before the newcomer's batch of this interval is looked at: a
        // connection served late would otherwise be judged by the clock of a later interval.
        EXPECT_EQ(InOctets(Until(11)), (std::map<uint32_t, uint64_t>{{11, 30}}));
      }
      if (c.first == First::kReconnects && step % 2 == 0) {
        first = std::make_unique<Conn>(t_->Addr(), a);  // the old one closed
      }
      if (c.newcomer_reconnects && step == 2) {
        // Its port ids are not sent again.
        newcomer.reset();
        ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
        newcomer = std::make_unique<Conn>(t_->Addr(), b);
      }
      newcomer->Send(Counter(ts, "Et1", "Octets", "in", 100 + 30 * step, b) +
                     Counter(ts, "Et2", "Octets", "in", 200 + 30 * step, b) +
                     Counter(ts, "Marker", "Gauge", "in", 1, snmp) + PortId(ts + 1, "Et1", 1, b));
      std::map<uint32_t, uint64_t> got = InOctets(Until(99));
      got.erase(11);
      const std::map<uint32_t, uint64_t> want =
          c.room_at == 0 || step < c.room_at ? std::map<uint32_t, uint64_t>{}
          : step == c.room_at                ? std::map<uint32_t, uint64_t>{{1, 0}, {2, 0}}
                                             : std::map<uint32_t, uint64_t>{{1, 30}, {2, 30}};
      EXPECT_EQ(got, want);
      if (want.empty()) dropped += 2;
      EXPECT_EQ(t_->droppedNoRoom(), dropped);
    }
    EXPECT_EQ(t_->hostTables(), 2u);
    EXPECT_EQ(t_->lostReadings(), 0u);  // the first had no readings to lose
    EXPECT_THAT(Log(), Not(HasSubstr("Unknown")));
    first.reset();
    newcomer.reset();
    t_->Close();
    const auto lines = LinesOf(Log(), kNoRoomMessage, kNoRoomSummary);
    EXPECT_EQ(Sum(lines, "dropped_lines"), dropped);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["host"], b);
    t_.reset();
  }
}

// The port tables of hosts waiting for room hold a bound together: those of hosts without a
// connection give way to those of hosts with one, and a new name past it is dropped and counted.
TEST_F(TsdbTest, WaitingPortTablesAreBounded) {
  const std::string holder = "127.0.0.2", b = "127.0.0.3", c = "127.0.0.4";
  auto names = [](const std::string& host, int from, int to) {
    std::string out;
    for (int p = from; p <= to; ++p) out += PortId(1000, "Et" + std::to_string(p), p, host);
    return out + PortId(1001, "Et1", 1, host);
  };
  Options o;
  o.max_hosts = 1;  // the holder's alone
  // What a waiting host of two names holds.
  Start(1, o);
  Conn first(t_->Addr(), holder);
  first.Send(PortId(1000, "Et1", 1, holder) + Counter(1000, "Et1", "Octets", "in", 5, holder) +
             PortId(1001, "Et1", 1, holder));
  ASSERT_TRUE(WaitFor([&] { return t_->hostTables() == 1; }));
  {
    Conn waiting(t_->Addr(), b);
    waiting.Send(names(b, 1, 2));
    ASSERT_TRUE(WaitFor([&] { return t_->waitingHosts() == 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return t_->waitingBytes() > 0; }));
  o.max_waiting_bytes = t_->waitingBytes();
  first.Close();
  t_->Close();
  t_.reset();
  Start(1, o);
  Conn holding(t_->Addr(), holder);
  holding.Send(PortId(1000, "Et1", 1, holder) + Counter(1000, "Et1", "Octets", "in", 5, holder) +
               PortId(1001, "Et1", 1, holder));
  ASSERT_TRUE(WaitFor([&] { return t_->hostTables() == 1; }));
  {
    Conn gone(t_->Addr(), b);
    gone.Send(names(b, 1, 2));
    ASSERT_TRUE(WaitFor([&] { return t_->waitingHosts() == 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
  // The one of 127.0.0.3, without a connection now, gives way; the third name of 127.0.0.4
  // finds the pool full.
  Conn connected(t_->Addr(), c);
  connected.Send(names(c, 1, 3));
  ASSERT_TRUE(WaitFor([&] { return t_->droppedPorts() == 1; }));
  // The drop counts at once; the table figures are published once the batch is done.
  EXPECT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 0; }));
  EXPECT_EQ(t_->waitingHosts(), 1u);
  EXPECT_EQ(t_->waitingBytes(), o.max_waiting_bytes);
  EXPECT_THAT(Log(), HasSubstr("Dropping interface Et3 of host 127.0.0.4: the port tables of hosts "
                               "waiting for room hold their bound"));
}

// Five switches come and go in turn, each back within its grace, where the bound holds three
// of them: three keep their tables through every return and upload every delta, the other two get
// none (their counter lines dropped, counted and told in their lines), and no readings are lost.
TEST_F(TsdbTest, SwitchesOverTheBoundLoseAndTheOthersKeepTheirTables) {
  constexpr int kSwitches = 5, kRounds = 4;
  auto host = [](int sw) { return "127.0.0." + std::to_string(2 + sw); };
  // Two ports a switch; port 1's in-octets go up by 10 + sw each round.
  auto batch = [&](int sw, int round) {
    const uint64_t ts = 1000 + 30 * round;
    std::string lines;
    for (int p = 0; p < 2; ++p) {
      const std::string intf = "Et" + std::to_string(p);
      lines += PortId(ts, intf, 10 * sw + p, host(sw)) +
               Counter(ts, intf, "Octets", "in", 100 + (10 + sw) * round, host(sw));
    }
    return lines;
  };
  // What one switch's tables take, as the budget counts them.
  Start(1);
  Conn(t_->Addr(), host(0)).Send(batch(0, 0));
  Until(1);
  const size_t one = t_->tableBytes();
  ASSERT_GT(one, 0u);
  t_->Close();
  t_.reset();
  // Room for three switches (there are no -snmp_ip tables here).
  Options by_count, by_bytes;
  by_count.max_hosts = 3;
  by_bytes.max_table_bytes = 3 * one;
  const struct {
    const char* name;
    Options options;
  } cases[] = {{"hosts", by_count}, {"bytes", by_bytes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    out_ = std::make_shared<RecordQueue>(1000);
    Start(1, c.options);
    std::map<int, std::vector<uint64_t>> deltas;  // port 1's, by switch
    for (int round = 0; round < kRounds; ++round) {
      for (int sw = 0; sw < kSwitches; ++sw) {
        SCOPED_TRACE(sw);
        const uint64_t dropped = t_->droppedNoRoom();
        Conn(t_->Addr(), host(sw)).Send(batch(sw, round));  // sent whole at the close
        // Its batch gave records, or its counter lines found no room.
        std::vector<zyflow::Record> got;
        ASSERT_TRUE(WaitFor([&] {
          while (auto r = out_->TryReceive()) got.push_back(std::move(*r));
          return got.size() == 2 || t_->droppedNoRoom() == dropped + 2;
        }));
        for (const auto& r : got) {
          if (r->InputPort() == static_cast<uint32_t>(10 * sw + 1)) {
            deltas[sw].push_back(CustomsOf(r).at(100).second);
          }
        }
        Advance(5);  // 25 s a round: each switch is back within its grace
      }
    }
    // The first three to come kept their tables: a base, then every round's traffic.
    for (int sw = 0; sw < 3; ++sw) {
      const uint64_t d = 10 + sw;
      EXPECT_EQ(deltas[sw], (std::vector<uint64_t>{0, d, d, d})) << sw;
    }
    EXPECT_FALSE(deltas.contains(3));
    EXPECT_FALSE(deltas.contains(4));
    EXPECT_EQ(t_->lostReadings(), 0u);
    EXPECT_EQ(t_->droppedNoRoom(), 2u * kRounds * 2);
    EXPECT_LE(t_->tableBytes(), 3 * one);
    t_->Close();
    // Told per host, adding up to the count.
    EXPECT_EQ(ToldByHost(Log(), kNoRoomMessage, kNoRoomSummary, "dropped_lines"),
              (std::map<std::string, uint64_t>{{host(3), 8}, {host(4), 8}}));
    EXPECT_THAT(Log(), Not(HasSubstr("Unknown host")));
    t_.reset();
  }
}

// A host whose tables would grow past the budget keeps what they hold, and the ports it has go
// on: a new interface name is held apart (its counter lines dropped and counted as finding no
// room), or dropped and counted when the waiting pool has no room either; the readings of a new
// port are not kept, and counted.
TEST_F(TsdbTest, TablesThatWouldGrowPastTheBudgetKeepWhatTheyHold) {
  auto lines = [](uint64_t ts, std::initializer_list<int> names, std::initializer_list<int> ports,
                  uint64_t octets) {
    std::string out;
    for (int p : names) out += PortId(ts, "Et" + std::to_string(p), p);
    for (int p : ports) out += Counter(ts, "Et" + std::to_string(p), "Octets", "in", octets);
    return out;
  };
  // The budget is what the tables hold once the first batch is in; then Et3's name, or its
  // readings, are one too many.
  const struct {
    const char* name;
    std::string first;
    size_t max_waiting_bytes;
    uint64_t dropped_ports, refused_readings, no_room;
  } cases[] = {
      {"a new name", lines(1000, {1, 2}, {1, 2}, 100), Options().max_waiting_bytes, 0, 0, 1},
      {"a new name, no room in the waiting pool", lines(1000, {1, 2}, {1, 2}, 100), 0, 1, 0, 0},
      {"a new port's readings", lines(1000, {1, 2, 3}, {1, 2}, 100), Options().max_waiting_bytes, 0,
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    out_ = std::make_shared<RecordQueue>(1000);
    Start(1);
    {
      Conn conn(t_->Addr());
      conn.Send(c.first + PortId(1001, "Et1", 1));
      Until(2);
    }
    Options o;
    o.max_table_bytes = t_->tableBytes();
    o.max_waiting_bytes = c.max_waiting_bytes;
    t_->Close();
    t_.reset();
    Start(1, o);
    Conn conn(t_->Addr());
    conn.Send(c.first + PortId(1001, "Et1", 1));
    Until(2);
    conn.Send(lines(1030, {1, 2, 3}, {1, 2, 3}, 130) + lines(1060, {1, 2, 3}, {1, 2, 3}, 160) +
              PortId(1061, "Et1", 1));
    // Ports 1 and 2 go on, batch after batch; port 3 gives no record.
    std::map<uint32_t, std::vector<uint64_t>> got;
    while (got[2].size() < 2) {
      auto r = out_->ReceiveFor(std::chrono::seconds(30));
      ASSERT_TRUE(r.has_value()) << Log();
      got[(*r)->InputPort()].push_back(CustomsOf(*r).at(100).second);
    }
    EXPECT_EQ(got, (std::map<uint32_t, std::vector<uint64_t>>{{1, {30, 30}}, {2, {30, 30}}}));
    EXPECT_EQ(t_->droppedPorts(), 2 * c.dropped_ports);
    EXPECT_EQ(t_->refusedReadings(), 2 * c.refused_readings);
    EXPECT_EQ(t_->droppedNoRoom(), 2 * c.no_room);
    EXPECT_EQ(t_->portsApart(), c.no_room);
    EXPECT_LE(t_->tableBytes(), o.max_table_bytes);
    EXPECT_THAT(Log(), HasSubstr("the tables of all hosts hold their budget"));
    conn.Close();
    t_->Close();
    // Every reading lost so is told in the host's lines: those refused, and the counter lines of
    // the interface whose name found no room, held apart or dropped.
    const auto refused = LinesOf(Log(), kRefusedReadingsMessage, kRefusedReadingsSummary);
    EXPECT_EQ(Sum(refused, "refused_readings"), 2 * c.refused_readings);
    const auto no_room = LinesOf(Log(), kNoRoomMessage, kNoRoomSummary);
    EXPECT_EQ(Sum(no_room, "dropped_lines"), 2 * c.no_room);
    const auto unknown = LinesOf(Log(), kUnknownPortMessage, kUnknownPortSummary);
    EXPECT_EQ(Sum(unknown, "unknown_port_lines"), 2 * c.dropped_ports);
    EXPECT_EQ(t_->unknownPortLines(), 2 * c.dropped_ports);
    for (const auto* lines : {&refused, &no_room, &unknown}) {
      if (!lines->empty()) EXPECT_EQ((*lines)[0]["host"], "127.0.0.1");
    }
    t_.reset();
  }
}

// Two switches where the budget holds the first's tables and the second's with two of its four
// names: 127.0.0.2 of six ports with readings (X1-X6, ids 11-16), then 127.0.0.3 (Ethernet1-4,
// ids 1-4); a line of the -snmp_ip host's marker port (99) in each batch makes a record that tells
// the batch was used.
class PartTablesTest : public TsdbTest {
 protected:
  const std::string x_ = "127.0.0.2", a_ = "127.0.0.3", b_ = "127.0.0.4", snmp_ = "10.9.9.9";

  InterfaceLookup Lookup() const {
    client::api::DeviceData seed = client::api::NewDeviceData();
    (*seed.InterfaceData)["99"].Index = "99";
    (*seed.InterfaceData)["99"].Description = "Marker";
    return [seed]() -> platform::Result<client::api::DeviceData> { return seed; };
  }
  std::string Marker(uint64_t ts) const { return Counter(ts, "Marker", "Gauge", "in", 1, snmp_); }
  // The first switch's port ids and readings, in one batch.
  std::string XBatch() const {
    std::string lines;
    for (int p = 1; p <= 6; ++p) {
      const std::string intf = "X" + std::to_string(p);
      lines += PortId(1000, intf, 10 + p, x_) + Counter(1000, intf, "Octets", "in", 100, x_);
    }
    return lines + Marker(1000) + PortId(1001, "X1", 11, x_);
  }
  // The first `n` port ids of the second switch, sent as its connection begins.
  std::string ANames(int n) const {
    std::string lines;
    for (int p = 1; p <= n; ++p) lines += PortId(1000, "Ethernet" + std::to_string(p), p, a_);
    return lines + Marker(1000) + PortId(1001, "Ethernet1", 1, a_);
  }
  // A round of the second switch's in-octets.
  std::string ARound(uint64_t ts, uint64_t octets) const {
    std::string lines;
    for (int p = 1; p <= 4; ++p) {
      lines += Counter(ts, "Ethernet" + std::to_string(p), "Octets", "in", octets, a_);
    }
    return lines + Marker(ts) + PortId(ts + 1, "Ethernet1", 1, a_);
  }
  // What the first switch's tables and the second's with two names take, as the budget counts
  // them.
  size_t Budget() {
    Start(1, {}, Lookup(), snmp_);
    {
      Conn x(t_->Addr(), x_);
      x.Send(XBatch());
      Until(99);
      Conn a(t_->Addr(), a_);
      a.Send(ANames(2));
      Until(99);
    }
    const size_t budget = t_->tableBytes();
    t_->Close();
    t_.reset();
    return budget;
  }
  // Starts the listener with `o` and connects both switches; the second's last two names find
  // no room.
  void StartParted(const Options& o, std::unique_ptr<Conn>& x, std::unique_ptr<Conn>& a) {
    log_ = std::make_shared<platform::zlog::StringWriter>();
    out_ = std::make_shared<RecordQueue>(1000);
    Start(1, o, Lookup(), snmp_);
    x = std::make_unique<Conn>(t_->Addr(), x_);
    x->Send(XBatch());
    Until(99);
    a = std::make_unique<Conn>(t_->Addr(), a_);
    a->Send(ANames(4));
    Until(99);
  }
};

// A host whose interface names the budget refused in part gets the rest on the same connection
// once room frees, its switch sending no port id again: as soon as an earlier host's grace ends,
// or at its next batch once an earlier host no longer holds its room. Those ports give a base,
// then deltas; until then their counter lines are dropped and told as finding no room, not as
// naming unknown ports, and a name held apart follows a port-id line that renumbers it.
TEST_F(PartTablesTest, AHostGivenPartOfItsTablesGetsTheRestOnceRoomFrees) {
  enum class Frees { kGraceEnds, kHoldEnds, kGrowsThenGraceEnds };
  const std::string names_back = "Host 127.0.0.3 has room for interfaces it held apart now",
                    tables_back = "Host 127.0.0.3 has room for its tables now";
  const struct {
    const char* name;
    Frees frees;
    bool renumber;  // Ethernet3 takes port id 33 while it is held apart
    const std::string& told;
  } cases[] = {
      {"an earlier host's grace ends", Frees::kGraceEnds, false, names_back},
      {"an earlier host's grace ends, a name renumbered meanwhile", Frees::kGraceEnds, true,
       names_back},
      {"an earlier host no longer holds its room", Frees::kHoldEnds, false, names_back},
      // Its port table waits whole, the names held apart with it, and comes back whole.
      {"its tables go to an earlier host that grows, whose grace then ends",
       Frees::kGrowsThenGraceEnds, false, tables_back},
  };
  Options o;
  o.max_table_bytes = Budget();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Conn> x, a;
    StartParted(o, x, a);
    EXPECT_EQ(t_->portsApart(), 2u);
    // The ports it has find no room for their readings either.
    a->Send((c.renumber ? PortId(1030, "Ethernet3", 33, a_) : "") + ARound(1030, 100));
    EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{}));
    if (c.frees == Frees::kGrowsThenGraceEnds) {
      x->Send(PortId(1040, "X7", 17, x_) + Marker(1040) + PortId(1041, "X1", 11, x_));
      Until(99);
      EXPECT_EQ(t_->waitingHosts(), 1u);
      EXPECT_EQ(t_->portsApart(), 0u);
      Later();  // the line of the room made told, the one of the room back is not held back
    }
    if (c.frees != Frees::kHoldEnds) {
      x.reset();
      ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
      Advance(120);
      // The names move in as the decoder drops the first switch, before the next batch comes.
      ASSERT_TRUE(WaitFor([&] { return t_->lostReadings() == 1 && t_->portsApart() == 0; }));
    } else {
      Advance(150);
      EXPECT_EQ(t_->portsApart(), 2u);
    }
    const uint32_t third = c.renumber ? 33 : 3;
    a->Send(ARound(1060, 130));
    EXPECT_EQ(InOctets(Until(99)),
              (std::map<uint32_t, uint64_t>{{1, 0}, {2, 0}, {third, 0}, {4, 0}}));
    a->Send(ARound(1090, 160));
    EXPECT_EQ(InOctets(Until(99)),
              (std::map<uint32_t, uint64_t>{{1, 30}, {2, 30}, {third, 30}, {4, 30}}));
    EXPECT_EQ(t_->portsApart(), 0u);
    EXPECT_EQ(t_->lostReadings(), 1u);  // the first switch's
    EXPECT_EQ(t_->droppedPorts(), 0u);
    EXPECT_EQ(t_->unknownPortLines(), 0u);
    EXPECT_EQ(t_->droppedNoRoom(), 2u);
    EXPECT_EQ(t_->refusedReadings(), 2u);
    EXPECT_LE(t_->tableBytes(), o.max_table_bytes);
    a.reset();
    x.reset();
    t_->Close();
    EXPECT_EQ(ToldByHost(Log(), kNoRoomMessage, kNoRoomSummary, "dropped_lines"),
              (std::map<std::string, uint64_t>{{a_, 2}}));
    EXPECT_EQ(
        ToldByHost(Log(), kRefusedReadingsMessage, kRefusedReadingsSummary, "refused_readings"),
        (std::map<std::string, uint64_t>{{a_, 2}}));
    EXPECT_THAT(Log(),
                HasSubstr("Holding interface Ethernet3 of host 127.0.0.3 apart: the tables of all "
                          "hosts hold their budget"));
    EXPECT_THAT(Log(), HasSubstr(c.told));
    t_.reset();
  }
}

// The names a host holds apart are bounded: by its own port table's bounds, which count them
// with the table (a name past them is dropped for good), and by the waiting pool, where those of
// a host without a connection give way to a host with one. They go with their host.
TEST_F(PartTablesTest, NamesHeldApartAreBoundedAndGoWithTheirHost) {
  Options o;
  o.max_table_bytes = Budget();
  // What the two names held apart take in the waiting pool, and what a waiting host of one name
  // takes there.
  std::unique_ptr<Conn> x, a;
  StartParted(o, x, a);
  const size_t two = t_->waitingBytes();
  ASSERT_GT(two, 0u);
  {
    Conn b(t_->Addr(), b_);
    b.Send(PortId(1000, "Et1", 1, b_) + Marker(1000) + PortId(1001, "Et1", 1, b_));
    Until(99);
  }
  ASSERT_EQ(t_->waitingHosts(), 1u);
  const size_t newcomer = t_->waitingBytes() - two;
  a.reset();
  x.reset();
  t_->Close();
  t_.reset();
  const struct {
    const char* name;
    size_t max_host_port_bytes, max_waiting_bytes;
    bool newcomer_waits;  // the second switch leaves, and a third waits for room
    size_t apart;
    uint64_t dropped;
    std::string told;
  } cases[] = {
      // Three names of 9 bytes, and the first switch's six of 2.
      {"the host's own bound", 30, Options().max_waiting_bytes, false, 1, 1,
       "Dropping interface Ethernet4 of host 127.0.0.3: its port table is full"},
      {"the waiting pool's bound", Options().max_host_port_bytes, two / 2, false, 1, 1,
       "Dropping interface Ethernet4 of host 127.0.0.3: the tables of all hosts hold their budget, "
       "and "
       "the port tables of hosts waiting for room theirs"},
      {"a host without a connection gives way", Options().max_host_port_bytes, two + newcomer - 1,
       true, 0, 2,
       "Dropping the interfaces host 127.0.0.3 held apart: it has no connection, and the port "
       "tables of hosts waiting for room hold their bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.max_host_port_bytes = c.max_host_port_bytes;
    o.max_waiting_bytes = c.max_waiting_bytes;
    StartParted(o, x, a);
    std::unique_ptr<Conn> b;
    if (c.newcomer_waits) {
      a.reset();
      ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
      b = std::make_unique<Conn>(t_->Addr(), b_);
      b->Send(PortId(1000, "Et1", 1, b_) + Marker(1000) + PortId(1001, "Et1", 1, b_));
      Until(99);
      EXPECT_EQ(t_->waitingHosts(), 1u);
      EXPECT_EQ(t_->waitingBytes(), newcomer);
    }
    EXPECT_EQ(t_->portsApart(), c.apart);
    EXPECT_EQ(t_->droppedPorts(), c.dropped);
    EXPECT_LE(t_->waitingBytes(), c.max_waiting_bytes);
    EXPECT_THAT(Log(), HasSubstr(c.told));
    // Past the grace of the hosts that left, only the first switch's tables are left (and the
    // -snmp_ip host's), and nothing in the waiting pool.
    a.reset();
    b.reset();
    ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == (c.newcomer_waits ? 2u : 1u); }));
    Advance(120);
    EXPECT_TRUE(WaitFor([&] {
      return t_->hostTables() == 2 && t_->waitingHosts() == 0 && t_->portsApart() == 0 &&
             t_->waitingBytes() == 0;
    }));
    x.reset();
    t_->Close();
    t_.reset();
  }
}

// Past the budget whole switches go without, the last to come, not a part of many. Four switches
// of four ports, each with a connection of its own, send their port ids and then the readings of
// half their ports a batch, in turn, where the budget holds two and a half of them: the first
// two upload every port every interval, the last none, and at most one a part. A switch whose
// tables go to make room for another's is told in its lines; so are its lines dropped since.
TEST_F(TsdbTest, PastTheBudgetWholeSwitchesGoWithout) {
  constexpr int kSwitches = 4, kPorts = 4, kRounds = 12;
  const std::string snmp = "10.9.9.9";
  auto host = [](int sw) { return "127.0.0." + std::to_string(2 + sw); };
  // Round r, 15 s of switch time apart: port ids at the first, then ports 0-1 or 2-3 in turn,
  // in-octets up 10 a round (20 an interval), and a line of the -snmp_ip host's marker port, whose
  // record tells that the batch was used.
  auto batch = [&](int sw, int round) {
    const uint64_t ts = 1000 + 15 * round;
    std::string lines;
    if (round == 0) {
      for (int p = 0; p < kPorts; ++p) lines += PortId(ts, "Et" + std::to_string(p), p, host(sw));
    }
    for (int p = 2 * (round % 2); p < 2 * (round % 2) + 2; ++p) {
      lines += Counter(ts, "Et" + std::to_string(p), "Octets", "in", 1000 + 10 * round, host(sw));
    }
    return lines + Counter(ts, "Marker", "Gauge", "in", 1, snmp) +
           PortId(ts + 1, "Et0", 0, host(sw));
  };
  client::api::DeviceData seed = client::api::NewDeviceData();
  (*seed.InterfaceData)["99"].Index = "99";
  (*seed.InterfaceData)["99"].Description = "Marker";
  auto lookup = [seed]() -> platform::Result<client::api::DeviceData> { return seed; };
  // What one switch's full tables take, as the budget counts them.
  Start(1, {}, lookup, snmp);
  {
    Conn one(t_->Addr(), host(0));
    one.Send(batch(0, 0) + batch(0, 1));
    Until(99);
    Until(99);
  }
  const size_t one = t_->tableBytes();
  t_->Close();
  t_.reset();
  Options o;
  o.max_table_bytes = 2 * one + one / 2;
  Start(1, o, lookup, snmp);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int sw = 0; sw < kSwitches; ++sw) {
    conns.push_back(std::make_unique<Conn>(t_->Addr(), host(sw)));
  }
  // The in-octets deltas of each switch's ports in the last four rounds.
  std::map<int, std::map<uint32_t, std::vector<uint64_t>>> late;
  for (int round = 0; round < kRounds; ++round) {
    for (int sw = 0; sw < kSwitches; ++sw) {
      SCOPED_TRACE(std::to_string(round) + " " + host(sw));
      conns[sw]->Send(batch(sw, round));
      for (const auto& r : Until(99)) {
        const Customs cs = CustomsOf(r);
        if (round >= kRounds - 4 && cs.contains(100)) {
          late[sw][r->InputPort()].push_back(cs.at(100).second);
        }
      }
    }
  }
  const std::vector<uint64_t> every{20, 20};
  const std::map<uint32_t, std::vector<uint64_t>> whole{
      {0, every}, {1, every}, {2, every}, {3, every}};
  EXPECT_EQ(late[0], whole);
  EXPECT_EQ(late[1], whole);
  EXPECT_TRUE(late[3].empty());
  EXPECT_LE(t_->tableBytes(), o.max_table_bytes);
  EXPECT_GT(t_->droppedNoRoom(), 0u);
  conns.clear();
  t_->Close();
  // Who lost what is told in their lines, adding up to the counts.
  auto told = [&](const std::string& message, const std::string& summary,
                  const std::string& field) {
    uint64_t sum = 0;
    for (const auto& [h, n] : ToldByHost(Log(), message, summary, field)) {
      EXPECT_TRUE(h == host(2) || h == host(3)) << h;
      sum += n;
    }
    return sum;
  };
  EXPECT_EQ(told(kNoRoomMessage, kNoRoomSummary, "dropped_lines"), t_->droppedNoRoom());
  EXPECT_EQ(told(kLostMessage, kLostSummary, "lost_readings"), t_->lostReadings());
  EXPECT_EQ(told(kRefusedReadingsMessage, kRefusedReadingsSummary, "refused_readings"),
            t_->refusedReadings());
}

// A round's batch goes to the decoder once the connection's lines pause, without waiting for the
// next round's first line.
TEST_F(TsdbTest, ABatchGoesOnOnceItsLinesPause) {
  Options o;
  o.round_pause = std::chrono::milliseconds(50);
  Start(1, o);
  Conn c(t_->Addr());
  c.Send(PortId(1000, "Marker", 99) + Counter(1000, "Marker", "Octets", "in", 1));
  EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{99, 0}}));
  c.Send(Counter(1030, "Marker", "Octets", "in", 5));
  EXPECT_EQ(InOctets(Until(99)), (std::map<uint32_t, uint64_t>{{99, 4}}));
}

// A switch's round that comes in several batches (over several connections of one stamp, under
// stamps a second apart, or larger than a batch, a port's counters in two) gives every port's
// readings every interval, each counter once.
TEST_F(TsdbTest, RoundsInSeveralBatchesGiveEveryPort) {
  constexpr int kPorts = 9;
  // Port p (1-9) counts 30 in-octets and 15 out-octets an interval, from 100 * p.
  auto lines = [](uint64_t ts, int from, int to, int round) {
    std::string out;
    for (int p = from; p <= to; ++p) {
      out += Counter(ts, "Et" + std::to_string(p), "Octets", "in", 100 * p + 30 * round) +
             Counter(ts, "Et" + std::to_string(p), "Octets", "out", 100 * p + 15 * round);
    }
    return out;
  };
  std::string port_ids;
  for (int p = 1; p <= kPorts; ++p) port_ids += PortId(999, "Et" + std::to_string(p), p);
  struct Part {
    int conn, from, to, second;  // ports from-to, stamped `second` s after the round's stamp
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    size_t max_batch_samples = Options().max_batch_samples;
  };
  const Case cases[] = {
      {"three connections of one stamp", {{0, 1, 3, 0}, {1, 4, 6, 0}, {2, 7, 9, 0}}},
      {"one connection, ports 1-5 stamped S and 6-9 S+1", {{0, 1, 5, 0}, {0, 6, 9, 1}}},
      // Batches of 5 samples: 18 counter lines a round, a port's two counters now and then in two
      // batches.
      {"larger than a batch", {{0, 1, 9, 0}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.max_batch_samples = c.max_batch_samples;
    out_ = std::make_shared<RecordQueue>(1000);
    Start(1, o);
    Push(port_ids);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<Conn>(t_->Addr()));
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const uint64_t ts = 1000 + 30 * round;
      // Each connection's parts, then a line of a later time that sends them to the decoder.
      std::string text[3];
      for (const Part& p : c.parts) text[p.conn] += lines(ts + p.second, p.from, p.to, round);
      for (int i = 0; i < 3; ++i) {
        if (!text[i].empty()) conns[i]->Send(text[i] + PortId(ts + 5, "Et1", 1));
      }
      // The deltas of each port's readings of the round, whatever records they came in.
      std::map<uint32_t, std::pair<uint64_t, uint64_t>> got;
      uint64_t readings = 0;
      while (readings < 2 * kPorts) {
        auto r = out_->ReceiveFor(std::chrono::seconds(30));
        ASSERT_TRUE(r.has_value()) << readings << " readings; " << Log();
        const Customs cs = CustomsOf(*r);
        auto& [in, out] = got[(*r)->InputPort()];
        if (cs.contains(100)) in += cs.at(100).second, ++readings;
        if (cs.contains(102)) out += cs.at(102).second, ++readings;
      }
      const std::pair<uint64_t, uint64_t> want =
          round == 0 ? std::pair<uint64_t, uint64_t>{0, 0} : std::pair<uint64_t, uint64_t>{30, 15};
      ASSERT_EQ(got.size(), static_cast<size_t>(kPorts));
      for (const auto& [port, d] : got) EXPECT_EQ(d, want) << port;
    }
    EXPECT_EQ(t_->droppedSamples(), 0u);
    conns.clear();
    t_->Close();
    EXPECT_EQ(out_->Size(), 0u);
    t_.reset();
  }
}

// A batch stamped far ahead (a clock that steps forward and back) is used, and the host's
// batches, whose readings go on rising, are used again from the first one back: the deltas still
// add up to what the port counted. Batches skipped by the 30-s rule and those skipped as older
// are counted apart, and a batch that came late does not move the rule.
TEST_F(TsdbTest, AClockThatStepsBackIsFollowedAtOnce) {
  Start(1);
  enum Outcome { kUsed, kInInterval, kEarly };
  struct Step {
    uint64_t ts, octets;
    Outcome outcome;
    uint64_t delta = 0;  // of a used batch
    bool late = false;   // sent on a connection of its own, after the batch before
  };
  const Step steps[] = {
      {1000, 100, kUsed, 0},
      {1030, 130, kUsed, 30},
      {1035, 135, kInInterval},
      // Far ahead, then back: used again at once.
      {999999, 140, kUsed, 10},
      {1045, 145, kUsed, 5},
      {1050, 150, kInInterval},
      {1075, 175, kUsed, 30},
      {1080, 180, kInInterval},
      {1105, 205, kUsed, 30},
      // From before the step back, stamped after the last used one: older.
      {1040, 142, kEarly, 0, true},
      // Batches that came late, with one in time between them: nothing moves the rule.
      {1060, 160, kEarly, 0, true},
      {1110, 210, kInInterval},
      {1100, 200, kEarly, 0, true},
      {1130, 230, kInInterval},
      {1135, 235, kUsed, 30},
  };
  Conn c(t_->Addr());
  c.Send(PortId(1000, "Et1", 1));
  uint64_t in_interval = 0, early = 0, sum = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ts);
    // A line of a later time sends each batch to the decoder.
    const std::string lines = Counter(s.ts, "Et1", "Octets", "in", s.octets);
    if (s.late) {
      Push(lines);
    } else {
      c.Send(lines + PortId(s.ts + 1, "Et1", 1));
    }
    switch (s.outcome) {
      case kUsed:
        EXPECT_EQ(InOctets(Until(1)), (std::map<uint32_t, uint64_t>{{1, s.delta}}));
        sum += s.delta;
        break;
      case kInInterval:
        ++in_interval;
        break;
      case kEarly:
        ++early;
        break;
    }
    ASSERT_TRUE(WaitFor([&] {
      return t_->skippedInInterval() == in_interval && t_->stampedEarly() == early;
    })) << t_->skippedInInterval()
        << " " << t_->stampedEarly();
  }
  EXPECT_EQ(sum, 235u - 100u);
  EXPECT_EQ(out_->Size(), 0u);
  EXPECT_THAT(Log(), HasSubstr("The clock of host 127.0.0.1 went back: its readings are used "
                               "again from this batch on"));
  // The first batch skipped as older is told at once, those that followed within the interval
  // at the stop.
  EXPECT_EQ(Sum(LinesOf(Log(), kEarlyMessage, kEarlySummary), "stamped_early"), 1u);
  t_->Close();
  const auto lines = LinesOf(Log(), kEarlyMessage, kEarlySummary);
  EXPECT_EQ(Sum(lines, "stamped_early"), 3u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["host"], "127.0.0.1");
  EXPECT_EQ(lines[0]["last_used"], 1105);
  EXPECT_EQ(lines[0]["batch"], 1040);
  EXPECT_EQ(lines[1]["hosts"]["127.0.0.1"]["stamped_early"], 2);
}

// One switch, port 1 counting 1,000 in-octets and 500 out-octets a second, a batch every 5 s of
// its clock and of local time. Older batches (of the same counters, or from before a reset),
// however many come, at once or at the switch's pace, and on whichever connection, are never
// counted again nor uploaded as deltas; a clock that went back is followed at once, and a switch
// that restarted or whose counters were cleared (counters from zero) gives one record of deltas
// of 0 and goes on from its new readings, whether its clock is right or behind.
TEST_F(TsdbTest, OlderReadingsAreNeverCountedAgain) {
  struct Batch {
    int conn;
    uint64_t ts, in, out;
    int64_t local;  // seconds of local time before it comes
  };
  using Batches = std::vector<Batch>;
  // Batches from `from` to `to` of a switch whose counters were 0 at switch time `zero`, 5 s of
  // local time apart (`live`) or all at once.
  auto run = [](int conn, uint64_t from, uint64_t to, uint64_t zero, bool live) {
    Batches out;
    for (uint64_t ts = from; ts <= to; ts += 5) {
      out.push_back({conn, ts, 1000 * (ts - zero), 500 * (ts - zero), live ? 5 : 0});
    }
    return out;
  };
  auto live = [&](int conn, uint64_t from, uint64_t to, uint64_t zero = 1000) {
    return run(conn, from, to, zero, true);
  };
  auto at_once = [&](int conn, uint64_t from, uint64_t to, uint64_t zero = 1000) {
    return run(conn, from, to, zero, false);
  };
  auto join = [](std::initializer_list<Batches> parts) {
    Batches out;
    for (const Batches& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The last batch, a minute after the run's end: a second more of traffic after `end`'s
  // readings, so that it is used and its delta is not 0.
  auto last = [](int conn, uint64_t end, uint64_t zero = 1000) {
    return Batches{{conn, end + 60, 1000 * (end - zero) + 1000, 500 * (end - zero) + 500, 60}};
  };
  // A batch stamped a day ahead, with the readings of `ts`.
  auto ahead = [](int conn, uint64_t ts) {
    return Batches{{conn, ts + 86400, 1000 * (ts - 1000), 500 * (ts - 1000), 5}};
  };
  auto older = [&](uint64_t seconds) {
    // Connection 0 on time up to 1150 (its last used batch); connection 1 sends the batches of
    // the `seconds` before it at once, then goes on on time.
    return join({live(0, 1000, 1150), at_once(1, 1150 - seconds, 1145), live(1, 1155, 1300),
                 last(1, 1300)});
  };
  // Counters cleared at 1102 while connection 0 holds the batches of 1045-1100, which it lets go
  // after 1200, at once or at the switch's pace. Up to 1090 counted (90,000); 1120 is the first
  // batch an interval after it and gives 0; 1150-1300 (180,000) and the last (1,000) follow.
  auto cleared = [&](bool paced) {
    return join({live(1, 1000, 1100), live(1, 1105, 1200, 1102), run(0, 1045, 1100, 1000, paced),
                 live(1, 1205, 1300, 1102), last(1, 1300, 1102)});
  };
  // The replacement (connection 1) used 1150 and is away 60 s; the old connection sends every
  // batch 40 s after its stamp, before and after the replacement is back with 1210.
  Batches late_old = live(1, 1000, 1150);
  for (uint64_t t = 1155; t <= 1300; t += 5) {
    late_old.push_back({0, t - 40, 1000 * (t - 1040), 500 * (t - 1040), 5});
    if (t >= 1210) late_old.push_back({1, t, 1000 * (t - 1000), 500 * (t - 1000), 0});
  }
  late_old.push_back(last(1, 1300)[0]);
  struct Case {
    const char* name;
    Batches batches;
    uint64_t in, out;     // uploaded deltas in all
    size_t zero_records;  // after the first, of deltas of 0 in both directions
  };
  const Case cases[] = {
      {"a new connection sends 40 s of older batches at once", older(40), 301000, 150500, 0},
      {"60 s of them", older(60), 301000, 150500, 0},
      {"90 s of them", older(90), 301000, 150500, 0},
      // The old connection holds the batches of 1105-1140 while the new one sends 1145 and 1150,
      // then lets them go at once.
      {"the old connection releases 40 s of held lines after two fresh batches",
       join({live(0, 1000, 1100),
             {{1, 1145, 145000, 72500, 45}, {1, 1150, 150000, 75000, 5}},
             at_once(0, 1105, 1140),
             live(1, 1155, 1300),
             last(1, 1300)}),
       301000, 150500, 0},
      // The replacement used 1150 and closed; the old connection lets its last 60 s go at the
      // switch's pace and goes on 60 s late: 1180 is the first used after 1150.
      {"the old connection, 60 s late, after its replacement closed",
       join({live(1, 1000, 1150), live(0, 1090, 1300), last(0, 1300)}), 301000, 150500, 0},
      {"the replacement away 60 s after a used batch, the old connection 40 s late", late_old,
       301000, 150500, 0},
      // Ahead at 1105, then right again from 1110 (counters rising): 1110 is used at once, and
      // 40 s of older batches come at once among the batches after it.
      {"a clock that went back, with 40 s of older batches among its batches",
       join({live(0, 1000, 1100), ahead(0, 1105), live(0, 1110, 1125), at_once(1, 1050, 1095),
             live(0, 1130, 1300), last(0, 1300)}),
       301000, 150500, 0},
      {"counters cleared, then 60 s of batches from before at once", cleared(false), 271000, 135500,
       1},
      {"counters cleared, then 60 s of batches from before at the switch's pace", cleared(true),
       271000, 135500, 1},
      // Up to 1150 counted (150,000); the restart's first used batch (1180) gives deltas of 0,
      // and 1300 (120,000 after it) and the last batch (1,000) follow.
      {"a restart with the clock right",
       join({live(0, 1000, 1150), live(1, 1155, 1300, 1155), last(1, 1300, 1155)}), 271000, 135500,
       1},
      // Stamped from 1100, 50 s behind the last used batch, with readings from 0: its first batch
      // reads less than the point kept of 1060, and gives deltas of 0; 1130-1250 (150,000 after
      // it) and the last follow.
      {"a restart with the clock behind",
       join({live(0, 1000, 1150), live(1, 1100, 1250, 1100), last(1, 1250, 1100)}), 301000, 150500,
       1},
      // Restarted at 1152 with the clock 60 s behind (its counters at 0 at switch time 1092); after
      // it, the batches of 1090-1150 from before it come at the switch's pace. Up to 1150
      // counted (150,000); 1095 gives 0; 1125-1275 (180,000) and the last (26,000) follow.
      {"a restart with the clock behind, then batches from before it at the switch's pace",
       join({live(0, 1000, 1150), live(1, 1095, 1200, 1092), live(2, 1090, 1150),
             live(1, 1205, 1300, 1092), last(1, 1300, 1092)}),
       356000, 178000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<RecordQueue>(1000);
    Start(1);
    std::unique_ptr<Conn> conns[3];
    std::vector<zyflow::Record> records;
    for (const Batch& b : c.batches) {
      SCOPED_TRACE(b.ts);
      auto& conn = conns[b.conn];
      if (!conn) conn = std::make_unique<Conn>(t_->Addr());
      Advance(b.local);
      const uint64_t seen = t_->skippedInInterval() + t_->stampedEarly() + records.size();
      // A line of a later time sends the batch to the decoder.
      conn->Send(PortId(b.ts, "Et1", 1) + Counter(b.ts, "Et1", "Octets", "in", b.in) +
                 Counter(b.ts, "Et1", "Octets", "out", b.out) + PortId(b.ts + 1, "Et1", 1));
      ASSERT_TRUE(WaitFor([&] {
        while (auto r = out_->TryReceive()) records.push_back(std::move(*r));
        return t_->skippedInInterval() + t_->stampedEarly() + records.size() == seen + 1;
      }));
    }
    uint64_t in = 0, out = 0;
    size_t zero = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const Customs cs = CustomsOf(records[i]);
      const uint64_t di = cs.at(100).second, d_out = cs.at(102).second;
      in += di;
      out += d_out;
      if (i > 0 && di == 0 && d_out == 0) ++zero;
    }
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(zero, c.zero_records);
    t_->Close();
    t_.reset();
  }
}

// A 32-bit counter that reads lower while the 64-bit ones rise wrapped. But a switch restarts
// on a new connection, and one first seen near zero may count past its old 64-bit readings in
// its silence: a wrap in the first readings used after a connection started counts nothing.
TEST_F(TsdbTest, AWrapOnANewConnectionCountsNothing) {
  constexpr uint64_t kEnd = uint64_t{1} << 32;
  struct Batch {
    int conn;  // a new number: a new connection, the one before closed
    uint64_t ts, in, errors;
    int64_t local;  // seconds of local time before it comes
  };
  // In-octets from 0 at 1100 (1,000 a second), in-errors 50 short of their end at 1130, the
  // last used.
  std::vector<Batch> before;
  for (uint64_t ts = 1100; ts <= 1130; ts += 5) {
    before.push_back({0, ts, 1000 * (ts - 1100), kEnd - 50 - (1130 - ts), 5});
  }
  auto with = [&](std::vector<Batch> after) {
    std::vector<Batch> out = before;
    out.insert(out.end(), after.begin(), after.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    uint64_t in, errors;  // the last record's deltas
  };
  const Case cases[] = {
      // The in-errors wrap by 1160, 70 on from 1130's reading.
      {"a wrap on the connection that sent the readings before", with({{0, 1160, 60000, 20, 30}}),
       30000, 70},
      // Restarted at 1132 and back 80 s later: its in-octets (1,000 a second again) pass 30,000,
      // its in-errors read 12. The in-octets count 50,000 of the 80,000 since.
      {"a restart whose 64-bit counters pass the readings before", with({{1, 1212, 80000, 12, 82}}),
       50000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<RecordQueue>(1000);
    Start(1);
    std::unique_ptr<Conn> conn;
    int on = -1;
    std::vector<zyflow::Record> records;
    for (const Batch& b : c.batches) {
      SCOPED_TRACE(b.ts);
      Advance(b.local);
      // A connection that starts after the clock moved: the decoder takes its start at that time.
      if (b.conn != on) {
        conn.reset();
        conn = std::make_unique<Conn>(t_->Addr());
        on = b.conn;
      }
      const uint64_t seen = t_->skippedInInterval() + records.size();
      conn->Send(PortId(b.ts, "Et1", 1) + Counter(b.ts, "Et1", "Octets", "in", b.in) +
                 Counter(b.ts, "Et1", "Errors", "in", b.errors) + PortId(b.ts + 1, "Et1", 1));
      ASSERT_TRUE(WaitFor([&] {
        while (auto r = out_->TryReceive()) records.push_back(std::move(*r));
        return t_->skippedInInterval() + records.size() == seen + 1;
      }));
    }
    ASSERT_FALSE(records.empty());
    const Customs last = CustomsOf(records.back());
    EXPECT_EQ(last.at(100).second, c.in);
    EXPECT_EQ(last.at(20).second, c.errors);
    t_->Close();
    t_.reset();
  }
}

// Two switches whose timestamps are the same: each host's counter batches are used every 30 s
// of its own time, not of the last batch any host had used.
TEST_F(TsdbTest, HostsWithTheSameTimestampsEachGetTheirRecords) {
  Start(1);
  const std::string hosts[] = {"127.0.0.2", "127.0.0.3"};
  Conn conns[] = {Conn(t_->Addr(), hosts[0]), Conn(t_->Addr(), hosts[1])};
  struct Step {
    int sw;
    std::string lines;
    uint32_t port;
    uint64_t delta;
  };
  // A line of the next time sends each batch to the decoder.
  auto step = [&](int sw, uint64_t ts, uint64_t octets, uint64_t delta) {
    const uint32_t port = 1 + sw;
    return Step{sw,
                PortId(ts, "Et1", port, hosts[sw]) +
                    Counter(ts, "Et1", "Octets", "in", octets, hosts[sw]) +
                    PortId(ts + 30, "Et1", port, hosts[sw]),
                port, delta};
  };
  const Step steps[] = {step(0, 1000, 100, 0), step(1, 1000, 200, 0), step(0, 1030, 130, 30),
                        step(1, 1030, 260, 60)};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lines);
    conns[s.sw].Send(s.lines);
    EXPECT_EQ(InOctets(Until(s.port)), (std::map<uint32_t, uint64_t>{{s.port, s.delta}}));
  }
}

// An interface that takes a new port id leaves its old id's counters behind (unless another name
// still has that id): a switch that renumbers one interface without end holds the counters of
// one port for it. They go with the host at the end of its grace.
TEST_F(TsdbTest, ANewPortIdReplacesTheOldOnesCounters) {
  Start(1);
  constexpr uint32_t kMarker = 4'000'000'000u;
  // The marker's line of a type without a counter gives a record and keeps no counters.
  auto marker = [](uint64_t ts) {
    return PortId(ts, "Marker", kMarker) + Counter(ts, "Marker", "Gauge", "in", 1);
  };
  struct Step {
    const char* name;
    std::string lines;
    std::map<uint32_t, uint64_t> want;  // ifHCInOctets deltas by port
    size_t want_ports;                  // kept in the counter state after the batch
  };
  const Step steps[] = {
      {"bases",
       PortId(1000, "Et1", 1) + PortId(1000, "Et2", 2) + PortId(1000, "Et3", 2) +
           Counter(1000, "Et1", "Octets", "in", 100) + Counter(1000, "Et2", "Octets", "in", 100) +
           marker(1000),
       {{1, 0}, {2, 0}},
       2},
      // Et1 to 11: port 1 has no name left and its counters go; 11 starts afresh. Et2 to 12:
      // port 2 is still Et3's, and Et3 goes on from Et2's reading.
      {"renumbered",
       PortId(1030, "Et1", 11) + PortId(1030, "Et2", 12) +
           Counter(1030, "Et1", "Octets", "in", 150) + Counter(1030, "Et3", "Octets", "in", 130) +
           marker(1030),
       {{11, 0}, {2, 30}},
       2},
      // Back to 1: nothing is left of port 1's old counters.
      {"back",
       PortId(1060, "Et1", 1) + Counter(1060, "Et1", "Octets", "in", 170) + marker(1060),
       {{1, 0}},
       2},
      {"same id again",
       PortId(1090, "Et1", 1) + Counter(1090, "Et1", "Octets", "in", 175) + marker(1090),
       {{1, 5}},
       2},
  };
  Conn c(t_->Addr());
  uint64_t ts = 1000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // A batch goes to the decoder once a line of a later time arrives: here a line of the next
    // step's batch.
    ts += 30;
    c.Send(s.lines + PortId(ts, "Marker", kMarker));
    EXPECT_EQ(InOctets(Until(kMarker)), s.want);
    EXPECT_EQ(t_->counterState().entries, s.want_ports);
  }
  // A thousand fresh ids for Et1, each with a reading.
  std::string lines;
  for (uint32_t k = 1; k <= 1000; ++k) {
    const uint64_t ts = 2000 + 30 * k;
    lines += PortId(ts, "Et1", 100 + k) + Counter(ts, "Et1", "Octets", "in", 1000 + k);
  }
  c.Send(lines + marker(40000));
  c.Close();
  const auto records = Until(kMarker);
  EXPECT_EQ(records.size(), 1001u);
  ASSERT_TRUE(WaitFor([&] { return t_->hostsInGrace() == 1; }));
  Advance(std::chrono::seconds(Options().host_grace).count());
  EXPECT_TRUE(WaitFor([&] { return t_->counterState().entries == 0; }))
      << t_->counterState().entries;
  EXPECT_EQ(t_->counterState().bytes, 0u);
  EXPECT_EQ(t_->counterState().evictions, 0u);
}

// A host's counters hold a bounded number of bytes: past it the ports used least recently are
// forgotten and counted, and a forgotten port's next reading starts afresh.
TEST_F(TsdbTest, CounterStateIsBoundedInBytes) {
  // Room for three ports of one counter each: the entry, no key bytes, and the counter's name
  // with its map node as the counter set tells them.
  const size_t port_bytes = platform::bounded::BoundedMap<uint32_t, PortReadings>::kEntryOverhead +
                            counters::CounterSet::CounterBytes("ifHCInOctets");
  Options o;
  o.max_host_counter_bytes = 3 * port_bytes;
  Start(1, o);
  constexpr uint32_t kMarker = 99;
  std::string ports;
  for (int p = 1; p <= 5; ++p) ports += PortId(1000, "Et" + std::to_string(p), p);
  struct Step {
    std::string lines;
    std::map<uint32_t, uint64_t> want;
    uint64_t want_evictions;
  };
  auto octets = [](uint64_t ts, int port, uint64_t v) {
    return Counter(ts, "Et" + std::to_string(port), "Octets", "in", v);
  };
  const Step steps[] = {
      // Five ports in the room of three: 1 and 2 go.
      {ports + PortId(1000, "Marker", kMarker) + octets(1000, 1, 100) + octets(1000, 2, 100) +
           octets(1000, 3, 100) + octets(1000, 4, 100) + octets(1000, 5, 100),
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}},
       2},
      // Port 1 starts afresh and pushes out 3, the one used least recently; 4 and 5 were kept.
      {octets(1030, 1, 110) + octets(1030, 4, 120) + octets(1030, 5, 130),
       {{1, 0}, {4, 20}, {5, 30}},
       3},
      {octets(1060, 1, 111) + octets(1060, 3, 150), {{1, 1}, {3, 0}}, 4},
  };
  Conn c(t_->Addr());
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i);
    const uint64_t ts = 1000 + 30 * i++;
    c.Send(s.lines + Counter(ts, "Marker", "Gauge", "in", 1) + PortId(ts + 30, "Marker", kMarker));
    EXPECT_EQ(InOctets(Until(kMarker)), s.want);
    const platform::bounded::Stats st = t_->counterState();
    EXPECT_EQ(st.entries, 3u);
    EXPECT_LE(st.bytes, o.max_host_counter_bytes);
    EXPECT_EQ(st.evictions, s.want_evictions);
  }
  EXPECT_THAT(Log(), HasSubstr("Forgetting the counters of ports of host 127.0.0.1 used least "
                               "recently: its counter state is full"));
}

// The batch queue holds a byte budget: a batch past it is dropped whole and its samples
// counted, and the batches the decoder took give their bytes back.
TEST_F(TsdbTest, BatchesPastTheByteBudgetAreDropped) {
  Options o;
  // Room for any one counter batch below, and for several of them only if the decoder gives
  // back what it took; twenty port ids (several kB) never fit.
  o.max_queued_bytes = 2000;
  Start(1, o);
  std::string lines = PortId(1000, "Marker", 99);
  for (int i = 0; i < 20; ++i) lines += PortId(1500, "Et" + std::to_string(i), i);
  Conn c(t_->Addr());
  // A batch is queued when a line of a later time arrives: each counter line here queues the
  // one before it, once the decoder has used the batch before that.
  c.Send(lines + Counter(2000, "Marker", "Ucast", "in", 0));
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    if (k < 6) {
      c.Send(Counter(2000 + 100 * k, "Marker", "Ucast", "in", k));
    } else {
      c.Close();
    }
    ASSERT_EQ(Until(99).size(), 1u);
  }
  EXPECT_EQ(t_->droppedOverBudget(), 20u);
  EXPECT_THAT(Log(), HasSubstr("Dropping a batch of 127.0.0.1:"));
  EXPECT_THAT(Log(), HasSubstr("the queue holds its byte budget"));
}

// A batch that finds the queue full keeps its port ids when they fit alone: without them every
// counter line after would name an unknown port.
TEST_F(TsdbTest, ABatchThatFindsNoRoomKeepsItsPortIds) {
  Options o;
  o.max_queued_bytes = 2000;  // a port id and a counter line, not ten counter lines
  Start(1, o);
  std::string lines = PortId(1000, "Et1", 1);
  for (int i = 0; i < 10; ++i) lines += Counter(1000, "Et1", "Octets", "in", 100);
  Push(lines + Counter(1030, "Et1", "Octets", "in", 130));
  EXPECT_EQ(InOctets(Until(1)), (std::map<uint32_t, uint64_t>{{1, 0}}));
  EXPECT_EQ(t_->droppedOverBudget(), 10u);
  EXPECT_EQ(t_->unknownPortLines(), 0u);
}

TEST_F(TsdbTest, CloseDoesNotWaitOnAStalledRecordQueue) {
  out_ = std::make_shared<RecordQueue>(1);
  Start(1);
  std::string lines;
  for (int p = 1; p <= 3; ++p) lines += PortId(1000, "Et" + std::to_string(p), p);
  for (int p = 1; p <= 3; ++p) lines += Counter(1000, "Et" + std::to_string(p), "Ucast", "in", 1);
  // An open connection too.
  Conn open(t_->Addr());
  open.Send(PortId(5, "X", 5));
  Push(lines);
  for (int i = 0; i < 3000 && out_->Size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(out_->Size(), 1u);
  t_->Close();
  t_->Close();
  EXPECT_THAT(Log(), HasSubstr("Stopping decoder"));
}

int ConnectFrom(const std::string& addr, const std::string& from) {
  sockaddr_in sa{}, src{};
  sa.sin_family = src.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// 2,000 connections that never speak, from many addresses: the listener holds its cap of
// threads, keeps the switch that pushes, and serves a switch that comes after them.
TEST_F(TsdbTest, AnIdleFloodLeavesThreadsBoundedAndSwitchesServed) {
  platform::serve::RaiseFdLimit();
  Start(1);
  Conn pushing(t_->Addr());
  pushing.Send(PortId(1000, "Et1", 1));
  ASSERT_TRUE(WaitFor([&] { return met_->HTTPPkts->Count() == 1; }));
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(ConnectFrom(t_->Addr(), "127.0.1." + std::to_string(1 + i % 250)));
  }
  // A longer bound than the other waits: 2,000 connections are taken one by one.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto st = t_->connStats();
        return st.evicted + st.refused + st.open >= 2001;
      },
      std::chrono::seconds(30)));
  EXPECT_LT(ThreadCount(), 200);
  // Those ended to make room leave soon after.
  EXPECT_TRUE(WaitFor([&] { return t_->connStats().open <= 32; }, std::chrono::seconds(30)))
      << t_->connStats().open;
  // The switch that pushed before the flood was not ended to make room.
  pushing.Send(Counter(1000, "Et1", "Ucast", "in", 1) + Counter(2000, "Et1", "Ucast", "in", 2));
  EXPECT_EQ(Until(1).size(), 1u);
  for (int fd : idle) ::close(fd);
  // The listener sees the idle ones go before a newcomer is admitted past the cap.
  EXPECT_TRUE(WaitFor([&] { return t_->connStats().open <= 1; }, std::chrono::seconds(30)))
      << t_->connStats().open;
  Push(PortId(3000, "Marker", 99) + Counter(3000, "Marker", "Ucast", "in", 1));
  EXPECT_EQ(Until(99).size(), 1u);
  pushing.Close();
}

// The decoder stalled behind a record queue nobody reads: the first record taken, the decoder
// waits with the second; the batch queue holds what the connection queued after its batch.
void StallDecoder(const std::function<void(const std::string&)>& push, RecordQueue& out) {
  std::string lines;
  for (int p = 1; p <= 3; ++p) lines += PortId(1000, "Et" + std::to_string(p), p);
  for (int p = 1; p <= 3; ++p) lines += Counter(1000, "Et" + std::to_string(p), "Ucast", "in", 1);
  push(lines);
  ASSERT_TRUE(WaitFor([&] { return out.Size() == 1; }));
}

Options SmallQueue() {
  Options o;
  o.max_queued_batches = 1;
  o.max_queued_connections = 2;
  o.limits.max_connections = 4;
  o.limits.per_source = 0;
  return o;
}

// With the batch queue full, connections beyond the cap leave as the gate ends them to make
// room, rather than each holding a thread that waits for room; Close ends the rest at once.
TEST_F(TsdbTest, AFullBatchQueueHoldsNoConnectionThread) {
  out_ = std::make_shared<RecordQueue>(1);
  Start(1, SmallQueue());
  ASSERT_NO_FATAL_FAILURE(StallDecoder([&](const std::string& l) { Push(l); }, *out_));
  const int threads = ThreadCount();
  // This one's start and end fit, and its first batch; its other two are dropped, and then the
  // queue is full.
  Push(PortId(2000, "X", 1) + PortId(2010, "X", 2) + PortId(2020, "X", 3));
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(ConnectFrom(t_->Addr(), "127.0.0.1"));
  ASSERT_TRUE(WaitFor([&] { return t_->connStats().evicted >= 36; })) << t_->connStats().evicted;
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads + 4; }))
      << ThreadCount() << " threads, " << threads << " before";
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    t_->Close();
    closed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  for (int fd : silent) ::close(fd);
}

// What does not fit in the batch queue is dropped and counted, a connection whose start finds no
// room queues no end, and once the decoder goes on every place taken in the queue is back.
TEST_F(TsdbTest, BatchesPastAFullQueueAreCountedAndItsPlacesComeBack) {
  out_ = std::make_shared<RecordQueue>(1);
  Start(1, SmallQueue());
  ASSERT_NO_FATAL_FAILURE(StallDecoder([&](const std::string& l) { Push(l); }, *out_));
  // The start of this connection and its end fit; of its three batches the first does, the
  // other two are dropped.
  Push(PortId(2000, "X", 1) + PortId(2010, "X", 2) + PortId(2020, "X", 3));
  EXPECT_EQ(t_->droppedQueueFull(), 2u);
  // No room for the start of this one: its batch is dropped, and no end is queued for it.
  Later();
  Push(PortId(3000, "Y", 1));
  EXPECT_EQ(t_->droppedQueueFull(), 3u);
  EXPECT_THAT(Log(), HasSubstr("the queue holds its count of batches"));
  EXPECT_THAT(Log(), HasSubstr("the queue holds its count of connections"));
  // The decoder goes on: connection after connection is told to it and its batch used, as each
  // gave back the places it took.
  EXPECT_EQ(Until(3).size(), 3u);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    Push(PortId(4000 + 100 * k, "Marker", 99) +
         Counter(4000 + 100 * k, "Marker", "Ucast", "in", 1));
    ASSERT_EQ(Until(99).size(), 1u);
  }
  EXPECT_EQ(t_->droppedQueueFull(), 3u);
}

// Four addresses hold every place, each connection having sent one good line: a switch of a
// fifth address is served in the place of the connection silent the longest.
TEST_F(TsdbTest, AddressesHoldingEveryPlaceMakeRoomForAnotherSwitch) {
  Options o;
  o.limits.max_connections = 8;
  o.limits.per_source = 2;
  Start(1, o);
  std::vector<int> held;
  auto send = [&](int fd, const std::string& line, int64_t lines_counted) {
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(WaitFor([&] { return met_->HTTPPkts->Count() == lines_counted; }));
  };
  for (int i = 0; i < 8; ++i) {
    held.push_back(ConnectFrom(t_->Addr(), "127.0.3." + std::to_string(1 + i / 2)));
    send(held.back(), PortId(1000, "Et" + std::to_string(i), i), i + 1);
  }
  // The first speaks again: the second is now the one silent the longest.
  send(held[0], PortId(1000, "Et0", 0), 9);
  Push(PortId(2000, "Marker", 99) + Counter(2000, "Marker", "Ucast", "in", 1));
  EXPECT_EQ(Until(99).size(), 1u);
  EXPECT_TRUE(DrainUntilClosed(held[1], std::chrono::seconds(20)).closed);
  EXPECT_EQ(t_->connStats().evicted, 1u);
  for (int fd : held) ::close(fd);
}

// A connection is closed when it says nothing for the idle deadline, when a line does not arrive
// whole by the line deadline, and past its source's share.
TEST_F(TsdbTest, DeadlinesAndSharesEndConnections) {
  Options o;
  o.limits.idle_timeout = std::chrono::milliseconds(300);
  o.limits.request_timeout = std::chrono::milliseconds(300);
  o.limits.per_source = 2;
  Start(1, o);
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"silent after a good line", PortId(1000, "Et1", 1)},
      {"a line without its end", "put eos.intfport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Later();  // each case's line is seen
    const int fd = ConnectFrom(t_->Addr(), "127.0.0.1");
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), c.sent.size());
    }
    EXPECT_TRUE(DrainUntilClosed(fd, std::chrono::seconds(20)).closed);
    ::close(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return t_->connStats().open == 0; }));
  // Two from one address are held; the third is refused at once.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(ConnectFrom(t_->Addr(), "127.0.0.3"));
  EXPECT_TRUE(DrainUntilClosed(held[2], std::chrono::seconds(20)).closed);
  EXPECT_EQ(t_->connStats().refused, 1u);
  EXPECT_THAT(Log(), HasSubstr("silent past the idle deadline"));
  EXPECT_THAT(Log(), HasSubstr("a line not whole by its deadline"));
  EXPECT_TRUE(WaitFor([&] { return !LinesOf(Log(), kRefusedMessage).empty(); }));
  for (int fd : held) ::close(fd);
}

// Refused connections are told in full, the listener's count since its last line: the first at
// once, those held back once the line's interval has passed whether more come or not, the rest at
// the stop.
TEST_F(TsdbTest, RefusedConnectionsAreToldInFull) {
  Options o;
  o.limits.per_source = 1;
  Start(1, o);
  const int held = ConnectFrom(t_->Addr(), "127.0.0.3");
  ASSERT_TRUE(WaitFor([&] { return t_->connStats().open == 1; }));
  auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ConnectFrom(t_->Addr(), "127.0.0.3");
      EXPECT_TRUE(DrainUntilClosed(fd, std::chrono::seconds(20)).closed);
      ::close(fd);
    }
  };
  auto told = [&] { return Sum(LinesOf(Log(), kRefusedMessage, kRefusedSummary), "refused"); };
  refuse(1);
  ASSERT_TRUE(WaitFor([&] { return told() == 1; }));
  refuse(3);
  Later();
  ASSERT_TRUE(WaitFor([&] { return told() == 4; })) << told();
  refuse(2);
  t_->Close();
  EXPECT_EQ(t_->connStats().refused, 6u);
  EXPECT_EQ(told(), 6u);
  const auto lines = LinesOf(Log(), kRefusedMessage);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["why"], "too many connections");
  EXPECT_EQ(lines.back()["refused_total"], 4);
  ::close(held);
}

// Out of descriptors, the accept loop pauses between tries and says so once; the switch that
// waited is served once descriptors are free again.
TEST_F(TsdbTest, RunningOutOfDescriptorsPausesAcceptingAndThenGoesOn) {
  Start(1);
  // The listener's threads have run, and closed their descriptor, before descriptors run out.
  Push(PortId(1000, "Marker", 99) + Counter(1000, "Marker", "Ucast", "in", 1));
  Until(99);
  ASSERT_TRUE(WaitFor([&] { return t_->connStats().open == 0; }));
  // The sanitizer's first type checks of a line with a number want a descriptor: made here,
  // they are not made first by the accept loop once descriptors have run out.
  Logger(log_).Info().Int("ready", 1).Msg("ready");
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string addr = t_->Addr();
  OutOfDescriptors out(waiting, static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  const FaultStretch stretch = CountAcceptFaults([&] { return t_->acceptFaults(); });
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_TRUE(stretch.faulted);
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u)
      << "a loop that spins tries thousands of times";
  size_t lines = 0;
  for (size_t at = 0; (at = Log().find("Accepting connections: accept: Too many open files", at)) !=
                      std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  const std::string more = PortId(3000, "Marker", 99) + Counter(3000, "Marker", "Ucast", "in", 2);
  ASSERT_EQ(::send(waiting, more.data(), more.size(), MSG_NOSIGNAL), more.size());
  ::shutdown(waiting, SHUT_WR);
  EXPECT_EQ(Until(99).size(), 1u);
  ::close(waiting);
}

TEST(NewTSDBListenerTest, Failures) {
  auto log = std::make_shared<platform::zlog::StringWriter>();
  // A port held by a socket without SO_REUSEPORT cannot be shared.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string held = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto t = NewTSDBListener(held, std::make_shared<RecordQueue>(1), Columns(), nullptr, 1, "",
                           Logger(log), nullptr);
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().What(), HasSubstr(std::strerror(EADDRINUSE)));
  EXPECT_THAT(log->Text(), HasSubstr("Failed to listen on " + held + ": "));
  ::close(fd);

  t = NewTSDBListener("127.0.0.1:0", std::make_shared<RecordQueue>(1),
                      customs::NewCustomColumn({{"INT00", 20}}), nullptr, 1, "", Logger(log),
                      nullptr);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().What(), "APP_PROTOCOL not set");
}

}  // namespace
}  // namespace client::tsdb
