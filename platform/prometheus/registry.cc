/*
 * Keeps a set of collectors whose descriptors do not clash, and merges what they collect into
 * families sorted by name. Registration works on descriptor ids: the combined ids identify a
 * collector, and a per-name hash holds families of one name to the same label names and help.
 * Gathering checks the collected data again, because a collector may yield something its
 * descriptors did not promise. The wrapping registerers put a renaming, relabelling collector
 * around each one before passing it inwards.
 */
#include "platform/prometheus/registry.h"

#include <algorithm>

namespace platform::prometheus {
namespace {

// The set is ordered, so collectors that describe the same ids in a different order get the same
// result. Taking bytes by shifts, lowest first, makes it independent of the machine's byte order.
uint64_t CombineIds(const std::set<uint64_t>& ids) {
  uint64_t h = 14695981039346656037ull;
  for (uint64_t id : ids) {
    for (int i = 0; i < 8; ++i) {
      h ^= (id >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  return h;
}

std::string TypeName(::prometheus::MetricType t) {
  switch (t) {
    case ::prometheus::MetricType::Counter:
      return "counter";
    case ::prometheus::MetricType::Gauge:
      return "gauge";
    case ::prometheus::MetricType::Histogram:
      return "histogram";
    case ::prometheus::MetricType::Summary:
      return "summary";
    default:
      return "untyped";
  }
}

std::string LabelText(const std::vector<::prometheus::ClientMetric::Label>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ",";
    out += labels[i].name + "=\"" + labels[i].value + "\"";
  }
  return out + "}";
}

// The null pointer tells callers that this is a plain failure, not a collector that is already
// registered.
RegisterStatus RegisterFail(std::string text) {
  return tl::unexpected(RegisterError{Error(std::move(text)), nullptr});
}

}  // namespace

// All checks come before the first change to the registry, so a refused collector leaves no trace.
// Describe runs before the lock is taken.
RegisterStatus Registry::Register(CollectorPtr c) {
  if (!c) return RegisterFail("cannot register a null collector");
  std::vector<Desc> descs = c->Describe();
  if (descs.empty()) return RegisterFail("collector has no descriptors");
  std::lock_guard lock(mu_);
  std::set<uint64_t> new_ids;
  std::map<std::string, uint64_t> new_dims;
  std::string duplicate;
  for (const Desc& d : descs) {
    if (auto st = d.Validate(); !st) return RegisterFail(st.error().What());
    uint64_t id = d.Id();
    // A known id is only noted here, because the whole set must be seen first. If {1, 2} is
    // registered, another {1, 2} gets the existing collector back, while {2, 3} fails as a
    // duplicate.
    if (desc_ids_.count(id) && duplicate.empty()) {
      duplicate = "descriptor " + d.String() +
                  " already exists with the same fully-qualified name and const label values";
    }
    // A repeat within the one collector is an error at once, whatever is registered.
    if (!new_ids.insert(id).second) {
      return RegisterFail("descriptor " + d.String() +
                          " already exists with the same fully-qualified name and const label "
                          "values");
    }
    uint64_t dim = d.DimHash();
    auto known = dim_hashes_.find(d.fq_name);
    auto fresh = new_dims.find(d.fq_name);
    // Compared both with earlier registrations and with this collector's own descriptors, which
    // are not yet in dim_hashes_.
    if ((known != dim_hashes_.end() && known->second != dim) ||
        (fresh != new_dims.end() && fresh->second != dim)) {
      return RegisterFail(
          "a previously registered descriptor with the same fully-qualified name "
          "as " +
          d.String() + " has different label names or a different help string");
    }
    new_dims[d.fq_name] = dim;
  }
  uint64_t cid = CombineIds(new_ids);
  if (auto it = collectors_.find(cid); it != collectors_.end()) {
    return tl::unexpected(RegisterError{Error(kAlreadyRegistered), it->second});
  }
  if (!duplicate.empty()) return RegisterFail(duplicate);
  collectors_[cid] = std::move(c);
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  dim_hashes_.insert(new_dims.begin(), new_dims.end());
  return {};
}

// The match is by descriptors, not by pointer, so a different object that describes the same ids
// also removes the registered one. Wrapped collectors rely on this.
bool Registry::Unregister(const CollectorPtr& c) {
  if (!c) return false;
  std::set<uint64_t> ids;
  for (const Desc& d : c->Describe()) ids.insert(d.Id());
  if (ids.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = collectors_.find(CombineIds(ids));
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  for (uint64_t id : ids) desc_ids_.erase(id);
  // The name keeps its label names and help: a later family of that name must still agree.
  return true;
}

// All or nothing: a single error discards the families. GatherAll returns both, for callers that
// can use a partial result.
Result<std::vector<MetricFamily>> Gatherer::Gather() const {
  Gathered g = GatherAll();
  if (g.errors.empty()) return std::move(g.families);
  std::string text;
  for (const std::string& e : g.errors) text += (text.empty() ? "" : "; ") + e;
  return Fail(std::move(text));
}

Gathered Registry::GatherAll() const {
  std::vector<CollectorPtr> all;
  {
    // The lock covers only the copying of pointers, so a slow collector does not hold up
    // registration. The copies keep a collector alive if it is unregistered meanwhile.
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : collectors_) all.push_back(c);
  }
  Gathered out;
  std::map<std::string, MetricFamily> merged;
  for (const auto& c : all) {
    for (MetricFamily& f : c->Collect()) {
      // An empty family must not get into the merge, where it would fix the type for its name.
      if (f.metric.empty()) continue;
      // Brings labels into one order, so that the same pairs listed differently compare equal in
      // the duplicate check below.
      for (auto& m : f.metric) std::sort(m.label.begin(), m.label.end());
      auto [it, fresh] = merged.try_emplace(f.name);
      // The first family of a name sets the type and help. Later ones add their samples, or are
      // dropped whole with an error if their type differs.
      if (fresh) {
        it->second = std::move(f);
        continue;
      }
      if (it->second.type != f.type) {
        out.errors.push_back("collected metric family " + f.name + " of type " + TypeName(f.type) +
                             " has type " + TypeName(it->second.type) + " elsewhere");
        continue;
      }
      for (auto& m : f.metric) it->second.metric.push_back(std::move(m));
    }
  }
  out.families.reserve(merged.size());
  for (auto& [name, f] : merged) {
    // Stable: of two series with the same labels, the one collected first stays.
    std::stable_sort(f.metric.begin(), f.metric.end(),
                     [](const auto& a, const auto& b) { return a.label < b.label; });
    std::vector<::prometheus::ClientMetric> kept;
    kept.reserve(f.metric.size());
    for (auto& m : f.metric) {
      // After the sort, equal label sets are neighbours, so looking at the last one kept is
      // enough.
      if (!kept.empty() && kept.back().label == m.label) {
        out.errors.push_back("collected metric " + name + LabelText(m.label) +
                             " was collected before with the same name and label values");
        continue;
      }
      kept.push_back(std::move(m));
    }
    f.metric = std::move(kept);
    out.families.push_back(std::move(f));
  }
  return out;
}

namespace {

// A collector as seen through a wrapping registerer: renamed and relabelled.
class WrappedCollector : public Collector {
 public:
  WrappedCollector(CollectorPtr inner, std::string prefix, Labels labels)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), labels_(std::move(labels)) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> out = inner_->Describe();
    for (Desc& d : out) {
      d.fq_name = prefix_ + d.fq_name;
      for (const auto& [name, value] : labels_) {
        // The emplace does not overwrite, so a clash leaves the collector's own value in place and
        // is recorded as the descriptor's error. An error already there is kept.
        if (!d.const_labels.emplace(name, value).second && d.error.empty()) {
          d.error = "attempted wrapping with already existing label name \"" + name + "\"";
        }
      }
    }
    return out;
  }

  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out = inner_->Collect();
    for (MetricFamily& f : out) {
      f.name = prefix_ + f.name;
      for (auto& m : f.metric) {
        // Added labels go at the end; GatherAll sorts them into place.
        for (const auto& [name, value] : labels_) m.label.push_back({name, value});
      }
    }
    return out;
  }

  // The collector as first registered, outside every wrapping.
  CollectorPtr Unwrapped() const {
    // A collector wrapped several times is a chain, followed here down to the innermost one.
    if (auto w = std::dynamic_pointer_cast<WrappedCollector>(inner_)) return w->Unwrapped();
    return inner_;
  }

 private:
  CollectorPtr inner_;
  std::string prefix_;
  Labels labels_;
};

class WrappingRegisterer : public Registerer {
 public:
  WrappingRegisterer(RegistererPtr inner, std::string prefix, Labels labels)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), labels_(std::move(labels)) {}

  // A collector found to exist already is handed back without its wrapping, so the caller gets an
  // object of the type it registered and not the wrapper.
  RegisterStatus Register(CollectorPtr c) override {
    if (!inner_) return RegisterFail("wrapped registerer is missing");
    auto st = inner_->Register(Wrap(std::move(c)));
    if (!st && st.error().existing) {
      if (auto w = std::dynamic_pointer_cast<WrappedCollector>(st.error().existing)) {
        st.error().existing = w->Unwrapped();
      }
    }
    return st;
  }

  bool Unregister(const CollectorPtr& c) override {
    // A new wrapper is made for the call. It describes the same ids as the one used to register,
    // which is what the registry looks up.
    return inner_ && c && inner_->Unregister(Wrap(c));
  }

 private:
  CollectorPtr Wrap(CollectorPtr c) const {
    // Null is passed on unwrapped, so that the registry sees it and refuses it.
    if (!c) return c;
    return std::make_shared<WrappedCollector>(std::move(c), prefix_, labels_);
  }

  RegistererPtr inner_;
  std::string prefix_;
  Labels labels_;
};

}  // namespace

// Wrappings can be nested, and the outer one is applied to the collector first.
RegistererPtr WrapRegistererWith(Labels labels, RegistererPtr inner) {
  return std::make_shared<WrappingRegisterer>(std::move(inner), "", std::move(labels));
}

// With prefix "a_" around a registerer that has prefix "b_", a metric x is registered as b_a_x.
RegistererPtr WrapRegistererWithPrefix(std::string prefix, RegistererPtr inner) {
  return std::make_shared<WrappingRegisterer>(std::move(inner), std::move(prefix), Labels{});
}

}  // namespace platform::prometheus
