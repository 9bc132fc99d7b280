#include "pkg/proxy/flow/fast_count.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/proxy/flow/zyflow_fixture.h"
#include "zyflow/batch.h"

namespace proxy::flow {
namespace {

using testing::Framed;
using testing::ListPtr;
using testing::Pack;
using testing::StandardSegment;
using testing::StructPtr;

std::string Count(const std::vector<uint8_t>& packed, int64_t assumed) {
  auto r = ZyFlowFastCount(packed, assumed);
  if (!r) return r.error().What();
  return std::to_string(r->count) + "/" + std::to_string(r->element_size);
}

TEST(ZyFlowFastCount, HandLaidLayouts) {
  // Three records; the hand-laid message is read the same by the Cap'n Proto library.
  auto three = Pack(Framed({StandardSegment(3)}));
  auto decoded = zyflow::ReadPackedBatch(three);
  ASSERT_TRUE(decoded) << decoded.error().What();
  EXPECT_EQ(decoded->Msgs().Len(), 3);

  // The tag word claims 5 elements: only a count that reads it notices.
  auto lying_tag = StandardSegment(3);
  lying_tag[2] = StructPtr(5, 30, 14);
  // 88 words of 176-byte elements (4 of 22 words).
  std::vector<uint64_t> halves{StructPtr(0, 0, 1), ListPtr(0, 7, 88), StructPtr(4, 20, 2)};
  halves.resize(3 + 88);
  // A list of 10 bytes (element-size code 2), and a msgs pointer of zero bits.
  std::vector<uint64_t> bytes{StructPtr(0, 0, 1), ListPtr(0, 2, 10), 0, 0};
  std::vector<uint64_t> null_msgs{StructPtr(0, 0, 1), 0};
  // The list pointer lies beyond the first 128 bytes of the segment.
  std::vector<uint64_t> far_root{StructPtr(16, 0, 1)};
  far_root.resize(17);
  far_root.push_back(ListPtr(0, 7, 0));
  far_root.push_back(StructPtr(0, 30, 14));

  struct Case {
    std::string name;
    std::vector<uint8_t> packed;
    int64_t assumed;
    std::string want;
  } cases[] = {
      {"three", three, 0, "3/352"},
      {"three, size remembered", three, 352, "3/352"},
      {"tag word not read with a remembered size", Pack(Framed({lying_tag})), 352, "3/352"},
      {"tag word read", Pack(Framed({lying_tag})), 0,
       "zyflow: elementsInList found non-integer number of elements"},
      {"remembered size decides", Pack(Framed({halves})), 352, "2/352"},
      {"smaller elements", Pack(Framed({halves})), 0, "4/176"},
      {"remembered size that does not divide", Pack(Framed({halves})), 300, "4/176"},
      {"not composite", Pack(Framed({bytes})), 352, "10/0"},
      {"msgs pointer of zero bits", Pack(Framed({null_msgs})), 0,
       "zyflow: fast count failed to read msgs list pointer: zyflow: readCapnListPointer found "
       "unexpected pointer type: 0"},
      {"list pointer beyond the read bytes", Pack(Framed({far_root})), 0,
       "zyflow: fast count failed to read msgs list pointer: zyflow: readCapnListPointer out of "
       "bounds: addr=136 len=128"},
      {"empty first segment", Pack(Framed({{}})), 0,
       "zyflow: fast count failed to read root pointer: zyflow: readCapnStructPointer out of "
       "bounds: addr=0 len=0"},
      {"no segment table",
       {0x00},
       0,
       "zyflow: fast count failed to get first segment: zyflow: insufficient data for fast count"},
      {"segment data cut inside a word",
       {0x11, 0x00, 0x01, 0xff},
       0,
       "zyflow: fast count failed to get first segment: zyflow: failed to read first segment "
       "data: unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Count(c.packed, c.assumed), c.want) << c.name;
}

TEST(ZyFlowFastCount, SegmentCountBound) {
  // 31 segments are read (the rest of the table is 120 bytes); 32 are not.
  std::vector<std::vector<uint64_t>> segments(31);
  segments[0] = StandardSegment(2);
  EXPECT_EQ(Count(Pack(Framed(segments)), 0), "2/352");
  segments.emplace_back();
  EXPECT_EQ(Count(Pack(Framed(segments)), 0),
            "zyflow: fast count failed to get first segment: zyflow: too many segments for fast "
            "count: segmentCount: 32");
  // A table word of 0xffffffff is no small count.
  EXPECT_EQ(Count(Pack({0x00000000ffffffffu}), 0),
            "zyflow: fast count failed to get first segment: zyflow: too many segments for fast "
            "count: segmentCount: 4294967296");
}

TEST(ZyFlowFastCount, BatchesWrittenByTheLibrary) {
  for (int n : {0, 1, 3, 20, 4000}) {
    auto batch = testing::LibraryBatch(n, 8 + n * 44);
    EXPECT_EQ(Count(batch, 0), std::to_string(n) + "/352") << n;
    EXPECT_EQ(Count(batch, 352), std::to_string(n) + "/352") << n;
  }
  // A list too large for the first segment lies in another one, behind a far pointer: the fast
  // count does not follow it (its caller decodes such a batch in full).
  EXPECT_EQ(Count(testing::LibraryBatch(1000), 352),
            "zyflow: fast count failed to read msgs list pointer: zyflow: readCapnListPointer "
            "found unexpected pointer type: 2");
}

}  // namespace
}  // namespace proxy::flow
