/*
 * Copies one gathered metric family into its protobuf message. The family's type sets the message
 * type and also selects which value of each series is read, so the two switches must treat a type
 * alike.
 */
#include "zyagent-capability/families.h"

#include <cmath>

#include "io/prometheus/client/metrics.pb.h"

namespace zyagent_capability {

namespace pc = ::io::prometheus::client;

// Series are appended, so pass an empty message: a second call on the same one would keep the
// earlier series and add the new ones after them.
void FamilyToProto(const ::prometheus::MetricFamily& in, pc::MetricFamily* out) {
  out->set_name(in.name);
  if (!in.help.empty()) out->set_help(in.help);
  switch (in.type) {
    case ::prometheus::MetricType::Counter:
      out->set_type(pc::COUNTER);
      break;
    case ::prometheus::MetricType::Gauge:
      out->set_type(pc::GAUGE);
      break;
    case ::prometheus::MetricType::Summary:
      out->set_type(pc::SUMMARY);
      break;
    case ::prometheus::MetricType::Histogram:
      out->set_type(pc::HISTOGRAM);
      break;
    // Types not named above become untyped; the default branch of the second switch pairs with
    // this one.
    default:
      out->set_type(pc::UNTYPED);
      break;
  }
  for (const auto& m : in.metric) {
    pc::Metric* pm = out->add_metric();
    for (const auto& l : m.label) {
      auto* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    switch (in.type) {
      case ::prometheus::MetricType::Counter:
        pm->mutable_counter()->set_value(m.counter.value);
        break;
      case ::prometheus::MetricType::Gauge:
        pm->mutable_gauge()->set_value(m.gauge.value);
        break;
      case ::prometheus::MetricType::Summary: {
        auto* s = pm->mutable_summary();
        s->set_sample_count(m.summary.sample_count);
        s->set_sample_sum(m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          auto* qp = s->add_quantile();
          qp->set_quantile(q.quantile);
          qp->set_value(q.value);
        }
        break;
      }
      case ::prometheus::MetricType::Histogram: {
        auto* h = pm->mutable_histogram();
        h->set_sample_count(m.histogram.sample_count);
        h->set_sample_sum(m.histogram.sample_sum);
        for (const auto& b : m.histogram.bucket) {
          // The sign test matters because isinf also holds for minus infinity. With cumulative
          // counts 2, 5 and 6 at bounds 0.5, 1 and +Inf, two buckets are written and the 6 remains
          // as the sample count.
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) continue;
          auto* bp = h->add_bucket();
          bp->set_cumulative_count(b.cumulative_count);
          bp->set_upper_bound(b.upper_bound);
        }
        break;
      }
      default:
        pm->mutable_untyped()->set_value(m.untyped.value);
        break;
    }
    // Zero stands for no timestamp, and the field then stays unset.
    if (m.timestamp_ms != 0) pm->set_timestamp_ms(m.timestamp_ms);
  }
}

}  // namespace zyagent_capability
