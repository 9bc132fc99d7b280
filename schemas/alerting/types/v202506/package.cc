/*
 * Lists the three schema files of this package for schema::StartPackage. Package() ties each path
 * to its slot counts, to a function that reaches the file descriptor through one message of that
 * file, and to the address of a global handle. The spec is created on the first call and the same
 * object is returned from then on.
 */
#include "schemas/alerting/types/v202506/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/alerting/types/v202506/mitigation.pb.h"
#include "tarvex/alerting/types/v202506/pagination.pb.h"
#include "tarvex/alerting/types/v202506/sorting.pb.h"

namespace schemas::alerting::types::v202506 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::alerting::types::v202506;

schema::FileHandle File_tarvex_alerting_types_v202506_mitigation_proto;
schema::FileHandle File_tarvex_alerting_types_v202506_pagination_proto;
schema::FileHandle File_tarvex_alerting_types_v202506_sorting_proto;

namespace {

// One message is enough, since a message descriptor leads to the whole file that declares it.
const pb::FileDescriptor* Mitigation() { return gen::MitigationTarget::descriptor()->file(); }
const pb::FileDescriptor* Pagination() { return gen::PaginationInfo::descriptor()->file(); }
const pb::FileDescriptor* Sorting() { return gen::SortingConfig::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.alerting.types.v202506",
      {
          {"tarvex/alerting/types/v202506/mitigation.proto", 1, 0, Mitigation,
           &File_tarvex_alerting_types_v202506_mitigation_proto},
          {"tarvex/alerting/types/v202506/pagination.proto", 2, 0, Pagination,
           &File_tarvex_alerting_types_v202506_pagination_proto},
          {"tarvex/alerting/types/v202506/sorting.proto", 2, 2, Sorting,
           &File_tarvex_alerting_types_v202506_sorting_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::alerting::types::v202506
