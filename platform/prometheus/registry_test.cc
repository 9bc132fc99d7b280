/*
 * Exercises the metrics registry from registration to text output, and the scrape handler on top
 * of it. Most tests register collectors, set values and compare the whole exposition text, so the
 * order of families, series and labels is checked along with the numbers. Conflicts are provoked
 * at two stages: gauges whose descriptors clash are refused at registration, while Liar and
 * Exporter describe one thing and collect another, so they get registered and clash only when
 * gathered. Each test builds its own registry, so no registration carries over from one test to
 * the next.
 */
#include "platform/prometheus/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/prometheus/exposition.h"
#include "platform/prometheus/metrics.h"

namespace platform::prometheus {
namespace {

using ::testing::HasSubstr;

// Gathers all or nothing and renders the result. A failed gathering marks the test as failed and
// gives an empty text, so the caller's own comparison still runs.
std::string Text(const Gatherer& g) {
  auto f = g.Gather();
  EXPECT_TRUE(f) << f.error().What();
  return f ? TextFormat(std::move(*f)) : "";
}

// Each call makes a new object, so two calls with equal arguments give collectors that match by
// their descriptors but not by pointer.
std::shared_ptr<Gauge> NewGauge(std::string name, std::string help, Labels labels = {}) {
  return std::make_shared<Gauge>(Opts{std::move(name), std::move(help), std::move(labels)});
}

// The cases run in order against one registry that holds `first` from the start, and an accepted
// case stays registered for those after it.
TEST(Registry, RegistrationChecks) {
  struct Case {
    const char* what;
    CollectorPtr second;
    const char* error;  // empty: accepted
    // True when the refusal must be of kind kAlreadyRegistered and hand back `first`; for the
    // other refusals `existing` must be null.
    bool already = false;
  };
  auto first = NewGauge("backlog", "Backlog", {{"did", "1"}});
  // The cases with another help text or other label names use a label value of their own, so they
  // are new series that clash only with the shape recorded for the name. In the UTF-8 case the
  // byte c3 opens a two-byte sequence that "(" cannot continue. In "label twice" the name a is
  // both a constant and a variable label.
  const Case cases[] = {
      {"same collector", first, "duplicate metrics collector registration attempted", true},
      {"equal collector", NewGauge("backlog", "Backlog", {{"did", "1"}}),
       "duplicate metrics collector registration attempted", true},
      {"other constant label value", NewGauge("backlog", "Backlog", {{"did", "2"}}), ""},
      {"other help", NewGauge("backlog", "Other", {{"did", "3"}}),
       "has different label names or a different help string"},
      {"other label names", NewGauge("backlog", "Backlog", {{"cid", "3"}}),
       "has different label names or a different help string"},
      {"bad name", NewGauge("1backlog", "x"), "is not a valid metric name"},
      {"bad label name", NewGauge("x", "x", {{"a-b", "1"}}), "is not a valid label name"},
      {"reserved label name", NewGauge("x", "x", {{"__x", "1"}}), "is not a valid label name"},
      {"label value not UTF-8", NewGauge("x", "x", {{"a", "\xc3("}}), "is not valid UTF-8"},
      {"label twice",
       std::make_shared<GaugeVec>(Opts{"y", "y", {{"a", "1"}}}, std::vector<std::string>{"a"}),
       "duplicate label name"},
      {"histogram buckets out of order",
       std::make_shared<Histogram>(Opts{"h", "h", {}}, Buckets{1, 0.5}),
       "histogram buckets must be in increasing order"},
  };
  auto reg = std::make_shared<Registry>();
  ASSERT_TRUE(reg->Register(first));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = reg->Register(c.second);
    // An accepted registration holds no error, so the loop must move on before the checks below
    // read one.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().error.What();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().error.What(), HasSubstr(c.error));
    EXPECT_EQ(st.error().error.Is(kAlreadyRegistered), c.already);
    // This compares pointers: for "equal collector" the object offered is not `first`, so the
    // check shows that the collector already registered comes back, not the new one.
    EXPECT_EQ(st.error().existing, c.already ? CollectorPtr(first) : nullptr);
  }
}

TEST(Registry, UnregisterByDescriptorsAndGatherMergesFamilies) {
  auto reg = std::make_shared<Registry>();
  auto a = NewGauge("backlog", "Backlog", {{"did", "1"}});
  auto b = NewGauge("backlog", "Backlog", {{"did", "2"}});
  a->Set(3);
  b->Set(4);
  ASSERT_TRUE(reg->Register(a));
  ASSERT_TRUE(reg->Register(b));
  // Two collectors with one series each come out as a single family, under one HELP and one TYPE
  // line, with the series ordered by did.
  EXPECT_EQ(Text(*reg),
            "# HELP backlog Backlog\n"
            "# TYPE backlog gauge\n"
            "backlog{did=\"1\"} 3\n"
            "backlog{did=\"2\"} 4\n");
  // An equal collector unregisters the registered one; a second time there is nothing left.
  EXPECT_TRUE(reg->Unregister(NewGauge("backlog", "Backlog", {{"did", "1"}})));
  EXPECT_FALSE(reg->Unregister(a));
  EXPECT_EQ(Text(*reg),
            "# HELP backlog Backlog\n"
            "# TYPE backlog gauge\n"
            "backlog{did=\"2\"} 4\n");
  // The name keeps its shape after its last family went.
  EXPECT_TRUE(reg->Unregister(b));
  EXPECT_FALSE(reg->Register(NewGauge("backlog", "Other")));
}

TEST(Vec, ChildrenByExactLabels) {
  auto reg = std::make_shared<Registry>();
  // Every child carries the constant label m="x"; callers name only device_id and plan_id.
  auto v = std::make_shared<GaugeVec>(Opts{"in", "rate in", {{"m", "x"}}},
                                      std::vector<std::string>{"device_id", "plan_id"});
  ASSERT_TRUE(reg->Register(v));
  EXPECT_EQ(Text(*reg), "");  // no children, no family

  // The three sets fail in different ways: plan_id is missing; the count is right but x is not a
  // label of the vector; both labels are there but m is given too, which is refused because it is
  // a constant label.
  for (const Labels& bad : {Labels{{"device_id", "1"}}, Labels{{"device_id", "1"}, {"x", "2"}},
                            Labels{{"device_id", "1"}, {"plan_id", "2"}, {"m", "y"}}}) {
    auto c = v->GetMetricWith(bad);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(kInconsistentLabels));
  }
  (*v->GetMetricWith({{"device_id", "1"}, {"plan_id", "7"}}))->Set(10);
  (*v->GetMetricWith({{"device_id", "2"}, {"plan_id", "7"}}))->Set(20);
  // The same labels give the same child.
  EXPECT_EQ(*v->GetMetricWith({{"plan_id", "7"}, {"device_id", "1"}}),
            *v->GetMetricWith({{"device_id", "1"}, {"plan_id", "7"}}));
  EXPECT_TRUE(v->Delete({{"device_id", "1"}, {"plan_id", "7"}}));
  EXPECT_FALSE(v->Delete({{"device_id", "1"}, {"plan_id", "7"}}));
  // A partial set of labels matches no child, so device 2 is still there in the text below.
  EXPECT_FALSE(v->Delete({{"device_id", "2"}}));
  // The constant label is sorted in among the variable ones: device_id, m, plan_id.
  EXPECT_EQ(Text(*reg),
            "# HELP in rate in\n"
            "# TYPE in gauge\n"
            "in{device_id=\"2\",m=\"x\",plan_id=\"7\"} 20\n");
}

TEST(Wrapping, PrefixAndLabelsOnEveryFamily) {
  auto reg = std::make_shared<Registry>();
  RegistererPtr labelled = WrapRegistererWith({{"service", "a-b"}}, reg);
  // What registers through `view` gets agent_id, then the prefix, then service on its way to
  // `reg`. So x ends up as a_b_x with both labels added, while g, registered through `labelled`,
  // gets only service.
  RegistererPtr view =
      WrapRegistererWith({{"agent_id", "7"}}, WrapRegistererWithPrefix("a_b_", labelled));
  auto x = std::make_shared<Counter>(Opts{"x", "X", {{"did", "1"}}});
  x->Add(2);
  auto g = NewGauge("g", "G");
  ASSERT_TRUE(view->Register(x));
  ASSERT_TRUE(labelled->Register(g));
  EXPECT_EQ(Text(*reg),
            "# HELP a_b_x X\n"
            "# TYPE a_b_x counter\n"
            "a_b_x{agent_id=\"7\",did=\"1\",service=\"a-b\"} 2\n"
            "# HELP g G\n"
            "# TYPE g gauge\n"
            "g{service=\"a-b\"} 0\n");

  // The collector already there comes back as it was given, not as the registry holds it.
  auto again = view->Register(std::make_shared<Counter>(Opts{"x", "X", {{"did", "1"}}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().existing, CollectorPtr(x));

  // A family that has a wrapping label already cannot go through.
  auto clash = view->Register(NewGauge("c", "C", {{"agent_id", "1"}}));
  // The clash is by label name alone: the gauge has agent_id="1" and the wrapper would add "7",
  // yet it is refused.
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().error.What(),
              HasSubstr("attempted wrapping with already existing label name \"agent_id\""));

  EXPECT_FALSE(reg->Unregister(x));  // the registry holds it under its wrapped name
  // Going through the same wrappers gives x the same descriptors as when it was registered, which
  // is how the registry finds it.
  EXPECT_TRUE(view->Unregister(x));
  EXPECT_EQ(Text(*reg),
            "# HELP g G\n"
            "# TYPE g gauge\n"
            "g{service=\"a-b\"} 0\n");
}

// A collector that exports other series than it describes.
class Liar : public Collector {
 public:
  explicit Liar(std::string label) : label_(std::move(label)) {}
  // The label value differs between instances, so Liar("1") and Liar("2") have different
  // descriptors and can be registered side by side.
  std::vector<Desc> Describe() const override { return {{"lie", "L", {{"k", label_}}, {}, {}}}; }
  std::vector<MetricFamily> Collect() const override {
    MetricFamily f{"lie", "L", ::prometheus::MetricType::Gauge, {}};
    f.metric.emplace_back();
    // The series does not depend on label_, so every instance exports lie{k="same"} and two of
    // them collide when gathered.
    f.metric.back().label.push_back({"k", "same"});
    return {f};
  }

 private:
  std::string label_;
};

// A collector that exports one series of `name`, of kind `type`, under the label k=`value`, and
// says that it exports `name` with the constant label d=`desc`.
class Exporter : public Collector {
 public:
  Exporter(std::string name, ::prometheus::MetricType type, std::string value, std::string desc)
      : name_(std::move(name)), type_(type), value_(std::move(value)), desc_(std::move(desc)) {}
  // Exporters of one name share the help text and the label name d, and differ in its value, so
  // they can be registered together. The collected series has k instead of d, which lets a test
  // choose the collision freely.
  std::vector<Desc> Describe() const override { return {{name_, "H", {{"d", desc_}}, {}, {}}}; }
  std::vector<MetricFamily> Collect() const override {
    MetricFamily f{name_, "H", type_, {}};
    f.metric.emplace_back();
    f.metric.back().label.push_back({"k", value_});
    return {f};
  }

 private:
  std::string name_;
  ::prometheus::MetricType type_;
  std::string value_, desc_;
};

// What cannot be gathered consistently is left out and reported; everything else is gathered.
TEST(Registry, GatherAllKeepsWhatIsConsistentAndReportsTheRest) {
  using Type = ::prometheus::MetricType;
  struct Case {
    const char* what;
    std::vector<CollectorPtr> collectors;
    std::vector<std::string> want_families;  // name and series count, "name:n"
    // Substrings of the reported errors, in order; the number of errors must match exactly.
    std::vector<std::string> want_errors;
  };
  // Each case also expects "ok:1", from a gauge that the loop registers itself: a conflict over a
  // must not cost an unrelated family its place.
  const Case cases[] = {
      {"consistent",
       {std::make_shared<Exporter>("a", Type::Gauge, "1", "1"),
        std::make_shared<Exporter>("a", Type::Gauge, "2", "2")},
       {"a:2", "ok:1"},
       {}},
      {"same series twice",
       {std::make_shared<Exporter>("a", Type::Gauge, "same", "1"),
        std::make_shared<Exporter>("a", Type::Gauge, "same", "2")},
       {"a:1", "ok:1"},
       {"collected metric a{k=\"same\"} was collected before with the same name and label "
        "values"}},
      {"one name, two kinds",
       {std::make_shared<Exporter>("a", Type::Gauge, "1", "1"),
        std::make_shared<Exporter>("a", Type::Counter, "2", "2")},
       {"a:1", "ok:1"},
       {"collected metric family a of type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each case, since they all reuse the name a.
    Registry reg;
    auto ok = NewGauge("ok", "Ok");
    ASSERT_TRUE(reg.Register(ok));
    for (const auto& col : c.collectors) ASSERT_TRUE(reg.Register(col));
    Gathered g = reg.GatherAll();
    std::vector<std::string> families;
    for (const auto& f : g.families) {
      // Only the name and the count are kept, as in "a:2", so the test does not fix which of two
      // conflicting collectors wins.
      families.push_back(f.name + ":" + std::to_string(f.metric.size()));
    }
    EXPECT_EQ(families, c.want_families);
    // This stops the test on a mismatch, because the loop below indexes want_errors by the
    // position in g.errors.
    ASSERT_EQ(g.errors.size(), c.want_errors.size());
    for (size_t i = 0; i < g.errors.size(); ++i)
      EXPECT_THAT(g.errors[i], HasSubstr(c.want_errors[i]));
    // All or nothing: any error fails the plain gathering, with the same text.
    auto all = reg.Gather();
    EXPECT_EQ(all.has_value(), c.want_errors.empty());
    if (!all) {
      // No case yields more than one error, so the joined text is just the first one.
      EXPECT_EQ(all.error().What(), g.errors[0]);
    }
  }
}

TEST(Handler, GatheringFailureIsAnsweredAndCounted) {
  auto reg = std::make_shared<Registry>();
  std::vector<std::string> logged;
  // The registry is passed twice: it is what the handler gathers, and it also receives the
  // handler's own error counter, which therefore shows up in later scrapes.
  Handler h(
      reg, [&](const std::string& s) { logged.push_back(s); }, reg);

  HttpReply ok = h.Serve();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ok.body, "");  // the error counter has no series until an error

  ASSERT_TRUE(reg->Register(std::make_shared<Liar>("1")));
  ASSERT_TRUE(reg->Register(std::make_shared<Liar>("2")));
  HttpReply bad = h.Serve();
  EXPECT_EQ(bad.status, 500);
  EXPECT_THAT(bad.body, HasSubstr("lie{k=\"same\"} was collected before with the same name and "
                                  "label values"));
  // One failed scrape gives one log line, and the successful one before it gave none.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("was collected before"));

  // A second handler on the same registry shares the counter.
  Handler h2(reg, nullptr, reg);
  // A new Liar equal to the second one is enough to remove it. With one left, nothing collides and
  // the next scrape succeeds.
  reg->Unregister(std::make_shared<Liar>("2"));
  // The count of 1 comes from the failed scrape of `h`, read here through `h2`.
  EXPECT_THAT(h2.Serve().body,
              HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\"} 1\n"));
}

}  // namespace
}  // namespace platform::prometheus
