/*
 * Checks version 5 decoding against packets built byte by byte: count limits, input that ends at
 * various points, field values and the printed texts. Wire appends big-endian values, Header and
 * Record use it to build the parts, and Packet joins them with a count that need not match the
 * records present.
 */
#include "netflow/netflow5/netflow5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace netflow::netflow5 {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte builder whose methods return the object itself, so that calls chain in wire order. The
// wider writers split into narrower ones, high part first: U16(1001) appends 0x03, 0xe9.
struct Wire {
  Bytes b;
  Wire& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Wire& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xff); }
  Wire& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
};

// The default uptime of 90061000 ms is 25h1m1s, and the default nanoseconds exceed one second on
// purpose: 100 s + 1.5 s gives 101.5 s.
Bytes Header(uint16_t count, uint32_t uptime_ms = 90061000, uint32_t secs = 100,
             uint32_t nsecs = 1500000000, uint16_t interval = 100) {
  return Wire()
      .U16(5)
      .U16(count)
      .U32(uptime_ms)
      .U32(secs)
      .U32(nsecs)
      .U32(77)
      .U8(1)
      .U8(2)
      .U16(interval)
      .b;
}

// A record from 10.0.0.<n>:1000+n to 192.0.2.<n>:80 with n packets.
Bytes Record(uint8_t n) {
  return Wire()
      .U32(0x0a000000 | n)
      .U32(0xc0000200 | n)
      .U32(0x0a0000fe)
      .U16(3)
      .U16(4)
      .U32(n)
      .U32(1500u * n)
      .U32(1000)
      .U32(2000)
      .U16(1000 + n)
      .U16(80)
      .U8(0)
      .U8(0x1b)
      .U8(6)
      .U8(0x28)
      .U16(64512)
      .U16(64513)
      .U8(24)
      .U8(16)
      .U16(0)
      .b;
}

// Here `count` is only what the header claims, while `records` is how many are really appended;
// `extra` adds trailing 0xee bytes.
Bytes Packet(uint16_t count, size_t records, size_t extra = 0) {
  Bytes out = Header(count);
  for (size_t i = 0; i < records; ++i) {
    Bytes r = Record(static_cast<uint8_t>(i + 1));
    out.insert(out.end(), r.begin(), r.end());
  }
  out.resize(out.size() + extra, 0xee);
  return out;
}

class Netflow5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time texts are expected in UTC, whatever the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(Netflow5Test, Packets) {
  struct Case {
    std::string name;
    Bytes data;
    std::string error;
    size_t entries;
    size_t filled;
  };
  const Case cases[] = {
      {"32 records", Packet(32, 32), "", 32, 32},
      {"count 33", Packet(33, 33), "protocol error: 33 flows out of bounds", 0, 0},
      {"count 0", Packet(0, 1), "protocol error: 0 flows out of bounds", 0, 0},
      {"input ends before the third record", Packet(3, 2), "EOF", 3, 2},
      {"input ends inside the second record's counters",
       [] {
         Bytes b = Packet(2, 2);
         // Leaves 18 bytes of the second record: three addresses (12), input and output (4), and 2
         // of the 4 bytes of the packet counter, so the read stops inside a value.
         b.resize(24 + 48 + 18);
         return b;
       }(),
       "unexpected EOF", 2, 1},
      {"bytes after the last record are ignored", Packet(1, 1, 60), "", 1, 1},
      {"header cut short",
       [] {
         Bytes b = Header(1);
         // Ends 2 bytes into the 4-byte seconds field, after version, count and uptime (8 bytes).
         b.resize(10);
         return b;
       }(),
       "unexpected EOF", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The qualified name is needed because the builder function Packet above hides the struct.
    netflow5::Packet p;
    read::Buffer b(c.data);
    auto st = p.Unmarshal(b);
    EXPECT_EQ(st ? "" : st.error().What(), c.error);
    ASSERT_EQ(p.records.size(), c.entries);
    for (size_t i = 0; i < c.entries; ++i) {
      // Entries before `filled` decoded whole. The entry at `filled` is the one that failed; it
      // may hold the fields read before the error, so it is not compared.
      if (i < c.filled) {
        EXPECT_EQ(p.records[i].src_addr.Uint32(), 0x0a000000u | (i + 1));
        EXPECT_EQ(p.records[i].packets, i + 1);
      } else if (i > c.filled) {
        EXPECT_EQ(p.records[i].src_addr.Uint32(), 0u) << "entry " << i << " must stay empty";
      }
    }
  }
}

TEST_F(Netflow5Test, CountBoundKeepsVersionAndCount) {
  Bytes data = Packet(33, 1);
  netflow5::Packet p;
  read::Buffer b(data);
  ASSERT_FALSE(p.Unmarshal(b));
  EXPECT_EQ(p.header.version, 5);
  EXPECT_EQ(p.header.count, 33);
  // The count check fails before the uptime is read, so it keeps its initial zero.
  EXPECT_EQ(p.header.sys_uptime.count(), 0);
}

TEST_F(Netflow5Test, FieldsAndTexts) {
  Bytes data = Packet(1, 1);
  netflow5::Packet p;
  read::Buffer b(data);
  ASSERT_TRUE(p.Unmarshal(b));
  const PacketHeader& h = p.header;
  EXPECT_EQ(h.sys_uptime, std::chrono::milliseconds(90061000));
  // 1.5e9 nanoseconds carry a second into the seconds field.
  EXPECT_EQ(h.unix.time_since_epoch(), std::chrono::milliseconds(101500));
  EXPECT_EQ(h.String(),
            "v=5, count=1, uptime=25h1m1s, time=1970-01-01 00:01:41.5 +0000 UTC, seq=77, type=1, "
            "id=2, interval=100");
  const FlowRecord& r = p.records[0];
  EXPECT_EQ(r.String(), "10.0.0.1:1001 -> 192.0.2.1:80");
  EXPECT_EQ(r.next_hop.String(), "10.0.0.254");
  EXPECT_EQ(r.input, 3);
  EXPECT_EQ(r.output, 4);
  EXPECT_EQ(r.bytes, 1500u);
  EXPECT_EQ(r.first, 1000u);
  EXPECT_EQ(r.last, 2000u);
  EXPECT_EQ(r.tcp_flags, 0x1b);
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.tos, 0x28);
  EXPECT_EQ(r.src_as, 64512);
  EXPECT_EQ(r.dst_as, 64513);
  EXPECT_EQ(r.src_mask, 24);
  EXPECT_EQ(r.dst_mask, 16);
  // The header's sampling interval (100) is not consulted.
  EXPECT_EQ(r.SampleInterval(), 1u);
}

TEST_F(Netflow5Test, UptimeTexts) {
  struct Case {
    uint32_t ms;
    std::string text;
  };
  // The last case is the largest 32-bit value: 1193 h + 2 min + 47.295 s = 4294967.295 s.
  for (const Case& c : {Case{0, "0s"}, Case{250, "250ms"}, Case{61500, "1m1.5s"},
                        Case{4294967295u, "1193h2m47.295s"}}) {
    PacketHeader h;
    h.sys_uptime = std::chrono::milliseconds(c.ms);
    // The prefix and the comma enclose the value, so a text with extra characters at either end
    // does not match.
    EXPECT_NE(h.String().find("uptime=" + c.text + ","), std::string::npos) << h.String();
  }
}

}  // namespace
}  // namespace netflow::netflow5
