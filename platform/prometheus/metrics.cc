/*
 * Checks names, buckets and labels before handing them to a prometheus-cpp family, and turns that
 * library's exceptions into results. A Vec whose checks fail is left without a family: look-ups
 * return an error and Collect returns nothing. Single sits on a Vec without variable labels and
 * falls back to a metric of its own when the look-up fails, so its metric pointer is set either
 * way.
 */
#include "platform/prometheus/metrics.h"

#include <exception>
#include <type_traits>

namespace platform::prometheus {

const Buckets& DefBuckets() {
  static const Buckets kBuckets = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return kBuckets;
}

template <typename T>
Vec<T>::Vec(Opts opts, std::vector<std::string> label_names, Buckets buckets)
    : desc_{std::move(opts.name),
            std::move(opts.help),
            std::move(opts.const_labels),
            std::move(label_names),
            {}},
      buckets_(std::move(buckets)) {
  // An empty list means the default buckets. The negated comparison refuses equal neighbours and
  // NaN as well as falling bounds: 0.5, 0.5 fails. Returning here leaves family_ null.
  if constexpr (std::is_same_v<T, ::prometheus::Histogram>) {
    if (buckets_.empty()) buckets_ = DefBuckets();
    for (size_t i = 1; i < buckets_.size(); ++i) {
      if (!(buckets_[i - 1] < buckets_[i])) {
        desc_.error = "histogram buckets must be in increasing order";
        return;
      }
    }
  }
  if (!desc_.Validate()) return;
  try {
    family_ =
        std::make_unique<::prometheus::Family<T>>(desc_.fq_name, desc_.help, desc_.const_labels);
  } catch (const std::exception& e) {
    desc_.error = e.what();
  }
}

template <typename T>
Status Vec<T>::CheckLabels(const Labels& labels) const {
  // Equal counts plus the presence of each expected name rule out extra names too, so the labels
  // must match exactly.
  bool same = labels.size() == desc_.variable_labels.size();
  for (size_t i = 0; same && i < desc_.variable_labels.size(); ++i) {
    same = labels.count(desc_.variable_labels[i]) == 1;
  }
  if (!same) {
    return Fail(Error("inconsistent label cardinality: expected " +
                          std::to_string(desc_.variable_labels.size()) + " labels of " +
                          desc_.fq_name + ", got " + std::to_string(labels.size()) +
                          " or other names",
                      &kInconsistentLabels));
  }
  for (const auto& [name, value] : labels) {
    if (!ValidUtf8(value)) return Fail("label value of \"" + name + "\" is not valid UTF-8");
  }
  return Ok();
}

template <typename T>
Result<T*> Vec<T>::GetMetricWith(const Labels& labels) {
  if (auto st = CheckLabels(labels); !st) return tl::unexpected(st.error());
  if (!family_) return Fail("metric " + desc_.fq_name + " is unusable: " + desc_.error);
  // Add returns the existing child when the labels are already known, so repeated calls yield the
  // same pointer.
  std::lock_guard lock(mu_);
  try {
    if constexpr (std::is_same_v<T, ::prometheus::Histogram>) {
      return &family_->Add(labels, buckets_);
    } else {
      return &family_->Add(labels);
    }
  } catch (const std::exception& e) {
    return Fail(std::string("add child of ") + desc_.fq_name + ": " + e.what());
  }
}

template <typename T>
bool Vec<T>::Delete(const Labels& labels) {
  if (!family_ || !CheckLabels(labels)) return false;
  std::lock_guard lock(mu_);
  // Remove wants the child's pointer, and Add is the way to get it from labels. Without this test,
  // Add would create the missing child just to remove it. The lock keeps another Delete from
  // coming between the steps.
  if (!family_->Has(labels)) return false;
  try {
    T* child;
    if constexpr (std::is_same_v<T, ::prometheus::Histogram>) {
      child = &family_->Add(labels, buckets_);
    } else {
      child = &family_->Add(labels);
    }
    family_->Remove(child);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <typename T>
std::vector<MetricFamily> Vec<T>::Collect() const {
  if (!family_) return {};
  return family_->Collect();
}

template <typename T>
Single<T>::Single(Opts opts, Buckets buckets) : vec_(std::move(opts), {}, std::move(buckets)) {
  if (auto m = vec_.GetMetricWith({}); m) {
    metric_ = *m;
    return;
  }
  // The value lives outside any family here, so it can be set and read but Collect does not export
  // it. The histogram gets no bounds, since the given ones may be what was refused.
  if constexpr (std::is_same_v<T, ::prometheus::Histogram>) {
    standalone_ = std::make_unique<T>(Buckets{});
  } else {
    standalone_ = std::make_unique<T>();
  }
  metric_ = standalone_.get();
}

// The member definitions are in this source file, so other files can link only against the kinds
// instantiated here.
template class Vec<::prometheus::Counter>;
template class Vec<::prometheus::Gauge>;
template class Vec<::prometheus::Histogram>;
template class Single<::prometheus::Counter>;
template class Single<::prometheus::Gauge>;
template class Single<::prometheus::Histogram>;

}  // namespace platform::prometheus
