// Start-up of the schema package io.prometheus.client (the Prometheus client data model), which
// the supervised-service contract imports.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::io::prometheus::client {

extern schema::FileHandle File_io_prometheus_client_metrics_proto;

// The package's one file with its slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::io::prometheus::client
