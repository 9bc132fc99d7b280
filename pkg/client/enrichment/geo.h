// Geography of the enrichment pipeline from a packed geo table held by a GeoTrees.
#pragma once

#include <memory>

#include "pkg/client/enrichment/enrichment.h"
#include "pkg/util/geotrie/geotrie.h"

namespace client::enrichment {

class GeoTreesLookup final : public GeoLookup {
 public:
  explicit GeoTreesLookup(std::shared_ptr<const util::geotrie::GeoTrees> trees)
      : trees_(std::move(trees)) {}
  GeoResult SearchBestFromHostGeo(std::span<const uint8_t> address) const override {
    const auto [country, region, city] = trees_->SearchBestFromHostGeo(address);
    return {country, region, city};
  }

 private:
  std::shared_ptr<const util::geotrie::GeoTrees> trees_;
};

}  // namespace client::enrichment
