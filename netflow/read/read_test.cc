/*
 * Runs the readers over literal byte sequences and compares the decoded value or the error, and in
 * many cases also how far the cursor moved. Two tables cover the fixed widths and the size prefix.
 * The remaining tests pin down the two error kinds, the resizing and zero filling of
 * variable-length values, and the limits of Buffer itself.
 */
#include "netflow/read/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netflow::read {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected outcome of a read: a value, or the text of its error.
struct Outcome {
  int64_t value = 0;
  // Empty means the read must succeed; only then is the value compared.
  std::string error;
};

TEST(ReadTest, FixedWidthNumbersReportEofAndUnexpectedEof) {
  struct Case {
    const char* name;
    Bytes input;
    int width;
    Outcome want;
  };
  const Case cases[] = {
      {"u8", {0xfe, 0x01}, 1, {0xfe, ""}},
      {"u8 empty", {}, 1, {0, "EOF"}},
      {"u16", {0x01, 0x02, 0x03}, 2, {0x0102, ""}},
      {"u16 empty", {}, 2, {0, "EOF"}},
      {"u16 one byte", {0x01}, 2, {0, "unexpected EOF"}},
      {"u32", {0xde, 0xad, 0xbe, 0xef}, 4, {0xdeadbeef, ""}},
      {"u32 three bytes", {1, 2, 3}, 4, {0, "unexpected EOF"}},
      {"u64", {0, 0, 0, 1, 0, 0, 0, 2}, 8, {0x0000000100000002, ""}},
      {"u64 seven bytes", {1, 2, 3, 4, 5, 6, 7}, 8, {0, "unexpected EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b(c.input);
    platform::Status st;
    int64_t got = 0;
    switch (c.width) {
      case 1: {
        uint8_t v = 0;
        st = Uint8(v, b);
        got = v;
        break;
      }
      case 2: {
        uint16_t v = 0;
        st = Uint16(v, b);
        got = v;
        break;
      }
      case 4: {
        uint32_t v = 0;
        st = Uint32(v, b);
        got = v;
        break;
      }
      default: {
        uint64_t v = 0;
        st = Uint64(v, b);
        // Both widths of sign fit the one comparison type: the 64-bit success case has its top bit
        // clear, so the cast keeps its value.
        got = static_cast<int64_t>(v);
      }
    }
    if (c.want.error.empty()) {
      ASSERT_TRUE(st) << st.error().What();
      EXPECT_EQ(got, c.want.value);
      // The u8 and u16 inputs carry one spare byte, so this also shows that a read stops at its
      // own width.
      EXPECT_EQ(b.Offset(), static_cast<size_t>(c.width));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.want.error);
    }
  }
}

TEST(ReadTest, EofKindsAreDistinctSentinels) {
  // A default Buffer views no bytes, so asking for two finds none at all and gives kEof.
  Buffer empty;
  uint16_t v = 0;
  auto eof = Uint16(v, empty);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kEof));
  EXPECT_FALSE(eof.error().Is(kUnexpectedEof));

  Bytes one = {7};
  Buffer partial(one);
  auto unexpected = Uint16(v, partial);
  ASSERT_FALSE(unexpected);
  EXPECT_TRUE(unexpected.error().Is(kUnexpectedEof));
  EXPECT_FALSE(unexpected.error().Is(kEof));
}

TEST(ReadTest, VariableLengthSize) {
  const struct {
    Bytes input;
    Outcome want;
    // Checked on failure too. For {255, 7} the escape byte is read, then Full(2) finds one byte
    // and moves the cursor to the end, so 2 bytes are consumed.
    size_t consumed;
  } cases[] = {
      {{254}, {254, ""}, 1},
      {{0}, {0, ""}, 1},
      {{255, 1, 0}, {256, ""}, 3},
      {{255, 0, 0}, {0, ""}, 3},
      {{255, 0xff, 0xff, 9}, {65535, ""}, 3},
      {{255}, {0, "EOF"}, 1},
      {{255, 7}, {0, "unexpected EOF"}, 2},
      {{}, {0, "EOF"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    Buffer b(c.input);
    auto size = VariableLengthSize(b);
    if (c.want.error.empty()) {
      ASSERT_TRUE(size) << size.error().What();
      EXPECT_EQ(*size, c.want.value);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().What(), c.want.error);
    }
    EXPECT_EQ(b.Offset(), c.consumed);
  }
}

TEST(ReadTest, VariableLengthSizesStorageToTheValue) {
  Bytes input = {3, 'a', 'b', 'c', 'd'};
  Buffer b(input);
  // Ten old bytes must shrink to the three announced, with none of the 0xee left; the trailing 'd'
  // stays unread.
  std::vector<uint8_t> storage(10, 0xee);
  ASSERT_TRUE(VariableLength(storage, b));
  EXPECT_EQ(storage, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(b.Len(), 1u);
}

TEST(ReadTest, VariableLengthShortSourceZeroFillsOrFails) {
  Bytes short_value = {4, 'x', 'y'};
  Buffer b(short_value);
  std::vector<uint8_t> out;
  ASSERT_TRUE(VariableLength(out, b));
  EXPECT_EQ(out, (Bytes{'x', 'y', 0, 0}));

  Bytes nothing_after_prefix = {2};
  Buffer b2(nothing_after_prefix);
  auto st = VariableLength(out, b2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kEof));

  Bytes bad_prefix = {255, 1};
  Buffer b3(bad_prefix);
  st = VariableLength(out, b3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kUnexpectedEof));
  // The failed read before this one left two zero bytes in out, so an empty vector proves that a
  // bad prefix clears it.
  EXPECT_TRUE(out.empty());
}

TEST(ReadTest, FullAndNextNeverPassTheEnd) {
  Bytes input = {1, 2, 3};
  Buffer b(input);
  EXPECT_EQ(b.Next(2).size(), 2u);
  EXPECT_EQ(b.Next(5).size(), 1u);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Next(1).size(), 0u);
  auto none = b.Full(1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kEof));
  Buffer b2(input);
  // Zero bytes are always available, so Full(0) succeeds with an empty span.
  auto zero = b2.Full(0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
}

}  // namespace
}  // namespace netflow::read
