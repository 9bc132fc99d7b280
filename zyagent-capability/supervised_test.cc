/*
 * Tests the codec, the conversion of health details and the supervised service, calling the
 * methods directly in the process without a gRPC server. TestManager supplies a registry with
 * known values, and Json turns protobuf messages into text to compare. Privileges are replaced by
 * fixed texts where the state is checked, so the results do not depend on the capabilities of the
 * test process.
 */
#include "zyagent-capability/supervised.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "io/prometheus/client/metrics.pb.h"
#include "kit/v1/version/version.h"
#include "platform/prometheus/metrics.h"
#include "zyagent-capability/codec.h"

namespace zyagent_capability {
namespace {

using namespace std::chrono_literals;
namespace prom = platform::prometheus;

std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  // Keeps names such as sample_count; the default would print sampleCount and the expected texts
  // would not match.
  o.preserve_proto_field_names = true;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, o).ok());
  return out;
}

TEST(Codec, MarshalAndUnmarshal) {
  Codec c;
  EXPECT_EQ(c.Name(), "ug-proxy");
  v202312::ReloadConfigBundleRequest req;
  req.set_bundle_id("b1");
  auto wire = c.Marshal(req);
  ASSERT_TRUE(wire);
  // Byte 0x0a is field 1 with wire type 2 (1 * 8 + 2 = 10) and 0x02 is the length of "b1". The
  // literal is split because "b1" are hex digits and would be read as part of the \x02 escape.
  EXPECT_EQ(*wire, std::string("\x0a\x02"
                               "b1",
                               4));
  // The length is given because of the zero byte inside: 3 + 1 + 5 = 9. Without it the string
  // would end after "raw".
  EXPECT_EQ(*c.Marshal(std::string("raw\0bytes", 9)), std::string("raw\0bytes", 9));
  auto bad = c.Marshal(42);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "failed to marshal, message is int, want proto.Message");

  v202312::ReloadConfigBundleRequest back;
  ASSERT_TRUE(c.Unmarshal(*wire, &back));
  EXPECT_EQ(back.bundle_id(), "b1");
  // Starts with one byte to show that Unmarshal appends to a byte vector: 1 followed by 2 and 3.
  std::vector<uint8_t> bytes{1};
  ASSERT_TRUE(c.Unmarshal("\x02\x03", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  double d = 0;
  auto st = c.Unmarshal("x", &d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to unmarshal, message is double, want proto.Message");
  // Both bytes have the varint continuation bit set, so the input ends in the middle of a field
  // tag and cannot be parsed.
  EXPECT_FALSE(c.Unmarshal("\xff\xff", &back));
}

TEST(ParseHealthDetails, Values) {
  struct Case {
    const char* name;
    std::map<std::string, nlohmann::json> in;
    std::string want;  // JSON of the structure, or the error text
    bool ok;
  };
  // In nlohmann's brace lists, a list made up of pairs that start with a string becomes an object
  // and other lists become arrays. So {1, "a", nullptr} is an array, and {{"x", "\xff"}} is an
  // object whose value, one level down, is the bad text.
  const Case cases[] = {
      {"none", {}, "{}", true},
      {"a record and plain values",
       {{"version", {{"service", "zyproxy"}, {"number", ""}}},
        {"n", 3},
        {"up", true},
        {"list", {1, "a", nullptr}}},
       R"({"list":[1,"a",null],"n":3,"up":true,"version":{"number":"","service":"zyproxy"}})",
       true},
      {"a text that is not UTF-8",
       {{"bad", {{"x", "\xff"}}}},
       "invalid UTF-8 in string: \"\\xff\"",
       false},
  };
  for (const auto& tc : cases) {
    auto s = ParseHealthDetails(tc.in);
    ASSERT_EQ(s.has_value(), tc.ok) << tc.name;
    if (tc.ok) {
      // Compares parsed JSON instead of text, since a protobuf map has no fixed order of its
      // fields.
      EXPECT_EQ(nlohmann::json::parse(Json(*s)), nlohmann::json::parse(tc.want)) << tc.name;
    } else {
      EXPECT_EQ(s.error().What(), tc.want) << tc.name;
    }
  }
}

// The service name becomes a prefix of the metrics registered here: flows_total is gathered as
// zyproxy_flows_total.
std::shared_ptr<kit::v1::metrics::Manager> TestManager() {
  auto m =
      kit::v1::metrics::Manager::New({kit::v1::metrics::WithServiceName("zyproxy"),
                                      kit::v1::metrics::WithLabels({{"agent_id", "a1"}}),
                                      kit::v1::metrics::WithGlobalLabels({{"agent_id", "a1"}})});
  auto c = std::make_shared<prom::Counter>(prom::Opts{"flows_total", "Flows seen.", {}});
  c->Add(7);
  auto h = std::make_shared<prom::Histogram>(prom::Opts{"wait_seconds", "Waits.", {}},
                                             prom::Buckets{0.5, 1});
  h->Observe(0.25);
  // With 0.25 and 2 observed the count is 2 and the sum 2.25. The value 2 lies above both bounds,
  // so the buckets for 0.5 and 1 each hold a cumulative count of 1.
  h->Observe(2);
  m->MustRegister({c, h});
  return m;
}

TEST(BaseSupervisedService, GatherMetricsGivesFamiliesInTheDataModel) {
  BaseSupervisedService s({WithMetricsManager(TestManager())});
  v202312::GatherMetricsResponse resp;
  // Null context and request are fine here because GatherMetrics reads neither.
  ASSERT_TRUE(s.GatherMetrics(nullptr, nullptr, &resp).ok());
  std::map<std::string, const io::prometheus::client::MetricFamily*> by_name;
  // The map points into `resp`, which must stay alive and unchanged while the map is used.
  for (const auto& f : resp.metrics()) by_name[f.name()] = &f;
  ASSERT_TRUE(by_name.count("zyproxy_flows_total"));
  EXPECT_EQ(Json(*by_name["zyproxy_flows_total"]),
            R"({"name":"zyproxy_flows_total","help":"Flows seen.","type":"COUNTER","metric":[)"
            R"({"label":[{"name":"agent_id","value":"a1"},{"name":"service","value":"zyproxy"}],)"
            R"("counter":{"value":7}}]})");
  ASSERT_TRUE(by_name.count("zyproxy_wait_seconds"));
  // Protobuf's JSON writes 64-bit integers as strings and doubles as numbers, hence "2" in quotes
  // beside 2.25.
  EXPECT_EQ(Json(by_name["zyproxy_wait_seconds"]->metric(0).histogram()),
            R"({"sample_count":"2","sample_sum":2.25,"bucket":[{"cumulative_count":"1",)"
            R"("upper_bound":0.5},{"cumulative_count":"1","upper_bound":1}]})");
  // The manager's process collector comes along.
  EXPECT_TRUE(by_name.count("process_open_fds"));
  EXPECT_TRUE(resp.errors().empty());
}

// Two collectors that export the same series: the registry cannot gather the second one.
class SameSeries : public prom::Collector {
 public:
  explicit SameSeries(std::string desc) : desc_(std::move(desc)) {}
  std::vector<prom::Desc> Describe() const override {
    // The value of `d` differs between the two instances, so their descriptions differ and both
    // can be registered. The series from Collect carries no `d`, so the clash appears only when
    // gathering.
    return {{"dup", "Dup.", {{"d", desc_}}, {}, {}}};
  }
  std::vector<prom::MetricFamily> Collect() const override {
    prom::MetricFamily f{"dup", "Dup.", ::prometheus::MetricType::Gauge, {}};
    f.metric.emplace_back();
    f.metric.back().label.push_back({"k", "same"});
    return {f};
  }

 private:
  std::string desc_;
};

// A collector whose series cannot be gathered costs only that series: the answer carries every
// family gathered and the text of each failure.
TEST(BaseSupervisedService, GatherMetricsAnswersWhatItGatheredBesideTheFailures) {
  auto m = TestManager();
  m->MustRegister({std::make_shared<SameSeries>("1"), std::make_shared<SameSeries>("2")});
  BaseSupervisedService s({WithMetricsManager(m)});
  v202312::GatherMetricsResponse resp;
  const ::grpc::Status st = s.GatherMetrics(nullptr, nullptr, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::map<std::string, int> series;
  for (const auto& f : resp.metrics()) series[f.name()] = f.metric_size();
  EXPECT_EQ(series["zyproxy_flows_total"], 1);
  EXPECT_EQ(series["zyproxy_wait_seconds"], 1);
  // One of the two equal series is kept; the other becomes the single error checked below.
  EXPECT_EQ(series["zyproxy_dup"], 1);
  EXPECT_TRUE(series.count("process_open_fds"));
  // An ASSERT, because errors(0) below must not be read from an empty list.
  ASSERT_EQ(resp.errors_size(), 1);
  EXPECT_EQ(resp.errors(0),
            "collected metric zyproxy_dup{agent_id=\"a1\",k=\"same\",service=\"zyproxy\"} was "
            "collected before with the same name and label values");
}

TEST(BaseSupervisedService, CapabilityState) {
  const auto info = kit::v1::version::NewBuildInfo();
  nlohmann::json info_json = nlohmann::json::parse(info.ToJSON());
  auto checker = kit::v1::health::Checks(
      {kit::v1::health::WithInterval(5s),
       kit::v1::health::CheckWithDetails("version", [&](const kit::v1::health::Context&) {
         return kit::v1::health::CheckOutcome{info_json, std::nullopt};
       })});
  // The service gets a bare pointer; `checker` is declared first and so is destroyed after `s`.
  BaseSupervisedService s({WithMetricsManager(TestManager()), WithKitHealth(checker.get()),
                           WithPrivileges([] { return "cap_net_raw=ep"; })});

  v202312::CapabilityState ok;
  ASSERT_TRUE(s.State(platform::context::Context(), &ok));
  EXPECT_EQ(ok.status(), v202312::CapabilityState::HEALTH_OK);
  EXPECT_TRUE(ok.errors().empty());
  EXPECT_EQ(ok.privileges(), "cap_net_raw=ep");
  EXPECT_FALSE(ok.has_component_state());
  const auto& version = ok.metadata().fields().at("version").struct_value().fields();
  // The structure has ten entries, and the loop below looks up nine of them by name.
  EXPECT_EQ(version.size(), 10u);
  for (const auto& key : {"repository", "branch", "service", "version", "number", "commit", "date",
                          "platform", "distro"}) {
    ASSERT_TRUE(version.count(key)) << key;
    EXPECT_EQ(version.at(key).kind_case(), google::protobuf::Value::kStringValue) << key;
  }
  // A lower bound is enough to show that the time was filled in, since an unset timestamp reads 0.
  EXPECT_GT(ok.timestamp().seconds(), 1700000000);

  auto [cancelled, cancel] = platform::context::Context().WithCancel();
  cancel();
  v202312::CapabilityState failing;
  // State itself succeeds with a cancelled context; the cancellation shows up as a failing status
  // and an entry under "cancel".
  ASSERT_TRUE(s.State(cancelled, &failing));
  EXPECT_EQ(failing.status(), v202312::CapabilityState::HEALTH_FAILING);
  EXPECT_EQ(failing.errors().at("cancel"), "context canceled");
  EXPECT_EQ(failing.errors().size(), 1u);
  // Metadata is set even though it is empty, because State assigns the converted details whenever
  // a checker has run. Without a checker it stays unset, as the next test shows.
  EXPECT_TRUE(failing.has_metadata());
  EXPECT_TRUE(failing.metadata().fields().empty());
}

TEST(BaseSupervisedService, WithoutACheckerAndTheBaseTexts) {
  BaseSupervisedService s({WithMetricsManager(TestManager()), WithPrivileges([] { return "="; })});
  v202312::CapabilityStateResponse resp;
  ::grpc::ServerContext ctx;
  // CapabilityState needs a real context, unlike GatherMetrics, because CallContext reads its
  // deadline and cancelled flag.
  ASSERT_TRUE(s.CapabilityState(&ctx, nullptr, &resp).ok());
  EXPECT_EQ(resp.state().status(), v202312::CapabilityState::HEALTH_OK);
  EXPECT_FALSE(resp.state().has_metadata());
  EXPECT_EQ(resp.state().privileges(), "=");

  v202312::ReloadConfigResponse r;
  // BaseSupervisedService does not override the reload methods, so these answers come from the
  // generated base class.
  auto st = s.ReloadConfig(&ctx, nullptr, &r);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ReloadConfig not implemented");
  v202312::ReloadConfigBundleResponse rb;
  st = s.ReloadConfigBundle(&ctx, nullptr, &rb);
  EXPECT_EQ(st.error_message(), "method ReloadConfigBundle not implemented");
}

}  // namespace
}  // namespace zyagent_capability
