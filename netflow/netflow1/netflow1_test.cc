/*
 * Checks version 1 decoding, the header's text and the process-wide header log against one
 * hand-built packet of two records. The header log is shared state, so a test sets the log it
 * needs with SetHeaderLog before it decodes, and the tests with a log of their own go back to the
 * default with null. Captured lines and meter counts then show what Unmarshal reported.
 */
#include "netflow/netflow1/netflow1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/zlog/zlog.h"

namespace netflow::netflow1 {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds 112 bytes: a 16-byte header with count 2 and a time of 100 seconds, then two 48-byte
// records that differ in the last byte of source address, packet count and source port.
Bytes TwoRecordPacket() {
  Bytes b = {0, 1, 0, 2, 0, 0, 0xea, 0x60, 0, 0, 0, 100, 0, 0, 0, 0};  // uptime 60000 ms
  for (uint8_t n = 1; n <= 2; ++n) {
    Bytes rec(48, 0);
    rec[0] = 10, rec[3] = n;
    rec[4] = 10, rec[7] = 100;
    rec[19] = n;                  // packets
    // Values are big-endian, so for n = 2 these bytes are 0x3002, the port 12290 that RecordLayout
    // expects.
    rec[32] = 0x30, rec[33] = n;  // src port 0x3000 + n
    rec[34] = 0, rec[35] = 22;
    rec[38] = 17;    // protocol
    rec[39] = 0xb8;  // tos
    rec[40] = 0x02;  // flags
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

class Netflow1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected header texts show times in UTC; tzset makes the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(Netflow1Test, RecordLayout) {
  // The meter name is used by no other test here, so the count of exactly 1 below covers this
  // packet alone.
  auto quiet = std::make_shared<common::metrics::LogOnceLogger>(
      platform::zlog::Logger(std::make_shared<platform::zlog::StringWriter>()),
      platform::zlog::Level::kNoLevel, "client_Netflow1Headers^test=layout");
  SetHeaderLog(quiet);
  Bytes data = TwoRecordPacket();
  Packet p;
  read::Buffer b(data);
  ASSERT_TRUE(p.Unmarshal(b));
  SetHeaderLog(nullptr);
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[1].String(), "10.0.0.2:12290 -> 10.0.0.100:22");
  EXPECT_EQ(p.records[1].packets, 2u);
  EXPECT_EQ(p.records[1].protocol, 17);
  EXPECT_EQ(p.records[1].tos, 0xb8);
  EXPECT_EQ(p.records[1].flags, 0x02);
  EXPECT_EQ(p.header.String(), "v=1, count=2, uptime=1m0s, time=1970-01-01 00:01:40 +0000 UTC");
  EXPECT_EQ(quiet->GetDeferredMeter().Count(), 1);
}

// The header line is logged once, however many packets arrive, as one structured line whose
// message is the header's text; every packet marks the meter.
TEST_F(Netflow1Test, HeaderLineLoggedOnceAndCounted) {
  auto out = std::make_shared<platform::zlog::StringWriter>();
  auto log = std::make_shared<common::metrics::LogOnceLogger>(platform::zlog::Logger(out),
                                                              platform::zlog::Level::kNoLevel,
                                                              "client_Netflow1Headers^test=once");
  SetHeaderLog(log);
  Bytes data = TwoRecordPacket();
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    // The threads share the bytes read-only; packet and read buffer are made anew on each pass
    // because decoding changes them.
    tasks.emplace_back([&data] {
      for (int i = 0; i < 25; ++i) {
        Packet p;
        read::Buffer b(data);
        ASSERT_TRUE(p.Unmarshal(b));
      }
    });
  }
  // Destroying a jthread joins it, so from here on all 4 * 25 = 100 packets are decoded and the
  // checks do not race the threads.
  tasks.clear();

  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["m"], "v=1, count=2, uptime=1m0s, time=1970-01-01 00:01:40 +0000 UTC");
  EXPECT_FALSE(line.contains("l"));  // a plain line, as the default log writes them
  EXPECT_EQ(log->GetDeferredMeter().Count(), 100);

  // A header that fails its count is not reported.
  Bytes bad = data;
  // Low byte of the count: 2 becomes 33, one above the 32 allowed.
  bad[3] = 33;
  Packet p;
  read::Buffer b(bad);
  auto st = p.Unmarshal(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "protocol error: 33 flows out of bounds");
  EXPECT_EQ(log->GetDeferredMeter().Count(), 100);
  SetHeaderLog(nullptr);
}

// Without a log of its own the client's header line goes to the default logger.
TEST_F(Netflow1Test, DefaultHeaderLog) {
  auto out = std::make_shared<platform::zlog::StringWriter>();
  platform::zlog::SetDefault(platform::zlog::Logger(out));
  SetHeaderLog(nullptr);
  auto log = HeaderLog();
  EXPECT_EQ(log->GetDeferredMeter().Name, "client_Netflow1Headers");
  // The default meter may already hold counts from earlier in the process, so only the difference
  // is checked.
  int64_t before = log->GetDeferredMeter().Count();
  Bytes data = TwoRecordPacket();
  for (int i = 0; i < 3; ++i) {
    Packet p;
    read::Buffer b(data);
    ASSERT_TRUE(p.Unmarshal(b));
  }
  platform::zlog::SetDefault(platform::zlog::Logger(platform::zlog::Stderr()));
  EXPECT_EQ(log->GetDeferredMeter().Count() - before, 3);
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(out->Lines()[0])["m"],
            "v=1, count=2, uptime=1m0s, time=1970-01-01 00:01:40 +0000 UTC");
}

}  // namespace
}  // namespace netflow::netflow1
