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

template <typename M>
const pb::FileDescriptor* FileOf() {
  return M::descriptor()->file();
}

template <const pb::FileDescriptor* (*F)()>
schema::FileSpec Spec(std::string_view path) {
  return schema::FileSpec{path, schema::kUnchecked, schema::kUnchecked, F, nullptr};
}

// Files that declare only extensions or enums: a use of one of their generated identifiers
// links the file's code in, and the generated pool then finds it by path.
const pb::FileDescriptor* Generated(const char* path) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(path);
}
const pb::FileDescriptor* ApiAnnotations() {
  static_cast<void>(::google::api::http.number());
  return Generated("google/api/annotations.proto");
}
const pb::FileDescriptor* ApiClient() {
  static_cast<void>(::google::api::default_host.number());
  return Generated("google/api/client.proto");
}
const pb::FileDescriptor* ApiFieldBehavior() {
  return ::google::api::FieldBehavior_descriptor()->file();
}
const pb::FileDescriptor* OpenApiAnnotations() {
  static_cast<void>(oa::openapiv2_field.number());
  return Generated("protoc-gen-openapiv2/options/annotations.proto");
}

}  // namespace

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
