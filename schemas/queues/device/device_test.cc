/*
 * Checks the device, site and plan records by their text forms, wire bytes, decoding, equality,
 * getters and descriptors. The tests set fields by hand or decode short byte strings and compare
 * the outcome with values written out in full. They share no state. Much of the checking concerns
 * a list or map that is present but empty, which some operations tell apart from an absent one and
 * others do not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queues/device/device.rec.h"
#include "schemas/queues/device/package.h"

namespace schemas::queues::device {
namespace {

std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

TEST(Device, KvsInEveryForm) {
  Device d;
  d.KVS.emplace();
  (*d.KVS)["b"] = "2";
  (*d.KVS)["a"] = "\"1\"";
  (*d.KVS)["\xc3\xa9"] = "";
  const std::string compact = d.String();
  // The compact form writes strings raw, so the quotes around 1 are characters of the value
  // itself; the literal form adds its own quotes and escapes these. Both print in key order,
  // although b was inserted before a.
  EXPECT_THAT(compact, testing::HasSubstr("KVS:map[string]string{a: \"1\",b: 2,\xc3\xa9: ,},"));
  EXPECT_THAT(d.LiteralString(),
              testing::HasSubstr("KVS: map[string]string{\"a\": \"\\\"1\\\"\",\"b\": \"2\","
                                 "\"\xc3\xa9\": \"\",},\n"));
  // Ascending key order on the wire too.
  const std::vector<uint8_t> want = {0xba, 0x01, 0x02, 0x3a, 0x00, 0xc2, 0x01, 0x00, 0xba, 0x02,
                                     0x08, 0x0a, 0x01, 0x61, 0x12, 0x03, 0x22, 0x31, 0x22, 0xba,
                                     0x02, 0x06, 0x0a, 0x01, 0x62, 0x12, 0x01, 0x32, 0xba, 0x02,
                                     0x06, 0x0a, 0x02, 0xc3, 0xa9, 0x12, 0x00};
  // The first 8 bytes are embedded records, written even when empty: field 23 holding an empty
  // field 7, then an empty field 24. Each map entry is a field 39 of its own, 3 bytes of tag and
  // length before 8, 6 and 6 bytes of key and value, 37 bytes in all.
  EXPECT_EQ(*d.Marshal(), want);
  EXPECT_EQ(d.Size(), want.size());

  // Present and empty: nothing on the wire, an empty map in the literal form.
  Device e;
  e.KVS.emplace();
  EXPECT_EQ(e.Size(), 8u);
  EXPECT_THAT(e.LiteralString(), testing::HasSubstr("KVS: map[string]string{},\n"));
  EXPECT_EQ(e.String(), Device().String());
  EXPECT_TRUE(e.Equal(Device()));
  EXPECT_THAT(Device().LiteralString(), testing::Not(testing::HasSubstr("KVS")));

  // Decoding adds to what the map holds.
  Device f;
  f.KVS.emplace();
  (*f.KVS)["keep"] = "1";
  (*f.KVS)["a"] = "old";
  const std::vector<uint8_t> in = {0xba, 0x02, 0x06, 0x0a, 0x01, 0x61, 0x12, 0x01, 0x6e};
  ASSERT_TRUE(f.Unmarshal(Span(in)));
  // The one entry decoded, a = n, replaces the old value of a and leaves keep alone.
  EXPECT_EQ(*f.KVS, (std::map<std::string, std::string>{{"a", "n"}, {"keep", "1"}}));
  f.Reset();
  EXPECT_FALSE(f.KVS.has_value());
}

TEST(Device, EmbeddedRecordsAndGetters) {
  const Device* absent = nullptr;
  // On a null pointer these getters answer as an empty record would, with optional members absent.
  EXPECT_TRUE(GetSite(absent).Equal(Site()));
  EXPECT_TRUE(GetSiteMarket(static_cast<const Site*>(nullptr)).Equal(SiteMarket()));
  EXPECT_FALSE(GetKVS(absent).has_value());
  EXPECT_FALSE(GetArchitecture(static_cast<const Site*>(nullptr)).has_value());
  Device d;
  d.Site.Name = "s";
  Site copy = d.GetSite();
  copy.Name = "t";
  EXPECT_EQ(d.Site.Name, "s");
  EXPECT_EQ(&GetKVS(&d), &d.KVS);
  // The path is the message's position among the top-level messages of its file; the gzip bytes
  // describe the whole file, so Site and Device agree on them.
  EXPECT_EQ(Device::Descriptor().path, std::vector<int>{0});
  EXPECT_EQ(Plan::Descriptor().path, std::vector<int>{5});
  EXPECT_EQ(Site::Descriptor().gzip, Device::Descriptor().gzip);
}

TEST(Device, PartialDecodeKeepsTheAppendedElement) {
  Site s;
  // One architecture with one sublayer whose name runs past its end.
  const std::vector<uint8_t> in = {0x32, 0x04, 0x0a, 0x02, 0x0a, 0x05};
  // Field 6 opens a 4-byte architecture, its field 1 a 2-byte sublayer, and that one's field 1
  // claims 5 bytes where none are left.
  auto st = s.Unmarshal(Span(in));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "unexpected EOF");
  ASSERT_TRUE(s.Architecture.has_value());
  ASSERT_EQ(s.Architecture->size(), 1u);
  ASSERT_TRUE((*s.Architecture)[0].Sublayers.has_value());
  EXPECT_EQ((*s.Architecture)[0].Sublayers->size(), 1u);
  // Errors of the device file are its own values.
  const std::vector<uint8_t> neg = {0xba, 0x02, 0x0b, 0x0a, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  Device d;
  // The entry's key has a ten-byte varint as its length, which reads as -1.
  EXPECT_TRUE(d.Unmarshal(Span(neg)).error().Is(ErrInvalidLengthDevice));
  const std::vector<uint8_t> grp = {0xba, 0x02, 0x01, 0x1c};
  // 0x1c is field 3 with wire type 4, the end of a group that was never opened.
  EXPECT_TRUE(d.Unmarshal(Span(grp)).error().Is(ErrUnexpectedEndOfGroupDevice));
}

TEST(Site, EqualsIsLooserThanEqual) {
  Site a;
  a.ID = 1;
  a.Name = "n";
  a.Country = "c";
  Site b = a;
  b.Type = "t";
  b.SiteMarket.ID = 3;
  b.Architecture.emplace(1);
  EXPECT_TRUE(Equals(a, b));
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.Architecture.emplace();  // present and empty equals absent
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.String(), b.String());
  EXPECT_NE(a.LiteralString(), b.LiteralString());
  b.Country = "d";
  EXPECT_FALSE(Equals(a, b));
}

TEST(Plan, TextForms) {
  Plan p;
  p.ID = 10;
  p.EditDateUnixNano = -5;
  p.Active = true;
  EXPECT_EQ(p.String(),
            "&Plan{ID:10,MaxFPS:0,MaxBigDataFPS:0,MaxActive:0,Active:true,BGP:false,MaxDevices:0,"
            "FastRetentionDays:0,FullRetentionDays:0,EditDateUnixNano:-5,}");
  // The literal form writes ID 10 as 0xa, but the edit date in decimal with its sign.
  EXPECT_EQ(p.LiteralString(),
            "&device.Plan{ID: 0xa,\nMaxFPS: 0x0,\nMaxBigDataFPS: 0x0,\nMaxActive: 0x0,\n"
            "Active: true,\nBGP: false,\nMaxDevices: 0x0,\nFastRetentionDays: 0x0,\n"
            "FullRetentionDays: 0x0,\nEditDateUnixNano: -5,\n}");
}

}  // namespace
}  // namespace schemas::queues::device
