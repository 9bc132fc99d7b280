// The proxy's one metrics manager, built for a capability name and labels.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kit/v1/logger/logger.h"
#include "kit/v1/metrics/manager.h"

namespace zyproxy::prommetrics {

// A manager whose service name is `capability` and whose service and global views both carry a
// copy of `labels` (plus "service"); the caller's map is not changed.
std::shared_ptr<kit::v1::metrics::Manager> NewManager(
    const std::string& capability, const std::map<std::string, std::string>& labels,
    const kit::v1::logger::Logger& log);

}  // namespace zyproxy::prommetrics
