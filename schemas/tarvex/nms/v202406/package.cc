/*
 * Describes the six files of tarvex.nms.v202406 as one PackageSpec for the schema start-up.
 * Package() returns the same spec on each call, and its rows lead to the descriptor getters and to
 * the handles that the header makes public.
 */
#include "schemas/tarvex/nms/v202406/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/nms/v202406/delta.pb.h"
#include "tarvex/nms/v202406/delta_service.pb.h"
#include "tarvex/nms/v202406/device_change.pb.h"
#include "tarvex/nms/v202406/device_profile.pb.h"
#include "tarvex/nms/v202406/policy.pb.h"
#include "tarvex/nms/v202406/policy_event.pb.h"

namespace schemas::tarvex::nms::v202406 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::nms::v202406;

schema::FileHandle File_tarvex_nms_v202406_delta_proto;
schema::FileHandle File_tarvex_nms_v202406_delta_service_proto;
schema::FileHandle File_tarvex_nms_v202406_device_change_proto;
schema::FileHandle File_tarvex_nms_v202406_device_profile_proto;
schema::FileHandle File_tarvex_nms_v202406_policy_proto;
schema::FileHandle File_tarvex_nms_v202406_policy_event_proto;

namespace {

const pb::FileDescriptor* DeltaFile() { return gen::Delta::descriptor()->file(); }
// CompanyIds is simply a message declared in delta_service.proto; one type is enough to find the
// file. If it moves to another schema file, this getter silently follows it there.
const pb::FileDescriptor* DeltaServiceFile() { return gen::CompanyIds::descriptor()->file(); }
const pb::FileDescriptor* DeviceChangeFile() { return gen::DeviceEvent::descriptor()->file(); }
const pb::FileDescriptor* DeviceProfileFile() { return gen::DeviceProfile::descriptor()->file(); }
const pb::FileDescriptor* PolicyFile() { return gen::Policy::descriptor()->file(); }
const pb::FileDescriptor* PolicyEventFile() { return gen::PolicyEvent::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // Path, counts, getter and handle of a row must all belong to the same file, and the compiler
  // can't check this because the rows have the same types. policy.proto, for example, has 28
  // messages and 2 enums, while policy_event.proto has 13 and 2.
  static const schema::PackageSpec spec{
      "tarvex.nms.v202406",
      {
          {"tarvex/nms/v202406/delta.proto", 5, 0, DeltaFile, &File_tarvex_nms_v202406_delta_proto},
          {"tarvex/nms/v202406/delta_service.proto", 4, 0, DeltaServiceFile,
           &File_tarvex_nms_v202406_delta_service_proto},
          {"tarvex/nms/v202406/device_change.proto", 2, 1, DeviceChangeFile,
           &File_tarvex_nms_v202406_device_change_proto},
          {"tarvex/nms/v202406/device_profile.proto", 11, 0, DeviceProfileFile,
           &File_tarvex_nms_v202406_device_profile_proto},
          {"tarvex/nms/v202406/policy.proto", 28, 2, PolicyFile,
           &File_tarvex_nms_v202406_policy_proto},
          {"tarvex/nms/v202406/policy_event.proto", 13, 2, PolicyEventFile,
           &File_tarvex_nms_v202406_policy_event_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::nms::v202406
