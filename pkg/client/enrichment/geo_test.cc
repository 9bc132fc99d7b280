/*
 * Saves a one-row geo table to a temporary file, loads it into a shared tree object, wraps that in
 * the lookup and runs one flow record through the enrichment pipeline.
 */
#include "pkg/client/enrichment/geo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/client/enrichment/fixture_test.h"

namespace client::enrichment {
namespace {

// A flow record's countries come from a table saved, loaded and put behind the pipeline.
TEST(GeoDriverTest, PipelineReadsTheTable) {
  char dir[] = "/tmp/geodriverXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/geo.bin";
  const uint8_t ten[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 0};
  std::unique_ptr<util::geotrie::geo_info_t> row(util::geotrie::new_geo(ten, 0x5553, 7, 9));
  const util::geotrie::geo_info_t* rows[] = {row.get()};
  ASSERT_EQ(util::geotrie::save_packed_geo(rows, 1, path.c_str()), 1);
  auto trees = std::make_shared<util::geotrie::GeoTrees>();
  trees->Load(util::geotrie::new_packed_geo_from_file(path.c_str()));
  // Removed before the first assertion that follows, so a failure there leaves nothing in /tmp.
  unlink(path.c_str());
  rmdir(dir);

  fixture::Meters meters;
  FlowEnrichmentOptions o;
  o.geo = std::make_shared<GeoTreesLookup>(trees);
  o.metrics = meters.set;
  o.metrics_tags = fixture::UniqueTags();
  auto fe = NewFlowEnrichment(o);
  ASSERT_TRUE(fe);
  zyflow::Record r = fixture::FlowRecord();
  r->SetIpv4SrcAddr(0x0A000001);  // in the row
  r->SetIpv4DstAddr(0x09000001);  // below it
  ASSERT_TRUE((*fe)->Enrich(r));
  EXPECT_EQ(r->SrcGeo(), 0x5553u);
  EXPECT_EQ(r->SrcGeoRegion(), 7u);
  EXPECT_EQ(r->SrcGeoCity(), 9u);
  EXPECT_EQ(r->DstGeo(), 11565u);
  EXPECT_EQ(r->DstGeoRegion(), 0u);
  (*fe)->Unregister();
}

}  // namespace
}  // namespace client::enrichment
