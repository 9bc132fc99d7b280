#include "schemas/tarvex/nms/v202406/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/nms/v202406/device_profile.pb.h"

namespace schemas::tarvex::nms::v202406 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::nms::v202406;

schema::FileHandle File_tarvex_nms_v202406_device_profile_proto;

namespace {

const pb::FileDescriptor* DeviceProfileFile() { return gen::DeviceProfile::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.nms.v202406",
      {
          {"tarvex/nms/v202406/device_profile.proto", 11, 0, DeviceProfileFile,
           &File_tarvex_nms_v202406_device_profile_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::nms::v202406
