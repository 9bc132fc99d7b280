/*
 * Pins the wire helpers against byte sequences written by hand, where a table row gives the input,
 * the expected code and, where it applies, the resulting position or length. Varints are checked
 * in both directions, written from the end of a buffer and read back from the start. Further tests
 * cover error texts and identity, number formatting, the operand forms of Equal, and the
 * registry's handling of repeated names. The tests share no changing state, so they can run in any
 * order.
 */
#include "pkg/schema/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "pkg/schema/records.h"

namespace schema::wire {
namespace {

// Narrows each int to a byte, so rows can use plain literals from 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

TEST(Varint, SizesAndBytesWrittenFromTheEnd) {
  struct Case {
    uint64_t v;
    std::vector<uint8_t> bytes;
  };
  // The values sit on both sides of the points where a byte is added, such as 127 and 128. For
  // 300, the low seven bits are 44 (0x2c), written with the high bit as 0xac, and the remaining 2
  // follows as 0x02.
  const Case cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xac, 0x02})},
      {16383, Bytes({0xff, 0x7f})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {4294967295u, Bytes({0xff, 0xff, 0xff, 0xff, 0x0f})},
      {uint64_t{1} << 63, Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {~uint64_t{0}, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(SizeVarint(c.v), c.bytes.size());
    // Twelve bytes leave at least two fillers before the longest varint of 10, so `start - 1`
    // below is a valid index.
    std::vector<uint8_t> buf(12, 0xee);
    size_t start = PutVarintBack(buf.data(), buf.size(), c.v);
    EXPECT_EQ(start, buf.size() - c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + start, buf.end()), c.bytes);
    // The filler just before the varint must survive, which shows that nothing was written too far
    // toward the front.
    EXPECT_EQ(buf[start - 1], 0xee);
    size_t p = 0;
    uint64_t v = 0;
    EXPECT_EQ(ReadVarint(c.bytes.data(), c.bytes.size(), p, v), Code::kOk);
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(p, c.bytes.size());
  }
}

TEST(Varint, ReadLimits) {
  struct Case {
    std::vector<uint8_t> in;
    Code code;
  };
  // After nine continuation bytes the shift is 63, so a tenth byte is still allowed and its
  // absence is kEof. After ten the shift is 70, and that limit is tested before the end of the
  // input, so the result is kOverflow even with no bytes left.
  const Case cases[] = {
      {{}, Code::kEof},
      {Bytes({0x80}), Code::kEof},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), Code::kEof},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), Code::kOverflow},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), Code::kOverflow},
      // A tenth byte's bits beyond the 64th are dropped.
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), Code::kOk},
  };
  for (const Case& c : cases) {
    size_t p = 0;
    uint64_t v = 0;
    // For the empty row data() may be null; ReadVarint compares the position with the size before
    // it reads.
    EXPECT_EQ(ReadVarint(c.in.data(), c.in.size(), p, v), c.code) << testing::PrintToString(c.in);
  }
}

TEST(Length, NegativeOverflowingAndShort) {
  struct Case {
    std::vector<uint8_t> in;
    Code code;
    size_t stop;
  };
  // `stop` is a position in the input, not a length: in the first row one length byte plus 2 gives
  // 3. In the third row 1 + 3 is 4, past the 3 bytes given, hence kEof.
  const Case cases[] = {
      {Bytes({0x02, 0x61, 0x62}), Code::kOk, 3},
      {Bytes({0x00}), Code::kOk, 1},
      {Bytes({0x03, 0x61, 0x62}), Code::kEof, 0},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), Code::kInvalidLength,
       0},
      // 2^63 - 1: the end overflows.
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), Code::kInvalidLength, 0},
  };
  for (const Case& c : cases) {
    size_t p = 0;
    size_t stop = 0;
    EXPECT_EQ(ReadLength(c.in.data(), c.in.size(), p, stop), c.code)
        << testing::PrintToString(c.in);
    // ReadLength writes `stop` only on success, so the failing rows expect the initial 0.
    EXPECT_EQ(stop, c.stop);
  }
}

TEST(Skip, FieldsGroupsAndErrors) {
  struct Case {
    std::vector<uint8_t> in;
    Code code;
    int64_t length;  // when kOk
    int wire_type;   // when kIllegalWireType
  };
  // Keys 0x30 to 0x37 are field 6 with wire types 0 to 7; 0x3b and 0x3c start and end a group of
  // field 7. In the nested row the depth goes 1, 2, 2, 1, 0 and the length is 6, which leaves the
  // final 0x99 unread.
  const Case cases[] = {
      {Bytes({0x30, 0x05, 0x99}), Code::kOk, 2, 0},
      {Bytes({0x31, 1, 2, 3, 4, 5, 6, 7, 8}), Code::kOk, 9, 0},
      // Fixed-size values are not checked against the end; the caller is.
      {Bytes({0x31, 1}), Code::kOk, 9, 0},
      {Bytes({0x35, 1, 2, 3, 4}), Code::kOk, 5, 0},
      {Bytes({0x32, 0x02, 0x61, 0x62}), Code::kOk, 4, 0},
      {Bytes({0x33, 0x34}), Code::kOk, 2, 0},
      // Nested groups; end markers match by depth, not by field number.
      {Bytes({0x33, 0x3b, 0x30, 0x01, 0x3c, 0x3c, 0x99}), Code::kOk, 6, 0},
      {Bytes({0x33}), Code::kEof, 0, 0},
      {Bytes({0x33, 0x31, 1, 2}), Code::kEof, 0, 0},
      {Bytes({0x34}), Code::kGroup, 0, 0},
      {Bytes({0x36}), Code::kIllegalWireType, 0, 6},
      {Bytes({0x33, 0x37}), Code::kIllegalWireType, 0, 7},
      {Bytes({0x30}), Code::kEof, 0, 0},
      {Bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), Code::kOverflow,
       0, 0},
      {Bytes({0x32, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       Code::kInvalidLength, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    int64_t length = 0;
    // -1 is no wire type, so a row that expects one fails if Skip does not set it.
    int wt = -1;
    ASSERT_EQ(Skip(c.in.data(), c.in.size(), length, wt), c.code);
    if (c.code == Code::kOk) {
      EXPECT_EQ(length, c.length);
    }
    if (c.code == Code::kIllegalWireType) {
      EXPECT_EQ(wt, c.wire_type);
    }
  }
}

TEST(Errors, TextsAndIdentity) {
  // FileErrors holds pointers, so the kinds need an address that outlasts it; static storage
  // provides that.
  static constexpr platform::ErrorKind kLen{"proto: negative length found during unmarshaling"};
  static constexpr platform::ErrorKind kOvf{"proto: integer overflow"};
  static constexpr platform::ErrorKind kGrp{"proto: unexpected end of group"};
  const FileErrors errs{&kLen, &kOvf, &kGrp};
  EXPECT_TRUE(ErrorOf(Code::kOverflow, errs).Is(kOvf));
  EXPECT_TRUE(ErrorOf(Code::kGroup, errs).Is(kGrp));
  EXPECT_TRUE(ErrorOf(Code::kInvalidLength, errs).Is(kLen));
  EXPECT_TRUE(ErrorOf(Code::kEof, errs).Is(kUnexpectedEof));
  EXPECT_EQ(ErrorOf(Code::kEof, errs).What(), "unexpected EOF");
  EXPECT_EQ(ErrorOf(Code::kIllegalWireType, errs, 7).What(), "proto: illegal wireType 7");
  // The lowest int32_t value shows that a negative field number keeps its sign in the text.
  EXPECT_EQ(IllegalTag("X", -2147483648, 0).What(),
            "proto: X: illegal tag -2147483648 (wire type 0)");
}

TEST(Text, Numbers) {
  std::string out;
  AppendHex(out, 0);
  out += ' ';
  AppendHex(out, 255);
  out += ' ';
  // INT64_MIN has no positive counterpart in int64_t, so this covers the negation in AppendInt.
  AppendInt(out, INT64_MIN);
  out += ' ';
  AppendUint(out, UINT64_MAX);
  out += ' ';
  // A control byte and a byte that is not valid UTF-8 both come out as \x escapes, and the inner
  // quote gets a backslash.
  AppendQuoted(out, "a\"\x01\xff");
  EXPECT_EQ(out, "0x0 0xff -9223372036854775808 18446744073709551615 \"a\\\"\\x01\\xff\"");
}

struct Rec {
  int v = 0;
};

TEST(Operand, Forms) {
  Rec r;
  // Starts non-null, so the first null check proves that OperandAs wrote to it.
  const Rec* out = &r;
  EXPECT_TRUE(OperandAs<Rec>(std::any(), &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(OperandAs<Rec>(std::any(static_cast<const Rec*>(nullptr)), &out));
  EXPECT_EQ(out, nullptr);
  // This any holds a Rec*, not a const Rec*. std::any_cast matches the exact type, so the form
  // needs its own branch in OperandAs.
  EXPECT_TRUE(OperandAs<Rec>(std::any(&r), &out));
  EXPECT_EQ(out, &r);
  // The any needs a name here: `out` points at the Rec inside it, and a temporary would be gone
  // before the next line reads `out->v`.
  std::any by_value = Rec{7};
  EXPECT_TRUE(OperandAs<Rec>(by_value, &out));
  EXPECT_EQ(out->v, 7);
  EXPECT_FALSE(OperandAs<Rec>(std::any(7), &out));
}

// The static string lives until the process ends, so the returned reference stays valid.
const std::string& Gzip() {
  static const std::string s = "x";
  return s;
}

TEST(LegacyRegistry, RepeatsAreIgnored) {
  LegacyRegistry reg;
  reg.RegisterFile("a.proto", &Gzip);
  reg.RegisterMapType("p.M.KEntry", "map[string]string");
  reg.RegisterFile("a.proto", &Gzip);
  reg.RegisterMapType("p.M.KEntry", "map[uint32]int64");
  auto entries = reg.Entries();
  // Four registrations leave two entries, one for the file and one for the map type.
  ASSERT_EQ(entries.size(), 2u);
  // The first registration wins: the later "map[uint32]int64" did not replace it.
  EXPECT_EQ(entries[1].map_type, "map[string]string");
  EXPECT_EQ(*reg.FileDescriptor("a.proto"), "x");
  EXPECT_EQ(reg.FileDescriptor("b.proto"), nullptr);
  // Only the map entry "p.M.KEntry" was registered, not a message "p.M", so there is nothing to
  // create.
  EXPECT_EQ(reg.New("p.M"), nullptr);
}

}  // namespace
}  // namespace schema::wire
