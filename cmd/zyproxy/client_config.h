// The settings of client mode, taken from the command line.
#pragma once

#include "cmd/zyproxy/config.h"
#include "kit/v1/logger/logger.h"
#include "kit/v1/metrics/manager.h"
#include "pkg/zyproxy_client/client.h"

namespace cmd::zyproxy {

// Every ClientConfig field from its flag; -sample_rate is cut to its low 32 bits and at least one
// message makes a batch.
zyproxy_client::ClientConfig MakeClientConfig(const Config& c, const kit::v1::logger::Logger& l);

// The HTTP listener's route of a metrics manager's exposition.
client::listen::Handler MetricsRoute(const kit::v1::metrics::Manager& manager);

}  // namespace cmd::zyproxy
