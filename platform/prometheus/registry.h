// The registry: collectors register (checked against each other by their descriptors), are
// gathered together into one sorted set of families, and unregister. Registerers can be wrapped
// so that whatever registers through them gets a name prefix or extra constant labels.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/prometheus/collector.h"
#include "platform/result/result.h"

namespace platform::prometheus {

inline constexpr ErrorKind kAlreadyRegistered{"duplicate metrics collector registration attempted"};

// A failed registration. When the same collector, or one with exactly the same descriptors, is
// registered already, the error is of kind kAlreadyRegistered and `existing` is that collector
// (as its registerer was given it, outside any wrapping).
struct RegisterError {
  Error error;
  CollectorPtr existing;
};
using RegisterStatus = tl::expected<void, RegisterError>;

class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual RegisterStatus Register(CollectorPtr c) = 0;
  // True when the collector (or one with the same descriptors) was registered and is now gone.
  virtual bool Unregister(const CollectorPtr& c) = 0;
};
using RegistererPtr = std::shared_ptr<Registerer>;

// What a gathering found: the consistent families, and one text per inconsistency left out.
struct Gathered {
  std::vector<MetricFamily> families;
  std::vector<std::string> errors;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Every family of every registered collector: merged by name, sorted by name, each family's
  // series sorted by labels, families without series left out. What is inconsistent is left out
  // and reported in `errors`: a family collected under a name that another collector exports as
  // another kind, and a series with the same name and labels as one collected before it.
  virtual Gathered GatherAll() const = 0;
  // All or nothing: the families of GatherAll, or a failure with its error texts (joined by "; ")
  // when it reported any.
  Result<std::vector<MetricFamily>> Gather() const;
};
using GathererPtr = std::shared_ptr<Gatherer>;

class Registry : public Registerer, public Gatherer {
 public:
  RegisterStatus Register(CollectorPtr c) override;
  bool Unregister(const CollectorPtr& c) override;
  Gathered GatherAll() const override;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, CollectorPtr> collectors_;  // by the hash of the descriptor ids
  std::set<uint64_t> desc_ids_;
  std::map<std::string, uint64_t> dim_hashes_;  // by family name
};

// A registerer that adds `labels` to every family registered through it. Registering fails when a
// family already has one of these labels.
RegistererPtr WrapRegistererWith(Labels labels, RegistererPtr inner);
// A registerer that puts `prefix` in front of every family name registered through it.
RegistererPtr WrapRegistererWithPrefix(std::string prefix, RegistererPtr inner);

}  // namespace platform::prometheus
