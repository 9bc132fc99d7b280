#include "schemas/start.h"

#include <vector>

#include "pkg/schema/package.h"
#include "schemas/alerting/backend/v0/alertproto/mitigations/package.h"
#include "schemas/alerting/backend/v0/alertproto/package.h"
#include "schemas/alerting/types/v202303/package.h"
#include "schemas/mitroute/v202212/package.h"
#include "schemas/telemetry/package.h"
#include "schemas/third_party/packages.h"

namespace schemas {

platform::Status StartInto(schema::Registry& registry, const StartOptions& options) {
  // Each package after every package whose files it imports.
  const schema::PackageSpec* packages[] = {
      &third_party::WellKnownTypes(),
      &third_party::GoogleApi(),
      &third_party::GoogleRpc(),
      &third_party::OpenApiOptions(),
      &alerting::types::v202303::Package(),
      &mitroute::v202212::Package(),
      &alerting::backend::v0::alertproto::mitigations::Package(),
      &alerting::backend::v0::alertproto::Package(),
      &telemetry::Package(),
      &telemetry::GenericCountersPackage(),
  };
  std::vector<schema::ExtraPattern> extra;
  if (options.bad_pattern) {
    extra.push_back({"pattern_Test_BadPattern_0", schema::OpCodes{2, {}, {}, ""}});
  }
  for (const schema::PackageSpec* p : packages) {
    if (auto st = schema::StartPackage(*p, registry, extra); !st) return st;
    extra.clear();
  }
  return platform::Ok();
}

platform::Status Start(const StartOptions& options) {
  return StartInto(schema::Registry::Global(), options);
}

}  // namespace schemas
