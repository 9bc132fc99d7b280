#include "schemas/alerting/backend/v0/alertproto/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/alerting/backend/v0/alertproto/common.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/filter.pb.h"

namespace schemas::alerting::backend::v0::alertproto {

namespace pb = ::google::protobuf;

schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_common_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_filter_proto;

namespace {

const pb::FileDescriptor* Desc_tarvex_alerting_backend_v0_alertproto_common_proto() {
  return ::tarvex::api::alerting::v0::DimensionDetail::descriptor()->file();
}
const pb::FileDescriptor* Desc_tarvex_alerting_backend_v0_alertproto_filter_proto() {
  return ::tarvex::api::alerting::v0::FilterRoot::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.api.alerting.v0",
      {
          {"tarvex/alerting/backend/v0/alertproto/common.proto", 9, 3,
           Desc_tarvex_alerting_backend_v0_alertproto_common_proto,
           &File_tarvex_alerting_backend_v0_alertproto_common_proto},
          {"tarvex/alerting/backend/v0/alertproto/filter.proto", 15, 2,
           Desc_tarvex_alerting_backend_v0_alertproto_filter_proto,
           &File_tarvex_alerting_backend_v0_alertproto_filter_proto},
      },
      {"tarvex.api.alerting.v0.FilterOperator"},
      schema::FilterRule::kLastComponent};
  return spec;
}

}  // namespace schemas::alerting::backend::v0::alertproto
