/*
 * Tests the masker through real files and real flow records: each test writes a mask file, loads
 * it with NewMasker, and then checks either the exact error text or the addresses left after Mask.
 * A Fixture owns the file and captures the log, so it has to outlive the load and the reading of
 * messages. Error texts and log messages are compared whole, so a change of wording in the loader
 * breaks these tests.
 */
#include "pkg/client/ipmask/ipmask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/zlog/writer.h"

namespace client::ipmask {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Fixture {
  // Declared before log because members are initialised in declaration order and log is built from
  // this pointer.
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer, platform::zlog::Level::kDebug};
  std::string path;

  explicit Fixture(const std::string& content) {
    // A writable array, since mkstemp replaces the six X's in place; path is taken from it only
    // afterwards.
    char name[] = "/tmp/ipmask_testXXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it.
    std::ofstream(path) << content;
  }
  ~Fixture() { std::remove(path.c_str()); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : writer->Lines()) {
      const size_t m = line.find("\"m\":\"");
      // The marker is 5 characters long, so the text starts at m + 5 and runs to the next quote. A
      // message holding an escaped quote would be cut short there; lines without the marker are
      // skipped.
      if (m != std::string::npos) out.push_back(line.substr(m + 5, line.find('"', m + 5) - m - 5));
    }
    return out;
  }
};

uint32_t Ip4(int a, int b, int c, int d) {
  // Widened before shifting, as 192 << 24 would not fit a signed int. Ip4(10, 2, 3, 4) gives
  // 0x0A020304.
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

TEST(NewMaskerTest, RefusedFiles) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // what follows the quoted file name
  } cases[] = {
      {"one number", "24\n",
       ": expected comma-separated v4 and v6 CIDR masks (e.g. \"24,96\"), but got \"24\""},
      {"three fields", "24,96,8\n",
       ": expected comma-separated v4 and v6 CIDR masks (e.g. \"24,96\"), but got \"24,96,8\""},
      {"blank after comma", "24, 96\n",
       ": invalid v6 CIDR in \"24, 96\": strconv.Atoi: parsing \" 96\": invalid syntax"},
      {"word for v4", "x,96\n",
       ": invalid v4 CIDR in \"x,96\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"v4 too long", "33,96\n", ": v4 CIDR 33 in \"33,96\" is outside 0 to 32"},
      {"v6 negative", "24,-1\n", ": v6 CIDR -1 in \"24,-1\" is outside 0 to 128"},
      {"bad block", "24,96\n10.0.0.0/8\n!10.1.0.0/40\n",
       ": failed to parse IP from \"10.1.0.0/40\": couldn't parse either v4 or v6 address"},
  };
  for (const Case& c : cases) {
    Fixture f(c.content);
    auto m = NewMasker(f.path, f.log);
    // Stops the whole test at the first file accepted, because error() below needs a failed
    // result; a wrong text only marks its own case.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().What(), "bad IP mask file \"" + f.path + "\"" + c.error) << c.name;
  }
}

TEST(NewMaskerTest, MissingFileAndOverlongLine) {
  Fixture f("");
  auto missing = NewMasker(f.path + ".none", f.log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "failed to open \"" + f.path + ".none\": open " + f.path +
                                        ".none: No such file or directory");

  // The block text is 10 characters, so padding of kMaxLine - 10 makes a line of exactly kMaxLine,
  // which must load with its leading blanks ignored. One more blank in too_long puts the line one
  // over.
  Fixture longest("24,96\n" + std::string(kMaxLine - 10, ' ') + "10.0.0.0/8\n");
  EXPECT_TRUE(NewMasker(longest.path, longest.log));
  Fixture too_long("24,96\n" + std::string(kMaxLine - 9, ' ') + "10.0.0.0/8\n");
  auto m = NewMasker(too_long.path, too_long.log);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().What(), "failure scanning IP mask file \"" + too_long.path +
                                  "\": bufio.Scanner: token too long");
}

TEST(MaskerTest, MasksListedBlocksUnlessExcluded) {
  Fixture f("\n  \n24,96\n10.0.0.0/8\n!10.1.0.0/16\n\n2001:db8::/32\n10.0.0.0/8\n");
  auto m = NewMasker(f.path, f.log);
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_THAT(f.Messages(),
              ElementsAre("Added masks: v4=24, v6=96", "Excluding Masking From: 10.1.0.0/16",
                          "Added 4 CIDRs to check"));
  struct Case {
    uint32_t src4, dst4;
    std::vector<uint8_t> src6;
    uint32_t want_src4, want_dst4;
    std::vector<uint8_t> want_src6;
  } cases[] = {
      {Ip4(10, 2, 3, 4), Ip4(192, 0, 2, 1), {}, Ip4(10, 2, 3, 0), Ip4(192, 0, 2, 1), {}},
      {Ip4(10, 1, 2, 3), Ip4(10, 255, 1, 1), {}, Ip4(10, 1, 2, 3), Ip4(10, 255, 1, 0), {}},
      // IPv4 source 0: the IPv6 bytes are masked to 96 bits.
      {0,
       0,
       {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       0,
       0,
       {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}},
      {0,
       0,
       {0x20, 0x01, 0x0d, 0xb9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       0,
       0,
       {0x20, 0x01, 0x0d, 0xb9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // An IPv4 block never matches an IPv6 address, mapped or not.
      {0,
       0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 2, 3, 4},
       0,
       0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    zyflow::Record r = zyflow::NewBVF();
    r->SetIpv4SrcAddr(c.src4);
    r->SetIpv4DstAddr(c.dst4);
    r->SetIpv6SrcAddr(c.src6);
    // Mask gets a copy of the BVF while the checks read r, so they pass only because both refer to
    // the same record data.
    zyflow::BVF flows[] = {*r};
    (*m)->Mask(flows);
    EXPECT_EQ(r->Ipv4SrcAddr(), c.want_src4);
    EXPECT_EQ(r->Ipv4DstAddr(), c.want_dst4);
    const zyflow::Bytes got = r->Ipv6SrcAddr();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.want_src6);
  }
}

TEST(MaskerTest, FirstTagOfRepeatedBlockDecides) {
  Fixture f("16,0\n10.0.0.0/8\n!10.0.0.0/8\n::/0\n");
  auto m = NewMasker(f.path, f.log);
  ASSERT_TRUE(m) << m.error().What();
  zyflow::Record r = zyflow::NewBVF();
  r->SetIpv4SrcAddr(Ip4(10, 9, 8, 7));
  const std::vector<uint8_t> odd = {1, 2, 3, 4, 5};
  r->SetIpv6DstAddr(odd);  // not 16 bytes: only ::/0 covers it, and a /0 mask clears it
  zyflow::BVF flows[] = {*r};
  (*m)->Mask(flows);
  EXPECT_EQ(r->Ipv4SrcAddr(), Ip4(10, 9, 0, 0));
  const zyflow::Bytes dst = r->Ipv6DstAddr();
  // The length stays at five; only the bytes are zeroed.
  EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.end()), std::vector<uint8_t>(5, 0));
}

TEST(MaskerTest, OnlyMasksLineMasksNothing) {
  Fixture f("24,96\n");
  auto m = NewMasker(f.path, f.log);
  ASSERT_TRUE(m);
  EXPECT_THAT(f.Messages(), ElementsAre("Added masks: v4=24, v6=96", "Added 0 CIDRs to check"));
  zyflow::Record r = zyflow::NewBVF();
  r->SetIpv4SrcAddr(Ip4(10, 1, 2, 3));
  zyflow::BVF flows[] = {*r};
  (*m)->Mask(flows);
  EXPECT_EQ(r->Ipv4SrcAddr(), Ip4(10, 1, 2, 3));
}

}  // namespace
}  // namespace client::ipmask
