/*
 * Exercises the registry through its public interface: refusal of taken names, lazy construction,
 * walking a copy, release from the arbiter, and the error text on standard error. Most tests build
 * their own registry, while the package-helper test works on the process-wide one and leaves the
 * names dup and h registered there, so another test in the same process must not count on them
 * being free.
 */
#include "kit/legacy/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kit::legacy::metrics {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Pair;

// An object that is a Metric but of no metric kind.
class NotAMetric final : public Metric {};

// Goes through a sorted map because the registry's hash map has no set order, which ElementsAre
// needs.
std::map<std::string, MetricPtr> Contents(const Registry& r) {
  std::map<std::string, MetricPtr> out;
  r.Each([&](const std::string& name, const MetricPtr& m) { out.emplace(name, m); });
  return out;
}

TEST(RegistryTest, RegisterRefusesATakenName) {
  auto r = NewRegistry();
  auto m1 = NewCounter();
  auto m2 = NewCounter();
  ASSERT_TRUE(r->Register("a", m1));
  auto status = r->Register("a", m2);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(), "duplicate metric: a");
  EXPECT_TRUE(status.error().Is(kDuplicateMetric));
  EXPECT_EQ(r->Get("a"), m1);
  EXPECT_EQ(r->Get("absent"), nullptr);
}

TEST(RegistryTest, GetOrRegisterConstructsOncePerRegistration) {
  auto r = NewRegistry();
  int made = 0;
  MetricConstructor make = [&] {
    ++made;
    return MetricPtr(NewGauge());
  };
  MetricPtr first = r->GetOrRegister("b", make);
  MetricPtr second = r->GetOrRegister("b", make);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(r->GetOrRegister("b", MetricPtr(NewGauge())), first);  // a value is ignored too

  r->Unregister("b");
  MetricPtr third = r->GetOrRegister("b", make);
  EXPECT_EQ(made, 2);
  // The variable first still owns the old gauge, so its address cannot be reused and the pointers
  // must differ.
  EXPECT_NE(third, first);
}

TEST(RegistryTest, ValuesOfNoMetricKindAreNotStored) {
  auto r = NewRegistry();
  auto odd = std::make_shared<NotAMetric>();
  EXPECT_TRUE(r->Register("x", odd));
  // The object comes back to the caller even though the registry drops it.
  EXPECT_EQ(r->GetOrRegister("y", odd), odd);
  EXPECT_TRUE(r->Register("z", nullptr));
  EXPECT_EQ(r->Get("x"), nullptr);
  EXPECT_EQ(r->Get("y"), nullptr);
  EXPECT_TRUE(Contents(*r).empty());
}

TEST(RegistryTest, EachWalksACopy) {
  auto r = NewRegistry();
  ASSERT_TRUE(r->Register("a", NewCounter()));
  ASSERT_TRUE(r->Register("b", NewCounter()));
  r->Unregister("absent");
  int visits = 0;
  r->Each([&](const std::string& name, const MetricPtr&) {
    ++visits;
    (void)r->Register("added-" + name, NewCounter());  // may use the registry
  });
  // Two, although the callback adds two more names during the walk. Were the lock held while f
  // runs, the inner Register would deadlock.
  EXPECT_EQ(visits, 2);
  EXPECT_THAT(Contents(*r),
              ElementsAre(Pair("a", _), Pair("added-a", _), Pair("added-b", _), Pair("b", _)));
  r->UnregisterAll();
  EXPECT_TRUE(Contents(*r).empty());
}

TEST(RegistryTest, UnregisteredMetersLeaveTheArbiter) {
  auto r = NewRegistry();
  // The arbiter is shared by the whole process and may already hold meters from other tests, so
  // only the difference is checked.
  const size_t before = DefaultArbiter()->Size();
  auto m = GetOrRegisterMeter("m", r.get());
  auto t = NewTimer();
  ASSERT_TRUE(r->Register("t", t));
  EXPECT_EQ(DefaultArbiter()->Size(), before + 2);
  r->Unregister("m");
  r->Unregister("t");
  EXPECT_EQ(DefaultArbiter()->Size(), before);
  m->Mark(2);  // the holder can still use it
  EXPECT_EQ(m->Count(), 2);
}

TEST(RegistryTest, PackageRegisterWritesTheErrorLine) {
  auto first = RegisterMeter("dup");
  // Capture starts after the first registration, so that just the refused one is seen.
  testing::internal::CaptureStderr();
  auto second = RegisterMeter("dup");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error on metric registration dup: duplicate metric: dup\n");
  EXPECT_NE(second, first);
  EXPECT_EQ(Get("dup"), first);
  second->Mark(1);
  EXPECT_EQ(first->Count(), 0);

  struct Case {
    std::string name;
    std::function<MetricPtr()> make;
  };
  const Case cases[] = {
      {"counter", [] { return MetricPtr(RegisterCounter("counter")); }},
      {"gauge", [] { return MetricPtr(RegisterGauge("gauge")); }},
      {"timer", [] { return MetricPtr(RegisterTimer("timer")); }},
  };
  for (const Case& c : cases) {
    MetricPtr registered = c.make();
    testing::internal::CaptureStderr();
    MetricPtr again = c.make();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error on metric registration " + c.name + ": duplicate metric: " + c.name + "\n");
    EXPECT_EQ(Get(c.name), registered);
    EXPECT_NE(again, registered);
    // Frees the name again in the process-wide registry, and shows that the package form of
    // Unregister acts there.
    Unregister(c.name);
    EXPECT_EQ(Get(c.name), nullptr);
  }

  // The histogram form gives no sign.
  auto h1 = NewRegisteredHistogram("h", nullptr, NewUniformSample(4));
  testing::internal::CaptureStderr();
  auto h2 = NewRegisteredHistogram("h", nullptr, NewUniformSample(4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Get("h"), h1);
}

TEST(RegistryDeathTest, GetOrRegisterMeterOnAnotherKind) {
  // Runs the death test's child by starting the test program afresh instead of only forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto r = NewRegistry();
  ASSERT_TRUE(r->Register("c", NewCounter()));
  EXPECT_DEATH(GetOrRegisterMeter("c", r.get()), "metric c is not a meter");
}

}  // namespace
}  // namespace kit::legacy::metrics
