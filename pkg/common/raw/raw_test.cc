/*
 * Checks raw frames against fixed sizes and bytes: building, recognizing, extracting and
 * splitting. Most tests start from MakeRawPacket and then lengthen, shorten or split its result.
 */
#include "pkg/common/raw/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace common::raw {
namespace {

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  // Since i * 7 repeats every 256 bytes and 4096 is a multiple of 256, the i / 251 term is what
  // makes the 4096-byte stretches of a long payload differ.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return p;
}

TEST(RawFrameTest, LayoutOfAHundredBytePayload) {
  auto payload = Payload(100);
  auto frame = MakeRawPacket(TYPE_DATA, payload);
  // 5 magic bytes, 4 length bytes, 1 type byte and 100 payload bytes; the length field counts the
  // last two parts, 101.
  ASSERT_EQ(frame.size(), 110u);
  EXPECT_THAT(std::vector<uint8_t>(frame.begin(), frame.begin() + 10),
              ::testing::ElementsAre(0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 101, 0));
  EXPECT_TRUE(IsRawPacket(frame));
  EXPECT_EQ(RawPacketLen(frame), 110u);
  auto data = ExtractRawData(frame);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, TYPE_DATA);
  EXPECT_TRUE(
      std::equal(payload.begin(), payload.end(), data->payload.begin(), data->payload.end()));
  EXPECT_EQ(SplitDatagrams(frame).size(), 1u);
}

TEST(RawFrameTest, LargestPayloadSplitsIntoFullPiecesAndARest) {
  auto frame = MakeRawPacket(TYPE_DATA, Payload(kMaxPayload));
  // 66560 payload bytes plus 10 make 66570, which is 16 pieces of 4096 and a rest of 1034.
  ASSERT_EQ(frame.size(), 66570u);
  auto pieces = SplitDatagrams(frame);
  ASSERT_EQ(pieces.size(), 17u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(pieces[i].size(), 4096u);
    // Pieces must point into the frame, not hold copies.
    EXPECT_EQ(pieces[i].data(), frame.data() + i * 4096);
  }
  EXPECT_EQ(pieces[16].size(), 1034u);
}

TEST(RawFrameTest, OnlyAWholeFrameIsSplit) {
  // Long bytes that are not exactly one frame go as one datagram.
  auto frame = MakeRawPacket(TYPE_DATA, Payload(5000));
  auto extra = frame;
  extra.push_back(0);
  // Repeats the first magic byte, so it already fails at the second one.
  std::vector<uint8_t> plain(9000, 0x88);
  for (const auto* bytes : {&extra, &plain}) EXPECT_EQ(SplitDatagrams(*bytes).size(), 1u);
  EXPECT_EQ(SplitDatagrams(frame).size(), 2u);
}

TEST(RawFrameTest, Recognition) {
  const std::vector<uint8_t> eight = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0};
  const std::vector<uint8_t> empty_frame = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 0};
  const std::vector<uint8_t> wrong_magic = {0x88, 0x89, 0x90, 0x91, 0x93, 0, 0, 0, 1, 0};
  EXPECT_FALSE(StartsRawPacket(eight));
  EXPECT_FALSE(IsRawPacket(eight));
  EXPECT_TRUE(StartsRawPacket(empty_frame));
  // A length field of 0 declares 9 bytes in all, which is what is there, so the frame counts as
  // whole although nothing can be extracted.
  EXPECT_TRUE(IsRawPacket(empty_frame));
  EXPECT_FALSE(ExtractRawData(empty_frame)) << "a zero length has no type byte";
  EXPECT_FALSE(StartsRawPacket(wrong_magic));
}

TEST(RawFrameTest, ExtractCutsAtTheDeclaredLength) {
  auto frame = MakeRawPacket(3, Payload(10));
  // The frame is 20 bytes and declares 11 after its header, so these two lie outside it.
  frame.insert(frame.end(), {0xde, 0xad});
  auto data = ExtractRawData(frame);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, 3);
  EXPECT_EQ(data->payload.size(), 10u);
  frame.resize(15);  // shorter than declared
  EXPECT_FALSE(ExtractRawData(frame));
}

}  // namespace
}  // namespace common::raw
