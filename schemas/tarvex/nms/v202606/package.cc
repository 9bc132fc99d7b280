/*
 * Describes the two-file package tarvex.nms.v202606 for start-up, each entry tying a .proto path
 * and its slot counts to a descriptor getter and a handle defined here.
 */
#include "schemas/tarvex/nms/v202606/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/nms/v202606/nms_ingest.pb.h"
#include "tarvex/nms/v202606/zysnmp.pb.h"

namespace schemas::tarvex::nms::v202606 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::nms::v202606;

schema::FileHandle File_tarvex_nms_v202606_nms_ingest_proto;
schema::FileHandle File_tarvex_nms_v202606_zysnmp_proto;

namespace {

// The message serves only to reach its file, so it has to be one declared in nms_ingest.proto.
const pb::FileDescriptor* NmsIngestFile() { return gen::SNMPBatch::descriptor()->file(); }
const pb::FileDescriptor* ZysnmpFile() { return gen::SNMPSource::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // A function-local static is initialised once, even if several threads make the first call
  // together.
  static const schema::PackageSpec spec{
      "tarvex.nms.v202606",
      {
          {"tarvex/nms/v202606/nms_ingest.proto", 9, 0, NmsIngestFile,
           &File_tarvex_nms_v202606_nms_ingest_proto},
          {"tarvex/nms/v202606/zysnmp.proto", 16, 1, ZysnmpFile,
           &File_tarvex_nms_v202606_zysnmp_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::nms::v202606
