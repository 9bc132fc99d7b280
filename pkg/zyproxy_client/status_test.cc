/*
 * Checks the health port's replies as exact text, since that text is what callers see. The status
 * tests build a ClientStatus from fixed or freshly registered meters and compare the rendered
 * result, in full once and by fragments elsewhere. The command tests run CommandReply over
 * matching and near-miss commands with a callback that counts its calls. Times are compared with
 * the host's zone offset overwritten or ignored, so the results hold in whatever zone the tests
 * run.
 */
#include "pkg/zyproxy_client/status.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "pkg/common/metrics/pairs.h"

namespace zyproxy_client {
namespace {

namespace lm = kit::legacy::metrics;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The rates are given outright instead of being built up by marking a live meter, so the expected
// text does not depend on how long the test takes.
common::metrics::MeterPtr Fixed(double rate1, double rate15, int64_t count = 0) {
  return std::make_shared<lm::MeterSnapshot>(count, rate1, 0, rate15, 0);
}

// 2024-03-01T10:00:00.123456 UTC
const system_clock::time_point kSeen =
    system_clock::time_point(seconds(1709287200)) + std::chrono::microseconds(123456);

TEST(StatusTest, TextOfOneDevice) {
  common::metrics::ClientDeviceMetrics m;
  m.UDPTotal = Fixed(1234.5678, 1000.004);
  m.UDPPkts = Fixed(10.125, 9.5);
  m.HTTPTotal = Fixed(7, 0.001);
  m.HTTPPkts = Fixed(3.333, 2.5);
  m.OtherPkts = Fixed(0.5, 0.25);
  m.TotalFlowsOut =
      std::make_shared<common::metrics::ProtocolMeter>("client_FlowsOut", Fixed(1200.4, 998.996));
  // `now` lies 2500.5 ms after the last packet, exactly halfway between two milliseconds, so the
  // last check of this test sees which way a tie goes.
  DeviceStatus device = DeviceStatusFromMeters(
      {100, 110, "edge-1"}, m, kSeen, kSeen + milliseconds(2500) + std::chrono::microseconds(500),
      "* Enrichment: ok\n");
  device.LastSeenTime.offset = seconds(0);  // the host's zone is not the test's business

  ClientStatus status;
  status.Destination = "https://flow.example/bvf";
  // Each counter has its own value, so two fields swapped in the text would make the comparison
  // fail.
  status.Buffers = {.UdpRaw = 1, .Parsed = 22, .Packer = 333, .HTTP = 4444};
  status.UdpDrops = 55555;
  status.UdpReadPauses = 77;
  status.UdpDropsDuringPauses = 8;
  status.HttpBytesDrops = 666;
  status.Devices = {device};
  status.System = {.PprofBindAddr = "127.0.0.1:6060", .MemoryMB = "Sys: 12, HeapSys: 8"};
  status.Version = "BVF Client v1.2.3";

  EXPECT_EQ(statusToString(status),
            "GOOD\n"
            "\nConnected\n"
            "\nSending To: https://flow.example/bvf\n\n"
            "* UdpRaw: 1 Parsed: 22 Packer: 333 HTTP: 4444\n"
            "* UdpDrops: 55555\n"
            "* UdpReadPauses: 77 DroppedDuringPauses: 8\n"
            "* HttpBytesDrops: 666\n"
            "+ Device 1 of 1: 100:edge-1:110\n"
            "* UDP  Rate1: 1234.57. Rate15: 1000.00\n"
            "* UDP  Pkts1: 10.12. Pkts15: 9.50\n"
            "* HTTP Rate1: 7.00. Rate15: 0.00\n"
            "* HTTP Pkts1: 3.33. Pkts15: 2.50\n"
            "* OTHER Pkts1: 0.50. Pkts15: 0.25\n"
            "* Rate1Out: 1200.40. Rate15Out: 999.00\n"
            "* Last Seen Pkts: 2024-03-01T10:00:00.123456\n"
            "* Enrichment: ok\n"
            "* PPROF_BIND_ADDR: 127.0.0.1:6060\n"
            "* Runtime Memory MB: Sys: 12, HeapSys: 8\n"
            "\nBVF Client v1.2.3\n");
  // Rounded half away from zero, and not printed.
  EXPECT_EQ(device.LastSeenDuration.d, milliseconds(2501));
}

TEST(StatusTest, FreshDeviceShowsZeroRatesAndItsCreationTime) {
  // Meters as a device set registers them, nothing marked yet.
  common::metrics::ClientLeaderMetrics leader;
  // These are real registered meters, unlike the snapshots of Fixed, so the test covers what a
  // device reports before its first packet. They have to be unregistered before the test ends.
  auto metrics = common::metrics::NewClientDeviceMetrics(kit::v1::logger::Logger(),
                                                         "^cid=1^did=987654", "v5", leader);
  ClientStatus status;
  status.Devices = {DeviceStatusFromMeters({1, 987654, "d"}, *metrics, kSeen, kSeen, "")};
  status.Devices[0].LastSeenTime.offset = seconds(0);
  // The rates were copied into `status` as numbers, and the text is a string of its own, so both
  // stay valid after the meters are unregistered.
  const std::string text = statusToString(status);
  metrics->Unregister();

  // Each line is searched for on its own, so this test does not check their order; TextOfOneDevice
  // does.
  for (const char* line :
       {"* UDP  Rate1: 0.00. Rate15: 0.00\n", "* UDP  Pkts1: 0.00. Pkts15: 0.00\n",
        "* HTTP Rate1: 0.00. Rate15: 0.00\n", "* OTHER Pkts1: 0.00. Pkts15: 0.00\n",
        "* Rate1Out: 0.00. Rate15Out: 0.00\n", "* Last Seen Pkts: 2024-03-01T10:00:00.123456\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_EQ(status.Devices[0].LastSeenDuration.d, milliseconds(0));
}

// The index runs from 0 in the vector but from 1 in the text, and the total is repeated on each
// device's header line.
TEST(StatusTest, DevicesAreCountedFromOne) {
  ClientStatus status;
  status.Devices = {DeviceStatus{.Device = {1, 2, "a"}}, DeviceStatus{.Device = {3, 4, "b"}}};
  const std::string text = statusToString(status);
  EXPECT_NE(text.find("+ Device 1 of 2: 1:a:2\n"), std::string::npos);
  EXPECT_NE(text.find("+ Device 2 of 2: 3:b:4\n"), std::string::npos);
}

// The "/expo" drops show by reason, just before the process lines, when there is a receiver.
TEST(StatusTest, ExpoDropsShowWhenThereIsAReceiver) {
  struct Case {
    std::optional<ClientStatus::ExpoDropCounts> drops;
    std::string expected;  // the text between the last device line and the process lines
  };
  // An absent value and a present one with zero counts must differ: the first prints nothing, the
  // second a line of zeros.
  const Case cases[] = {
      {std::nullopt, ""},
      {ClientStatus::ExpoDropCounts{}, "* ExpoDrops: QueueFull: 0 OverBudget: 0\n"},
      {ClientStatus::ExpoDropCounts{.QueueFull = 37000001, .OverBudget = 92247},
       "* ExpoDrops: QueueFull: 37000001 OverBudget: 92247\n"},
  };
  for (const Case& c : cases) {
    ClientStatus status;
    status.Devices = {
        DeviceStatus{.Device = {1, 2, "a"}, .EnrichmentStatus = "* Enrichment: ok\n"}};
    status.ExpoDrops = c.drops;
    const std::string text = statusToString(status);
    const size_t from = text.find("* Enrichment: ok\n");
    const size_t to = text.find("* PPROF_BIND_ADDR: ");
    ASSERT_NE(from, std::string::npos) << text;
    ASSERT_NE(to, std::string::npos) << text;
    // `from` is where the enrichment line begins, so its length is added to reach the text after
    // it. What is left up to the process lines must be the drops line alone, or nothing, which
    // checks its place as well as its wording.
    const size_t after = from + std::string_view("* Enrichment: ok\n").size();
    EXPECT_EQ(text.substr(after, to - after), c.expected);
  }
}

// The lambda needs its written return type: with only a throw in its body it would be deduced as
// void and not convert to the callback type. The second check shows that a default status, with no
// devices, still renders.
TEST(StatusTest, FaultWhileBuildingIsReported) {
  EXPECT_EQ(StatusReply([]() -> ClientStatus { throw std::runtime_error("queue gone"); }),
            "HC: recover from panic: queue gone\n");
  EXPECT_EQ(StatusReply([] { return ClientStatus{}; }).substr(0, 5), "GOOD\n");
}

// Only the instant is compared, fraction included, because the offset depends on the host's zone.
TEST(StatusTest, LocalTimeKeepsTheInstant) {
  const common::dto::JSONTime t = LocalJSONTime(kSeen);
  EXPECT_EQ(t.time, kSeen);
}

TEST(CommandTest, Replies) {
  // Counts the calls of the callback, to show that commands which do not match never reach it.
  int asked = 0;
  auto flows_out = [&] {
    ++asked;
    return int64_t{4321};
  };
  // Only a space ends the first word, so a tab stays part of it and the command is unknown, and
  // matching is case-sensitive. The replies to unknown commands also show the escaping of tabs,
  // quotes and backslashes.
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"total_flows_out", R"({"flowsOut":4321})"},
      {"total_flows_out and more words", R"({"flowsOut":4321})"},
      {"total_flows_out ", R"({"flowsOut":4321})"},
      {"Total_flows_out", "Unknown command: \"Total_flows_out\"\n"},
      {"TOTAL_FLOWS_OUT", "Unknown command: \"TOTAL_FLOWS_OUT\"\n"},
      {" total_flows_out", "Unknown command: \" total_flows_out\"\n"},
      {"total_flows_outx", "Unknown command: \"total_flows_outx\"\n"},
      {"total_flows_out\tx", "Unknown command: \"total_flows_out\\tx\"\n"},
      {"", "Unknown command: \"\"\n"},
      {"say \"hi\"\\", "Unknown command: \"say \\\"hi\\\"\\\\\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandReply(c.command, flows_out), c.reply) << c.command;
  }
  // Three of the ten commands have the exact first word: the bare one, the one with more words and
  // the one with a trailing space.
  EXPECT_EQ(asked, 3);
}

TEST(CommandTest, FreshClientHasSentNothing) {
  common::metrics::ClientLeaderMetrics leader;
  auto metrics = common::metrics::NewClientDeviceMetrics(kit::v1::logger::Logger(),
                                                         "^cid=1^did=987655", "v5", leader);
  // Reads the meter at each call, so the second reply sees the 17 marked in between. It is the
  // running count, not a rate, so no time has to pass before it shows.
  auto count = [&] { return metrics->TotalFlowsOut->Count(); };
  EXPECT_EQ(CommandReply("total_flows_out", count), R"({"flowsOut":0})");
  metrics->TotalFlowsOut->Mark(17);
  EXPECT_EQ(CommandReply("total_flows_out", count), R"({"flowsOut":17})");
  metrics->Unregister();
}

// The command must be the known one here, since the throwing callback is not called for others.
TEST(CommandTest, FaultIsReported) {
  EXPECT_EQ(
      CommandReply("total_flows_out", []() -> int64_t { throw std::runtime_error("meter gone"); }),
      "HC: recover from panic: meter gone\n");
}

}  // namespace
}  // namespace zyproxy_client
