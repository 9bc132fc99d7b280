/*
 * Builds small component trees by hand and pins the exact texts, ranks and probes that the
 * component-state functions give for them. Node and H make the pieces, and Tree joins them into a
 * sample whose deepest status is a parameter, so that one shape serves both the rendering and the
 * summary. Status texts and lifecycle phases run through tables, and the getters are handed null
 * records. Each test builds its own values, so the order of the tests does not matter.
 */
#include "kit/v1/monitor/monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kit::v1::monitor {
namespace {

// An omitted health stays absent, which is not the same as a health with an empty status; the
// summary test uses both.
std::shared_ptr<ComponentState> Node(std::string name, std::string type = "",
                                     std::optional<Health> health = std::nullopt) {
  auto n = std::make_shared<ComponentState>();
  n->name = std::move(name);
  n->type = std::move(type);
  n->health = std::move(health);
  return n;
}

Health H(std::string status, std::optional<std::string> message = std::nullopt) {
  return Health{std::move(status), std::move(message), std::nullopt};
}

// app (healthy) with db (degraded, "slow", holding conn, critical) and cache (no health).
std::shared_ptr<ComponentState> Tree(const std::string& conn_status) {
  auto root = Node("app", "backend", H("healthy"));
  auto db = Node("db", "database", H("degraded", "slow"));
  // With conn healthy nothing below db counts, so the summary names db itself; with conn critical
  // it names conn instead.
  db->children.push_back(Node("conn", "", H(conn_status)));
  root->children.push_back(db);
  root->children.push_back(Node("cache"));
  return root;
}

TEST(StringTest, RendersTheTreeWithConnectorsAndMarkers) {
  // db is not the last child, so it gets the tee and the line below it carries a vertical bar;
  // cache is last and gets the corner. The space after each connector also ends the hex escape,
  // which would otherwise swallow the c of conn or cache as one more hex digit.
  EXPECT_EQ(String(Tree("critical").get()),
            "app [backend] \xe2\x9c\x93 healthy\n"
            "\xe2\x94\x9c\xe2\x94\x80\xe2\x94\x80 db [database] \xe2\x96\xbc degraded "
            "\xe2\x80\x94 slow\n"
            "\xe2\x94\x82   \xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 conn \xe2\x9c\x97 critical\n"
            "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 cache\n");
  EXPECT_EQ(String(nullptr), "<nil>");
}

TEST(StringTest, MarkersMessagesAndDeeperPrefixes) {
  // Each node here is the only present child of its parent, so the prefix grows by four blanks a
  // level and never shows a bar.
  auto root = Node("r");
  auto a = Node("a", "", H("warning"));
  auto b = Node("b", "", H("down", "gone"));
  auto c = Node("c", "", H("Healthy", "odd"));  // not a recognised status: no marker
  b->children.push_back(c);
  a->children.push_back(b);
  root->children.push_back(a);
  root->children.push_back(nullptr);  // an absent child is skipped; a is then the last one
  EXPECT_EQ(String(root.get()),
            "r\n"
            "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 a \xe2\x9a\xa0 warning\n"
            "    \xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 b \xe2\x9c\x97 down \xe2\x80\x94 gone\n"
            "        \xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 c \xe2\x80\x94 odd\n");
}

TEST(ErrorMessageTest, Summaries) {
  // db is degraded too, but a node is left out as soon as something below it counts.
  EXPECT_EQ(ErrorMessage(Tree("critical").get()), "db/conn (critical)");
  EXPECT_EQ(ErrorMessage(Tree("healthy").get()), "db (degraded: slow)");

  // Both the root (down) and child (warning) give way to grand, although "flaky" is no recognised
  // status: the summary goes by the status being neither empty nor "healthy", not by its rank.
  auto root = Node("root", "", H("down", "root msg"));
  auto child = Node("child", "", H("warning"));
  child->children.push_back(Node("grand", "", H("flaky", "it flaps")));
  root->children.push_back(child);
  EXPECT_EQ(ErrorMessage(root.get()), "child/grand (flaky: it flaps)");

  // A root that is itself the unhealthy leaf still needs a path, so here its own name is shown.
  EXPECT_EQ(ErrorMessage(Node("solo", "", H("down")).get()), "solo (down)");

  // Entries follow the order of the children, and the null between them leaves no empty entry or
  // extra comma.
  auto two = Node("svc", "", H("healthy"));
  two->children.push_back(Node("a", "", H("warning", "w")));
  two->children.push_back(nullptr);
  two->children.push_back(Node("b", "", H("critical")));
  EXPECT_EQ(ErrorMessage(two.get()), "a (warning: w), b (critical)");

  // An empty status and an absent health both count as nothing to report.
  auto fine = Node("ok", "", H("healthy"));
  fine->children.push_back(Node("x", "", H("")));
  fine->children.push_back(Node("y"));
  EXPECT_EQ(ErrorMessage(fine.get()), "");
  EXPECT_EQ(ErrorMessage(nullptr), "");
}

TEST(SeverityTest, Ranks) {
  // The match is exact, so a capital letter is enough to drop "Healthy" to 0.
  const std::pair<const char*, int> cases[] = {
      {"healthy", 100}, {"warning", 200}, {"degraded", 300}, {"critical", 400},
      {"down", 500},    {"Healthy", 0},   {"", 0},           {"unknown", 0}};
  for (const auto& [status, want] : cases) EXPECT_EQ(Severity(status), want) << status;
}

TEST(EffectiveProbesTest, DerivedFromThePhaseUnlessGiven) {
  struct Want {
    bool ok;
    std::optional<std::string> message;
  };
  struct Case {
    const char* phase;
    Want startup, liveness, readiness;
  };
  // Phases without a rule of their own, the empty one included, share this expectation for all
  // three probes.
  const Want pass{true, std::nullopt};
  const Case cases[] = {
      {"running", pass, pass, pass},
      {"", pass, pass, pass},
      {"paused", pass, pass, pass},
      {"initializing", {false, "db initializing"}, pass, {false, "db initializing"}},
      {"terminating", pass, pass, {false, "db terminating"}},
      {"terminated", pass, {false, "db terminated"}, {false, "db terminated"}},
  };
  for (const Case& c : cases) {
    Probes p = EffectiveProbes(nullptr, "db", c.phase);
    // Pairs of pointers let one loop check the three probes without copying them.
    const std::pair<const std::optional<Probe>*, const Want*> got[] = {
        {&p.startup, &c.startup}, {&p.liveness, &c.liveness}, {&p.readiness, &c.readiness}};
    for (const auto& [probe, want] : got) {
      // This has to stop the test, because the next two lines dereference the optional.
      ASSERT_TRUE(probe->has_value()) << c.phase;
      EXPECT_EQ((*probe)->ok, want->ok) << c.phase;
      EXPECT_EQ((*probe)->message, want->message) << c.phase;
    }
  }
  // Given probes are taken whole: the two absent ones stay absent and are not filled in from the
  // phase.
  ComponentStatus own{std::nullopt, Probes{Probe{false, "mine"}, std::nullopt, std::nullopt}};
  Probes p = EffectiveProbes(&own, "db", "running");
  ASSERT_TRUE(p.startup.has_value());
  EXPECT_EQ(p.startup->message, "mine");
  EXPECT_FALSE(p.liveness.has_value());
  // A status without probes acts like no status at all, so the phase decides.
  ComponentStatus no_probes;
  EXPECT_FALSE(EffectiveProbes(&no_probes, "db", "terminated").liveness->ok);
}

TEST(GettersTest, AbsentRecordsAnswerZeroValues) {
  EXPECT_EQ(GetStatus(nullptr), "");
  // GetMessage is overloaded for Health and Probe, so a bare nullptr would be ambiguous.
  EXPECT_EQ(GetMessage(static_cast<const Health*>(nullptr)), std::nullopt);
  EXPECT_EQ(GetScore(nullptr), std::nullopt);
  EXPECT_FALSE(GetOk(nullptr));
  EXPECT_EQ(GetStartup(nullptr), nullptr);
  EXPECT_EQ(GetHealth(nullptr), nullptr);
  EXPECT_EQ(GetDescription(nullptr), "");
  EXPECT_TRUE(GetLabels(nullptr).empty());
  EXPECT_TRUE(GetLinks(nullptr).empty());
  EXPECT_EQ(GetAnnotations(nullptr), std::nullopt);

  ComponentState s;
  s.health = Health{"warning", "m", 0.0f};
  EXPECT_EQ(GetScore(GetHealth(&s)), 0.0f);  // a score of 0 that is set stays set
  EXPECT_EQ(GetDescription(&s), "");
  // The getter answers "" for an absent and for an empty description alike; only the field itself
  // tells them apart.
  s.description = "";
  EXPECT_TRUE(s.description.has_value());
}

}  // namespace
}  // namespace kit::v1::monitor
