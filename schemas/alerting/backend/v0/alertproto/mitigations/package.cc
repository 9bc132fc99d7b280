/*
 * Describes the package's generated protobuf files in one table that start-up code can walk. Each
 * row ties a .proto path to its slot counts, a function that finds the file's descriptor, and the
 * global handle that belongs to the file. Package() builds the table on its first call and hands
 * out the same object afterwards. The accessors are stored as functions and not called while the
 * table is built.
 */
#include "schemas/alerting/backend/v0/alertproto/mitigations/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/alerting/backend/v0/alertproto/mitigations/a10.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/adaptive_flowspec.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/cfmt.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/flowspec.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/method.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/platform.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/radware.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/rtbh.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/types.pb.h"

namespace schemas::alerting::backend::v0::alertproto::mitigations {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::api::alerting::v0::mitigations;

// The handles have static storage because the table takes their addresses and other code reaches
// them by name through the header. Each must appear in exactly the row of its own file.
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_adaptive_flowspec_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_cfmt_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_flowspec_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_method_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_platform_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_radware_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_rtbh_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto;

namespace {

// A generated message knows the file that declares it, so one message per file is enough to reach
// the file descriptor. Naming the generated type also makes the linker pull in its code. If the
// chosen message moves to another .proto, the accessor returns that other file and no longer
// matches the path in its row.
const pb::FileDescriptor* A10() { return gen::TargetA10::descriptor()->file(); }
const pb::FileDescriptor* AdaptiveFlowspec() {
  return gen::MitigationPlatformAdaptiveFlowspec::descriptor()->file();
}
const pb::FileDescriptor* Cfmt() { return gen::TargetCFMT::descriptor()->file(); }
const pb::FileDescriptor* Flowspec() { return gen::TargetFlowspec::descriptor()->file(); }
const pb::FileDescriptor* Method() { return gen::Method::descriptor()->file(); }
const pb::FileDescriptor* Platform() { return gen::Platform::descriptor()->file(); }
const pb::FileDescriptor* Radware() { return gen::TargetRadware::descriptor()->file(); }
const pb::FileDescriptor* Rtbh() { return gen::TargetRTBH::descriptor()->file(); }
// This file is reached through an enum because it has no message to ask, which agrees with its
// counts of 0 and 1 in the table.
const pb::FileDescriptor* Types() { return gen::Type_descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // The two numbers in a row count the file's messages and then its enums: a10.proto has 12 and 1.
  // They are written by hand beside generated code, so adding a message or enum to a .proto
  // changes the number needed here. Rows stand in the order of the file names. A function-local
  // static is initialised once, even when several threads make the first call.
  static const schema::PackageSpec spec{
      "tarvex.api.alerting.v0.mitigations",
      {
          {"tarvex/alerting/backend/v0/alertproto/mitigations/a10.proto", 12, 1, A10,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/adaptive_flowspec.proto", 5, 0,
           AdaptiveFlowspec,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_adaptive_flowspec_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/cfmt.proto", 7, 0, Cfmt,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_cfmt_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/flowspec.proto", 29, 1, Flowspec,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_flowspec_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/method.proto", 8, 0, Method,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_method_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/platform.proto", 11, 1, Platform,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_platform_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/radware.proto", 10, 1, Radware,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_radware_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/rtbh.proto", 7, 0, Rtbh,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_rtbh_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/types.proto", 0, 1, Types,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto},
      },
      {},
      schema::FilterRule::kLastComponent};
  return spec;
}

}  // namespace schemas::alerting::backend::v0::alertproto::mitigations
