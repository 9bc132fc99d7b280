// The metrics manager: one Prometheus registry with two registration views. The service view
// prefixes every family name with the service name ("-" turned into "_", then "_") and adds the
// manager's labels; the global view adds the global labels and no prefix. With a service name
// both label sets gain "service" = that name; without one the global view is the registry itself
// and the service view adds "service" = "". The process and runtime collectors are registered
// in the global view.
//
// Through Register, MustRegister and Unregister the manager is itself a registerer, of the
// service view.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "kit/v1/logger/logger.h"
#include "platform/prometheus/exposition.h"
#include "platform/prometheus/registry.h"
#include "platform/result/result.h"

namespace kit::v1::metrics {

namespace prom = platform::prometheus;
using Labels = prom::Labels;

struct Options {
  logger::Logger log;  // default: the process-wide default logger
  std::string srvName;
  Labels labels;
  Labels globalLabels;
  bool registerRuntimeMetrics = true;
  bool registerProcMetrics = true;
};
using Option = std::function<void(Options&)>;

Option WithServiceName(std::string name);
Option WithLogger(logger::Logger log);
Option WithLabels(Labels labels);
Option WithGlobalLabels(Labels labels);

class Manager : public prom::Registerer {
 public:
  // The options applied in order to the defaults; a failure to build ends the process through
  // CheckNoErr ("Unexpected error: ...").
  static std::shared_ptr<Manager> New(std::initializer_list<Option> options = {});
  // The same, returning the failure (a label the exposition format does not accept).
  static platform::Result<std::shared_ptr<Manager>> Build(Options options);

  // Service view.
  prom::RegisterStatus Register(prom::CollectorPtr c) override;
  bool Unregister(const prom::CollectorPtr& c) override;
  void MustRegister(std::initializer_list<prom::CollectorPtr> cs);
  platform::Result<prom::CollectorPtr> RegisterOrGet(prom::CollectorPtr c);
  // Global view.
  prom::RegisterStatus RegisterGlobal(prom::CollectorPtr c);
  bool UnregisterGlobal(const prom::CollectorPtr& c);
  void MustRegisterGlobal(std::initializer_list<prom::CollectorPtr> cs);
  platform::Result<prom::CollectorPtr> RegisterOrGetGlobal(prom::CollectorPtr c);

  // The registry, for gathering both views.
  prom::GathererPtr Gatherer() const { return registry_; }
  // Serves the whole registry in the text format, gathered afresh for every request; its error
  // counter lives in the global view and its errors are logged at info level.
  std::function<prom::HttpReply()> Handler() const;

  const std::string& srvName() const { return srvName_; }
  const prom::RegistererPtr& ServiceRegisterer() const { return srvRegistry_; }
  const prom::RegistererPtr& GlobalRegisterer() const { return globalRegistry_; }

 private:
  Manager() = default;

  std::string srvName_;
  std::shared_ptr<prom::Registry> registry_;
  prom::RegistererPtr globalRegistry_;
  prom::RegistererPtr srvRegistry_;
  logger::Logger log_;
};

// Registers `c`; when an equal collector is registered already, returns that one instead.
platform::Result<prom::CollectorPtr> RegisterOrGet(prom::Registerer& r, prom::CollectorPtr c);

}  // namespace kit::v1::metrics
