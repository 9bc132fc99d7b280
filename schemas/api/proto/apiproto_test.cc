/*
 * Exercises the generated records of api/proto: decoding into maps, error identity, equality,
 * literal text and registration. Input bytes are written by hand and passed to Unmarshal through
 * Span. The last test runs Start on an empty registry and reads back what was added.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/proto/devices_response.rec.h"
#include "api/proto/interfaces_response.rec.h"
#include "api/proto/service.rec.h"
#include "pkg/schema/records.h"
#include "queues/device/device.rec.h"
#include "schemas/api/proto/package.h"

namespace schemas::api::proto {
namespace {

// The span does not own the bytes, so the vector must outlive the call that reads it.
std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

TEST(ApiProto, DecodingAddsEntries) {
  CompanyDeviceChangedTimes m;
  // Field 1 with 4 bytes is one map entry: key 5, value 1. Decoding it twice leaves a single
  // entry, and the second input adds key 6 without clearing the map.
  const std::vector<uint8_t> first = {0x0a, 0x04, 0x08, 0x05, 0x10, 0x01};
  const std::vector<uint8_t> second = {0x0a, 0x04, 0x08, 0x06, 0x10, 0x02};
  ASSERT_TRUE(m.Unmarshal(Span(first)));
  ASSERT_TRUE(m.Unmarshal(Span(first)));
  ASSERT_TRUE(m.Unmarshal(Span(second)));
  EXPECT_EQ(*m.MaxEDatesNanoPerCompany, (std::map<uint32_t, int64_t>{{5, 1}, {6, 2}}));
  m.Reset();
  EXPECT_FALSE(m.MaxEDatesNanoPerCompany.has_value());
  EXPECT_EQ(m.LiteralString(),
            "&apiproto.CompanyDeviceChangedTimes{WasSuccess: false,\nServerMessage: \"\",\n}");
}

TEST(ApiProto, ErrorsAreTheFilesOwnValues) {
  // Eleven bytes with the top bit set are a varint that runs past 64 bits.
  const std::vector<uint8_t> ovf(11, 0xff);
  DevicesForCompany d;
  auto e1 = d.Unmarshal(Span(ovf));
  EXPECT_TRUE(e1.error().Is(ErrIntOverflowDevicesResponse));
  EXPECT_FALSE(e1.error().Is(ErrIntOverflowService));
  CompanyDevicesResponse s;
  EXPECT_TRUE(s.Unmarshal(Span(ovf)).error().Is(ErrIntOverflowService));
  InterfacesForDevice i;
  EXPECT_TRUE(i.Unmarshal(Span(ovf)).error().Is(ErrIntOverflowInterfacesResponse));
  // A device record that fails inside an entry returns the device file's error; the map
  // created for the entry stays.
  std::vector<uint8_t> nested = {0x12, 0x0d, 0x12, 0x0b, 0x08};
  // The ten 80 bytes do not end the varint after tag 08. They fill the inner length 0b (1 + 10)
  // and the outer length 0d (2 + 11), so the failure lies inside the device record.
  nested.insert(nested.end(), 10, 0x80);
  DevicesForCompany n;
  auto e2 = n.Unmarshal(Span(nested));
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e2.error().Is(schemas::queues::device::ErrIntOverflowDevice)) << e2.error().What();
  EXPECT_TRUE(n.Devices.has_value());
}

TEST(ApiProto, RecordValuesCompareWithTheirOwnEqual) {
  CompanyAllInterfacesResponse a;
  CompanyAllInterfacesResponse b;
  a.Devices.emplace();
  b.Devices.emplace();
  (*a.Devices)[3].SiteMarketID = 1;
  (*b.Devices)[3].SiteMarketID = 2;
  EXPECT_FALSE(a.Equal(b));
  (*b.Devices)[3].SiteMarketID = 1;
  EXPECT_TRUE(a.Equal(b));
  (*b.Devices)[3].InterfacesBySNMPID.emplace();
  // An empty inner map equals an absent one.
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(DeviceInterfaces::Descriptor().path, std::vector<int>{9});
  EXPECT_EQ(InterfacesForDevice::Descriptor().path, std::vector<int>{1});
  EXPECT_THAT(a.LiteralString(),
              testing::HasSubstr("Devices: map[uint32]DeviceInterfaces{0x3: apiproto."
                                 "DeviceInterfaces{DeviceID:0x0, InterfacesBySNMPID:map[uint32]"
                                 "changed.Interface(nil), SiteID:0x0, SiteMarketID:0x1},},\n"));
}

TEST(ApiProto, StartRegistersTheThreeFilesInOrder) {
  schema::LegacyRegistry reg;
  Start(reg);
  std::vector<std::string> files;
  for (const auto& e : reg.Entries()) {
    // Entries also hold records and map types, so the files are picked out by kind.
    if (e.kind == schema::LegacyRegistry::Kind::kFile) files.push_back(e.name);
  }
  EXPECT_THAT(files, testing::ElementsAre("api/proto/devices_response.proto",
                                          "api/proto/interfaces_response.proto",
                                          "api/proto/service.proto"));
  // 2 + 2 + 2 + 11 records, 2 + 2 + 6 map types, 3 files.
  EXPECT_EQ(reg.Entries().size(), 28u);
}

}  // namespace
}  // namespace schemas::api::proto
