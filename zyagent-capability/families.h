// Metric families gathered from a registry, in the Prometheus client data model's message form
// (io.prometheus.client.MetricFamily), as the supervising agent reads them.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace io::prometheus::client {
class MetricFamily;
}

namespace zyagent_capability {

// Name, help, type and every series with its labels, value and timestamp; histogram buckets
// without the implicit +Inf bucket, whose count is the sample count.
void FamilyToProto(const ::prometheus::MetricFamily& in,
                   ::io::prometheus::client::MetricFamily* out);

}  // namespace zyagent_capability
