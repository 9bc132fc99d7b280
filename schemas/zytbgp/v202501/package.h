// Start-up of the schema package tarvex.zytbgp.v202501.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::zytbgp::v202501 {

extern schema::FileHandle File_tarvex_zytbgp_v202501_route_service_proto;

// The package's file with its slot counts, for schema::StartPackage: the enum tables, then the
// three REST path patterns of RouteService, then the file.
const schema::PackageSpec& Package();

}  // namespace schemas::zytbgp::v202501
