#include "netflow/netflow7/netflow7.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace netflow::netflow7 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes OneRecordPacket() {
  Bytes b = {0,    7,    0,    1,                 // version, count
             0,    0,    0x03, 0xe8,              // uptime 1000 ms
             0,    0,    0,    10,   0, 0, 0, 0,  // 10 s
             0,    0,    0,    9,                 // sequence
             0xde, 0xad, 0xbe, 0xef};             // reserved
  Bytes rec(52, 0);
  rec[0] = 10, rec[3] = 1;         // src 10.0.0.1
  rec[4] = 10, rec[7] = 2;         // dst 10.0.0.2
  rec[32] = 0x04, rec[33] = 0x00;  // src port 1024
  rec[34] = 0, rec[35] = 53;       // dst port 53
  rec[46] = 0x12, rec[47] = 0x34;  // flags
  rec[48] = 192, rec[49] = 0, rec[50] = 2, rec[51] = 9;
  b.insert(b.end(), rec.begin(), rec.end());
  return b;
}

TEST(Netflow7, RouterShortcutCutShortKeepsItsBytes) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    size_t cut;
    std::string router;
  };
  // 52 bytes: whole; two bytes into the address: the rest zero and no error.
  for (const Case& c : {Case{0, "192.0.2.9"}, Case{2, "192.0.0.0"}}) {
    Bytes data = OneRecordPacket();
    data.resize(data.size() - c.cut);
    Packet p;
    read::Buffer b(data);
    ASSERT_TRUE(p.Unmarshal(b)) << c.cut;
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].router_sc.String(), c.router);
    EXPECT_EQ(p.records[0].flags, 0x1234);
    EXPECT_EQ(p.records[0].String(), "10.0.0.1:1024 -> 10.0.0.2:53");
    EXPECT_EQ(p.header.reserved, 0xdeadbeefu);
    EXPECT_EQ(p.header.String(),
              "v=7, count=1, uptime=1s, time=1970-01-01 00:00:10 +0000 UTC, seq=9");
  }
  // Nothing left of the address at all.
  Bytes data = OneRecordPacket();
  data.resize(data.size() - 4);
  Packet p;
  read::Buffer b(data);
  auto st = p.Unmarshal(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "EOF");
}

}  // namespace
}  // namespace netflow::netflow7
