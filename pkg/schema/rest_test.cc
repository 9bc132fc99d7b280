/*
 * Tests the template compiler, the op code checker and the query filters, mostly through tables of
 * cases. Templates are compared by their exact op codes, pool and verb, with Ops and Join
 * flattening the vectors into short texts so that a row stays readable. NewPattern is also called
 * directly with op codes that ParseTemplate would never produce, and the filter tests cover both
 * the content of a filter and the decision to have one.
 */
#include "pkg/schema/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace schema {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Op codes written as number-operand pairs, as the gateway's tables show them.
std::string Ops(const std::vector<Op>& ops) {
  std::string out;
  for (const Op& op : ops) {
    if (!out.empty()) out += ", ";
    // A scoped enum does not convert to a number by itself, hence the cast.
    out += std::to_string(static_cast<int>(op.code)) + " " + std::to_string(op.operand);
  }
  return out;
}

// Writes a pool as one comma-separated text, in index order, so a row's operands can be checked by
// counting its entries.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(CompileTemplateTest, AlertingExamples) {
  struct Case {
    const char* path;
    const char* ops;
    const char* pool;
    const char* verb;
  };
  // Reading a row: "/policies/{id}/migrate:fields" takes literal 0 (policies), takes one segment,
  // joins that one value, captures it into entry 1 (id), then takes literal 2 (migrate). The verb
  // is in neither the ops nor the pool.
  const Case cases[] = {
      {"/alarms", "2 0", "alarms", ""},
      {"/alarms:search", "2 0", "alarms", "search"},
      {"/alarms/{id}", "2 0, 1 0, 4 1, 5 1", "alarms,id", ""},
      {"/alarms/stats", "2 0, 2 1", "alarms,stats", ""},
      {"/policies/{id}/migrate:fields", "2 0, 1 0, 4 1, 5 1, 2 2", "policies,id,migrate", "fields"},
      {"/policies/{subpolicy.parentID}/subpolicies/{subpolicy.id}",
       "2 0, 1 0, 4 1, 5 1, 2 2, 1 0, 4 1, 5 3",
       "policies,subpolicy.parentID,subpolicies,subpolicy.id", ""},
      {"/mitigations/{id}/{action}", "2 0, 1 0, 4 1, 5 1, 1 0, 4 1, 5 2", "mitigations,id,action",
       ""},
      {"/baseline/policy/{policyID}/slots", "2 0, 2 1, 1 0, 4 1, 5 2, 2 3",
       "baseline,policy,policyID,slots", ""},
      {"/internal/baseline/backfill/jobs:retry", "2 0, 2 1, 2 2, 2 3",
       "internal,baseline,backfill,jobs", "retry"},
      {"/mitigations/bgp/update-stats", "2 0, 2 1, 2 2", "mitigations,bgp,update-stats", ""},
      // A literal repeated later reuses its pool entry.
      {"/a/{x}/a", "2 0, 1 0, 4 1, 5 1, 2 0", "a,x", ""},
  };
  for (const Case& c : cases) {
    auto p = CompileTemplate(c.path);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(p.has_value()) << c.path << ": " << p.error().What();
    EXPECT_EQ(p->version, 1) << c.path;
    EXPECT_EQ(Ops(p->ops), c.ops) << c.path;
    EXPECT_EQ(Join(p->pool), c.pool) << c.path;
    EXPECT_EQ(p->verb, c.verb) << c.path;
  }
}

// The dot in agent.id does not split the variable, which comes back as a single path.
TEST(CompileTemplateTest, AgentTemplateLiteralsAndVariable) {
  auto p = CompileTemplate("/zyagent/v202401/agents/{agent.id}");
  ASSERT_TRUE(p.has_value());
  EXPECT_THAT(p->Literals(), ElementsAre("zyagent", "v202401", "agents"));
  EXPECT_THAT(p->Variables(), ElementsAre("agent.id"));
  EXPECT_EQ(p->verb, "");
}

TEST(CompileTemplateTest, RejectsMalformedTemplates) {
  // In order: two templates without a leading slash, two with an empty segment, two with
  // unbalanced braces, one with nested braces, an empty variable, an empty field name, a nested
  // template, two wildcards, braces inside a literal, and text after a variable.
  for (const char* t : {"", "alarms", "/", "/alarms//x", "/alarms/{id", "/alarms/id}", "/a/{b/{c}}",
                        "/a/{}", "/a/{x.}", "/a/{x=*}", "/a/*", "/a/**", "/a/b{x}", "/a/{x}y"}) {
    EXPECT_FALSE(CompileTemplate(t).has_value()) << t;
  }
}

TEST(NewPatternTest, OnlyVersionOneWithSoundOpCodes) {
  // Uses the same op and pool as the "version 2" row below, so that row can fail only on its
  // version.
  auto ok = NewPattern(1, {{OpCode::kLitPush, 0}}, {"alarms"}, "");
  ASSERT_TRUE(ok.has_value());

  struct Case {
    const char* name;
    int version;
    std::vector<Op> ops;
    std::vector<std::string> pool;
  };
  // Each row breaks one rule and keeps the others. "capture of nothing" has a valid pool index but
  // an empty stack, while "capture outside the pool" has a value on the stack but no entry 3. An
  // empty op list passes under version 1, so "version 0" fails on the version alone.
  const Case bad[] = {
      {"version 2", 2, {{OpCode::kLitPush, 0}}, {"alarms"}},
      {"version 0", 0, {}, {}},
      {"literal outside the pool", 1, {{OpCode::kLitPush, 1}}, {"alarms"}},
      {"negative operand", 1, {{OpCode::kLitPush, -1}}, {"alarms"}},
      {"unknown op code", 1, {{static_cast<OpCode>(6), 0}}, {}},
      {"op code 0", 1, {{static_cast<OpCode>(0), 0}}, {}},
      {"capture of nothing", 1, {{OpCode::kCapture, 0}}, {"id"}},
      {"join of more than taken", 1, {{OpCode::kPush, 0}, {OpCode::kConcatN, 2}}, {}},
      {"join of none", 1, {{OpCode::kPush, 0}, {OpCode::kConcatN, 0}}, {}},
      {"capture outside the pool", 1, {{OpCode::kPush, 0}, {OpCode::kCapture, 3}}, {"id"}},
      {"push with an operand", 1, {{OpCode::kPush, 1}}, {}},
      {"two rest pushes", 1, {{OpCode::kPushM, 0}, {OpCode::kPushM, 0}}, {}},
  };
  for (const Case& c : bad) {
    auto p = NewPattern(c.version, c.ops, c.pool, "");
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().What(), "invalid pattern") << c.name;
    // Checks the error's kind as well as its text, since callers may test either.
    EXPECT_TRUE(p.error().Is(kInvalidPattern)) << c.name;
  }
}

TEST(FilterTest, BodyFieldFirstThenVariables) {
  Filter f = BuildFilter({"subpolicy", {"subpolicy.parentID", "subpolicy.id"}});
  EXPECT_THAT(f.tokens, ElementsAre("subpolicy", "parentID", "id"));
  // The indexes point into `tokens`: the three paths share token 0, subpolicy, and [0, 2] reads
  // subpolicy.id.
  EXPECT_THAT(f.paths, ElementsAre(ElementsAre(0), ElementsAre(0, 1), ElementsAre(0, 2)));
  EXPECT_THAT(f.Paths(), ElementsAre("subpolicy", "subpolicy.parentID", "subpolicy.id"));

  EXPECT_TRUE(f.Covers("subpolicy"));
  EXPECT_TRUE(f.Covers("subpolicy.name"));
  // The text begins with "subpolicy", but its single component is a different one.
  EXPECT_FALSE(f.Covers("subpolicyX"));
  // parentID is a token but no path starts with it, so a top-level parameter of that name is not
  // covered.
  EXPECT_FALSE(f.Covers("parentID"));

  // With no body and no variables there is no path to match, so nothing is covered.
  Filter none = BuildFilter({"", {}});
  EXPECT_TRUE(none.Empty());
  EXPECT_THAT(none.tokens, IsEmpty());
  EXPECT_FALSE(none.Covers("limit"));

  Filter id = BuildFilter({"", {"id"}});
  EXPECT_THAT(id.Paths(), ElementsAre("id"));
}

TEST(FilterTest, WhetherABindingGetsOne) {
  struct Case {
    const char* name;
    Binding binding;
    std::vector<std::string> fields;
    FilterRule rule;
    bool want;
  };
  // "whole body" returns before the fields are looked at, and "no fields" has nothing that could
  // be left over. For subpolicy the body alone fills the only field, although the last components,
  // parentID and id, do not match it.
  const Case cases[] = {
      {"whole body", {"*", {}}, {"a", "b"}, FilterRule::kFirstComponent, false},
      {"no fields", {"", {}}, {}, FilterRule::kLastComponent, false},
      {"query only", {"", {}}, {"limit"}, FilterRule::kLastComponent, true},
      {"path fills all", {"", {"id"}}, {"id"}, FilterRule::kLastComponent, false},
      {"path leaves one", {"", {"id"}}, {"id", "view"}, FilterRule::kLastComponent, true},
      {"body and path fill all",
       {"subpolicy", {"subpolicy.parentID", "subpolicy.id"}},
       {"subpolicy"},
       FilterRule::kLastComponent,
       false},
      // The rules differ on a nested variable: the last component names a top-level field
      // under one, the first component under the other.
      {"last component rule", {"", {"method.id"}}, {"id"}, FilterRule::kLastComponent, false},
      {"first component rule", {"", {"method.id"}}, {"id"}, FilterRule::kFirstComponent, true},
      {"first component covers", {"", {"agent.id"}}, {"agent"}, FilterRule::kFirstComponent, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsFilter(c.binding, c.fields, c.rule), c.want) << c.name;
  }
}

}  // namespace
}  // namespace schema
