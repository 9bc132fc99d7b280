// Starts the process's metrics exporter for a destination (the -metrics flag) on the
// process-wide registry, with the name prefix "bvf", the log prefix "[BVF] " and the given extra
// tags on every series.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/legacy/cmetrics/setconf.h"
#include "platform/zlog/zlog.h"

namespace common::metrics {

// The exporter runs until the returned handle is destroyed (none when nothing was started).
// `api_email` and `api_password` are read when the exporter sends and must outlive it.
std::unique_ptr<kit::legacy::cmetrics::Exporter> SetConf(
    const std::string& dest, const std::vector<std::string>& extra_tags,
    const platform::zlog::Logger& logger, const std::string* api_email,
    const std::string* api_password, std::shared_ptr<::common::tx::http::RoundTripper> client,
    const kit::legacy::cmetrics::Hooks& hooks = {});

}  // namespace common::metrics
