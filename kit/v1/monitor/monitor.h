// The component-state model: a running application described as a tree of components, each
// with its kind, lifecycle phase, health, probes, metrics, labels, links and annotations.
//
// Kinds, phases, statuses and units are plain texts here (the empty text meaning unspecified);
// contrib/proto maps them to the numbered enums of tarvex.monitoring.v1. The recognised texts of
// each are its enum's value names in lower case without the enum's prefix ("physical_router",
// "per_second"). Lists hold pointers, so that an entry may be absent; the rendering and the
// summary skip absent children. A tree handed to them must be finite and free of cycles.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::prometheus {
class Collector;
}
namespace kit::v1::metrics {
class Manager;
}

namespace kit::v1::monitor {

using HealthStatus = std::string;
using LifecyclePhase = std::string;
using ComponentType = std::string;
using LinkType = std::string;
using MetricType = std::string;
using MetricEntity = std::string;
using MetricMeasurement = std::string;
using MetricRateUnit = std::string;
using MetricCategory = std::string;
using MetricDurationUnit = std::string;

inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kDegraded = "degraded";
inline constexpr std::string_view kCritical = "critical";
inline constexpr std::string_view kDown = "down";

inline constexpr std::string_view kInitializing = "initializing";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kTerminating = "terminating";
inline constexpr std::string_view kTerminated = "terminated";

using Labels = std::map<std::string, std::string>;
// Free-form annotation values: null, booleans, numbers, texts, lists and maps with text keys.
using Annotations = std::map<std::string, nlohmann::json>;
using Time = std::chrono::system_clock::time_point;

struct Probe {
  bool ok = false;
  std::optional<std::string> message;
};

struct Probes {
  std::optional<Probe> startup;
  std::optional<Probe> liveness;
  std::optional<Probe> readiness;
};

struct Health {
  HealthStatus status;
  std::optional<std::string> message;
  std::optional<float> score;
};

struct ComponentStatus {
  std::optional<Health> health;
  std::optional<Probes> probes;
};

struct Percentile {
  double quantile = 0;
  double value = 0;
};

struct HistogramValue {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<std::shared_ptr<Percentile>> percentiles;
};

struct MetricValue {
  std::optional<double> scalar;
  std::optional<HistogramValue> histogram;
};

struct MetricSample {
  Labels labels;
  std::optional<MetricValue> value;
};

struct MetricDefinition {
  std::string name;
  std::string description;
  MetricEntity entity;
  MetricType type;
  MetricMeasurement measurement;
  MetricRateUnit rate_unit;
  MetricCategory category;
  MetricDurationUnit duration_unit;
};

struct MetricSnapshot {
  std::optional<MetricDefinition> definition;
  std::vector<std::shared_ptr<MetricSample>> samples;
};

struct Link {
  LinkType type;
  std::string title;
  std::string url;
};

// One node of a component tree.
struct ComponentState {
  std::string name;
  ComponentType type;
  LifecyclePhase lifecycle_phase;
  std::optional<Health> health;
  std::optional<Probes> probes;
  std::vector<std::shared_ptr<ComponentState>> children;
  std::vector<std::shared_ptr<MetricSnapshot>> metrics;
  std::vector<std::shared_ptr<Link>> links;
  std::optional<Labels> labels;
  std::optional<std::string> description;
  std::optional<Annotations> annotations;
  Time timestamp{};  // the zero time (the epoch's default) means none
};

// The rank of a status: healthy 100, warning 200, degraded 300, critical 400, down 500, any
// other text (the empty one included) 0.
int Severity(std::string_view status);

// The status's own probes when it has them, else those derived from the phase: initializing
// fails startup and readiness ("<name> initializing"); terminating fails readiness ("<name>
// terminating"); terminated fails liveness and readiness ("<name> terminated"); any other
// phase passes all three. A failing probe has a message, a passing one none.
Probes EffectiveProbes(const ComponentStatus* status, std::string_view name,
                       std::string_view phase);

// The tree as text, one line per node ended by a line feed: prefix, connector ("├── " or
// "└── ", none for the root), name, " [<kind>]", the health marker (" ✓ healthy", " ⚠
// warning", " ▼ degraded", " ✗ critical", " ✗ down") and " — <message>"; "<nil>" for no tree.
std::string String(const ComponentState* state);

// The unhealthy leaves in one line: "<path> (<status>[: <message>])" joined by ", ", each path
// without the root's name; the empty text when the tree has none (or there is no tree). A node
// counts when its health is present with a status other than "" and "healthy" and nothing
// below it counts.
std::string ErrorMessage(const ComponentState* state);

// Getters that answer the zero value for an absent record.
HealthStatus GetStatus(const Health* h);
std::optional<std::string> GetMessage(const Health* h);
std::optional<float> GetScore(const Health* h);
bool GetOk(const Probe* p);
std::optional<std::string> GetMessage(const Probe* p);
const Probe* GetStartup(const Probes* p);
const Probe* GetLiveness(const Probes* p);
const Probe* GetReadiness(const Probes* p);
const Health* GetHealth(const ComponentState* s);
std::string GetDescription(const ComponentState* s);
Labels GetLabels(const ComponentState* s);
std::vector<std::shared_ptr<Link>> GetLinks(const ComponentState* s);
std::optional<Annotations> GetAnnotations(const ComponentState* s);

// Which children a component lists.
enum class ChildrenFilter { kEnabledOnly = 0, kDisabledOnly = 1, kEnabledDisabled = 2 };
struct ChildrenOption {
  ChildrenFilter filter = ChildrenFilter::kEnabledOnly;
};
// What metrics a component lists them for.
enum class MetricPurpose { kAllPurposes = 0, kCollectorPurpose = 1, kSnapshotPurpose = 2 };
struct MetricsOption {
  MetricPurpose purpose = MetricPurpose::kAllPurposes;
};

// A metric of a component. The system supplies no implementation.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual std::shared_ptr<platform::prometheus::Collector> Collector() const = 0;
  virtual MetricDefinition Definition() const = 0;
  virtual MetricSnapshot Snapshot(Time at) const = 0;
};

// A component of an application. The system supplies no implementation.
class Component {
 public:
  virtual ~Component() = default;
  virtual Annotations GetAnnotations() const = 0;
  virtual std::vector<std::shared_ptr<Component>> Children(
      const std::vector<ChildrenOption>& options) const = 0;
  virtual std::string Description() const = 0;
  virtual bool Enabled() const = 0;
  virtual Labels GetLabels() const = 0;
  virtual LifecyclePhase Lifecycle() const = 0;
  virtual std::vector<Link> Links() const = 0;
  virtual std::vector<std::shared_ptr<Metric>> Metrics(
      const std::vector<MetricsOption>& options) const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Pattern() const = 0;
  virtual ComponentStatus Status(Time at) const = 0;
  virtual ComponentType Type() const = 0;
};

// A whole application: its root component and what it registers. The system supplies none.
class App : public Component {
 public:
  virtual void AddChild(std::vector<std::shared_ptr<Component>> components) = 0;
  virtual void AddMetric(std::vector<std::shared_ptr<Metric>> metrics) = 0;
  virtual int64_t CompanyID() const = 0;
  virtual std::string GroupName() const = 0;
  virtual std::string InstanceID() const = 0;
  // Registers the metrics with the Prometheus metrics manager; answers the error text, or
  // nothing.
  virtual std::optional<std::string> Register(kit::v1::metrics::Manager& manager) = 0;
  virtual void SetAnnotation(const std::string& key, nlohmann::json value) = 0;
  virtual std::shared_ptr<ComponentState> StateAt(Time at) const = 0;
  virtual std::string Version() const = 0;
};

}  // namespace kit::v1::monitor
