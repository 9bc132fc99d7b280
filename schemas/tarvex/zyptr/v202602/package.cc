/*
 * Describes the two files of tarvex.zyptr.v202602 for start-up, with a getter and a handle for
 * each path and its slot counts.
 */
#include "schemas/tarvex/zyptr/v202602/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zyptr/v202602/ptr_result.pb.h"
#include "tarvex/zyptr/v202602/zyptr_service.pb.h"

namespace schemas::tarvex::zyptr::v202602 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyptr::v202602;

schema::FileHandle File_tarvex_zyptr_v202602_ptr_result_proto;
schema::FileHandle File_tarvex_zyptr_v202602_zyptr_service_proto;

namespace {

const pb::FileDescriptor* PtrResultFile() { return gen::PtrResult::descriptor()->file(); }
// The service's file is reached through one of its request messages, so the plain .pb.h is enough
// and no gRPC header is included.
const pb::FileDescriptor* ZyptrServiceFile() {
  return gen::UpdateAddressNamesRequest::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  // Created on the first call and shared by all later ones.
  static const schema::PackageSpec spec{
      "tarvex.zyptr.v202602",
      {
          {"tarvex/zyptr/v202602/ptr_result.proto", 1, 0, PtrResultFile,
           &File_tarvex_zyptr_v202602_ptr_result_proto},
          {"tarvex/zyptr/v202602/zyptr_service.proto", 8, 0, ZyptrServiceFile,
           &File_tarvex_zyptr_v202602_zyptr_service_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::zyptr::v202602
