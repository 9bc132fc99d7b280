// Conversion of the component-state model into the tarvex.monitoring.v1 messages.
//
// The conversion never fails. A text-valued kind maps to its enum number: a recognised text to
// its value, the empty text to 0, any other text to 0 after a warning on the process logger
// ("unknown ComponentType, falling back to UNSPECIFIED", with the text under "value").
// Annotations that cannot become a Struct are dropped with a warning that names the component.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kit/v1/monitor/monitor.h"

namespace tarvex::monitoring::v1 {
class ComponentState;
class Health;
class Link;
class Metric;
class MetricDefinition;
class MetricSample;
class MetricValue;
class Probe;
class Probes;
}  // namespace tarvex::monitoring::v1

namespace kit::v1::monitor::contrib::proto {

namespace pbmon = ::tarvex::monitoring::v1;

// The whole tree; no tree gives no message, silently. An absent child converts to an empty
// entry in its place; an absent metric snapshot is skipped.
std::unique_ptr<pbmon::ComponentState> ComponentStateToProto(const ComponentState* state);

int32_t ComponentTypeToProto(std::string_view kind);
int32_t HealthStatusToProto(std::string_view status);
int32_t LifecyclePhaseToProto(std::string_view phase);
int32_t LinkTypeToProto(std::string_view type);
int32_t MetricEntityToProto(std::string_view entity);
int32_t MetricTypeToProto(std::string_view type);
int32_t MetricMeasurementToProto(std::string_view measurement);
int32_t MetricRateUnitToProto(std::string_view unit);
int32_t MetricCategoryToProto(std::string_view category);
int32_t MetricDurationUnitToProto(std::string_view unit);

// No definition or value gives no message. A value with a histogram is the histogram member
// (its absent percentiles skipped) whatever its scalar; else the scalar member when set; else a
// value with no member set.
std::unique_ptr<pbmon::MetricDefinition> MetricDefinitionToProto(const MetricDefinition* def);
std::unique_ptr<pbmon::MetricValue> MetricValueToProto(const MetricValue* value);
// Appends one entry per link to `out`'s links; an absent link gives an empty Link.
void LinksToProto(const std::vector<std::shared_ptr<Link>>& links, pbmon::ComponentState* out);
// Appends one entry per sample to `out`'s samples; an absent sample gives an empty sample.
void MetricSamplesToProto(const std::vector<std::shared_ptr<MetricSample>>& samples,
                          pbmon::Metric* out);

void HealthToProto(const Health& health, pbmon::Health* out);
void ProbesToProto(const Probes& probes, pbmon::Probes* out);
void ProbeToProto(const Probe& probe, pbmon::Probe* out);
void LinkToProto(const Link& link, pbmon::Link* out);
void MetricSampleToProto(const MetricSample& sample, pbmon::MetricSample* out);

}  // namespace kit::v1::monitor::contrib::proto
