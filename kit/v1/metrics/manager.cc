/*
 * Builds a metrics manager around one registry and forwards registrations to one of two wrapped
 * views of it. New collects the options and hands them to Build, which creates the views before
 * registering the runtime and process collectors through the global one. The service and global
 * methods differ only in the view they pass on to, and Handler serves the registry underneath
 * both.
 */
#include "kit/v1/metrics/manager.h"

#include "kit/v1/precond/precond.h"
#include "platform/prometheus/process_collector.h"

namespace kit::v1::metrics {
namespace {

std::string LabelsText(const Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ",";
    out += name + "=" + value;
  }
  return out;
}

// Registers in order and hands the first failure to CheckNoErr; collectors registered before it
// are not taken out again.
void MustAll(prom::Registerer& r, std::initializer_list<prom::CollectorPtr> cs,
             platform::zlog::SourceLocation caller) {
  for (const auto& c : cs) {
    auto st = r.Register(c);
    if (!st)
      precond::CheckNoErr(&st.error().error, "Unexpected error: " + st.error().error.What(),
                          caller);
  }
}

}  // namespace

Option WithServiceName(std::string name) {
  return [name = std::move(name)](Options& o) { o.srvName = name; };
}
Option WithLogger(logger::Logger log) {
  return [log = std::move(log)](Options& o) { o.log = log; };
}
Option WithLabels(Labels labels) {
  return [labels = std::move(labels)](Options& o) { o.labels = labels; };
}
Option WithGlobalLabels(Labels labels) {
  return [labels = std::move(labels)](Options& o) { o.globalLabels = labels; };
}

std::shared_ptr<Manager> Manager::New(std::initializer_list<Option> options) {
  Options o;
  // Set before the options run, so that WithLogger can replace it.
  o.log = *logger::Default();
  for (const auto& opt : options) opt(o);
  auto m = Build(std::move(o));
  if (!m) {
    precond::CheckNoErr(&m.error(), "Unexpected error: " + m.error().What());
    return nullptr;
  }
  return *m;
}

platform::Result<std::shared_ptr<Manager>> Manager::Build(Options o) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Manager> m(new Manager());
  m->srvName_ = o.srvName;
  m->registry_ = std::make_shared<prom::Registry>();
  std::string prefix;
  if (!o.srvName.empty()) {
    // Overwrites any "service" label the caller supplied, so the label always agrees with srvName.
    o.globalLabels["service"] = o.srvName;
    m->globalRegistry_ = prom::WrapRegistererWith(o.globalLabels, m->registry_);
    prefix = o.srvName;
    // Prometheus metric names may not contain "-", so "my-svc" gives the prefix "my_svc_". The
    // label keeps the original spelling.
    for (char& c : prefix) {
      if (c == '-') c = '_';
    }
    prefix += "_";
  } else {
    m->globalRegistry_ = m->registry_;
  }
  // Set even when the name is empty, and again in place of a caller's own "service" label.
  o.labels["service"] = o.srvName;
  m->srvRegistry_ =
      prom::WrapRegistererWith(o.labels, prom::WrapRegistererWithPrefix(prefix, m->registry_));
  // Only the manager's own logger carries the "library" field; the start message below goes
  // through the caller's logger without it.
  m->log_ = o.log.With().Str("library", "kit/metrics").Logger();
  if (o.registerRuntimeMetrics) {
    // A failure returns at once, and the half-built manager is released with its last shared
    // pointer.
    if (auto st = m->globalRegistry_->Register(std::make_shared<prom::RuntimeCollector>()); !st) {
      return tl::unexpected(st.error().error);
    }
  }
  if (o.registerProcMetrics) {
    if (auto st = m->globalRegistry_->Register(std::make_shared<prom::ProcessCollector>()); !st) {
      return tl::unexpected(st.error().error);
    }
  }
  o.log.Info()
      .Str("service", o.srvName)
      .Str("labels", LabelsText(o.labels))
      .Msg("Metrics manager initialized");
  return m;
}

prom::RegisterStatus Manager::Register(prom::CollectorPtr c) {
  return srvRegistry_->Register(std::move(c));
}
bool Manager::Unregister(const prom::CollectorPtr& c) { return srvRegistry_->Unregister(c); }
void Manager::MustRegister(std::initializer_list<prom::CollectorPtr> cs) {
  MustAll(*srvRegistry_, cs, platform::zlog::SourceLocation::current());
}
platform::Result<prom::CollectorPtr> Manager::RegisterOrGet(prom::CollectorPtr c) {
  return metrics::RegisterOrGet(*srvRegistry_, std::move(c));
}

prom::RegisterStatus Manager::RegisterGlobal(prom::CollectorPtr c) {
  return globalRegistry_->Register(std::move(c));
}
bool Manager::UnregisterGlobal(const prom::CollectorPtr& c) {
  return globalRegistry_->Unregister(c);
}
void Manager::MustRegisterGlobal(std::initializer_list<prom::CollectorPtr> cs) {
  MustAll(*globalRegistry_, cs, platform::zlog::SourceLocation::current());
}
platform::Result<prom::CollectorPtr> Manager::RegisterOrGetGlobal(prom::CollectorPtr c) {
  return metrics::RegisterOrGet(*globalRegistry_, std::move(c));
}

// The returned function shares ownership of one handler, which is given the registry and a copy of
// the logger, so it does not refer back to the manager. Calling it again reuses that handler
// instead of building a new one.
std::function<prom::HttpReply()> Manager::Handler() const {
  auto h = std::make_shared<prom::Handler>(
      registry_, [log = log_](const std::string& text) { log.Info().Msg(text); }, globalRegistry_);
  return [h] { return h->Serve(); };
}

platform::Result<prom::CollectorPtr> RegisterOrGet(prom::Registerer& r, prom::CollectorPtr c) {
  // Passes a copy of the pointer, so `c` is still there to return on success. For a duplicate, the
  // result is the collector registered earlier, and callers must go on using that one, since `c`
  // itself is not in the registry. Other errors are returned as they are.
  auto st = r.Register(c);
  if (st) return c;
  if (st.error().error.Is(prom::kAlreadyRegistered)) return st.error().existing;
  return tl::unexpected(st.error().error);
}

}  // namespace kit::v1::metrics
