#include "pkg/zyproxy_client/upload_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "pkg/common/flowadaptor/record_group.h"
#include "zyflow/batch.h"

namespace zyproxy_client {
namespace {

// Undoes the packed encoding, word by word, for checking the layout of a batch.
std::vector<uint8_t> Unpack(std::string_view packed) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < packed.size()) {
    const uint8_t tag = static_cast<uint8_t>(packed[i++]);
    for (int b = 0; b < 8; ++b) {
      out.push_back((tag >> b) & 1 ? static_cast<uint8_t>(packed[i++]) : 0);
    }
    if (tag == 0x00) {
      out.insert(out.end(), static_cast<size_t>(static_cast<uint8_t>(packed[i++])) * 8, 0);
    } else if (tag == 0xFF) {
      const size_t n = static_cast<uint8_t>(packed[i++]) * 8u;
      out.insert(out.end(), packed.begin() + i, packed.begin() + i + n);
      i += n;
    }
  }
  return out;
}

std::vector<uint8_t> Word(std::initializer_list<uint8_t> bytes) { return bytes; }

std::vector<uint8_t> WordAt(const std::vector<uint8_t>& m, size_t word) {
  return {m.begin() + word * 8, m.begin() + word * 8 + 8};
}

uint32_t U32At(const std::vector<uint8_t>& m, size_t offset) {
  uint32_t v;
  std::memcpy(&v, m.data() + offset, 4);
  return v;
}

zyflow::Record Record(int i, bool with_texts) {
  zyflow::Record r = zyflow::NewBVF();
  r->SetTimestampNano(1700000000000000000 + i);
  r->SetInBytes(1500u * (i + 1));
  r->SetIpv4SrcAddr(0x0A000000u + i);
  r->SetL4DstPort(443);
  r->SetSampleRate(100 + i);
  r->SetAppProtocol(i % 3 == 0 ? 0xFFFFFFFFu : 5u);
  if (with_texts) {
    r->SetDstBgpAsPath(i % 2 ? "64512 65000" : "64512 3356 15169 13335");
    zyflow::Custom_List c = r->InitCustom(2);
    c.At(0).SetId(1000 + i);
    c.At(0).Value().SetStrVal("ge-0/0/" + std::to_string(i));
    c.At(1).SetId(2000);
    c.At(1).Value().SetUint64Val(uint64_t(i) << 33);
  }
  return r;
}

// Records and the views the serializer takes.
struct Records {
  std::vector<zyflow::Record> owned;
  std::vector<zyflow::BVF> views;
  void push_back(zyflow::Record r) {
    views.push_back(*r);
    owned.push_back(std::move(r));
  }
  zyflow::Record& operator[](size_t i) { return owned[i]; }
  operator std::span<const zyflow::BVF>() const { return views; }
};

TEST(UploadBatchTest, OneRecordLayout) {
  Records one;
  one.push_back(Record(0, false));
  auto chunk = serializeBVFChunk(true, one);
  ASSERT_TRUE(chunk) << chunk.error().What();
  EXPECT_EQ(chunk->Count, 1);
  const std::string& data = chunk->Data;
  ASSERT_GT(data.size(), kBatchPrefixLen);
  EXPECT_EQ(data.substr(0, 79), std::string(79, '\0'));
  EXPECT_EQ(data[79], '1');

  // The segment table is packed on its own: one word, then the segment.
  const auto m = Unpack(std::string_view(data).substr(kBatchPrefixLen));
  ASSERT_EQ(m.size() % 8, 0u);
  EXPECT_EQ(U32At(m, 0), 0u);   // one segment
  EXPECT_EQ(U32At(m, 4), 47u);  // root pointer, root, tag and one element of 44 words
  ASSERT_EQ(m.size(), 8u + 47 * 8);
  EXPECT_EQ(WordAt(m, 1), Word({0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(WordAt(m, 2), Word({0x01, 0, 0, 0, 0x67, 0x01, 0, 0}));
  EXPECT_EQ(WordAt(m, 3), Word({0x04, 0, 0, 0, 0x1e, 0, 0x0e, 0}));

  auto without = serializeBVFChunk(false, one);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->Data, data.substr(kBatchPrefixLen));
}

TEST(UploadBatchTest, PointedValuesFollowTheElementsInOneSegment) {
  Records records;
  for (int i = 0; i < 3; ++i) records.push_back(Record(i, true));
  auto chunk = serializeBVFChunk(true, records);
  ASSERT_TRUE(chunk);
  const auto m = Unpack(std::string_view(chunk->Data).substr(kBatchPrefixLen));
  const uint32_t s = U32At(m, 4);
  EXPECT_EQ(m.size(), 8u + s * 8u) << "exactly one segment";
  EXPECT_GT(s, 3u + 44 * 3);
  // List pointer of 132 words and a tag of 3 elements.
  EXPECT_EQ(WordAt(m, 2), Word({0x01, 0, 0, 0, 0x27, 0x04, 0, 0}));
  EXPECT_EQ(WordAt(m, 3), Word({0x0c, 0, 0, 0, 0x1e, 0, 0x0e, 0}));

  auto batch = zyflow::ReadPackedBatch(std::string_view(chunk->Data).substr(kBatchPrefixLen));
  ASSERT_TRUE(batch) << batch.error().What();
  ASSERT_EQ(batch->Msgs().Len(), 3);
  for (int i = 0; i < 3; ++i) {
    auto want = records[i]->MarshalJSON();
    auto got = batch->Msgs().At(i).MarshalJSON();
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want) << i;
  }
}

TEST(UploadBatchTest, ChunksInOrder) {
  struct Case {
    int records;
    int chunk;
    std::vector<int64_t> counts;
  };
  const Case cases[] = {
      {10001, 4000, {4000, 4000, 2001}},
      {8000, 4000, {4000, 4000}},
      {3, 1, {1, 1, 1}},
      {5, 10000, {5}},
      {0, 4000, {}},
  };
  BufferPool buffers(4);
  SerializerPool serializers(2);
  for (const auto& c : cases) {
    Records records;
    for (int i = 0; i < c.records; ++i) records.push_back(Record(i, i % 7 == 0));
    auto out = serializeAndChunkBVF(true, c.chunk, records, &serializers, &buffers);
    ASSERT_TRUE(out) << out.error().What();
    std::vector<int64_t> counts;
    int next = 0;
    for (const auto& chunk : out->chunks) {
      counts.push_back(chunk.Count);
      auto batch = zyflow::ReadPackedBatch(std::string_view(chunk.Data).substr(kBatchPrefixLen));
      ASSERT_TRUE(batch);
      ASSERT_EQ(batch->Msgs().Len(), chunk.Count);
      // Chunk order is record order.
      EXPECT_EQ(batch->Msgs().At(0).TimestampNano(), 1700000000000000000 + next);
      next += static_cast<int>(chunk.Count);
    }
    EXPECT_EQ(counts, c.counts) << c.records << "/" << c.chunk;
    EXPECT_EQ(out->total, c.records);
    for (auto& chunk : out->chunks) buffers.Put(std::move(chunk.Data));
  }
  EXPECT_FALSE(serializeAndChunkBVF(true, 0, {}, nullptr, nullptr));
}

// A batch holds its bytes and no spare room, however it was written: the room taken for the
// worst case while writing would otherwise wait in the upload queue with it, several times the
// batch. The buffer written in is kept for the next batches, in the pool when one is given.
TEST(UploadBatchTest, BatchesHoldNoSpareRoom) {
  Records records;
  for (int i = 0; i < 4001; ++i) records.push_back(Record(i, i % 2 == 0));
  BufferPool buffers(2);
  SerializerPool serializers(2);
  struct Case {
    const char* name;
    BufferPool* buffers;
    SerializerPool* serializers;
  };
  const Case cases[] = {
      {"without pools", nullptr, nullptr},
      {"with pools", &buffers, &serializers},
      {"with the buffer the last call wrote in", &buffers, &serializers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = serializeAndChunkBVF(true, 1000, records, c.serializers, c.buffers);
    ASSERT_TRUE(out) << out.error().What();
    ASSERT_EQ(out->chunks.size(), 5u);
    for (const auto& chunk : out->chunks) {
      EXPECT_GT(chunk.Data.size(), kBatchPrefixLen);
      EXPECT_EQ(chunk.Data.capacity(), chunk.Data.size());
    }
  }
  EXPECT_EQ(buffers.Idle(), 1u);
  auto one = serializeBVFChunk(true, records);
  ASSERT_TRUE(one) << one.error().What();
  EXPECT_EQ(one->Data.capacity(), one->Data.size());
}

// A serializer that is reused gives the same bytes as a fresh one, whether the next batch is
// larger or smaller than the last: nothing of an earlier batch leaks into a later one.
TEST(UploadBatchTest, ReusedSerializerMatchesAFreshOne) {
  BatchSerializer reused;
  std::string out;
  // Texts on every other record, on none, or on all (so a batch points to more than the last
  // one did per record).
  enum Texts { kHalf, kNone, kAll };
  const std::pair<int, Texts> cases[] = {{50, kHalf}, {400, kHalf}, {3, kHalf}, {400, kNone},
                                         {400, kAll}, {1, kHalf},   {1, kNone}, {2, kAll}};
  for (auto [n, texts] : cases) {
    Records records;
    for (int i = 0; i < n; ++i) {
      records.push_back(Record(i * 13 + n, texts == kAll || (texts == kHalf && i % 2 == 0)));
    }
    ASSERT_TRUE(reused.Serialize(true, records, out));
    auto fresh = serializeBVFChunk(true, records);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(out, fresh->Data) << n;
  }
}

// The batch as the message builder makes it: a root, a list of records set one by one (a deep
// copy each), packed. The serializer lays batches out word by word; both must give the same bytes.
std::string BuilderBatch(std::span<const zyflow::BVF> records) {
  // One segment, large enough for every batch of the test.
  std::vector<capnp::word> segment(records.size() * 200 + 16);
  std::memset(segment.data(), 0, segment.size() * sizeof(capnp::word));
  zyflow::Message message(kj::arrayPtr(segment.data(), segment.size()));
  zyflow::PackedBVF root = zyflow::NewRootPackedBVF(message);
  zyflow::BVF_List list = zyflow::NewBVFList(message, static_cast<int>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) list.Set(static_cast<int>(i), records[i]);
  root.SetMsgs(list);
  std::string out(kBatchPrefixLen - 1, '\0');
  out.push_back('1');
  zyflow::AppendPacked(message, out);
  return out;
}

// Fills every kind of pointer a record has, according to `shape`: bit 0 texts, bit 1 addresses,
// bit 2 a custom list with every value kind, bit 3 an empty custom list, bit 4 empty texts and
// addresses.
void Fill(zyflow::BVF r, int i, int shape) {
  r.SetTimestampNano(1700000000000000000 + i);
  r.SetInBytes(1500u * (i + 1));
  r.SetIpv4SrcAddr(0x0A000000u + i);
  r.SetSampleRate(100 + i);
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i)};
  if (shape & 1) {
    r.SetSrcFlowTags("a,b");
    r.SetDstFlowTags("c");
    r.SetFlowTags("flow tags of seventeen");
    r.SetDstBgpAsPath("64512 3356 15169");
    r.SetDstBgpCommunity("3356:100");
    r.SetSrcBgpAsPath("64512");
    r.SetSrcBgpCommunity("1:2 3:4 5:6 7:8");
  }
  if (shape & 2) {
    r.SetIpv6SrcAddr(v6);
    r.SetIpv6DstAddr(v6);
    r.SetIpv6SrcNextHop(std::span<const uint8_t>(v6, 3));
    r.SetIpv6DstNextHop(std::span<const uint8_t>(v6, 8));
    r.SetIpv6SrcRoutePrefix(std::span<const uint8_t>(v6, 9));
    r.SetIpv6DstRoutePrefix(v6);
  }
  if (shape & 4) {
    zyflow::Custom_List c = r.InitCustom(7);
    c.At(0).Value().SetUint32Val(7u + i);
    c.At(1).Value().SetFloat32Val(1.5f);
    c.At(2).Value().SetStrVal("ge-0/0/" + std::to_string(i));
    c.At(3).Value().SetUint64Val(uint64_t(i) << 40);
    c.At(4).Value().SetAddrVal(v6);
    c.At(5).Value().SetUint16Val(65535);
    c.At(6).Value().SetUint8Val(9);
    for (int k = 0; k < 7; ++k) c.At(k).SetId(100 + k);
    c.At(2).SetIsDimension(true);
  }
  if (shape & 8) r.InitCustom(0);
  if (shape & 16) {
    r.SetFlowTags("");
    r.SetIpv6SrcAddr({});
  }
}

TEST(UploadBatchTest, LayoutMatchesTheMessageBuilder) {
  // Records made alone, and records made in groups whose small arenas spill into further
  // segments (so that the records' pointers cross segments).
  std::vector<zyflow::Record> alone;
  std::vector<std::unique_ptr<common::flowadaptor::RecordGroup>> groups;
  std::vector<zyflow::BVF> all;
  for (int i = 0; i < 64; ++i) {
    const int shape = i % 32;
    if (i % 2 == 0) {
      alone.push_back(zyflow::NewBVF());
      Fill(*alone.back(), i, shape);
      all.push_back(*alone.back());
    } else {
      if (i % 10 == 1) groups.push_back(std::make_unique<common::flowadaptor::RecordGroup>(64));
      zyflow::BVF r = groups.back()->Add();
      Fill(r, i, shape);
      all.push_back(r);
    }
  }
  // A custom list replaced after the record was made, as enrichment does.
  zyflow::Custom_List replaced = all[5].InitCustom(1);
  replaced.At(0).SetId(42);
  replaced.At(0).Value().SetStrVal("replaced");

  BatchSerializer serializer;
  std::string out;
  const std::span<const zyflow::BVF> records(all);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, all.size()}) {
    for (size_t from : {size_t{0}, all.size() - n}) {
      const auto batch = records.subspan(from, n);
      ASSERT_TRUE(serializer.Serialize(true, batch, out)) << n;
      EXPECT_EQ(out, BuilderBatch(batch)) << n << " records from " << from;
    }
  }
  // Decoded, the records read back as they were.
  ASSERT_TRUE(serializer.Serialize(false, records, out));
  auto batch = zyflow::ReadPackedBatch(out);
  ASSERT_TRUE(batch) << batch.error().What();
  ASSERT_EQ(batch->Msgs().Len(), static_cast<int>(all.size()));
  for (size_t i = 0; i < all.size(); ++i) {
    auto want = all[i].MarshalJSON();
    auto got = batch->Msgs().At(static_cast<int>(i)).MarshalJSON();
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want) << i;
  }
}

// Records of random shapes (a fixed seed): texts and addresses of every length, custom lists of
// every length and mix of value kinds, some replaced after the record was made, in arenas small
// enough to spill. The serializer's batches of any stretch of them match the message builder's.
TEST(UploadBatchTest, RandomRecordsMatchTheMessageBuilder) {
  uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next = [&x](uint64_t n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x % n;
  };
  auto text = [&next](size_t len) {
    std::string t;
    for (size_t k = 0; k < len; ++k) t.push_back(static_cast<char>('a' + next(26)));
    return t;
  };
  auto bytes = [&next](size_t len) {
    std::vector<uint8_t> b(len);
    for (auto& v : b) v = static_cast<uint8_t>(next(256));
    return b;
  };
  auto customs = [&](zyflow::BVF r) {
    const int n = static_cast<int>(next(13));
    zyflow::Custom_List c = r.InitCustom(n);
    for (int k = 0; k < n; ++k) {
      c.At(k).SetId(static_cast<uint32_t>(next(5000)));
      if (next(4) == 0) c.At(k).SetIsDimension(true);
      switch (next(7)) {
        case 0:
          c.At(k).Value().SetUint32Val(static_cast<uint32_t>(x));
          break;
        case 1:
          c.At(k).Value().SetUint64Val(x);
          break;
        case 2:
          c.At(k).Value().SetStrVal(text(next(30)));
          break;
        case 3:
          c.At(k).Value().SetAddrVal(bytes(next(17)));
          break;
        case 4:
          c.At(k).Value().SetFloat32Val(static_cast<float>(next(1000)) / 7);
          break;
        case 5:
          c.At(k).Value().SetUint16Val(static_cast<uint16_t>(x));
          break;
        default:
          c.At(k).Value().SetUint8Val(static_cast<uint8_t>(x));
          break;
      }
    }
  };

  std::vector<zyflow::Record> alone;
  std::vector<std::unique_ptr<common::flowadaptor::RecordGroup>> groups;
  std::vector<zyflow::BVF> all;
  for (int i = 0; i < 300; ++i) {
    zyflow::BVF r;
    if (next(5) == 0) {
      alone.push_back(zyflow::NewBVF());
      r = *alone.back();
    } else {
      if (groups.empty() || next(20) == 0) {
        groups.push_back(std::make_unique<common::flowadaptor::RecordGroup>(
            next(2) == 0 ? 64 : common::flowadaptor::RecordGroup::kDefaultArenaWords));
      }
      r = groups.back()->Add();
    }
    if (next(2)) r.SetTimestampNano(static_cast<int64_t>(x >> 1));
    if (next(2)) r.SetInBytes(next(1u << 31));
    if (next(2)) r.SetIpv4SrcAddr(static_cast<uint32_t>(x));
    if (next(2)) r.SetL4DstPort(static_cast<uint32_t>(next(65536)));
    if (next(2)) r.SetSampleRate(static_cast<uint32_t>(next(4096)));
    if (next(3) == 0) r.SetDstBgpAsPath(text(next(40)));
    if (next(3) == 0) r.SetFlowTags(text(next(20)));
    if (next(4) == 0) r.SetSrcBgpCommunity(text(next(12)));
    if (next(3) == 0) r.SetIpv6SrcAddr(bytes(next(17)));
    if (next(4) == 0) r.SetIpv6DstNextHop(bytes(next(17)));
    if (next(4) != 0) customs(r);
    if (next(8) == 0) customs(r);  // replaced, as enrichment replaces a list
    all.push_back(r);
  }

  BatchSerializer serializer;
  std::string out;
  const std::span<const zyflow::BVF> records(all);
  for (int round = 0; round < 40; ++round) {
    const size_t from = next(all.size());
    const size_t n = next(all.size() - from + 1);
    const auto batch = records.subspan(from, n);
    ASSERT_TRUE(serializer.Serialize(true, batch, out)) << n;
    ASSERT_EQ(out, BuilderBatch(batch)) << n << " records from " << from;
  }
}

}  // namespace
}  // namespace zyproxy_client
