/*
 * Lists the generated protobuf files of the alerting package for schema start-up. Package()
 * returns a table, built once, whose rows join a path, two slot counts, a descriptor accessor and
 * a file handle. The accessors go through a message that the file declares, except for the service
 * file, which is looked up by path. Start-up code can thus handle the files uniformly without
 * naming their generated types.
 */
#include "schemas/alerting/backend/v0/alertproto/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/alerting/backend/v0/alertproto/alarms.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/alert.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/baseline.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/common.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/errors.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/filter.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/insights.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigation.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/policy.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/subpolicy.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/suppression.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/threshold.pb.h"

namespace schemas::alerting::backend::v0::alertproto {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::api::alerting::v0;

// Each handle is declared extern in the header and its address is stored in the table, so these
// objects must live as long as the program. A new .proto needs four things that agree: the extern
// declaration, the definition here, an accessor and a row.
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_alarms_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_alert_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_baseline_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_common_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_errors_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_filter_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_insights_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigation_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_policy_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_subpolicy_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_suppression_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_threshold_proto;

namespace {

// Which message is used does not matter as long as this file declares it, because only its file()
// is wanted. A message moved to another .proto would silently make the accessor return the wrong
// file.
const pb::FileDescriptor* Alarms() { return gen::Alarm::descriptor()->file(); }
// The service file declares no message or enum: reading its generated descriptor table links
// its code in, and the generated pool then finds it by its path.
const pb::FileDescriptor* Alert() {
  // The table's symbol name is the .proto path with "/" written as _2f and "." as _2e, so moving
  // or renaming the file changes the symbol and stops the build here. FindFileByName needs the
  // exact registered path, which is why it is read from the table instead of being typed again. It
  // returns null for a path the pool does not know.
  return pb::DescriptorPool::generated_pool()->FindFileByName(
      descriptor_table_tarvex_2falerting_2fbackend_2fv0_2falertproto_2falert_2eproto.filename);
}
const pb::FileDescriptor* Baseline() { return gen::BaselineSlot::descriptor()->file(); }
const pb::FileDescriptor* Common() { return gen::DimensionDetail::descriptor()->file(); }
// The accessors from here on follow the same pattern; errors.proto has just two messages, and
// either would serve.
const pb::FileDescriptor* Errors() { return gen::MissingDimsForFlowspec::descriptor()->file(); }
const pb::FileDescriptor* Filter() { return gen::FilterRoot::descriptor()->file(); }
const pb::FileDescriptor* Insights() { return gen::InsightPolicy::descriptor()->file(); }
const pb::FileDescriptor* Mitigation() { return gen::Mitigation::descriptor()->file(); }
const pb::FileDescriptor* Policy() { return gen::Policy::descriptor()->file(); }
const pb::FileDescriptor* Subpolicy() { return gen::Subpolicy::descriptor()->file(); }
const pb::FileDescriptor* Suppression() { return gen::Suppression::descriptor()->file(); }
const pb::FileDescriptor* Threshold() { return gen::Threshold::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // In each row the first number counts messages and the second enums, so alert.proto, which holds
  // only services, has 0 and 0. The enum column adds up as 4 + 3 + 2 + 4 + 5 + 1 + 7 = 26, the
  // number of enums the header gives, which is a quick check after an edit. The accessors are
  // passed without being called, so building the table looks up no descriptor. Rows are kept in
  // file-name order, and the path, accessor and handle of a row must all mean the same file.
  static const schema::PackageSpec spec{
      "tarvex.api.alerting.v0",
      {
          {"tarvex/alerting/backend/v0/alertproto/alarms.proto", 27, 4, Alarms,
           &File_tarvex_alerting_backend_v0_alertproto_alarms_proto},
          {"tarvex/alerting/backend/v0/alertproto/alert.proto", 0, 0, Alert,
           &File_tarvex_alerting_backend_v0_alertproto_alert_proto},
          {"tarvex/alerting/backend/v0/alertproto/baseline.proto", 26, 0, Baseline,
           &File_tarvex_alerting_backend_v0_alertproto_baseline_proto},
          {"tarvex/alerting/backend/v0/alertproto/common.proto", 9, 3, Common,
           &File_tarvex_alerting_backend_v0_alertproto_common_proto},
          {"tarvex/alerting/backend/v0/alertproto/errors.proto", 2, 0, Errors,
           &File_tarvex_alerting_backend_v0_alertproto_errors_proto},
          {"tarvex/alerting/backend/v0/alertproto/filter.proto", 15, 2, Filter,
           &File_tarvex_alerting_backend_v0_alertproto_filter_proto},
          {"tarvex/alerting/backend/v0/alertproto/insights.proto", 2, 0, Insights,
           &File_tarvex_alerting_backend_v0_alertproto_insights_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigation.proto", 34, 4, Mitigation,
           &File_tarvex_alerting_backend_v0_alertproto_mitigation_proto},
          {"tarvex/alerting/backend/v0/alertproto/policy.proto", 47, 5, Policy,
           &File_tarvex_alerting_backend_v0_alertproto_policy_proto},
          {"tarvex/alerting/backend/v0/alertproto/subpolicy.proto", 18, 0, Subpolicy,
           &File_tarvex_alerting_backend_v0_alertproto_subpolicy_proto},
          {"tarvex/alerting/backend/v0/alertproto/suppression.proto", 8, 1, Suppression,
           &File_tarvex_alerting_backend_v0_alertproto_suppression_proto},
          {"tarvex/alerting/backend/v0/alertproto/threshold.proto", 7, 7, Threshold,
           &File_tarvex_alerting_backend_v0_alertproto_threshold_proto},
      },
      // Every enum of the package gets its tables, FilterOperator included.
      {},
      schema::FilterRule::kLastComponent};
  // The reference stays valid after the call because the table is static; callers share one object
  // and cannot change it.
  return spec;
}

}  // namespace schemas::alerting::backend::v0::alertproto
