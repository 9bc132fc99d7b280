/*
 * Checks the exact bytes of both message headers, and the error text and remaining length when the
 * room runs out partway.
 */
#include "pkg/proxy/flow/template/header.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace proxy::flow::template_ {
namespace {

std::vector<uint8_t> Written(const FixedBuffer& b) { return {b.Bytes().begin(), b.Bytes().end()}; }

TEST(HeaderWriters, BigEndianFieldsInOrder) {
  std::array<uint8_t, 64> room{};
  FixedBuffer ipfix(room);
  ASSERT_TRUE(WriteIpfixHeader(ipfix, 10, 0x002c, 0x01020304, 5, 0xa0b0c0d0));
  EXPECT_EQ(Written(ipfix), (std::vector<uint8_t>{0x00, 0x0a, 0x00, 0x2c, 0x01, 0x02, 0x03, 0x04,
                                                  0x00, 0x00, 0x00, 0x05, 0xa0, 0xb0, 0xc0, 0xd0}));
  // A new FixedBuffer starts at length 0, so this one overwrites the IPFIX bytes in the shared
  // room; they have been compared by now.
  FixedBuffer v9(room);
  ASSERT_TRUE(WriteNetflow9Header(v9, 9, 2, 500, 1000, 7, 9));
  EXPECT_EQ(Written(v9), (std::vector<uint8_t>{0,    9,    0, 2, 0, 0, 0x01, 0xf4, 0, 0,
                                               0x03, 0xe8, 0, 0, 0, 7, 0,    0,    0, 9}));
}

TEST(HeaderWriters, FailureNamesTagAndField) {
  // Version and length take 2 + 2 of the 6 bytes, which leaves 2 for the 4-byte export time at
  // index 2.
  std::array<uint8_t, 6> room{};
  FixedBuffer b(room);
  auto st = WriteIpfixHeader(b, 10, 16, 1, 2, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().What(),
      "error for tag (IPFIX Message Header) at index 2: buffer full: 4 bytes do not fit in 2");
  EXPECT_EQ(b.Len(), 4u);  // the fields before the failing one stay
}

}  // namespace
}  // namespace proxy::flow::template_
