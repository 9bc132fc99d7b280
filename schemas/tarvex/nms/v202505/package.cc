/*
 * Builds the start-up description of the one-file package tarvex.nms.v202505, joining the path and
 * slot counts of metrics_schema.proto to a descriptor getter and a file handle.
 */
#include "schemas/tarvex/nms/v202505/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/nms/v202505/metrics_schema.pb.h"

namespace schemas::tarvex::nms::v202505 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::nms::v202505;

schema::FileHandle File_tarvex_nms_v202505_metrics_schema_proto;

namespace {

// Any message declared in metrics_schema.proto would lead to the same file descriptor.
const pb::FileDescriptor* MetricsSchemaFile() { return gen::MetricsSchema::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // Built on the first call; later calls return the same object.
  static const schema::PackageSpec spec{
      "tarvex.nms.v202505",
      {
          {"tarvex/nms/v202505/metrics_schema.proto", 10, 2, MetricsSchemaFile,
           &File_tarvex_nms_v202505_metrics_schema_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::nms::v202505
