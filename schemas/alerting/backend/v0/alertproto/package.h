// Start-up of the schema package tarvex.api.alerting.v0.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::alerting::backend::v0::alertproto {

extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_alarms_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_alert_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_baseline_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_common_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_errors_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_filter_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_insights_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigation_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_policy_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_subpolicy_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_suppression_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_threshold_proto;

// The package's files with their slot counts, for schema::StartPackage. Start-up fills the
// tables of all 26 enums, builds the 22 query filters and compiles the 74 REST path patterns of
// alert.proto's services, then registers the twelve files.
const schema::PackageSpec& Package();

}  // namespace schemas::alerting::backend::v0::alertproto
