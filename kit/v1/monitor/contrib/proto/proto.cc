/*
 * Copies a component tree into protobuf messages, depth first. StateToProto fills a message its
 * caller has already created, hands nested parts to the per-type converters and calls itself for
 * children. Text kinds go through ToEnum, which looks the value up by name in the enum's
 * descriptor; the numbers travel as int32_t, so the header needs no generated enum types, and are
 * cast at the setters. Optional parts are touched when set, so that absence survives the
 * conversion. Annotations are the one part that can be refused, and they are built aside before
 * being attached.
 */
#include "kit/v1/monitor/contrib/proto/proto.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <string>

#include "kit/v1/logger/logger.h"
#include "platform/gotext/quote.h"
#include "tarvex/monitoring/v1/component.pb.h"

namespace kit::v1::monitor::contrib::proto {

namespace pb = ::google::protobuf;

namespace {

using platform::gotext::ValidUtf8;

// The enum number of a recognised text: the value named <prefix>_<TEXT> of `e`, for a text of
// lower-case letters, digits and underscores that is not the unspecified value.
int32_t ToEnum(const pb::EnumDescriptor* e, std::string_view prefix, std::string_view kind,
               std::string_view text) {
  if (text.empty()) return 0;
  std::string name(prefix);
  name += '_';
  bool plain = true;
  for (char c : text) {
    // Upper-case input is refused, not folded: "event_loop" becomes COMPONENT_TYPE_EVENT_LOOP,
    // while "Database" ends in the warning. The explicit ASCII ranges keep the result independent
    // of the locale.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else {
      // The character is left out of `name`, so "a-b" would build the same name as "ab"; clearing
      // the flag prevents that false match.
      plain = false;
    }
  }
  if (plain) {
    const pb::EnumValueDescriptor* v = e->FindValueByName(name);
    // "unspecified" does name a value, but its number is 0, so it falls through to the warning
    // like an unknown text.
    if (v != nullptr && v->number() != 0) return v->number();
  }
  logger::Default()
      ->Warn()
      .Str("value", text)
      .Msg("unknown " + std::string(kind) + ", falling back to UNSPECIFIED");
  return 0;
}

// One annotation value as a Value, or the reason it cannot be one.
std::string ToValue(const nlohmann::json& j, pb::Value* out) {
  // An empty return means success. After an error `out` may be partly filled, so the caller has to
  // discard the whole result.
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      // Null sets a member too, which keeps it distinct from a Value with nothing set.
      out->set_null_value(pb::NULL_VALUE);
      return {};
    case nlohmann::json::value_t::boolean:
      out->set_bool_value(j.get<bool>());
      return {};
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Value holds numbers as doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
      out->set_number_value(j.get<double>());
      return {};
    case nlohmann::json::value_t::string: {
      const std::string& s = j.get_ref<const std::string&>();
      // Protobuf string fields must hold valid UTF-8, and a JSON value built in memory may not, so
      // the check comes before the copy.
      if (!ValidUtf8(s)) return "invalid UTF-8 in string";
      out->set_string_value(s);
      return {};
    }
    case nlohmann::json::value_t::array: {
      // Taken before the loop so that an empty array still becomes an empty list and not an unset
      // Value. The object case below does the same with its Struct.
      pb::ListValue* list = out->mutable_list_value();
      for (const nlohmann::json& item : j) {
        if (std::string err = ToValue(item, list->add_values()); !err.empty()) return err;
      }
      return {};
    }
    case nlohmann::json::value_t::object: {
      pb::Struct* st = out->mutable_struct_value();
      for (const auto& [key, item] : j.items()) {
        if (!ValidUtf8(key)) return "invalid UTF-8 in map key";
        // Indexing the map creates the entry, and the recursive call then fills it in place.
        if (std::string err = ToValue(item, &(*st->mutable_fields())[key]); !err.empty()) {
          return err;
        }
      }
      return {};
    }
    // Reached by the library's remaining types, binary and discarded, which have no counterpart in
    // Value.
    default:
      return std::string("invalid type: ") + j.type_name();
  }
}

// Stops at the first bad key or value and leaves the earlier entries in `out`, which is why
// StateToProto passes a local Struct.
std::string AnnotationsToStruct(const Annotations& annotations, pb::Struct* out) {
  for (const auto& [key, value] : annotations) {
    if (!ValidUtf8(key)) return "invalid UTF-8 in map key";
    if (std::string err = ToValue(value, &(*out->mutable_fields())[key]); !err.empty()) {
      return err;
    }
  }
  return {};
}

void StateToProto(const ComponentState& s, pbmon::ComponentState* out) {
  out->set_name(s.name);
  out->set_type(static_cast<pbmon::ComponentType>(ComponentTypeToProto(s.type)));
  out->set_lifecycle_phase(
      static_cast<pbmon::LifecyclePhase>(LifecyclePhaseToProto(s.lifecycle_phase)));
  // A mutable_ accessor creates the submessage when called, so the test must come first or an
  // absent part would appear as an empty one.
  if (s.health) HealthToProto(*s.health, out->mutable_health());
  if (s.probes) ProbesToProto(*s.probes, out->mutable_probes());
  LinksToProto(s.links, out);
  if (s.labels) out->mutable_labels()->insert(s.labels->begin(), s.labels->end());
  if (s.description) out->set_description(*s.description);
  // A default Time stands for "not set", so a state stamped exactly at the epoch gets no timestamp
  // either.
  if (s.timestamp != Time{}) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.timestamp.time_since_epoch())
                  .count();
    int64_t secs = ns / 1000000000;
    int64_t nanos = ns % 1000000000;
    // Timestamp wants nanos from 0 to 999999999 even before the epoch, while C++ division
    // truncates toward zero. For -250000000 ns, secs is 0 and nanos -250000000; the adjustment
    // gives -1 and 750000000.
    if (nanos < 0) {
      nanos += 1000000000;
      --secs;
    }
    out->mutable_timestamp()->set_seconds(secs);
    out->mutable_timestamp()->set_nanos(static_cast<int32_t>(nanos));
  }
  if (s.annotations) {
    // Moved into the message after full success, so one bad entry drops the whole set. An empty
    // map succeeds and leaves an empty Struct present.
    pb::Struct st;
    if (std::string err = AnnotationsToStruct(*s.annotations, &st); err.empty()) {
      *out->mutable_annotations() = std::move(st);
    } else {
      logger::Default()
          ->Warn()
          .Str("error", err)
          .Str("component", s.name)
          .Msg("dropping component annotations: they cannot be represented as a Struct");
    }
  }
  for (const auto& child : s.children) {
    pbmon::ComponentState* c = out->add_children();
    if (child) StateToProto(*child, c);
  }
  for (const auto& snapshot : s.metrics) {
    if (!snapshot) continue;
    pbmon::Metric* m = out->add_metrics();
    if (snapshot->definition) {
      // The argument is the address of a set optional, so the result is not null; release() passes
      // ownership to the metric without a copy.
      m->set_allocated_definition(MetricDefinitionToProto(&*snapshot->definition).release());
    }
    MetricSamplesToProto(snapshot->samples, m);
  }
}

}  // namespace

std::unique_ptr<pbmon::ComponentState> ComponentStateToProto(const ComponentState* state) {
  if (state == nullptr) return nullptr;
  auto out = std::make_unique<pbmon::ComponentState>();
  StateToProto(*state, out.get());
  return out;
}

// The wrappers from here to MetricDurationUnitToProto differ in three things: the descriptor, the
// prefix of its value names and the name shown in the warning. "physical_router" is looked up as
// COMPONENT_TYPE_PHYSICAL_ROUTER.
int32_t ComponentTypeToProto(std::string_view kind) {
  return ToEnum(pbmon::ComponentType_descriptor(), "COMPONENT_TYPE", "ComponentType", kind);
}
int32_t HealthStatusToProto(std::string_view status) {
  return ToEnum(pbmon::HealthStatus_descriptor(), "HEALTH_STATUS", "HealthStatus", status);
}
int32_t LifecyclePhaseToProto(std::string_view phase) {
  return ToEnum(pbmon::LifecyclePhase_descriptor(), "LIFECYCLE_PHASE", "LifecyclePhase", phase);
}
int32_t LinkTypeToProto(std::string_view type) {
  return ToEnum(pbmon::LinkType_descriptor(), "LINK_TYPE", "LinkType", type);
}
int32_t MetricEntityToProto(std::string_view entity) {
  return ToEnum(pbmon::MetricEntity_descriptor(), "METRIC_ENTITY", "MetricEntity", entity);
}
int32_t MetricTypeToProto(std::string_view type) {
  return ToEnum(pbmon::MetricType_descriptor(), "METRIC_TYPE", "MetricType", type);
}
int32_t MetricMeasurementToProto(std::string_view measurement) {
  return ToEnum(pbmon::MetricMeasurement_descriptor(), "METRIC_MEASUREMENT", "MetricMeasurement",
                measurement);
}
int32_t MetricRateUnitToProto(std::string_view unit) {
  return ToEnum(pbmon::MetricRateUnit_descriptor(), "METRIC_RATE_UNIT", "MetricRateUnit", unit);
}
int32_t MetricCategoryToProto(std::string_view category) {
  return ToEnum(pbmon::MetricCategory_descriptor(), "METRIC_CATEGORY", "MetricCategory", category);
}
int32_t MetricDurationUnitToProto(std::string_view unit) {
  return ToEnum(pbmon::MetricDurationUnit_descriptor(), "METRIC_DURATION_UNIT",
                "MetricDurationUnit", unit);
}

// Each kind is converted on its own, so a definition with three unknown texts logs three warnings
// and still yields a message.
std::unique_ptr<pbmon::MetricDefinition> MetricDefinitionToProto(const MetricDefinition* def) {
  if (def == nullptr) return nullptr;
  auto out = std::make_unique<pbmon::MetricDefinition>();
  out->set_name(def->name);
  out->set_description(def->description);
  out->set_entity(static_cast<pbmon::MetricEntity>(MetricEntityToProto(def->entity)));
  out->set_type(static_cast<pbmon::MetricType>(MetricTypeToProto(def->type)));
  out->set_measurement(
      static_cast<pbmon::MetricMeasurement>(MetricMeasurementToProto(def->measurement)));
  out->set_rate_unit(static_cast<pbmon::MetricRateUnit>(MetricRateUnitToProto(def->rate_unit)));
  out->set_category(static_cast<pbmon::MetricCategory>(MetricCategoryToProto(def->category)));
  out->set_duration_unit(
      static_cast<pbmon::MetricDurationUnit>(MetricDurationUnitToProto(def->duration_unit)));
  return out;
}

std::unique_ptr<pbmon::MetricValue> MetricValueToProto(const MetricValue* value) {
  if (value == nullptr) return nullptr;
  auto out = std::make_unique<pbmon::MetricValue>();
  // Histogram and scalar share a oneof, where setting one clears the other; a plain second `if`
  // would let the scalar erase the histogram.
  if (value->histogram) {
    pbmon::HistogramValue* h = out->mutable_histogram();
    h->set_sample_count(value->histogram->sample_count);
    h->set_sample_sum(value->histogram->sample_sum);
    for (const auto& p : value->histogram->percentiles) {
      if (!p) continue;
      pbmon::Percentile* q = h->add_percentiles();
      q->set_quantile(p->quantile);
      q->set_value(p->value);
    }
  } else if (value->scalar) {
    // Members of a oneof track presence, so a scalar of 0.0 is still sent.
    out->set_scalar(*value->scalar);
  }
  return out;
}

void LinksToProto(const std::vector<std::shared_ptr<Link>>& links, pbmon::ComponentState* out) {
  for (const auto& link : links) {
    pbmon::Link* l = out->add_links();
    if (link) LinkToProto(*link, l);
  }
}

void MetricSamplesToProto(const std::vector<std::shared_ptr<MetricSample>>& samples,
                          pbmon::Metric* out) {
  for (const auto& sample : samples) {
    pbmon::MetricSample* s = out->add_samples();
    if (sample) MetricSampleToProto(*sample, s);
  }
}

void HealthToProto(const Health& health, pbmon::Health* out) {
  out->set_status(static_cast<pbmon::HealthStatus>(HealthStatusToProto(health.status)));
  // Score and message track presence as well: a score of 0 is written, an unset one is left out.
  if (health.score) out->set_score(*health.score);
  if (health.message) out->set_message(*health.message);
}

// An unset probe stays absent, so readers can tell "not reported" from a probe whose ok is false.
void ProbesToProto(const Probes& probes, pbmon::Probes* out) {
  if (probes.startup) ProbeToProto(*probes.startup, out->mutable_startup());
  if (probes.liveness) ProbeToProto(*probes.liveness, out->mutable_liveness());
  if (probes.readiness) ProbeToProto(*probes.readiness, out->mutable_readiness());
}

void ProbeToProto(const Probe& probe, pbmon::Probe* out) {
  out->set_ok(probe.ok);
  if (probe.message) out->set_message(*probe.message);
}

void LinkToProto(const Link& link, pbmon::Link* out) {
  out->set_type(static_cast<pbmon::LinkType>(LinkTypeToProto(link.type)));
  out->set_title(link.title);
  out->set_url(link.url);
}

void MetricSampleToProto(const MetricSample& sample, pbmon::MetricSample* out) {
  out->mutable_labels()->insert(sample.labels.begin(), sample.labels.end());
  // A value that is set but has neither member still gives an empty value message, unlike an unset
  // one.
  if (sample.value) out->set_allocated_value(MetricValueToProto(&*sample.value).release());
}

}  // namespace kit::v1::monitor::contrib::proto
