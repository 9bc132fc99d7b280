// A collector: something that exports metric families and says in advance which (its
// descriptors), so that a registry can check it before it is gathered.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "platform/prometheus/desc.h"

namespace platform::prometheus {

using MetricFamily = ::prometheus::MetricFamily;

class Collector : public ::prometheus::Collectable {
 public:
  // The families Collect may return; fixed for the collector's life.
  virtual std::vector<Desc> Describe() const = 0;
};

using CollectorPtr = std::shared_ptr<Collector>;

}  // namespace platform::prometheus
