// The decoder's dispatch to the NetFlow versions: each fixed format's layout through Read, and
// the count bound shared by all four.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netflow/decoder.h"
#include "netflow/netflow1/netflow1.h"
#include "netflow/netflow5/netflow5.h"
#include "netflow/netflow6/netflow6.h"
#include "netflow/netflow7/netflow7.h"
#include "netflow/netflow9/netflow9.h"
#include "netflow/session/session.h"

namespace netflow {
namespace {

using Bytes = std::vector<uint8_t>;

// A packet of `count` records of `record_len` bytes after a header of `header_len` bytes; each
// record's source address is 10.0.0.<index+1> and its destination port 443.
Bytes FixedPacket(uint16_t version, uint16_t count, size_t header_len, size_t record_len) {
  Bytes b(header_len, 0);
  b[0] = version >> 8, b[1] = version & 0xff, b[2] = count >> 8, b[3] = count & 0xff;
  for (uint16_t i = 0; i < count; ++i) {
    Bytes rec(record_len, 0);
    rec[0] = 10, rec[3] = static_cast<uint8_t>(i + 1);
    rec[34] = 0x01, rec[35] = 0xbb;
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

template <typename Packet>
void ExpectRecords(const ReadResult& r, uint16_t version) {
  ASSERT_TRUE(r.ok()) << r.error->What();
  const Packet* p = r.As<Packet>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(r.message->Version(), version);
  ASSERT_EQ(p->records.size(), 2u);
  EXPECT_EQ(p->records[1].String(), "10.0.0.2:0 -> 0.0.0.0:443");
}

TEST(Versions, FixedFormatsThroughDecoder) {
  netflow1::SetHeaderLog(std::make_shared<common::metrics::LogOnceLogger>(
      platform::zlog::Logger(std::make_shared<platform::zlog::StringWriter>()),
      platform::zlog::Level::kNoLevel, "client_Netflow1Headers^test=versions"));
  Decoder decoder = NewDecoder(session::New());
  // Each layout decodes its own record size; a record one byte shorter misreads the next.
  ExpectRecords<netflow1::Packet>(decoder.Read(FixedPacket(1, 2, 16, 48)), 1);
  ExpectRecords<netflow5::Packet>(decoder.Read(FixedPacket(5, 2, 24, 48)), 5);
  ExpectRecords<netflow6::Packet>(decoder.Read(FixedPacket(6, 2, 24, 52)), 6);
  ExpectRecords<netflow7::Packet>(decoder.Read(FixedPacket(7, 2, 24, 52)), 7);

  for (uint16_t version : {1, 5, 6, 7}) {
    SCOPED_TRACE(version);
    ReadResult r = decoder.Read(FixedPacket(version, 33, 24, 52));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->What(), "protocol error: 33 flows out of bounds");
    ASSERT_NE(r.message, nullptr);  // the packet comes back with its error
    // The v6 packet shares v5's layout of the header, but it is its own message type.
    EXPECT_EQ(r.As<netflow5::Packet>() != nullptr, version == 5);
  }
  netflow1::SetHeaderLog(nullptr);
}

TEST(Versions, Netflow9ThroughDecoder) {
  auto session = session::New();
  Decoder decoder = NewDecoder(session);
  Bytes packet = {0, 9, 0, 2, 0,   0, 0, 1,  0, 0, 0, 2, 0, 0, 0, 3,
                  0, 0, 0, 7, 0,   0, 0, 12, 1, 0, 0, 1, 0, 8, 0, 4,  // template 256: IPV4_SRC_ADDR
                  1, 0, 0, 8, 192, 0, 2, 1};                          // its data
  ReadResult r = decoder.Read(packet);
  ASSERT_TRUE(r.ok()) << r.error->What();
  const auto* p = r.As<netflow9::Packet>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->data_flow_sets.size(), 1u);
  EXPECT_EQ(p->data_flow_sets[0].records[0].fields[0].translated->String(),
            "sourceIPv4Address=192.0.2.1");
  EXPECT_NE(decoder.GetTemplate(7, 256), nullptr);

  // A failed header gives no message.
  packet.resize(10);
  r = decoder.Read(packet);
  EXPECT_EQ(r.message, nullptr);
  EXPECT_EQ(r.error->What(),
            "netflow9 header truncated while reading unix-secs field: unexpected EOF");
}

}  // namespace
}  // namespace netflow
