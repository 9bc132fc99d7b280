/*
 * Checks the batch packer and reader against Cap'n Proto's own packing code, the capnp
 * command-line tool and a stored batch of an older record layout. Most tests build records, copy
 * them into one message, pack it and read it back through ReadPackedBatch. The word-level tests
 * skip records and compare the packer byte for byte with PackWords, once with byte shuffles
 * allowed and once with the portable path. The remaining tests feed hand-made segment tables,
 * damaged bytes and small limits to the reader, and check which inputs give an empty batch and
 * which give an error.
 */
#include "zyflow/batch.h"

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zyflow {
namespace {

using ::testing::HasSubstr;

// A view, not a copy: `s` has to outlive the span.
std::span<const uint8_t> AsSpan(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The reference encoding of a whole message, made by capnp's writer. `bytes` points into `out`, so
// the result is copied into a string before `out` goes.
std::string Packed(capnp::MessageBuilder& message) {
  kj::VectorOutputStream out;
  capnp::writePackedMessage(out, message);
  auto bytes = out.getArray();
  return std::string(bytes.asChars().begin(), bytes.size());
}

// The reference encoding of one piece. All words go to capnp's packer in a single write, so runs
// end where `words` ends; packing two vectors by two calls therefore gives two separate pieces.
std::string PackWords(const std::vector<uint64_t>& words) {
  kj::VectorOutputStream out;
  capnp::_::PackedOutputStream packer(out);
  packer.write(words.data(), words.size() * 8);
  auto bytes = out.getArray();
  return std::string(bytes.asChars().begin(), bytes.size());
}

// Three records as a producer makes them: each in its own message, with a custom list built
// from NewCustom values copied in with Set.
std::vector<Record> ThreeRecords() {
  std::vector<Record> records;
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  // The records differ by index, so a mix-up of records shows: record i carries i + 1 custom
  // entries, inBytes is 1500, 3000 and 4500, and only the middle one sets the sampleAdj flag.
  for (int i = 0; i < 3; ++i) {
    Record r = NewBVF();
    r->SetTimestampNano(1700000000000000000 + i);
    r->SetInBytes(1500 * (i + 1));
    r->SetIpv4SrcAddr(0x0A000001 + i);
    r->SetL4DstPort(443);
    r->SetDeviceId(110);
    r->SetSampleAdj(i == 1);
    r->SetDstBgpAsPath("64512 " + std::to_string(65000 + i));
    // 0xFFFFFFFF is also what this field reads as in a record too old to have it (see
    // OlderShorterRecordsRead), so records 0 and 1 hold the default and only record 2 a value of
    // its own.
    r->SetAppProtocol(i == 2 ? 5 : 0xFFFFFFFF);
    if (i == 2) r->SetIpv6DstAddr({v6.data(), v6.size()});

    Custom_List list = NewCustomList(r, i + 1);
    for (int j = 0; j <= i; ++j) {
      // The value is built in the record's own message, then copied into its slot of `list` by Set
      // below.
      Custom c = NewCustom(r.message());
      c.SetId(100 + j);
      // Each position uses a different arm of the value union: a 32-bit number, a string (which
      // needs a pointer) and a number too wide for 32 bits, 1 << 40 = 1099511627776. Only record 2
      // reaches all three.
      switch (j) {
        case 0:
          c.Value().SetUint32Val(7 + i);
          break;
        case 1:
          c.Value().SetStrVal("eth" + std::to_string(i));
          break;
        default:
          c.Value().SetUint64Val(1ull << 40);
          break;
      }
      list.Set(j, c);
    }
    r->SetCustom(list);
    records.push_back(std::move(r));
  }
  return records;
}

// Copies the records into one list inside `message` and hangs it on the root. The list's length is
// fixed when it is made, so it is sized from `records` first.
void BuildBatch(Message& message, const std::vector<Record>& records) {
  PackedBVF root = NewRootPackedBVF(message);
  BVF_List list = NewBVFList(message, static_cast<int>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) list.Set(static_cast<int>(i), *records[i]);
  root.SetMsgs(list);
}

std::string BatchOf(const std::vector<Record>& records) {
  Message message;
  BuildBatch(message, records);
  return MarshalPacked(message);
}

TEST(BatchTest, ThreeRecordsRoundTrip) {
  auto records = ThreeRecords();
  std::string packed = BatchOf(records);
  records.clear();  // the batch holds copies; the records' messages may go

  auto batch = ReadPackedBatch(AsSpan(packed));
  ASSERT_TRUE(batch.has_value()) << batch.error().What();
  BVF_List msgs = batch->Msgs();
  ASSERT_EQ(msgs.Len(), 3);
  EXPECT_EQ(batch->Root().Msgs().Len(), 3);
  // Built again because the originals were cleared above; the values depend only on the index, so
  // they match what was packed.
  auto fresh = ThreeRecords();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    BVF got = msgs.At(i);
    // AnyStruct shows the sizes as encoded, whatever the schema says: 240 bytes of data are 30
    // words, and with 14 pointers a record takes 44 words before its strings and lists.
    auto any = capnp::AnyStruct::Reader(got.reader());
    EXPECT_EQ(any.getDataSection().size(), 240u);
    EXPECT_EQ(any.getPointerSection().size(), 14u);
    EXPECT_EQ(got.TimestampNano(), 1700000000000000000 + i);
    EXPECT_EQ(got.DstBgpAsPath(), "64512 " + std::to_string(65000 + i));
    ASSERT_EQ(got.Custom().Len(), i + 1);
    EXPECT_EQ(got.Custom().At(0).Value().Uint32Val(), uint32_t(7 + i));
    // Every field, custom list included, reads back as it was set.
    EXPECT_EQ(got.MarshalJSON().value(), fresh[i]->MarshalJSON().value());
  }
  EXPECT_EQ(msgs.At(2).Custom().At(1).Value().StrVal(), "eth2");
  EXPECT_EQ(msgs.At(2).Custom().At(2).Value().Which(), CUSTOMVALUE_UINT64VAL);
  EXPECT_EQ(msgs.At(2).AppProtocol(), 5u);
  EXPECT_EQ(msgs.At(0).AppProtocol(), 0xFFFFFFFFu);
}

// Our packer writes the bytes capnp's own packer writes, over the runs that decide the encoding:
// zero runs longer than a count holds, literal runs that end at a word with two zero bytes (not
// one), at the end of the piece or at 255 words, and every tag value.
TEST(BatchTest, WordPackerMatchesCapnpsPacker) {
  // Builds a word from its bytes in memory order on a little-endian machine, lowest byte first;
  // bytes not given stay zero. word({0, 0x10, 0, 0x20}) is 0x20001000.
  auto word = [](std::initializer_list<uint8_t> bytes) {
    uint64_t w = 0;
    int i = 0;
    // The byte is widened before the shift, as shifts go up to 56 bits.
    for (uint8_t b : bytes) w |= uint64_t{b} << (8 * i++);
    return w;
  };
  const uint64_t full = word({1, 2, 3, 4, 5, 6, 7, 8});
  const uint64_t one_zero = word({1, 0, 3, 4, 5, 6, 7, 8});
  const uint64_t two_zeros = word({1, 0, 3, 4, 5, 0, 7, 8});
  // The fourth case shows the run rule: `full` gets tag 0xFF, its 8 bytes and count 2, the two
  // `one_zero` words follow as they are, then `two_zeros` ends the run and gets tag 0xDD with 6
  // bytes, and the last `full` starts a new run with count 0. That makes 26 + 7 + 10 = 43 bytes.
  std::vector<std::vector<uint64_t>> cases = {
      {},
      {0},
      {full},
      {full, one_zero, one_zero, two_zeros, full},
      {full, full, 0, 0, 0, full},
      {word({0, 0, 0, 0, 0, 0, 0, 0x80}), word({0xFF}), word({0, 0x10, 0, 0x20})},
  };
  // A count byte covers up to 255 words after the first, so one run holds 256. 300 zero words pack
  // as 00 FF and 00 2B: 256 words, then 44.
  cases.push_back(std::vector<uint64_t>(300, 0));          // zero run past 255
  // Splits into runs of 256, 256 and 88 words.
  cases.push_back(std::vector<uint64_t>(600, full));       // literal runs past 255
  // Only a word without zero bytes opens a literal run, so each of these packs by itself to a tag
  // and 7 bytes: 40000 bytes in all, more than the 32 KiB stage.
  cases.push_back(std::vector<uint64_t>(5000, one_zero));  // past the staging buffer
  std::vector<uint64_t> tags;
  // Byte b of the word is nonzero exactly when bit b of t is set, so word t gets tag t. The bytes
  // differ by position (0x11 to 0x88), so one packed in the wrong order shows: t = 5 gives 05 11
  // 33.
  for (int t = 0; t < 256; ++t) {
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b) {
      if ((t >> b) & 1) w |= uint64_t{0x11u * (b + 1)} << (8 * b);
    }
    tags.push_back(w);
  }
  cases.push_back(tags);
  // A fixed seed makes the same words on every run. It must not be zero, since the xorshift steps
  // below would then stay at zero.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  std::vector<uint64_t> mixed;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Mostly sparse words, some dense runs, some zero runs.
    const int kind = static_cast<int>(x % 10);
    // Kinds 0 to 2 give zero words, 3 to 5 keep only bytes 1 and 6, and the rest have the low bit
    // of every byte set, so no byte is zero and neighbours form literal runs.
    mixed.push_back(kind < 3   ? 0
                    : kind < 6 ? (x & 0x00FF00000000FF00ULL)
                               : x | 0x0101010101010101ULL);
  }
  cases.push_back(mixed);
  for (const auto& words : cases) {
    const std::span<const capnp::word> span(reinterpret_cast<const capnp::word*>(words.data()),
                                            words.size());
    // Starting from a non-empty string shows that packing appends and leaves what was there alone.
    std::string ours = "prefix";
    AppendPackedWords(span, ours);
    EXPECT_EQ(ours, "prefix" + PackWords(words)) << words.size() << " words";
    // The path for processors without byte shuffles, which this one may not take by itself.
    std::string portable = "prefix";
    AppendPackedWordsPortable(span, portable);
    EXPECT_EQ(portable, "prefix" + PackWords(words)) << words.size() << " words, portable";
    // Handed over in parts of every size from none to a few hundred words (runs then cross
    // parts and stage flushes), the piece packs to the same bytes.
    for (bool no_shuffles : {false, true}) {
      std::string parts = "prefix";
      {
        // The inner scope matters: staged bytes reach `parts` at the latest when the writer is
        // destroyed, so the comparison has to wait until after it.
        PackedWordWriter writer(parts, no_shuffles);
        size_t at = 0;
        while (at < words.size()) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          // Three draws in four give 1 to 3 words, the rest a multiple of 4 up to 296, or 0. An
          // empty part leaves `at` where it is and the loop draws again; the min keeps the last
          // part inside `words`.
          const size_t n = std::min<size_t>(words.size() - at, x % 4 == 0 ? x % 300 : x % 4);
          writer.Add(words.data() + at, n);
          at += n;
        }
        writer.EndPiece();
      }
      EXPECT_EQ(parts, "prefix" + PackWords(words))
          << words.size() << " words in parts, portable " << no_shuffles;
    }
  }
}

// Pieces end their runs: two pieces packed by one writer give what packing each alone gives.
TEST(BatchTest, WordWriterEndsRunsAtPieces) {
  // Merged runs would show in the bytes: two pieces of three zero words give 00 02 00 02, one run
  // of six would give 00 05. For the dense words it is 52 bytes against 50.
  const std::vector<uint64_t> zeros(3, 0), dense(3, 0x0807060504030201ULL);
  for (const auto& [first, second] : {std::pair{zeros, zeros}, std::pair{dense, dense}}) {
    std::string out;
    {
      PackedWordWriter writer(out);
      writer.Add(first.data(), first.size());
      writer.EndPiece();
      // No EndPiece follows, so the destructor has to finish the open run as well as hand over the
      // staged bytes.
      writer.Add(second.data(), second.size());
    }
    EXPECT_EQ(out, PackWords(first) + PackWords(second));
  }
}

// A whole batch packs to capnp's bytes for the message.
TEST(BatchTest, AppendPackedMatchesCapnp) {
  auto records = ThreeRecords();
  Message message;
  BuildBatch(message, records);
  // Equality here also covers the piece boundaries: the segment table and each segment are packed
  // separately, so no run may cross from one to the next.
  std::string ours;
  AppendPacked(message, ours);
  EXPECT_EQ(ours, Packed(message.Builder()));
}

// The capnp tool, an independent reader, decodes the same batch against the schema.
TEST(BatchTest, CapnpToolDecodesTheBatch) {
  if (access(ZYFLOW_CAPNP_TOOL, X_OK) != 0) GTEST_SKIP() << "no capnp tool at " ZYFLOW_CAPNP_TOOL;
  std::string packed = BatchOf(ThreeRecords());
  char path[] = "/tmp/zyflow_batch_XXXXXX";
  // mkstemp writes the chosen name over the X's, which is why `path` is a writable array.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
  close(fd);
  std::string command = std::string(ZYFLOW_CAPNP_TOOL) + " decode --packed --short " +
                        ZYFLOW_SCHEMA + " PackedBVF < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) decoded.append(buf, n);
  // pclose waits for the tool to exit, so the input file is removed only after it has been read,
  // and before the check on `rc` can leave the test.
  int rc = pclose(pipe);
  unlink(path);
  ASSERT_EQ(rc, 0) << decoded;
  // Numeric fields print even when zero, while pointer fields that were never set are left out, so
  // ipv6DstAddr appears in the third record only. Its bytes print as characters or octal: a space
  // is 0x20, \270 is 0xb8 and \t is the final 9. ipv4SrcAddr 167772161 is 0x0A000001.
  EXPECT_EQ(
      decoded,
      "(msgs = [(timestampNano = 1700000000000000000, dstAs = 0, dstGeo = 0, dstMac = 0, "
      "headerLen = 0, inBytes = 1500, inPkts = 0, inputPort = 0, ipSize = 0, "
      "ipv4DstAddr = 0, ipv4SrcAddr = 167772161, l4DstPort = 443, l4SrcPort = 0, "
      "outputPort = 0, protocol = 0, sampledPacketSize = 0, srcAs = 0, srcGeo = 0, "
      "srcMac = 0, tcpFlags = 0, tos = 0, vlanIn = 0, vlanOut = 0, ipv4NextHop = 0, "
      "mplsType = 0, outBytes = 0, outPkts = 0, tcpRetransmit = 0, sampleRate = 0, "
      "deviceId = 110, timestamp = 0, dstBgpAsPath = \"64512 65000\", srcNextHopAs = 0, "
      "dstNextHopAs = 0, srcGeoRegion = 0, dstGeoRegion = 0, srcGeoCity = 0, "
      "dstGeoCity = 0, big = false, sampleAdj = false, ipv4DstNextHop = 0, "
      "ipv4SrcNextHop = 0, srcRoutePrefix = 0, dstRoutePrefix = 0, srcRouteLength = 0, "
      "dstRouteLength = 0, srcSecondAsn = 0, dstSecondAsn = 0, srcThirdAsn = 0, "
      "dstThirdAsn = 0, srcEthMac = 0, dstEthMac = 0, "
      "custom = [(id = 100, value = (uint32Val = 7), isDimension = false)], "
      "isMetric = false, appProtocol = 4294967295, platformIngestTimestampNano = 0), "
      "(timestampNano = 1700000000000000001, dstAs = 0, dstGeo = 0, dstMac = 0, "
      "headerLen = 0, inBytes = 3000, inPkts = 0, inputPort = 0, ipSize = 0, "
      "ipv4DstAddr = 0, ipv4SrcAddr = 167772162, l4DstPort = 443, l4SrcPort = 0, "
      "outputPort = 0, protocol = 0, sampledPacketSize = 0, srcAs = 0, srcGeo = 0, "
      "srcMac = 0, tcpFlags = 0, tos = 0, vlanIn = 0, vlanOut = 0, ipv4NextHop = 0, "
      "mplsType = 0, outBytes = 0, outPkts = 0, tcpRetransmit = 0, sampleRate = 0, "
      "deviceId = 110, timestamp = 0, dstBgpAsPath = \"64512 65001\", srcNextHopAs = 0, "
      "dstNextHopAs = 0, srcGeoRegion = 0, dstGeoRegion = 0, srcGeoCity = 0, "
      "dstGeoCity = 0, big = false, sampleAdj = true, ipv4DstNextHop = 0, "
      "ipv4SrcNextHop = 0, srcRoutePrefix = 0, dstRoutePrefix = 0, srcRouteLength = 0, "
      "dstRouteLength = 0, srcSecondAsn = 0, dstSecondAsn = 0, srcThirdAsn = 0, "
      "dstThirdAsn = 0, srcEthMac = 0, dstEthMac = 0, "
      "custom = [(id = 100, value = (uint32Val = 8), isDimension = false), "
      "(id = 101, value = (strVal = \"eth1\"), isDimension = false)], "
      "isMetric = false, appProtocol = 4294967295, platformIngestTimestampNano = 0), "
      "(timestampNano = 1700000000000000002, dstAs = 0, dstGeo = 0, dstMac = 0, "
      "headerLen = 0, inBytes = 4500, inPkts = 0, inputPort = 0, ipSize = 0, "
      "ipv4DstAddr = 0, ipv4SrcAddr = 167772163, l4DstPort = 443, l4SrcPort = 0, "
      "outputPort = 0, protocol = 0, sampledPacketSize = 0, srcAs = 0, srcGeo = 0, "
      "srcMac = 0, tcpFlags = 0, tos = 0, vlanIn = 0, vlanOut = 0, ipv4NextHop = 0, "
      "mplsType = 0, outBytes = 0, outPkts = 0, tcpRetransmit = 0, sampleRate = 0, "
      "deviceId = 110, timestamp = 0, dstBgpAsPath = \"64512 65002\", srcNextHopAs = 0, "
      "dstNextHopAs = 0, srcGeoRegion = 0, dstGeoRegion = 0, srcGeoCity = 0, "
      "dstGeoCity = 0, big = false, sampleAdj = false, ipv4DstNextHop = 0, "
      "ipv4SrcNextHop = 0, srcRoutePrefix = 0, dstRoutePrefix = 0, srcRouteLength = 0, "
      "dstRouteLength = 0, srcSecondAsn = 0, dstSecondAsn = 0, srcThirdAsn = 0, "
      "dstThirdAsn = 0, "
      "ipv6DstAddr = \" \\001\\r\\270\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\t\", "
      "srcEthMac = 0, dstEthMac = 0, "
      "custom = [(id = 100, value = (uint32Val = 9), isDimension = false), "
      "(id = 101, value = (strVal = \"eth2\"), isDimension = false), "
      "(id = 102, value = (uint64Val = 1099511627776), isDimension = false)], "
      "isMetric = false, appProtocol = 5, platformIngestTimestampNano = 0)])\n");
}

// Reads a stored batch whose record has a smaller struct than today's: 224 bytes of data and 9
// pointers against 240 and 14. Fields past the end of the encoded struct must read as their
// defaults, not as neighbouring data.
TEST(BatchTest, OlderShorterRecordsRead) {
  std::ifstream in(ZYFLOW_OLD_BATCH, std::ios::binary);
  ASSERT_TRUE(in) << ZYFLOW_OLD_BATCH;
  std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto batch = ReadPackedBatch(AsSpan(packed));
  ASSERT_TRUE(batch.has_value()) << batch.error().What();
  ASSERT_EQ(batch->Msgs().Len(), 1);
  BVF old = batch->Msgs().At(0);
  auto any = capnp::AnyStruct::Reader(old.reader());
  // Asserted first, because the checks below only test old layouts while the stored record really
  // is short.
  ASSERT_EQ(any.getDataSection().size(), 224u);
  ASSERT_EQ(any.getPointerSection().size(), 9u);

  EXPECT_EQ(old.DstAs(), 64512u);
  EXPECT_EQ(old.SrcFlowTags(), "old");
  EXPECT_EQ(old.DstEthMac(), 0xa1b2c3d4e5f6u);
  EXPECT_EQ(old.AppProtocol(), 0xFFFFFFFFu);
  EXPECT_EQ(old.PlatformIngestTimestampNano(), 0);
  EXPECT_EQ(old.Custom().Len(), 0);
  EXPECT_TRUE(old.Ipv6SrcNextHop().empty());
  EXPECT_TRUE(old.Ipv6DstNextHop().empty());
  EXPECT_TRUE(old.Ipv6SrcRoutePrefix().empty());
  EXPECT_TRUE(old.Ipv6DstRoutePrefix().empty());
  const std::vector<uint8_t> src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto got = old.Ipv6SrcAddr();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), src);
  EXPECT_EQ(old.Ipv6DstAddr().size(), 16u);
  // The JSON keeps two kinds of empty apart: a missing list is written as [], a missing address as
  // null.
  EXPECT_THAT(old.MarshalJSON().value(),
              HasSubstr(R"("custom":[],"ipv6SrcNextHop":null,"ipv6DstNextHop":null,)"));

  // Copied into today's batch, the record takes the full size and keeps its values.
  Message message;
  BVF_List list = NewBVFList(message, 1);
  // Elements of a struct list all have the list's own layout, so the copy widens the record from
  // 224 to 240 data bytes and the added space has to read as defaults.
  list.Set(0, old);
  BVF copy = list.At(0);
  EXPECT_EQ(capnp::AnyStruct::Reader(copy.reader()).getDataSection().size(), 240u);
  EXPECT_EQ(copy.AppProtocol(), 0xFFFFFFFFu);
  EXPECT_EQ(copy.Ipv6SrcAddr().size(), 16u);
  EXPECT_EQ(copy.SrcFlowTags(), "old");
}

// Messages whose root is not a batch struct decode as batches with no records.
TEST(BatchTest, NonStructRootsGiveNoRecords) {
  capnp::MallocMessageBuilder list_root;
  list_root.initRoot<capnp::AnyPointer>().initAs<capnp::List<uint32_t>>(3);
  capnp::MallocMessageBuilder no_pointers;  // a struct root without a pointer section
  no_pointers.initRoot<capnp::AnyPointer>().initAsAnyStruct(1, 0);

  struct Case {
    const char* name;
    std::string packed;
  };
  // The hand-made cases start with the segment table: the low 32 bits hold the segment count minus
  // one, the high 32 bits the first segment's size in words. {0} is thus one empty segment,
  // without even a root pointer, and {1 << 32, 0} one segment of a single word, the null root.
  const std::vector<Case> cases = {
      {"root is a list", Packed(list_root)},
      {"root has no pointers", Packed(no_pointers)},
      {"first segment empty", PackWords({0})},  // one segment of zero words
      {"null root pointer", PackWords({uint64_t{1} << 32, 0})},
  };
  for (const auto& c : cases) {
    auto batch = ReadPackedBatch(AsSpan(c.packed));
    ASSERT_TRUE(batch.has_value()) << c.name << ": " << batch.error().What();
    EXPECT_EQ(batch->Msgs().Len(), 0) << c.name;
    // Reading the root afresh from the message must agree with the list kept at decoding.
    EXPECT_EQ(ReadRootPackedBVF(batch->Reader()).Msgs().Len(), 0) << c.name;
  }
}

TEST(BatchTest, BadInputIsAnError) {
  std::string valid = BatchOf(ThreeRecords());
  struct Case {
    const char* name;
    std::string packed;
    std::string error;
  };
  // In the cut case, two zero words pack to 00 01 and only the tag is kept, so its count is
  // missing. The table cases claim more than is there: one segment of 1000 words with no data
  // after it, and 0xFFFF, which stands for 65536 segments.
  const std::vector<Case> cases = {
      {"empty", "", "batch is empty"},
      {"truncated", valid.substr(0, valid.size() / 2), "malformed"},
      {"cut inside a word", PackWords({0, 0}).substr(0, 1), "malformed"},
      {"trailing bytes", valid + std::string(8, '\0'), "bytes after its message"},
      {"segment table beyond the data", PackWords({uint64_t{1000} << 32}), "malformed"},
      {"too many segments", PackWords({0xFFFF, 0, 0, 0}), "malformed"},
      {"garbage", "\xff\x01\x02\x03\x04\x05\x06\x07\x08\x00\x00\x00", "malformed"},
  };
  for (const auto& c : cases) {
    auto batch = ReadPackedBatch(AsSpan(c.packed));
    ASSERT_FALSE(batch.has_value()) << c.name;
    EXPECT_THAT(batch.error().What(), HasSubstr(c.error)) << c.name;
  }
}

TEST(BatchTest, UnpackedSizeIsBounded) {
  // 0x00 tags with a run count expand 2 bytes into 2 KiB: a tiny input claiming a huge message.
  std::string bomb;
  // The length is given because a plain C string would end at the leading zero byte. Each pair
  // stands for 256 zero words, so 2000 bytes claim 256000 words, and the limit of 4096 is used up
  // after 16 pairs.
  for (int i = 0; i < 1000; ++i) bomb += std::string("\x00\xff", 2);
  ReadLimits limits;
  limits.max_message_words = 4096;
  auto batch = ReadPackedBatch(AsSpan(bomb), limits);
  ASSERT_FALSE(batch.has_value());
  // The first word is zero and so describes an empty message, yet the size error is the one
  // expected, not the one for bytes after the message.
  EXPECT_THAT(batch.error().What(), HasSubstr("larger than 4096 words"));

  // A batch exactly at the limit is accepted, one word less is refused.
  Message message;
  BuildBatch(message, ThreeRecords());
  std::string valid = MarshalPacked(message);
  // This size includes the segment table, so the limit is checked against the whole unpacked input
  // and not just its segments.
  size_t words = capnp::computeSerializedSizeInWords(message.Builder());
  limits.max_message_words = words;
  EXPECT_TRUE(ReadPackedBatch(AsSpan(valid), limits).has_value());
  limits.max_message_words = words - 1;
  EXPECT_FALSE(ReadPackedBatch(AsSpan(valid), limits).has_value());
}

}  // namespace
}  // namespace zyflow
