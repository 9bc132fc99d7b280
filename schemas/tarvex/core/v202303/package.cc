/*
 * Describes the three files of tarvex.core.v202303 as one PackageSpec for the schema start-up.
 * Each row joins a file's path, its message and enum counts, a function that finds its descriptor,
 * and the address of its public handle. The gen alias needs its leading ::, as plain tarvex would
 * find schemas::tarvex here.
 */
#include "schemas/tarvex/core/v202303/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/core/v202303/annotations.pb.h"
#include "tarvex/core/v202303/errors.pb.h"
#include "tarvex/core/v202303/user_info.pb.h"

namespace schemas::tarvex::core::v202303 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::core::v202303;

schema::FileHandle File_tarvex_core_v202303_annotations_proto;
schema::FileHandle File_tarvex_core_v202303_errors_proto;
schema::FileHandle File_tarvex_core_v202303_user_info_proto;

namespace {

// This file declares two enums and no messages, so its descriptor is reached through an enum. The
// other two go through a message.
const pb::FileDescriptor* Annotations() { return gen::ServiceVisibility_descriptor()->file(); }
const pb::FileDescriptor* Errors() { return gen::ErrorInfo::descriptor()->file(); }
const pb::FileDescriptor* UserInfo() { return gen::UserInfo::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.core.v202303",
      {
          {"tarvex/core/v202303/annotations.proto", 0, 2, Annotations,
           &File_tarvex_core_v202303_annotations_proto},
          {"tarvex/core/v202303/errors.proto", 1, 0, Errors,
           &File_tarvex_core_v202303_errors_proto},
          {"tarvex/core/v202303/user_info.proto", 1, 0, UserInfo,
           &File_tarvex_core_v202303_user_info_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::core::v202303
