// What the start-up of the alerting API package leaves in the registry: its enum tables, its
// query filters and its REST path patterns, and the handles of its files.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/schema/registry.h"
#include "pkg/schema/rest.h"
#include "schemas/alerting/backend/v0/alertproto/package.h"
#include "schemas/start.h"

namespace schemas {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// Ends in a dot so that an enum's name can be appended directly, nested ones such as
// "AlarmsRequest.PastOrPresent" included.
constexpr char kPackage[] = "tarvex.api.alerting.v0.";

// Picks the names of the alerting package's ten services out of a registry that holds those of all
// packages. The rfind from position 0 matches at the start of the name only, and the underscore
// closes the service name, so a longer name that merely begins like "Baseline" does not pass. With
// prefix "pattern_", "pattern_Policies_List_0" is accepted and
// "pattern_NetworkClassService_GetNetworkClass_0" is not.
bool Ours(const std::string& name, const char* prefix) {
  static const char* const kServices[] = {
      "Alarms",   "Subpolicies", "Policies",          "Suppressions",
      "Baseline", "Mitigations", "MitigationMethods", "MitigationPlatforms",
      "Insights", "SavedFilters"};
  for (const char* s : kServices) {
    if (name.rfind(std::string(prefix) + s + "_", 0) == 0) return true;
  }
  return false;
}

// Turns the op list into text so that a case can state it as one string and a mismatch prints
// readably. Each op gives its code and operand, and a comma goes before all but the first: two ops
// with code 2 and operands 0 and 1 become "2 0, 2 1". No ops give an empty string.
std::string Ops(const schema::Pattern& p) {
  std::string out;
  for (const schema::Op& op : p.ops) {
    out += (out.empty() ? "" : ", ") + std::to_string(static_cast<int>(op.code)) + " " +
           std::to_string(op.operand);
  }
  return out;
}

// Runs the whole start-up once for the suite and shares the registry between the tests. They only
// read it, so their order does not matter; a test that registered something would change what the
// others see.
class StartAlertingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartInto(*registry_).has_value()); }
  // Created during static initialisation, before SetUpTestSuite uses it, and kept until the
  // process ends, so pointers into it stay good for all tests.
  static inline schema::Registry* registry_ = new schema::Registry;
};

// Compares the full list of pattern names, in registration order, then the spread of verbs, then a
// few patterns in detail. The number at the end of a name counts the bindings of one method, so
// Subpolicies_List with its four paths appears as _0 to _3. A new binding needs its name added at
// its place and its verb counted.
TEST_F(StartAlertingTest, OnePatternPerBindingInBindingOrder) {
  std::vector<std::string> names;
  std::map<std::string, int> verbs;
  std::map<std::string, schema::Pattern> by_name;
  for (const schema::NamedPattern& p : registry_->Patterns()) {
    if (!Ours(p.name, "pattern_")) continue;
    names.push_back(p.name);
    ++verbs[p.pattern.verb];
    EXPECT_EQ(p.pattern.version, 1) << p.name;
    // The map serves the lookups further down. It would keep only the first of two equal names,
    // but the name list above would still show the duplicate.
    by_name.emplace(p.name, p.pattern);
  }
  EXPECT_THAT(names, ElementsAreArray(std::vector<std::string>{
                         "pattern_Alarms_List_0",
                         "pattern_Alarms_GetCompanyAlarms_0",
                         "pattern_Alarms_Get_0",
                         "pattern_Alarms_Ack_0",
                         "pattern_Alarms_GetAlarmBaselineExplanationGraph_0",
                         "pattern_Alarms_GetAlarmStatistics_0",
                         "pattern_Subpolicies_List_0",
                         "pattern_Subpolicies_List_1",
                         "pattern_Subpolicies_List_2",
                         "pattern_Subpolicies_List_3",
                         "pattern_Subpolicies_Create_0",
                         "pattern_Subpolicies_Get_0",
                         "pattern_Subpolicies_Update_0",
                         "pattern_Subpolicies_Delete_0",
                         "pattern_Subpolicies_Enable_0",
                         "pattern_Subpolicies_Disable_0",
                         "pattern_Policies_List_0",
                         "pattern_Policies_Create_0",
                         "pattern_Policies_Get_0",
                         "pattern_Policies_Search_0",
                         "pattern_Policies_Update_0",
                         "pattern_Policies_Delete_0",
                         "pattern_Policies_Enable_0",
                         "pattern_Policies_Disable_0",
                         "pattern_Policies_Mute_0",
                         "pattern_Policies_Unmute_0",
                         "pattern_Policies_MigrateFields_0",
                         "pattern_Policies_GetSupportedDimensions_0",
                         "pattern_Policies_GetSupportedMetrics_0",
                         "pattern_Policies_GetDimensionDisplayNames_0",
                         "pattern_Policies_GetAllActive_0",
                         "pattern_Policies_ExplainPolicyBaselineEntries_0",
                         "pattern_Policies_ExplainPolicyCurrentEntries_0",
                         "pattern_Policies_ExplainPolicyGraph_0",
                         "pattern_Suppressions_CreateSuppression_0",
                         "pattern_Suppressions_ListSuppressions_0",
                         "pattern_Suppressions_DeleteSuppression_0",
                         "pattern_Baseline_CreateBaselineBackfillJob_0",
                         "pattern_Baseline_ListBaselineBackfillJobs_0",
                         "pattern_Baseline_GetBaselineBackfillJob_0",
                         "pattern_Baseline_ListBaselineSlots_0",
                         "pattern_Baseline_DeleteBaselineSlot_0",
                         "pattern_Baseline_DeleteBaselineEntry_0",
                         "pattern_Baseline_GetBaselineExplanationGraph_0",
                         "pattern_Baseline_RetryBaselineBackfillJobs_0",
                         "pattern_Mitigations_List_0",
                         "pattern_Mitigations_GetCompanyMitigations_0",
                         "pattern_Mitigations_Create_0",
                         "pattern_Mitigations_Get_0",
                         "pattern_Mitigations_Act_0",
                         "pattern_Mitigations_AvailableActions_0",
                         "pattern_Mitigations_Pump_0",
                         "pattern_Mitigations_ListRequests_0",
                         "pattern_Mitigations_GetBGPUpdatesSummary_0",
                         "pattern_Mitigations_GetBGPUpdates_0",
                         "pattern_Mitigations_GetBGPUpdate_0",
                         "pattern_Mitigations_ComputeBGPUpdate_0",
                         "pattern_MitigationMethods_List_0",
                         "pattern_MitigationMethods_Create_0",
                         "pattern_MitigationMethods_Get_0",
                         "pattern_MitigationMethods_Update_0",
                         "pattern_MitigationMethods_Delete_0",
                         "pattern_MitigationPlatforms_List_0",
                         "pattern_MitigationPlatforms_Create_0",
                         "pattern_MitigationPlatforms_Get_0",
                         "pattern_MitigationPlatforms_ListStatuses_0",
                         "pattern_MitigationPlatforms_Update_0",
                         "pattern_MitigationPlatforms_Delete_0",
                         "pattern_Insights_SearchInsightPolicies_0",
                         "pattern_SavedFilters_List_0",
                         "pattern_SavedFilters_Get_0",
                         "pattern_SavedFilters_Create_0",
                         "pattern_SavedFilters_Update_0",
                         "pattern_SavedFilters_Delete_0",
                     }));
  // The map is sorted by verb, so the empty one, for patterns without a verb, comes first. The
  // counts add up to 64 + 1 + 1 + 8 = 74, the length of the name list.
  EXPECT_THAT(verbs,
              ElementsAre(Pair("", 64), Pair("fields", 1), Pair("retry", 1), Pair("search", 8)));

  // Op codes, pool and verb of sample bindings, written out by hand.
  struct Case {
    const char* name;
    // In the form that Ops returns.
    const char* ops;
    // Compared whole, so the order of the strings counts as well as their content.
    std::vector<std::string> pool;
    const char* verb;
  };
  // The samples range from a single op to eight, with and without a verb. The first two have the
  // same ops and pool and differ only in the verb "search", so a check that left out the verb
  // could not tell them apart. Variables of nested fields stand in the pool as dotted paths, as in
  // "subpolicy.parentID".
  const Case cases[] = {
      {"pattern_Alarms_List_0", "2 0", {"alarms"}, ""},
      {"pattern_Alarms_GetCompanyAlarms_0", "2 0", {"alarms"}, "search"},
      {"pattern_Alarms_Get_0", "2 0, 1 0, 4 1, 5 1", {"alarms", "id"}, ""},
      {"pattern_Alarms_GetAlarmStatistics_0", "2 0, 2 1", {"alarms", "stats"}, ""},
      {"pattern_Policies_MigrateFields_0",
       "2 0, 1 0, 4 1, 5 1, 2 2",
       {"policies", "id", "migrate"},
       "fields"},
      {"pattern_Subpolicies_Update_0",
       "2 0, 1 0, 4 1, 5 1, 2 2, 1 0, 4 1, 5 3",
       {"policies", "subpolicy.parentID", "subpolicies", "subpolicy.id"},
       ""},
      {"pattern_Mitigations_Act_0",
       "2 0, 1 0, 4 1, 5 1, 1 0, 4 1, 5 2",
       {"mitigations", "id", "action"},
       ""},
      {"pattern_Baseline_ListBaselineSlots_0",
       "2 0, 2 1, 1 0, 4 1, 5 2, 2 3",
       {"baseline", "policy", "policyID", "slots"},
       ""},
      {"pattern_Baseline_RetryBaselineBackfillJobs_0",
       "2 0, 2 1, 2 2, 2 3",
       {"internal", "baseline", "backfill", "jobs"},
       "retry"},
      {"pattern_Mitigations_GetBGPUpdatesSummary_0",
       "2 0, 2 1, 2 2",
       {"mitigations", "bgp", "update-stats"},
       ""},
      {"pattern_Subpolicies_List_3",
       "2 0, 1 0, 4 1, 5 1, 2 2",
       {"policies", "parentIDs", "subpolicies"},
       "search"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = by_name.find(c.name);
    // Stops the test on a missing name, because the lines below read through the iterator.
    ASSERT_NE(it, by_name.end());
    EXPECT_EQ(Ops(it->second), c.ops);
    EXPECT_EQ(it->second.pool, c.pool);
    EXPECT_EQ(it->second.verb, c.verb);
  }
}

// Checks which bindings have a query filter and what each filter covers. Only 22 of the 74
// bindings have one: of the four Subpolicies_List bindings, for example, _0 and _2 do and _1 and
// _3 do not.
TEST_F(StartAlertingTest, QueryFiltersInBindingOrder) {
  // The vector keeps registration order for the comparison of the whole list; the map beside it is
  // for looking up single filters afterwards.
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  std::map<std::string, schema::Filter> by_name;
  for (const schema::NamedFilter& f : registry_->Filters()) {
    if (!Ours(f.name, "filter_")) continue;
    got.emplace_back(f.name, f.filter.Paths());
    by_name.emplace(f.name, f.filter);
  }
  using Paths = std::vector<std::string>;
  // An empty path list is still a filter and has to be listed; a binding without a filter does not
  // appear at all. For an update, the body field comes first, followed by the path variables
  // inside it.
  EXPECT_THAT(
      got, ElementsAreArray(std::vector<std::pair<std::string, Paths>>{
               {"filter_Alarms_List_0", {}},
               {"filter_Alarms_Get_0", {"id"}},
               {"filter_Subpolicies_List_0", {}},
               {"filter_Subpolicies_List_2", {"parentIDs"}},
               {"filter_Subpolicies_Update_0", {"subpolicy", "subpolicy.parentID", "subpolicy.id"}},
               {"filter_Policies_List_0", {}},
               {"filter_Policies_Update_0", {"policy", "policy.id"}},
               {"filter_Policies_GetDimensionDisplayNames_0", {}},
               {"filter_Baseline_ListBaselineBackfillJobs_0", {}},
               {"filter_Baseline_GetBaselineBackfillJob_0", {"id"}},
               {"filter_Baseline_ListBaselineSlots_0", {"policyID"}},
               {"filter_Baseline_DeleteBaselineSlot_0", {"policyID"}},
               {"filter_Baseline_DeleteBaselineEntry_0", {"policyID"}},
               {"filter_Mitigations_List_0", {}},
               {"filter_Mitigations_AvailableActions_0", {}},
               {"filter_MitigationMethods_List_0", {}},
               {"filter_MitigationMethods_Update_0", {"method", "method.id"}},
               {"filter_MitigationPlatforms_List_0", {}},
               {"filter_MitigationPlatforms_ListStatuses_0", {}},
               {"filter_MitigationPlatforms_Update_0", {"platform", "platform.id"}},
               {"filter_SavedFilters_List_0", {}},
               {"filter_SavedFilters_Update_0", {"filter", "filter.id"}},
           }));

  // Tokens are numbered in order of first appearance, the body field's first.
  const schema::Filter& update = by_name.at("filter_Subpolicies_Update_0");
  EXPECT_THAT(update.tokens, ElementsAre("subpolicy", "parentID", "id"));
  // Each path is a list of indexes into the tokens, so {0, 1} reads subpolicy.parentID and {0, 2}
  // reads subpolicy.id. The token subpolicy is stored once and used by all three paths.
  EXPECT_THAT(update.paths, ElementsAre(ElementsAre(0), ElementsAre(0, 1), ElementsAre(0, 2)));
  EXPECT_TRUE(update.Covers("subpolicy.parentID"));
  // No path names thresholds; it is covered because the path {0} takes in everything below
  // subpolicy. updateMask starts with a different token and so stays open to the query.
  EXPECT_TRUE(update.Covers("subpolicy.thresholds"));
  EXPECT_FALSE(update.Covers("updateMask"));
  const schema::Filter& get = by_name.at("filter_Alarms_Get_0");
  EXPECT_TRUE(get.Covers("id"));
  // The filter of Get holds just the path variable id, so other request fields can still come from
  // the query.
  EXPECT_FALSE(get.Covers("includeRelatedAlarms"));
  // An empty filter leaves every query parameter to the request.
  EXPECT_FALSE(by_name.at("filter_Alarms_List_0").Covers("limit"));
}

TEST_F(StartAlertingTest, EveryEnumHasExactlyItsDeclaredValues) {
  // (enum, number of values, a number the enum does not declare)
  const std::tuple<const char*, size_t, int> cases[] = {
      {"Severity", 6, 6},
      {"ActivationMode", 3, 3},
      {"PolicyStatus", 4, 4},
      {"FilterConnector", 3, 3},
      {"FilterOperator", 21, 21},
      {"MitigationSource", 3, 3},
      {"MitigationState", 17, 1},
      {"MitigationEvent", 18, 18},
      {"MitigationThreshold.Strategy", 4, 4},
      {"ThresholdCondition.Operator", 8, 8},
      {"ThresholdCondition.Type", 9, 9},
      {"ThresholdFallback.Op", 6, 6},
      {"ThresholdRatioSettings.Direction", 3, 2},
      {"ThresholdMode", 5, 5},
      {"ThresholdDirection", 3, 3},
      {"ThresholdStatus", 3, 3},
      {"AggregateFunction", 7, 7},
      {"SynTestType", 2, 2},
      {"BaselineAggregate", 13, 13},
      {"BaselineSeasonality", 4, 4},
      {"BaselineAlarmTrigger", 19, 19},
      {"AlarmStatsDimension", 4, 4},
      {"AlarmState", 4, 4},
      {"AlarmHistoryEvent", 5, 5},
      {"AlarmsRequest.PastOrPresent", 4, 4},
      {"SuppressionDimensionType", 4, 4},
  };
  for (const auto& [name, count, undeclared] : cases) {
    SCOPED_TRACE(name);
    const schema::EnumTable* t = registry_->FindEnumTable(std::string(kPackage) + name);
    // A misspelt or unregistered enum gives null; stopping here keeps the lines below from using
    // it.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->names.size(), count);
    // The table maps both ways, number to name and name to number. Equal sizes show that no two
    // names share a number, since a shared one would make the names map the smaller.
    EXPECT_EQ(t->values.size(), count);
    EXPECT_EQ(t->names.count(undeclared), 0u);
  }
  const schema::EnumTable* direction =
      registry_->FindEnumTable("tarvex.api.alerting.v0.ThresholdRatioSettings.Direction");
  ASSERT_NE(direction, nullptr);
  // Lists the whole enum to show the gap: 3 follows 1, and 2 has no name.
  EXPECT_THAT(direction->names, ElementsAre(Pair(0, "DirectionBoth"), Pair(1, "DirectionRight"),
                                            Pair(3, "DirectionLeft")));
  const schema::EnumTable* state =
      registry_->FindEnumTable("tarvex.api.alerting.v0.MitigationState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->values.at("ackRequired"), 2);
  // The highest number is 17, although the enum has 17 values counting from 0, because 1 is left
  // out.
  EXPECT_EQ(state->values.at("startWait"), 17);
  const schema::EnumTable* filter_op =
      registry_->FindEnumTable("tarvex.api.alerting.v0.FilterOperator");
  ASSERT_NE(filter_op, nullptr);
  // The last of the 21 operators, numbered 0 to 20.
  EXPECT_EQ(filter_op->names.at(20), "notExists");
  const schema::EnumTable* aggregate =
      registry_->FindEnumTable("tarvex.api.alerting.v0.BaselineAggregate");
  ASSERT_NE(aggregate, nullptr);
  EXPECT_EQ(aggregate->names.at(11), "REL_MAX");
  EXPECT_EQ(aggregate->values.at("None"), 0);
}

// Start-up has to fill the package's global file handles, one for each of its twelve files, and
// they have to point at the files the registry knows.
TEST_F(StartAlertingTest, FileHandlesAreSet) {
  namespace ap = ::schemas::alerting::backend::v0::alertproto;
  const schema::FileHandle* handles[] = {
      &ap::File_tarvex_alerting_backend_v0_alertproto_alarms_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_alert_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_baseline_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_common_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_errors_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_filter_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_insights_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_mitigation_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_policy_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_subpolicy_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_suppression_proto,
      &ap::File_tarvex_alerting_backend_v0_alertproto_threshold_proto,
  };
  for (const schema::FileHandle* h : handles) {
    // An unset handle stops the test here, before its descriptor is used for the name.
    ASSERT_TRUE(*h);
    // Compares addresses, not content: looking the file up by its own name must lead to the very
    // descriptor the handle holds.
    EXPECT_EQ(registry_->FindFile(h->get()->name()), h->get());
  }
  // The same ten services are listed by name in Ours; a new service has to be added there too, or
  // its patterns and filters would be skipped without notice.
  EXPECT_EQ(ap::File_tarvex_alerting_backend_v0_alertproto_alert_proto.get()->service_count(), 10);
}

}  // namespace
}  // namespace schemas
