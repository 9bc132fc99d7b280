/*
 * Drives a metrics manager from registration to rendered text. Gauges go in through the service
 * view or the global view, both are gathered into one exposition, and the checks look for
 * fragments of it. Duplicate handling, the HTTP-style handler and the errors that end the process
 * are covered by separate tests, which build their own managers and so share no state.
 */
#include "kit/v1/metrics/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/prometheus/metrics.h"
#include "platform/zlog/writer.h"

namespace kit::v1::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A failed gather is recorded with EXPECT and yields an empty text, because ASSERT needs a
// function that returns void.
std::string Text(const Manager& m) {
  auto f = m.Gatherer()->Gather();
  EXPECT_TRUE(f) << f.error().What();
  return f ? prom::TextFormat(std::move(*f)) : "";
}

// Two calls with one name give distinct objects that describe the same metric, which is how the
// tests produce duplicates.
std::shared_ptr<prom::Gauge> G(std::string name) {
  return std::make_shared<prom::Gauge>(prom::Opts{std::move(name), "help", {}});
}

TEST(Manager, ViewsNameAndLabelFamilies) {
  struct Case {
    const char* service;
    std::vector<std::string> want;    // lines the exposition holds
    std::vector<std::string> absent;  // texts it does not
  };
  // With no service name, x keeps its bare name and y carries no labels, although global labels
  // were passed. With "a-b-c", dashes become underscores in the name prefix but stay in the label
  // value.
  const Case cases[] = {
      {"",
       {"x{agent_id=\"9\",service=\"\"} 0\n", "y 0\n", "\nprocess_open_fds "},
       {"process_open_fds{"}},
      {"a-b-c",
       {"a_b_c_x{agent_id=\"9\",service=\"a-b-c\"} 0\n", "y{agent_id=\"9\",service=\"a-b-c\"} 0\n",
        "process_open_fds{agent_id=\"9\",service=\"a-b-c\"} ",
        "runtime_threads{agent_id=\"9\",service=\"a-b-c\"} "},
       {"\nx{"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto w = std::make_shared<platform::zlog::StringWriter>();
    auto m = Manager::New({WithServiceName(c.service), WithLogger(logger::Logger(w)),
                           WithLabels({{"agent_id", "9"}}), WithGlobalLabels({{"agent_id", "9"}})});
    ASSERT_TRUE(m->Register(G("x")));  // the manager as a registerer is the service view
    ASSERT_TRUE(m->RegisterGlobal(G("y")));
    std::string text = Text(*m);
    for (const auto& line : c.want) EXPECT_THAT(text, HasSubstr(line));
    for (const auto& line : c.absent) EXPECT_THAT(text, Not(HasSubstr(line)));
    // One line also shows that the two registrations logged nothing; the size is asserted before
    // the line is indexed.
    ASSERT_EQ(w->Lines().size(), 1u);
    EXPECT_THAT(w->Lines()[0], HasSubstr("\"m\":\"Metrics manager initialized\""));
    EXPECT_THAT(w->Lines()[0],
                HasSubstr(std::string("\"labels\":\"agent_id=9,service=") + c.service + "\""));
    EXPECT_THAT(w->Lines()[0], Not(HasSubstr("library")));
  }
}

TEST(Manager, RegisterOrGetGivesTheFirstCollector) {
  auto m = Manager::New({WithLogger(logger::Logger())});
  auto first = G("x");
  auto got = m->RegisterOrGet(first);
  ASSERT_TRUE(got);
  // Comparing pointers proves that the same object comes back, not an equal one.
  EXPECT_EQ(*got, prom::CollectorPtr(first));
  got = m->RegisterOrGet(G("x"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, prom::CollectorPtr(first));
  auto again = m->Register(G("x"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().error.Is(prom::kAlreadyRegistered));
  // Other failures are passed on.
  EXPECT_FALSE(m->RegisterOrGetGlobal(G("bad-name")));
  // x was registered through the service view, so the global view does not find it. The next call
  // removes it with a fresh gauge, so the match is by description and not by object.
  EXPECT_TRUE(m->UnregisterGlobal(G("x")) == false);
  EXPECT_TRUE(m->Unregister(G("x")));
}

TEST(Manager, HandlerServesBothViews) {
  auto m = Manager::New({WithServiceName("svc"), WithLogger(logger::Logger())});
  auto x = G("x");
  x->Set(5);
  m->MustRegister({x});
  // Handler() returns a callable, and the second pair of parentheses serves one request.
  auto reply = m->Handler()();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(reply.body, HasSubstr("svc_x{service=\"svc\"} 5\n"));
  EXPECT_THAT(reply.body, HasSubstr("process_cpu_seconds_total{service=\"svc\"} "));
}

TEST(ManagerDeathTest, ProgrammingErrorsEndTheProcess) {
  EXPECT_DEATH(Manager::New({WithLogger(logger::Logger()), WithGlobalLabels({{"a-b", "1"}}),
                             WithServiceName("s")}),
               "Unexpected error: .*is not a valid label name");
  auto m = Manager::New({WithLogger(logger::Logger())});
  // The first registration has to succeed in this process; EXPECT_DEATH runs its statement in a
  // child process, where the duplicate ends it.
  m->MustRegisterGlobal({G("y")});
  EXPECT_DEATH(m->MustRegisterGlobal({G("y")}), "duplicate metrics collector registration");
}

}  // namespace
}  // namespace kit::v1::metrics
