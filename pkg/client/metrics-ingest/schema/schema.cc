/*
 * Turns YAML text into checked metric schemas and keeps them in a set keyed by schema name.
 * LoadSchema decodes a document, validates its columns in one pass and indexes them by label in
 * the same pass. Set::Add stores a schema only after that whole path has succeeded, so a rejected
 * document leaves the set as it was. The allowed column names and metric types are namespace-scope
 * vectors filled during static initialization, so loading must not run from another source file's
 * static initializers, where they may still be empty.
 */
#include "pkg/client/metrics-ingest/schema/schema.h"

#include <algorithm>

#include "platform/yamlstrict/yamlstrict.h"

namespace client::metrics_ingest::schema {
namespace {

// The list is built from four numbered ranges: 33 STR names, 10 INT, 10 INT64_ and 5 INET_, which
// gives 58. A schema can only use a key produced here, so widening a range is what makes new keys
// loadable.
std::vector<std::string> MakeColumnNames() {
  std::vector<std::string> out;
  // Pads to two digits, so 7 gives "07" and 32 stays "32". Keys are compared as exact text, so
  // "STR7" in a schema would be rejected.
  auto two = [](int i) { return (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i <= 32; ++i) out.push_back("STR" + two(i));
  for (int i = 0; i <= 9; ++i) out.push_back("INT" + two(i));
  for (int i = 0; i <= 9; ++i) out.push_back("INT64_" + two(i));
  for (int i = 0; i <= 4; ++i) out.push_back("INET_" + two(i));
  return out;
}

// Passed to the Map call in LoadSchema to decode each entry of custom_columns. It sees only the
// column's body, not its key, so Name is left for LoadSchema to fill in.
platform::Status DecodeColumn(const YAML::Node& node, CustomColumn& c) {
  return platform::yamlstrict::Decoder("schema.CustomColumn")
      .Field("label", c.Label)
      .Field("is_metric", c.IsMetric)
      .Field("metric_type", c.Type)
      .Field("is_count", c.IsCount)
      .Field("is_bytes", c.IsBytes)
      .Field("greek_prefix", c.GreekPrefix)
      .Run(node);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

const std::vector<std::string> CustomColumnNames = MakeColumnNames();
const std::vector<std::string> MetricTypes = {"avg", "sum"};

// The first failure ends the load: YAML syntax, then field decoding, then the column checks.
// Columns are visited in the map's sorted key order, so with several bad columns the error names
// the one whose key sorts first.
platform::Result<MetricSchema> LoadSchema(std::string_view yaml) {
  auto node = platform::yamlstrict::Load(yaml);
  if (!node) return tl::unexpected(node.error());
  MetricSchema s;
  auto st = platform::yamlstrict::Decoder("schema.MetricSchema")
                .Field("name", s.Name)
                .Field("app_proto", s.AppProto)
                .Field("display_name", s.DisplayName)
                .Field("group_name", s.GroupName)
                .Field("full_data_only", s.FullDataOnly)
                .Map<CustomColumn>("custom_columns", s.CustomColumns, DecodeColumn)
                .Run(*node);
  if (!st) return tl::unexpected(st.error());
  for (auto& [key, column] : s.CustomColumns) {
    if (!Contains(CustomColumnNames, key)) {
      return platform::Fail(key + " is not a valid custom column name");
    }
    // An empty type is not in MetricTypes either, so a metric column that gives no metric_type
    // fails here.
    if (column.IsMetric && !Contains(MetricTypes, column.Type)) {
      return platform::Fail("In column \"" + column.Label + "\", " + column.Type +
                            " is not a valid metric type");
    }
    // The reverse rule: with is_metric false, even a valid type such as "avg" is an error.
    if (!column.IsMetric && !column.Type.empty()) {
      return platform::Fail("Column \"" + column.Label +
                            "\" is not a metric, but has a metric type");
    }
    // Name must be set before the next line, because LabelToColumns holds a copy of the column and
    // not a reference. If two columns share a label, the one whose key sorts later replaces the
    // earlier: INT64_00 would win over INT00.
    column.Name = key;
    s.LabelToColumns[column.Label] = column;
  }
  return s;
}

platform::Status Set::Add(std::string_view yaml) {
  auto s = LoadSchema(yaml);
  if (!s) return tl::unexpected(s.error());
  // The name is copied before the schema is moved, so the map key and the stored schema's own Name
  // both keep the text. Adding a second schema of the same name replaces the first.
  std::string name = s->Name;
  schemas_.insert_or_assign(std::move(name), std::move(*s));
  return platform::Ok();
}

// Returns null for an unknown name. The pointer refers to the entry inside the map, so it must not
// outlive the set; adding other schemas does not move it, but adding the same name again
// overwrites what it points to.
const MetricSchema* Set::Get(std::string_view name) const {
  auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : &it->second;
}

platform::Result<Set> NewPopulatedSet() {
  Set s;
  // The status of Add is dropped, so a document that fails to load is simply absent from the set
  // while the others still load.
  for (std::string_view doc : kCarriedSchemas) (void)s.Add(doc);
  return s;
}

}  // namespace client::metrics_ingest::schema
