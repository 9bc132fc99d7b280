/*
 * Checks the conversion from component state to protobuf on three levels: single kinds against
 * their enum numbers, a full tree against its printed text, and the edge cases of presence. The
 * fixture swaps the process-wide logger for one that writes to memory, so each test can also state
 * which warnings are due or that there are none. Since that logger is shared by the whole process,
 * it is put back after each test.
 */
#include "kit/v1/monitor/contrib/proto/proto.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/zlog/writer.h"
#include "platform/zlog/zlog.h"
#include "tarvex/monitoring/v1/component.pb.h"

namespace kit::v1::monitor::contrib::proto {
namespace {

using ::testing::HasSubstr;

// Captures what the conversion logs on the process logger.
class ProtoTest : public ::testing::Test {
 protected:
  // The current logger is copied before it is replaced; in the other order TearDown would restore
  // the capturing one.
  void SetUp() override {
    saved_ = *platform::zlog::Default();
    platform::zlog::SetDefault(platform::zlog::Logger(writer_));
  }
  void TearDown() override { platform::zlog::SetDefault(saved_); }
  std::vector<std::string> Lines() const { return writer_->Lines(); }
  void ClearLines() { writer_->Clear(); }

  // Created with the fixture, so it exists before SetUp hands it to the logger, and shared so that
  // the test can read what the logger writes.
  std::shared_ptr<platform::zlog::StringWriter> writer_ =
      std::make_shared<platform::zlog::StringWriter>();
  platform::zlog::Logger saved_;
};

// Text format prints map entries in key order, so the expected strings don't depend on the order
// of insertion or hashing.
std::string Text(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(m, &out);
  return out;
}

TEST_F(ProtoTest, KindsToNumbers) {
  struct Case {
    // A plain function pointer is enough, as the converters share one signature; the const char*
    // text converts to string_view at the call.
    int32_t (*fn)(std::string_view);
    const char* text;
    int32_t want;
    const char* warning;  // the message when a warning is due
  };
  // Each converter has a recognised text and a refused one, the latter pinning the enum name in
  // its warning. "Database" and "Healthy" fail on case alone. "component_type_database" fails
  // because the prefix is added again, giving COMPONENT_TYPE_COMPONENT_TYPE_DATABASE.
  const Case cases[] = {
      {ComponentTypeToProto, "physical_router", 604, nullptr},
      {ComponentTypeToProto, "event_loop", 215, nullptr},
      {ComponentTypeToProto, "credential", 803, nullptr},
      {ComponentTypeToProto, "", 0, nullptr},
      {ComponentTypeToProto, "Database", 0, "unknown ComponentType, falling back to UNSPECIFIED"},
      {ComponentTypeToProto, "unspecified", 0,
       "unknown ComponentType, falling back to UNSPECIFIED"},
      {ComponentTypeToProto, "component_type_database", 0,
       "unknown ComponentType, falling back to UNSPECIFIED"},
      {HealthStatusToProto, "down", 500, nullptr},
      {HealthStatusToProto, "Healthy", 0, "unknown HealthStatus, falling back to UNSPECIFIED"},
      {LifecyclePhaseToProto, "terminated", 400, nullptr},
      {LifecyclePhaseToProto, "paused", 0, "unknown LifecyclePhase, falling back to UNSPECIFIED"},
      {LinkTypeToProto, "source_code", 6, nullptr},
      {LinkTypeToProto, "wiki", 0, "unknown LinkType, falling back to UNSPECIFIED"},
      {MetricEntityToProto, "alerts", 82, nullptr},
      {MetricEntityToProto, "flows", 10, nullptr},
      {MetricEntityToProto, "x", 0, "unknown MetricEntity, falling back to UNSPECIFIED"},
      {MetricTypeToProto, "histogram", 3, nullptr},
      {MetricTypeToProto, "summary", 0, "unknown MetricType, falling back to UNSPECIFIED"},
      {MetricMeasurementToProto, "ratio", 4, nullptr},
      {MetricMeasurementToProto, "x", 0, "unknown MetricMeasurement, falling back to UNSPECIFIED"},
      {MetricRateUnitToProto, "per_second", 1, nullptr},
      {MetricRateUnitToProto, "x", 0, "unknown MetricRateUnit, falling back to UNSPECIFIED"},
      {MetricCategoryToProto, "availability", 6, nullptr},
      {MetricCategoryToProto, "x", 0, "unknown MetricCategory, falling back to UNSPECIFIED"},
      {MetricDurationUnitToProto, "milliseconds", 3, nullptr},
      {MetricDurationUnitToProto, "ms", 0,
       "unknown MetricDurationUnit, falling back to UNSPECIFIED"},
  };
  for (const Case& c : cases) {
    // Without this, warnings from earlier rows would add up and break the count of one.
    ClearLines();
    EXPECT_EQ(c.fn(c.text), c.want) << c.text;
    // No warning due means complete silence, and the jump avoids indexing an empty list.
    if (c.warning == nullptr) {
      EXPECT_TRUE(Lines().empty()) << c.text;
      continue;
    }
    ASSERT_EQ(Lines().size(), 1u) << c.text;
    EXPECT_THAT(Lines()[0], HasSubstr("\"l\":\"warn\"")) << c.text;
    // The quotes on both sides pin the whole value, so a shortened or extended text would not
    // match.
    EXPECT_THAT(Lines()[0], HasSubstr(std::string("\"value\":\"") + c.text + "\"")) << c.text;
    EXPECT_THAT(Lines()[0], HasSubstr(std::string("\"m\":\"") + c.warning + "\"")) << c.text;
  }
}

TEST_F(ProtoTest, AbsentTreeGivesNoMessageSilently) {
  EXPECT_EQ(ComponentStateToProto(nullptr), nullptr);
  EXPECT_EQ(MetricDefinitionToProto(nullptr), nullptr);
  EXPECT_EQ(MetricValueToProto(nullptr), nullptr);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ProtoTest, WholeTree) {
  ComponentState root;
  root.name = "proxy";
  root.type = "proxy";
  root.lifecycle_phase = "running";
  // Set but empty, so it must print as description: "" and not vanish.
  root.description = "";
  // The explicit 0 score has to appear in the output, which tells it from a score that was not
  // given.
  root.health = Health{"warning", "slow uploads", 0.0f};
  // Liveness is unset and must be missing. Readiness is false, which text format omits as a
  // default, so its message alone shows that the probe is there.
  root.probes = Probes{Probe{true, std::nullopt}, std::nullopt, Probe{false, "not yet"}};
  root.labels = Labels{{"site", "a"}};
  root.links = {std::make_shared<Link>(Link{"dashboard", "Dash", "https://d"}), nullptr};
  // Covers numbers, an array of mixed types and a nested object; nlohmann reads a list of
  // string-first pairs as an object, so "m" becomes a struct. The integer 2 comes back as a
  // number_value.
  root.annotations = Annotations{{"n", 1.5}, {"list", {true, nullptr, "x"}}, {"m", {{"k", 2}}}};
  // 1700000000 s plus 250 ms divides into 1700000000 seconds and 250000000 nanos, the pair at the
  // end of the expected text.
  root.timestamp = Time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  auto child = std::make_shared<ComponentState>();
  // Type and phase stay empty; both convert to 0 without a warning, so the name is all that
  // prints.
  child->name = "sender";
  root.children = {child, nullptr};
  auto snapshot = std::make_shared<MetricSnapshot>();
  // The last text, the duration unit, is empty: its field is omitted and nothing is logged.
  snapshot->definition = MetricDefinition{"flows", "flows sent", "flows",   "counter",
                                          "count", "per_second", "traffic", ""};
  auto sample = std::make_shared<MetricSample>();
  sample->labels = {{"dev", "r1"}};
  // Scalar and histogram are both set, and 7 must not show up in the output. The null percentile
  // is skipped, leaving one entry.
  sample->value = MetricValue{
      7.0, HistogramValue{3, 4.5, {std::make_shared<Percentile>(Percentile{0.5, 1}), nullptr}}};
  auto scalar = std::make_shared<MetricSample>();
  scalar->value = MetricValue{2.0, std::nullopt};
  auto none = std::make_shared<MetricSample>();
  none->value = MetricValue{};
  // Four samples in, four out, in order: the histogram, an empty sample for the null, the scalar,
  // and a sample whose value is present but empty.
  snapshot->samples = {sample, nullptr, scalar, none};
  auto bare = std::make_shared<MetricSnapshot>();
  // Three snapshots give two metrics, as the null is dropped while the bare one becomes an empty
  // entry.
  root.metrics = {snapshot, nullptr, bare};

  auto got = ComponentStateToProto(&root);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Text(*got),
            "name: \"proxy\"\n"
            "type: COMPONENT_TYPE_PROXY\n"
            "lifecycle_phase: LIFECYCLE_PHASE_RUNNING\n"
            "probes {\n  startup {\n    ok: true\n  }\n"
            "  readiness {\n    message: \"not yet\"\n  }\n}\n"
            "health {\n  status: HEALTH_STATUS_WARNING\n  score: 0\n"
            "  message: \"slow uploads\"\n}\n"
            "children {\n  name: \"sender\"\n}\n"
            "children {\n}\n"
            "metrics {\n"
            "  definition {\n    name: \"flows\"\n    description: \"flows sent\"\n"
            "    entity: METRIC_ENTITY_FLOWS\n    measurement: METRIC_MEASUREMENT_COUNT\n"
            "    rate_unit: METRIC_RATE_UNIT_PER_SECOND\n    type: METRIC_TYPE_COUNTER\n"
            "    category: METRIC_CATEGORY_TRAFFIC\n  }\n"
            "  samples {\n    labels {\n      key: \"dev\"\n      value: \"r1\"\n    }\n"
            "    value {\n      histogram {\n        sample_count: 3\n        sample_sum: 4.5\n"
            "        percentiles {\n          quantile: 0.5\n          value: 1\n        }\n"
            "      }\n    }\n  }\n"
            "  samples {\n  }\n"
            "  samples {\n    value {\n      scalar: 2\n    }\n  }\n"
            "  samples {\n    value {\n    }\n  }\n"
            "}\n"
            "metrics {\n}\n"
            // The text form goes by field number: links (8), labels (9), description (10).
            "links {\n  type: LINK_TYPE_DASHBOARD\n  title: \"Dash\"\n  url: \"https://d\"\n}\n"
            "links {\n}\n"
            "labels {\n  key: \"site\"\n  value: \"a\"\n}\n"
            "description: \"\"\n"
            "annotations {\n"
            "  fields {\n    key: \"list\"\n    value {\n      list_value {\n"
            "        values {\n          bool_value: true\n        }\n"
            "        values {\n          null_value: NULL_VALUE\n        }\n"
            "        values {\n          string_value: \"x\"\n        }\n"
            "      }\n    }\n  }\n"
            "  fields {\n    key: \"m\"\n    value {\n      struct_value {\n"
            "        fields {\n          key: \"k\"\n          value {\n"
            "            number_value: 2\n          }\n        }\n      }\n    }\n  }\n"
            "  fields {\n    key: \"n\"\n    value {\n      number_value: 1.5\n    }\n  }\n"
            "}\n"
            "timestamp {\n  seconds: 1700000000\n  nanos: 250000000\n}\n");
  // Nulls and empty kinds in the tree are ordinary input and must not log.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ProtoTest, AnnotationsAndTimestampPresence) {
  ComponentState s;
  s.name = "n";
  // The state has neither annotations nor a timestamp. Empty annotations, set below, must be told
  // apart from unset ones.
  EXPECT_FALSE(ComponentStateToProto(&s)->has_annotations());
  EXPECT_FALSE(ComponentStateToProto(&s)->has_timestamp());
  s.annotations = Annotations{};
  auto got = ComponentStateToProto(&s);
  EXPECT_TRUE(got->has_annotations());
  EXPECT_EQ(got->annotations().fields_size(), 0);
  EXPECT_TRUE(Lines().empty());

  // FF and FE occur nowhere in valid UTF-8. The valid "ok" entry is lost with the bad one, while
  // the rest of the state, such as its name, still converts.
  s.annotations = Annotations{{"bad", std::string("\xff\xfe")}, {"ok", 1}};
  got = ComponentStateToProto(&s);
  EXPECT_FALSE(got->has_annotations());
  EXPECT_EQ(got->name(), "n");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], HasSubstr("\"component\":\"n\""));
  EXPECT_THAT(Lines()[0], HasSubstr("cannot be represented as a Struct"));
  EXPECT_THAT(Lines()[0], HasSubstr("\"error\":\"invalid UTF-8 in string\""));
}

TEST_F(ProtoTest, MetricValueHistogramWinsOverScalar) {
  MetricValue both{1.0, HistogramValue{1, 2.0, {}}};
  EXPECT_EQ(MetricValueToProto(&both)->value_case(), pbmon::MetricValue::kHistogram);
  MetricValue scalar{0.0, std::nullopt};
  auto got = MetricValueToProto(&scalar);
  EXPECT_EQ(got->value_case(), pbmon::MetricValue::kScalar);
  // The length is passed because the literal contains NUL bytes, where the plain char* constructor
  // would stop. Nine bytes, one for the tag and eight for the double, show that a zero scalar is
  // really written.
  EXPECT_EQ(got->SerializeAsString(), std::string("\x09\0\0\0\0\0\0\0\0", 9));
}

}  // namespace
}  // namespace kit::v1::monitor::contrib::proto
