/*
 * Describes the single metrics schema file for schema::StartPackage, with its slot counts, its
 * descriptor function and its handle.
 */
#include "schemas/io/prometheus/client/package.h"

#include <google/protobuf/descriptor.h>

#include "io/prometheus/client/metrics.pb.h"

namespace schemas::io::prometheus::client {

namespace pb = ::google::protobuf;

schema::FileHandle File_io_prometheus_client_metrics_proto;

namespace {

// MetricFamily merely serves as the way to the descriptor of its file.
const pb::FileDescriptor* Metrics() {
  return ::io::prometheus::client::MetricFamily::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  // A local static is built once, on the first call, so the returned reference stays valid.
  static const schema::PackageSpec spec{"io.prometheus.client",
                                        {
                                            {"io/prometheus/client/metrics.proto", 12, 1, Metrics,
                                             &File_io_prometheus_client_metrics_proto},
                                        },
                                        {},
                                        schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::io::prometheus::client
