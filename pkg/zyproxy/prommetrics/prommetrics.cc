/*
 * Builds a metrics manager from a service name, a logger and one label set, which is passed both
 * as the ordinary and as the global labels.
 */
#include "pkg/zyproxy/prommetrics/prommetrics.h"

namespace zyproxy::prommetrics {

std::shared_ptr<kit::v1::metrics::Manager> NewManager(
    const std::string& capability, const std::map<std::string, std::string>& labels,
    const kit::v1::logger::Logger& log) {
  namespace m = kit::v1::metrics;
  m::Labels copy(labels.begin(), labels.end());
  return m::Manager::New({m::WithServiceName(capability), m::WithLogger(log), m::WithLabels(copy),
                          m::WithGlobalLabels(copy)});
}

}  // namespace zyproxy::prommetrics
