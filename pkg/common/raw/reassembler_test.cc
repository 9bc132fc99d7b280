/*
 * Drives the reassembler with whole, damaged, late and malformed frames and checks both what comes
 * out and which drop counter moves. Feeder plays the reader: it steps a made-up clock, pushes one
 * datagram at a time and stores copies of delivered frames and passed-on datagrams. Frames are
 * built with MakeRawPacket and cut with SplitDatagrams, so a test can leave out, delay or
 * interleave pieces. Most failure cases also push an ordinary datagram or a new frame afterwards,
 * to show that the damage stays within one frame.
 */
#include "pkg/common/raw/reassembler.h"

#include <gtest/gtest.h>

#include <string>

namespace common::raw {
namespace {

using Kind = Reassembler::Kind;
using namespace std::chrono_literals;

// The i / 256 term keeps blocks of 256 bytes from repeating, since i * 13 alone comes round to the
// same byte every 256 steps. With seed 1, index 0 gives 1 and index 256 gives 2, so pieces joined
// in the wrong order would not compare equal.
std::vector<uint8_t> Payload(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 13 + i / 256);
  return p;
}

// Needs n of at least 2, as the first two bytes are overwritten. They differ from the frame magic,
// so the datagram cannot open a frame.
std::vector<uint8_t> FlowDatagram(size_t n = 1200) {
  std::vector<uint8_t> d(n, 0xab);
  d[0] = 0;
  d[1] = 9;  // a NetFlow v9 header begins this way
  return d;
}

// Feeds datagrams to a reassembler one clock step apart, keeping what comes out.
struct Feeder {
  Reassembler r;
  Reassembler::Clock::time_point now{};
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<uint8_t>> flows;

  explicit Feeder(Reassembler::Options o = {}) : r(o) {}

  Kind Push(std::span<const uint8_t> d, std::chrono::nanoseconds step = 1ms) {
    // Time moves before the push, so a large step makes the datagram itself arrive late and tests
    // the idle check inside Push.
    now += step;
    auto out = r.Push(d, now);
    // The payload is a view that ends with the next call, hence the copy into a vector.
    if (out.kind == Kind::kFrame) frames.emplace_back(out.payload.begin(), out.payload.end());
    if (out.kind == Kind::kFlow) flows.emplace_back(out.payload.begin(), out.payload.end());
    return out.kind;
  }
};

TEST(ReassemblerTest, LargestFrameComesBackExactly) {
  auto payload = Payload(kMaxPayload);
  auto frame = MakeRawPacket(TYPE_DATA, payload);
  Feeder f;
  auto pieces = SplitDatagrams(frame);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(f.Push(pieces[i]), Kind::kPending);
  EXPECT_EQ(f.Push(pieces.back()), Kind::kFrame);
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0], payload);
  EXPECT_FALSE(f.r.InFrame());
  // The port is back outside a frame.
  EXPECT_EQ(f.Push(FlowDatagram()), Kind::kFlow);
}

// With piece 5 missing, each later full-size piece is taken one place too early. The short final
// piece then arrives where a full one is expected: that closes the frame as broken and drops the
// piece as its orphan, one count each.
TEST(ReassemblerTest, LostMiddlePieceLosesOnlyThatFrame) {
  auto frame = MakeRawPacket(TYPE_DATA, Payload(kMaxPayload));
  auto pieces = SplitDatagrams(frame);
  auto flow = FlowDatagram();
  auto next = Payload(300, 9);
  Feeder f;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 5) f.Push(pieces[i]);
  }
  f.Push(flow);
  f.Push(MakeRawPacket(TYPE_DATA, next));
  EXPECT_EQ(f.flows, std::vector<std::vector<uint8_t>>{flow});
  EXPECT_EQ(f.frames, std::vector<std::vector<uint8_t>>{next});
  EXPECT_EQ(f.r.stats().dropped_broken, 1u);
  EXPECT_EQ(f.r.stats().dropped_pieces, 1u);
}

// After two full pieces the reassembler expects 818 bytes. The 700-byte datagram matches neither
// that size nor a new frame's start, so it closes the frame and is itself passed on.
TEST(ReassemblerTest, LostFinalPieceDoesNotSwallowTheNextFlowDatagram) {
  auto pieces_owner = MakeRawPacket(TYPE_DATA, Payload(9000));
  auto pieces = SplitDatagrams(pieces_owner);  // 4096, 4096, 818
  ASSERT_EQ(pieces.size(), 3u);
  auto flow = FlowDatagram(700);
  Feeder f;
  f.Push(pieces[0]);
  f.Push(pieces[1]);
  EXPECT_EQ(f.Push(flow), Kind::kFlow);
  EXPECT_EQ(f.flows, std::vector<std::vector<uint8_t>>{flow});
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(f.r.stats().dropped_broken, 1u);
}

// The second frame is 5010 bytes with its header and type byte, so it comes as 4096 and 914 and
// must be built from its own pieces alone.
TEST(ReassemblerTest, NewFrameWhileOneIsOpenStartsOver) {
  auto first = MakeRawPacket(TYPE_DATA, Payload(9000, 1));
  auto second_payload = Payload(5000, 2);
  auto second = MakeRawPacket(TYPE_DATA, second_payload);
  Feeder f;
  f.Push(SplitDatagrams(first)[0]);
  for (auto piece : SplitDatagrams(second)) f.Push(piece);
  EXPECT_EQ(f.frames, std::vector<std::vector<uint8_t>>{second_payload});
  EXPECT_EQ(f.r.stats().dropped_superseded, 1u);
}

TEST(ReassemblerTest, IdleFrameIsDropped) {
  auto frame = MakeRawPacket(TYPE_DATA, Payload(9000));
  auto pieces = SplitDatagrams(frame);
  Feeder f(Reassembler::Options{.idle_timeout = 2s});
  f.Push(pieces[0]);
  f.Push(pieces[1], 1s);
  // The last piece came at 1.001 s, so this call is exactly 2 s later, and the limit must be
  // exceeded, not just reached. Expire leaves the feeder's clock alone; the next push comes 3 s
  // after that piece.
  f.r.Expire(f.now + 2s);
  EXPECT_TRUE(f.r.InFrame()) << "not idle for longer than the time-out yet";
  // The rest arrives too late: the frame is gone and the piece is taken as ordinary.
  EXPECT_EQ(f.Push(pieces[2], 3s), Kind::kFlow);
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(f.r.stats().dropped_idle, 1u);
}

TEST(ReassemblerTest, MalformedFirstDatagrams) {
  auto with_length = [](uint32_t length, size_t size) {
    std::vector<uint8_t> d(size, 0x55);
    std::copy(HEADER.begin(), HEADER.end(), d.begin());
    // The length is written high byte first, each assignment keeping the low eight bits of the
    // shifted value. Size must be at least 9 to hold the magic and these four bytes.
    d[5] = length >> 24;
    d[6] = length >> 16;
    d[7] = length >> 8;
    d[8] = length;
    return d;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    // A pointer to member lets each case name the one counter it expects to rise.
    uint64_t Reassembler::Stats::*counter;
  };
  const Case cases[] = {
      {"zero length", with_length(0, 9), &Reassembler::Stats::dropped_empty},
      {"zero length with trailing bytes", with_length(0, 40), &Reassembler::Stats::dropped_empty},
      {"length above the largest frame", with_length(kMaxLength + 1, 4096),
       &Reassembler::Stats::dropped_oversize},
      {"length field all ones", with_length(0xffffffff, 4096),
       &Reassembler::Stats::dropped_oversize},
      {"truncated single datagram", with_length(500, 200), &Reassembler::Stats::dropped_broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    EXPECT_EQ(f.Push(c.datagram), Kind::kPending);
    EXPECT_EQ(f.r.stats().*c.counter, 1u);
    EXPECT_FALSE(f.r.InFrame());
    // Nothing that follows is swallowed.
    auto flow = FlowDatagram(300);
    EXPECT_EQ(f.Push(flow), Kind::kFlow);
  }
}

TEST(ReassemblerTest, LargestAcceptedLengthAndCutPayload) {
  // A frame of exactly the largest length is taken.
  auto frame = MakeRawPacket(TYPE_DATA, Payload(kMaxPayload));
  Feeder f;
  for (auto p : SplitDatagrams(frame)) f.Push(p);
  EXPECT_EQ(f.frames.size(), 1u);
  // Bytes past the declared length in a single datagram are not payload.
  auto small = MakeRawPacket(7, Payload(20));
  // The frame proper is 30 bytes (9 of header, the type byte, 20 of payload); these 30 more make a
  // datagram of 60, of which 20 must come back.
  small.insert(small.end(), 30, 0xee);
  Reassembler r;
  auto out = r.Push(small, {});
  ASSERT_EQ(out.kind, Kind::kFrame);
  EXPECT_EQ(out.type, 7);
  EXPECT_EQ(out.payload.size(), 20u);
}

// Five magic bytes and three of the length field make 8 bytes, one short of the 9-byte header, so
// no length can be read and the datagram must not open a frame.
TEST(ReassemblerTest, EightByteDatagramWithTheMagicIsOrdinary) {
  std::vector<uint8_t> d = {0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 1};
  Reassembler r;
  EXPECT_EQ(r.Push(d, {}).kind, Kind::kFlow);
}

}  // namespace
}  // namespace common::raw
