/*
 * Checks the packed geo table and the two lookup classes built on geography and route prefixes.
 * The table tests write real files through Save and load them back, covering row bytes, odd file
 * sizes, failed saves and a reader racing a writer. GeoTrees is then tried at the edges of its
 * rows, and StringTrees with both address families.
 */
#include "pkg/util/geotrie/geotrie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace util::geotrie {
namespace {

using Row = std::unique_ptr<geo_info_t>;

// The IPv4-mapped key of a.b.c.d, the form in which SearchBestFromHostGeo looks IPv4 up.
std::array<uint8_t, 16> Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char t[] = "/tmp/geotrieXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int64_t Save(const std::vector<Row>& rows, const std::string& path) {
  // Borrowed pointers; `rows` keeps ownership and must outlive the save.
  std::vector<const geo_info_t*> refs;
  for (const Row& r : rows) refs.push_back(r.get());
  return save_packed_geo(refs, static_cast<int64_t>(refs.size()), path.c_str());
}

TEST(PackedGeoTest, RowLayout) {
  // The arguments are start, country, region, city, but the row stores city before region before
  // country, each low byte first. 16 + 4 + 2 + 2 bytes make the 24 of a row.
  Row r(new_geo(Mapped(10, 0, 0, 0).data(), 0x5553, 0x0102, 0x03040506));
  const auto* b = reinterpret_cast<const uint8_t*>(r.get());
  const std::vector<uint8_t> bytes(b, b + kRowSize);
  EXPECT_EQ(bytes,
            (std::vector<uint8_t>{0,  0, 0, 0, 0,    0,    0,    0,    0,    0,    0xFF, 0xFF,
                                  10, 0, 0, 0, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x53, 0x55}));
}

// An address belongs to the row with the greatest start not above it; rows carry no end.
TEST(GeoTreesTest, FloorSearch) {
  TempDir dir;
  const std::string path = dir.path + "/geo.bin";
  std::vector<Row> rows;
  rows.emplace_back(new_geo(Mapped(10, 0, 0, 0).data(), 0x5553, 1, 100));   // "SU"
  rows.emplace_back(new_geo(Mapped(11, 0, 0, 0).data(), 0x4544, 2, 200));   // "DE"
  rows.emplace_back(new_geo(Mapped(192, 0, 2, 0).data(), 0x5246, 3, 300));  // "FR"
  ASSERT_EQ(Save(rows, path), 3);

  GeoTrees geo;
  // Before any table: "--", 0, 0.
  EXPECT_EQ(geo.SearchBestFromHostGeo(std::vector<uint8_t>{10, 1, 1, 1}),
            std::make_tuple(11565u, 0u, 0u));
  packed_geo_t* packed = new_packed_geo_from_file(path.c_str());
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->length, 3u);
  // `geo` owns the table from here on and closes it, so the test does not.
  geo.Load(packed);
  struct Case {
    std::vector<uint8_t> ip;
    std::tuple<uint32_t, uint32_t, uint32_t> want;
  } cases[] = {
      {{10, 200, 0, 1}, {0x5553, 1, 100}},
      {{11, 0, 0, 0}, {0x4544, 2, 200}},  // equal start
      {{9, 255, 255, 255}, {11565, 0, 0}},
      {{255, 255, 255, 255}, {0x5246, 3, 300}},  // above the last row
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 200, 0, 1}, {0x5553, 1, 100}},
      {{10, 200, 0, 1, 0}, {11565, 0, 0}},  // 5 bytes
      {{0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x5246, 3, 300}},
  };
  for (const Case& c : cases) EXPECT_EQ(geo.SearchBestFromHostGeo(c.ip), c.want);
}

// The row count is the file size divided by 24, rounded down: 50 bytes give 2 rows with 2 bytes
// ignored, 23 bytes give no table.
TEST(PackedGeoTest, LoadSizes) {
  TempDir dir;
  struct Case {
    size_t bytes;
    uint64_t rows;  // 0: no table
  } cases[] = {{50, 2}, {48, 2}, {24, 1}, {23, 0}, {0, 0}};
  for (const Case& c : cases) {
    const std::string path = dir.path + "/f" + std::to_string(c.bytes);
    std::ofstream(path, std::ios::binary) << std::string(c.bytes, '\x01');
    packed_geo_t* p = new_packed_geo_from_file(path.c_str());
    if (c.rows == 0) {
      EXPECT_EQ(p, nullptr) << c.bytes;
    } else {
      ASSERT_NE(p, nullptr) << c.bytes;
      EXPECT_EQ(p->length, c.rows);
      // One row answers every key at or above its start (the rows start at 01 01 ...).
      std::array<uint8_t, 16> key;
      // The highest possible key, so the search must find a row whatever the starts are.
      key.fill(0xFF);
      EXPECT_NE(find_in_packed(p, key.data()), nullptr);
    }
    close_packed_geo(p);
  }
  EXPECT_EQ(new_packed_geo_from_file((dir.path + "/missing").c_str()), nullptr);
  EXPECT_EQ(find_in_packed(nullptr, Mapped(1, 2, 3, 4).data()), nullptr);
}

TEST(PackedGeoTest, FailedSaveLeavesTheTableUntouched) {
  TempDir dir;
  const std::string path = dir.path + "/geo.bin";
  std::vector<Row> rows;
  rows.emplace_back(new_geo(Mapped(10, 0, 0, 0).data(), 1, 2, 3));
  ASSERT_EQ(Save(rows, path), 1);
  // The inode is compared later: a save that replaced the table by renaming would change it even
  // if the bytes were equal.
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string bytes = Slurp(path);

  // The temporary file cannot be created beside a path whose directory is missing.
  EXPECT_EQ(Save(rows, dir.path + "/missing/geo.bin"), -1);
  EXPECT_EQ(save_packed_geo({}, 0, nullptr), -1);
  // No rows: the mapping cannot be made; the table stays and no temporary file is left.
  EXPECT_EQ(Save({}, path), -4);
  // A directory in the table's place: the rename fails.
  ASSERT_EQ(mkdir((dir.path + "/isdir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path + "/isdir/x").c_str(), 0700), 0);
  EXPECT_EQ(Save(rows, dir.path + "/isdir"), -5);

  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Slurp(path), bytes);
  int entries = 0;
  for (const std::string& name : {std::string("geo.bin"), std::string("isdir")}) {
    entries += access((dir.path + "/" + name).c_str(), F_OK) == 0;
  }
  EXPECT_EQ(entries, 2);
  // `ls -A` also lists dot files, so a leftover temporary file of any name would make the count
  // exceed 2.
  EXPECT_EQ(std::system(("test $(ls -A " + dir.path + " | wc -l) -eq 2").c_str()), 0);
}

// A reader that loads the table while it is saved again and again sees one whole table or the
// other, never a part.
TEST(PackedGeoTest, ConcurrentReaderSeesWholeTables) {
  TempDir dir;
  const std::string path = dir.path + "/geo.bin";
  std::vector<Row> small, large;
  small.emplace_back(new_geo(Mapped(1, 0, 0, 0).data(), 1, 1, 1));
  // The index is split over two address bytes to give distinct, ascending starts: i = 300 becomes
  // 2.1.44.0.
  for (int i = 0; i < 5000; ++i) {
    large.emplace_back(new_geo(
        Mapped(2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0).data(), 2, 2, 2));
  }
  // A table must exist before the reader starts, because the reader counts a failed load as bad.
  ASSERT_EQ(Save(small, path), 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, loads{0};
  std::thread reader([&] {
    while (!done) {
      packed_geo_t* p = new_packed_geo_from_file(path.c_str());
      // Only the two full row counts are acceptable; a partly written large table would show some
      // other length.
      if (p == nullptr || (p->length != 1 && p->length != 5000)) ++bad;
      close_packed_geo(p);
      ++loads;
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Even rounds save the 5000 rows and odd rounds the single one, so the size changes at every
    // save.
    ASSERT_EQ(Save(i % 2 ? small : large, path), i % 2 ? 1 : 5000);
  }
  done = true;
  // Joined before the counters are checked, so the last load is included.
  reader.join();
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(StringTreesTest, Matches) {
  StringTrees t;
  ASSERT_TRUE(t.AddPrefix("10.0.0.0/8"));
  ASSERT_TRUE(t.AddPrefix("10.1.0.0/16"));
  ASSERT_TRUE(t.AddPrefix("::/0"));
  ASSERT_FALSE(t.AddPrefix("nope"));
  // The rejected text does not count.
  EXPECT_EQ(t.Length, 3);
  EXPECT_EQ(t.FindBestMatch(0x0A010203, {}), (std::pair<bool, std::string>{true, "10.1.0.0/16"}));
  EXPECT_EQ(t.FindBestMatch(0x0B000000, {}), (std::pair<bool, std::string>{false, ""}));
  const std::vector<uint8_t> short6 = {0x20, 1};
  // Two bytes are too short for an IPv6 address, so just the root's tag can match, and the 0
  // passed as `addr` is ignored.
  EXPECT_EQ(t.FindBestMatch(0, short6), (std::pair<bool, std::string>{true, "::/0"}));
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 0, 0};
  EXPECT_THAT(t.FindAllMatches(mapped, 24), ::testing::ElementsAre("10.0.0.0/8", "10.1.0.0/16"));
  // With length 8 the /16 is narrower than the query and so does not cover it.
  EXPECT_THAT(t.FindAllMatches(std::vector<uint8_t>{10, 0, 0, 0}, 8),
              ::testing::ElementsAre("10.0.0.0/8"));
}

}  // namespace
}  // namespace util::geotrie
