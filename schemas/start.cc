/*
 * Brings up the schema packages in one fixed sequence: log routing, then the older runtime's
 * process-wide registry, then a table of package specs run one by one into the registry the caller
 * chose. The table's order carries the dependencies, so a new package has to stand after those
 * whose files it imports. The first failing status ends the sequence and goes back to the caller.
 */
#include "schemas/start.h"

#include <vector>

#include "pellum/package.h"
#include "pkg/schema/package.h"
#include "pkg/schema/records.h"
#include "pkg/schema/runtime_log.h"
#include "schemas/alerting/backend/v0/alertproto/mitigations/package.h"
#include "schemas/alerting/backend/v0/alertproto/package.h"
#include "schemas/alerting/types/v202303/package.h"
#include "schemas/alerting/types/v202506/package.h"
#include "schemas/api/proto/package.h"
#include "schemas/io/prometheus/client/package.h"
#include "schemas/jti/package.h"
#include "schemas/mitroute/v202212/package.h"
#include "schemas/queue/package.h"
#include "schemas/queues/device/package.h"
#include "schemas/queues/interfaces/changed/package.h"
#include "schemas/tarvex/core/v202303/package.h"
#include "schemas/tarvex/deviceconf/v202511/package.h"
#include "schemas/tarvex/ingest/devicestat/v0/package.h"
#include "schemas/tarvex/ingest/interface/v202512alpha1/package.h"
#include "schemas/tarvex/monitoring/v1/package.h"
#include "schemas/tarvex/network_class/v202109alpha1/package.h"
#include "schemas/tarvex/nms/v202406/package.h"
#include "schemas/tarvex/nms/v202505/package.h"
#include "schemas/tarvex/nms/v202606/package.h"
#include "schemas/tarvex/zyagent/proxy/v202312/package.h"
#include "schemas/tarvex/zyagent/v202312/package.h"
#include "schemas/tarvex/zyagent/v202401/package.h"
#include "schemas/tarvex/zyptr/v202602/package.h"
#include "schemas/telemetry/openconfig/package.h"
#include "schemas/telemetry/package.h"
#include "schemas/third_party/packages.h"
#include "schemas/zytbgp/v202501/package.h"

namespace schemas {

// Only the package specs go into the given registry. The older runtime's records land in the
// global one even when a test passes its own, which is why repeated calls in one process have to
// be harmless there. On failure nothing is undone here: what earlier packages registered stays in
// place.
platform::Status StartInto(schema::Registry& registry, const StartOptions& options) {
  // Comes first so that lines the protobuf runtime logs during the registrations below already
  // reach the default logger.
  schema::RouteRuntimeLogs();
  // The older runtime's registry (process-wide; a repeat changes nothing): the tagging records
  // (after the criteria library's patterns), records of the message-part, device and interface
  // files, then apiproto, which holds the last two.
  if (auto st = pellum::Start(schema::LegacyRegistry::Global()); !st) return st;
  // This call and the next two return no status; of the older-runtime steps, pellum's is the one
  // whose failure is checked and stops the start-up.
  queue::Start(schema::LegacyRegistry::Global());
  queues::device::Start(schema::LegacyRegistry::Global());
  queues::interfaces::changed::Start(schema::LegacyRegistry::Global());
  api::proto::Start(schema::LegacyRegistry::Global());
  // Each package after every package whose files it imports.
  const schema::PackageSpec* packages[] = {
      &third_party::WellKnownTypes(),
      &third_party::GoogleApi(),
      &third_party::GoogleRpc(),
      &third_party::OpenApiOptions(),
      &tarvex::core::v202303::Package(),
      &alerting::types::v202303::Package(),
      &zytbgp::v202501::Package(),
      &alerting::types::v202506::Package(),
      &mitroute::v202212::Package(),
      &alerting::backend::v0::alertproto::mitigations::Package(),
      &alerting::backend::v0::alertproto::Package(),
      &io::prometheus::client::Package(),
      &tarvex::monitoring::v1::Package(),
      &tarvex::zyagent::v202312::Package(),
      &tarvex::network_class::v202109alpha1::Package(),
      &telemetry::Package(),
      &telemetry::GenericCountersPackage(),
      &jti::Package(),
      &telemetry::openconfig::Package(),
      &telemetry::openconfig::AuthenticationPackage(),
      // The agent and device-management packages, in their fixed order.
      &tarvex::deviceconf::v202511::Package(),
      &tarvex::ingest::devicestat::v0::Package(),
      &tarvex::ingest::interface::v202512alpha1::Package(),
      &tarvex::zyptr::v202602::Package(),
      &tarvex::nms::v202606::Package(),
      &tarvex::zyagent::v202401::Package(),
      &tarvex::nms::v202406::Package(),
      &tarvex::nms::v202505::Package(),
      &tarvex::zyagent::proxy::v202312::Package(),
  };
  // Stays empty in a normal start-up; only the test option puts a pattern in it.
  std::vector<schema::ExtraPattern> extra;
  if (options.bad_pattern) {
    extra.push_back({"pattern_Test_BadPattern_0", schema::OpCodes{2, {}, {}, ""}});
  }
  // The table holds addresses, so each Package() has to return a reference to a spec that outlives
  // this loop.
  for (const schema::PackageSpec* p : packages) {
    if (auto st = schema::StartPackage(*p, registry, extra); !st) return st;
    // The extra pattern belongs to the first package alone; without the clear, each later package
    // would be handed it again.
    extra.clear();
  }
  return platform::Ok();
}

platform::Status Start(const StartOptions& options) {
  return StartInto(schema::Registry::Global(), options);
}

}  // namespace schemas
