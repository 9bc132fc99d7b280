/*
 * Supplies the start-up spec for the single file of tarvex.ingest.devicestat.v0, tying its path to
 * a descriptor getter and a handle.
 */
#include "schemas/tarvex/ingest/devicestat/v0/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/ingest/devicestat/v0/devicestat.pb.h"

namespace schemas::tarvex::ingest::devicestat::v0 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::ingest::devicestat::v0;

schema::FileHandle File_tarvex_ingest_devicestat_v0_devicestat_proto;

namespace {

const pb::FileDescriptor* DevicestatFile() { return gen::StatRequest::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // Of the counts 11 and 1, the second is the enum DownsamplingMethod. The spec is built once, on
  // the first call.
  static const schema::PackageSpec spec{
      "tarvex.ingest.devicestat.v0",
      {
          {"tarvex/ingest/devicestat/v0/devicestat.proto", 11, 1, DevicestatFile,
           &File_tarvex_ingest_devicestat_v0_devicestat_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::ingest::devicestat::v0
