/*
 * Checks the gzip writer byte by byte and by inflating its output, then the per-file descriptor
 * copies and index paths of generated schema types. Inflated copies are compared with a descriptor
 * set read from the build directory, so the build must have written it first. The copies and their
 * counter belong to the whole process, so a test here can see what earlier tests caused.
 */
#include "pkg/schema/legacy.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zy/schematest/order/alpha.pb.h"
#include "zy/schematest/order/charlie.pb.h"

namespace schema {
namespace {

namespace pb = ::google::protobuf;
namespace order = ::zy::schematest::order;
using ::testing::ElementsAre;

// Inflates with zlib, a reader independent of the writer under test.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its CRC-32 and
  // length, so a wrong trailer ends in an error, not Z_STREAM_END.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  // Truncated input cannot spin here: with no input left and no progress, inflate returns
  // Z_BUF_ERROR, which leaves the loop and fails the check after it.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&zs);
  return out;
}

TEST(GzipStoredTest, FixedHeaderStoredBlocksAndTrailer) {
  std::string gz = GzipStored("abc");
  const unsigned char want[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                // final stored block of 3 bytes
                                0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c',
                                // CRC-32 of "abc" (0x352441c2) and the length, little-endian
                                0xc2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(gz, std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(GzipStoredTest, SplitsIntoBlocksOfAtMost65535Bytes) {
  struct Case {
    size_t size;
    int blocks;
  };
  // Empty input still needs one final block, 65536 spills a single byte into a second, and 200000
  // exceeds 3 * 65535 = 196605, so it takes four.
  for (Case c : {Case{0, 1}, Case{65535, 1}, Case{65536, 2}, Case{200000, 4}}) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string gz = GzipStored(data);
    // Header 10, five bytes ahead of each block's data, trailer 8: for 65536 bytes that is 10 + 10
    // + 65536 + 8 = 65564.
    EXPECT_EQ(gz.size(), 10 + 5 * c.blocks + c.size + 8) << c.size;
    EXPECT_EQ(Gunzip(gz), data) << c.size;
    // Walk the blocks: only the last is final.
    size_t pos = 10;
    for (int b = 0; b < c.blocks; ++b) {
      unsigned char head = static_cast<unsigned char>(gz[pos]);
      EXPECT_EQ(head, b + 1 == c.blocks ? 1 : 0) << c.size << " block " << b;
      // The length is little-endian, and the casts stop bytes above 0x7f from sign-extending.
      size_t len = static_cast<unsigned char>(gz[pos + 1]) | static_cast<unsigned char>(gz[pos + 2])
                                                                 << 8;
      pos += 5 + len;
    }
    EXPECT_EQ(pos + 8, gz.size()) << c.size;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LegacyDescriptorTest, CopyEqualsTheCompilersDescriptorSetEntry) {
  pb::FileDescriptorSet set;
  ASSERT_TRUE(
      set.ParseFromString(ReadFile(ZY_BINARY_DIR "/zyproto/gen/pkg_schema_testproto.descset")));
  int compared = 0;
  for (const pb::FileDescriptorProto& want : set.file()) {
    if (want.name() != "zy/schematest/order/alpha.proto" &&
        want.name() != "zy/schematest/order/charlie.proto") {
      continue;
    }
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(want.name());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Gunzip(FileGzip(f)), want.SerializeAsString()) << want.name();
    ++compared;
  }
  // An unreadable set file comes back from ReadFile as an empty string, which parses as a set
  // without files; the loop then compares nothing and only this count fails.
  EXPECT_EQ(compared, 2);
}

TEST(LegacyDescriptorTest, IndexPathsAndOneCopyPerFile) {
  LegacyDescriptor alpha = LegacyMessageDescriptor<order::Alpha>();
  LegacyDescriptor inner = LegacyMessageDescriptor<order::Alpha_Inner>();
  LegacyDescriptor entry = LegacyMessageDescriptor(
      order::Alpha_Inner::descriptor()->FindFieldByName("counts")->message_type());
  LegacyDescriptor kind = LegacyEnumDescriptor(order::Alpha_Inner_Kind_descriptor());
  EXPECT_THAT(alpha.path, ElementsAre(0));
  EXPECT_THAT(inner.path, ElementsAre(0, 0));
  EXPECT_THAT(entry.path, ElementsAre(0, 0, 0));
  // The map entry and the enum share the path 0, 0, 0 because messages and enums are numbered
  // separately; a path alone does not tell which of the two it is for.
  EXPECT_THAT(kind.path, ElementsAre(0, 0, 0));
  EXPECT_EQ(alpha.gzip, inner.gzip);
  EXPECT_EQ(alpha.gzip, kind.gzip);

  EXPECT_THAT(LegacyMessageDescriptor<order::Reply>().path, ElementsAre(5));
  EXPECT_THAT(LegacyEnumDescriptor(order::Untabled_descriptor()).path, ElementsAre(1));
}

TEST(LegacyDescriptorTest, ThreadsAskingAtOnceShareOneCopy) {
  // delta.proto's copy is asked for nowhere else in this binary.
  const pb::Descriptor* delta =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("zy.schematest.order.Delta");
  ASSERT_NE(delta, nullptr);
  uint64_t before = LegacyCopiesMade();
  std::vector<const std::string*> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Each thread writes its own element of a vector already at full size, so no lock is needed;
    // the joins come before the reads.
    threads.emplace_back([&, i] { got[i] = LegacyMessageDescriptor(delta).gzip; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(LegacyCopiesMade(), before + 1);
  for (const std::string* g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace schema
