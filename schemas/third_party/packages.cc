/*
 * Describes the imported Google and OpenAPI schema packages as specs that list each file's path
 * and a function that finds its descriptor. Files that declare a message or an enum are reached
 * through that type; files with only extensions go through their generated descriptor table and
 * the generated pool. Each accessor builds its spec once, on first call, and returns the same
 * object afterwards.
 */
#include "schemas/third_party/packages.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "google/api/annotations.pb.h"
#include "google/api/client.pb.h"
#include "google/api/field_behavior.pb.h"
#include "google/api/http.pb.h"
#include "google/api/visibility.pb.h"
#include "google/rpc/status.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "protoc-gen-openapiv2/options/openapiv2.pb.h"

namespace schemas::third_party {

namespace pb = ::google::protobuf;
namespace oa = ::grpc::gateway::protoc_gen_openapiv2::options;

namespace {

// One message type stands for its whole file, so whichever message of the file is named, the
// result is the same descriptor.
template <typename M>
const pb::FileDescriptor* FileOf() {
  return M::descriptor()->file();
}

// F is a template argument, so the descriptor function is fixed at compile time; it is stored
// here, not called. The counts are left unchecked and the handle is null, so unlike the specs of
// the system's own schemas these state no slot counts and fill no handle. The paths passed in are
// string literals, which keeps the view valid for the life of the static specs.
template <const pb::FileDescriptor* (*F)()>
schema::FileSpec Spec(std::string_view path) {
  return schema::FileSpec{path, schema::kUnchecked, schema::kUnchecked, F, nullptr};
}

// Files that declare only extensions: reading their generated descriptor table links the
// file's code in (a use of an extension's number alone may be folded away by the optimizer),
// and the generated pool then finds the file by its path.
const pb::FileDescriptor* Generated(const pb::internal::DescriptorTable& table) {
  // The pool answers null for a name it does not hold.
  return pb::DescriptorPool::generated_pool()->FindFileByName(table.filename);
}
const pb::FileDescriptor* ApiAnnotations() {
  // The generated symbol spells the file path with escapes: _2f for a slash, _2e for a dot and _2d
  // for a hyphen. Moving or renaming the proto file therefore changes this name.
  return Generated(descriptor_table_google_2fapi_2fannotations_2eproto);
}
const pb::FileDescriptor* ApiClient() {
  return Generated(descriptor_table_google_2fapi_2fclient_2eproto);
}
// This file declares an enum besides its extension, so the enum's descriptor leads to the file
// without a search by name.
const pb::FileDescriptor* ApiFieldBehavior() {
  return ::google::api::FieldBehavior_descriptor()->file();
}
const pb::FileDescriptor* OpenApiAnnotations() {
  return Generated(descriptor_table_protoc_2dgen_2dopenapiv2_2foptions_2fannotations_2eproto);
}

}  // namespace

// Files with several messages need just one of them: Int32Value brings in all of wrappers.proto,
// and FileDescriptorProto all of descriptor.proto.
const schema::PackageSpec& WellKnownTypes() {
  static const schema::PackageSpec spec{
      "google.protobuf",
      {Spec<FileOf<pb::Any>>("google/protobuf/any.proto"),
       Spec<FileOf<pb::FileDescriptorProto>>("google/protobuf/descriptor.proto"),
       Spec<FileOf<pb::Duration>>("google/protobuf/duration.proto"),
       Spec<FileOf<pb::Empty>>("google/protobuf/empty.proto"),
       Spec<FileOf<pb::FieldMask>>("google/protobuf/field_mask.proto"),
       Spec<FileOf<pb::Struct>>("google/protobuf/struct.proto"),
       Spec<FileOf<pb::Timestamp>>("google/protobuf/timestamp.proto"),
       Spec<FileOf<pb::Int32Value>>("google/protobuf/wrappers.proto")},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

const schema::PackageSpec& GoogleApi() {
  static const schema::PackageSpec spec{
      "google.api",
      {Spec<ApiAnnotations>("google/api/annotations.proto"),
       Spec<ApiClient>("google/api/client.proto"),
       Spec<ApiFieldBehavior>("google/api/field_behavior.proto"),
       Spec<FileOf<::google::api::HttpRule>>("google/api/http.proto"),
       Spec<FileOf<::google::api::VisibilityRule>>("google/api/visibility.proto")},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

const schema::PackageSpec& GoogleRpc() {
  static const schema::PackageSpec spec{
      "google.rpc",
      {Spec<FileOf<::google::rpc::Status>>("google/rpc/status.proto")},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

// Uses both routes: the annotations file has only extensions and goes through its descriptor
// table, while openapiv2.proto is reached through Swagger.
const schema::PackageSpec& OpenApiOptions() {
  static const schema::PackageSpec spec{
      "grpc.gateway.protoc_gen_openapiv2.options",
      {Spec<OpenApiAnnotations>("protoc-gen-openapiv2/options/annotations.proto"),
       Spec<FileOf<oa::Swagger>>("protoc-gen-openapiv2/options/openapiv2.proto")},
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::third_party
