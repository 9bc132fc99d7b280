// The three description formats, their checks and the sets the program carries.
#include "pkg/client/metrics-ingest/mapper/mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/metrics-ingest/influx/influx.h"
#include "pkg/client/metrics-ingest/schema/schema.h"
#include "platform/zlog/writer.h"

namespace client::metrics_ingest {
namespace {

using ::testing::HasSubstr;

// Gives each caller a logger with a fresh in-memory writer. No test here reads what is logged.
kit::v1::logger::Logger Log() {
  return kit::v1::logger::Logger(std::make_shared<platform::zlog::StringWriter>());
}

TEST(Influx, LoadsAndChecks) {
  // The first tag states a type and the second has none, to show that both end up as "String". The
  // fields cover three accepted types: UInteger64, Float64 and String.
  auto k = influx::LoadKind(
      "measurement: m\ntags:\n  - {name: host, type: Float64}\n  - {name: dc}\n"
      "fields:\n  - {name: a, type: UInteger64}\n  - {name: b, type: Float64}\n"
      "  - {name: c, type: String}\n");
  ASSERT_TRUE(k) << k.error().What();
  EXPECT_EQ(k->Measurement, "m");
  ASSERT_EQ(k->Tags.size(), 2u);
  EXPECT_EQ(k->Tags[0].Type, "String");  // whatever the document says
  EXPECT_EQ(k->Tags[1].Type, "String");
  EXPECT_EQ(k->Fields[1].Type, "Float64");

  // Each pair holds a document and its complete error text. Together they cover an unsupported
  // type, a missing type, an unknown key at the top level and inside a list item, and a repeated
  // key. The type names in the messages come from the strings given to Decoder, so renaming those
  // breaks these cases.
  const std::pair<std::string, std::string> rejected[] = {
      {"measurement: m\nfields:\n  - {name: a, type: Int64}\n", "invalid type Int64 for field a"},
      {"measurement: m\nfields:\n  - {name: a}\n", "invalid type  for field a"},
      {"measurement: m\nunit: s\n",
       "yaml: unmarshal errors:\n  line 2: field unit not found in type influx.Kind"},
      {"measurement: m\nfields:\n  - {name: a, type: Float64, unit: s}\n",
       "yaml: unmarshal errors:\n  line 3: field unit not found in type influx.KV"},
      {"measurement: m\nmeasurement: n\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"measurement\" already defined at line 1"},
  };
  for (const auto& [doc, want] : rejected) {
    auto got = influx::LoadKind(doc);
    ASSERT_FALSE(got) << doc;
    // Compares the whole message, so a change in spacing or line numbering fails the test as well.
    EXPECT_EQ(got.error().What(), want) << doc;
  }

  // Two documents named "m" and one failing document named "x" must leave exactly one entry: the
  // second "m" replaces the first, and "x" is never stored.
  influx::Set set(Log());
  ASSERT_TRUE(set.Add("measurement: m\nfields: [{name: a, type: Float64}]\n"));
  ASSERT_TRUE(set.Add("measurement: m\nfields: [{name: b, type: String}]\n"));
  ASSERT_FALSE(set.Add("measurement: x\nfields: [{name: b, type: Bad}]\n"));
  EXPECT_EQ(set.Kinds().size(), 1u);
  EXPECT_EQ(set.Get("m")->Fields.at(0).Name, "b");  // the later one
}

TEST(Schema, LoadsAndChecks) {
  // The columns are keyed by their fixed names and carry labels. STR00 and INET_04 share the label
  // "Name", so three columns give only two entries in LabelToColumns.
  auto s = schema::LoadSchema(
      "name: s\napp_proto: 99\ndisplay_name: S\ngroup_name: G\nfull_data_only: true\n"
      "custom_columns:\n"
      "  STR00: {label: Name}\n"
      "  INT64_09: {label: Bytes, is_metric: true, metric_type: sum, is_bytes: true, "
      "greek_prefix: true}\n"
      "  INET_04: {label: Name}\n");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->AppProto, 99u);
  EXPECT_TRUE(s->FullDataOnly);
  // The document has no name inside the column, so this shows that the loader fills Name from the
  // mapping key.
  EXPECT_EQ(s->CustomColumns.at("INT64_09").Name, "INT64_09");
  EXPECT_TRUE(s->CustomColumns.at("INT64_09").GreekPrefix);
  ASSERT_EQ(s->LabelToColumns.size(), 2u);
  // Two columns with one label: one of them holds it (the order of columns is not fixed).
  EXPECT_THAT(s->LabelToColumns.at("Name").Name, ::testing::AnyOf("STR00", "INET_04"));

  // The first two cases pin the column names: INT10 lies past INT09, and str00 fails because case
  // matters. The next three tie is_metric and metric_type together: a metric needs a valid type,
  // and a column that isn't a metric may not have one. With no metric_type the message has an
  // empty name, hence the two spaces after the comma. The rest are decoding errors, which carry a
  // line number counted from 1.
  const std::pair<std::string, std::string> rejected[] = {
      {"name: s\ncustom_columns:\n  INT10: {label: x}\n",
       "INT10 is not a valid custom column name"},
      {"name: s\ncustom_columns:\n  str00: {label: x}\n",
       "str00 is not a valid custom column name"},
      {"name: s\ncustom_columns:\n  INT00: {label: x, is_metric: true}\n",
       "In column \"x\",  is not a valid metric type"},
      {"name: s\ncustom_columns:\n  INT00: {label: x, is_metric: true, metric_type: max}\n",
       "In column \"x\", max is not a valid metric type"},
      {"name: s\ncustom_columns:\n  STR01: {label: y, metric_type: avg}\n",
       "Column \"y\" is not a metric, but has a metric type"},
      {"name: s\napp_proto: seven\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `seven` into uint64"},
      {"name: s\ncustom_columns:\n  STR01: {label: y, unit: s}\n",
       "yaml: unmarshal errors:\n  line 3: field unit not found in type schema.CustomColumn"},
      {"name: s\ncustom_columns:\n  STR01: {label: y}\n  STR01: {label: z}\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"STR01\" already defined at line 3"},
  };
  for (const auto& [doc, want] : rejected) {
    auto got = schema::LoadSchema(doc);
    ASSERT_FALSE(got) << doc;
    EXPECT_EQ(got.error().What(), want) << doc;
  }
  // The total fits the column families that the udr description lists: 33 STR, 10 INT, 10 INT64
  // and 5 INET names make 58.
  EXPECT_EQ(schema::CustomColumnNames.size(), 58u);
  EXPECT_EQ(schema::CustomColumnNames.front(), "STR00");
  // STR00 to STR32 take the indexes 0 to 32, so the INT names start at 33. This and the two
  // neighbouring checks fix the order of the list as well as its length.
  EXPECT_EQ(schema::CustomColumnNames[33], "INT00");
  EXPECT_EQ(schema::CustomColumnNames.back(), "INET_04");
}

TEST(Mapper, ChecksMapsAgainstSchemas) {
  auto schemas = schema::NewPopulatedSet();
  ASSERT_TRUE(schemas);
  // Built directly rather than through NewPopulatedMapper, so it starts with schemas but no maps
  // and the count at the end covers only what this test adds.
  mapper::Mapper m(Log(), 7, std::move(*schemas), {{"INT00", 1}});
  // The label exists in the schema, so the map is accepted even though its standard column has an
  // unknown name and a meaningless expression. Add keeps both as text.
  ASSERT_TRUE(
      m.Add("schema: host_mem_metrics\nmetric: mymem\ncolumns:\n"
            "  - {label: Total, expression: total}\n"
            "standard_columns:\n  - {name: NOT_CHECKED, expression: anything at all}\n"));
  EXPECT_EQ(m.Get("mymem")->StandardColumns.at(0).Name, "NOT_CHECKED");
  // One case for each kind of refusal: an unknown schema, a label that differs from "Total" only
  // in case, and a misspelled key caught by the strict decoder before the schema is looked up.
  const std::pair<std::string, std::string> rejected[] = {
      {"schema: nope\nmetric: m\n", "No schema definition found for nope"},
      {"schema: host_mem_metrics\nmetric: m\ncolumns:\n  - {label: total, expression: total}\n",
       "Schema host_mem_metrics has no column definition for total"},
      {"schema: host_mem_metrics\nmetric: m\ncolumns:\n  - {label: Total, expr: total}\n",
       "yaml: unmarshal errors:\n  line 4: field expr not found in type mapper.ColumnMap"},
  };
  for (const auto& [doc, want] : rejected) {
    auto got = m.Add(doc);
    ASSERT_FALSE(got) << doc;
    EXPECT_EQ(got.error().What(), want) << doc;
  }
  // Only "mymem" is left, which shows that the rejected documents stored nothing under "m".
  EXPECT_EQ(m.Maps().size(), 1u);
}

// The carried sets: every document loads and passes the checks, with the names and counts the
// descriptions are known by.
TEST(Carried, SetsLoadWhole) {
  // Loads the documents one by one because NewPopulatedSet discards errors. Here a failure prints
  // its reason along with the document. The error is read only when the check fails, since the
  // streamed text isn't evaluated otherwise.
  for (std::string_view doc : influx::kCarriedKinds) {
    auto k = influx::LoadKind(doc);
    EXPECT_TRUE(k) << k.error().What() << "\n" << doc;
  }
  auto kinds = influx::NewPopulatedSet(Log());
  // Measurement name, number of tags and number of fields. For cpu the 22 fields are 11 usage_ and
  // 11 time_ values. These numbers have to follow each edit of the YAML in kinds.cc.
  const std::tuple<std::string, size_t, size_t> want_kinds[] = {
      {"udr", 40, 43},
      {"cpu", 2, 22},
      {"mem", 0, 36},
      {"oci_flow_log", 19, 8},
      {"BGP4-MIB::bgpPeer", 13, 8},
      {"ciscoRasMonitorMIBObjects", 1, 18},
      {"tarvex.snmp", 12, 14},
      {"cloudwatch_aws_vpn", 3, 4},
      {"cloudwatch_aws_transit_gateway", 4, 8},
      {"cloudwatch_aws_nat_gateway", 2, 13},
      {"cloudwatch_aws_elb", 4, 17},
      {"cloudwatch_aws_ec2", 5, 17},
  };
  // With the lookups below, this catches additions as well as losses. Two documents with the same
  // measurement name would also show up, since they'd collapse into one entry.
  EXPECT_EQ(kinds->Kinds().size(), 12u);
  for (const auto& [name, tags, fields] : want_kinds) {
    const influx::Kind* k = kinds->Get(name);
    ASSERT_NE(k, nullptr) << name;
    EXPECT_EQ(k->Tags.size(), tags) << name;
    EXPECT_EQ(k->Fields.size(), fields) << name;
  }
  int float_fields = 0;
  // Each comparison adds 0 or 1. The two Float64 fields of mem are available_percent and
  // used_percent, and its other 34 are UInteger64.
  for (const auto& f : kinds->Get("mem")->Fields) float_fields += f.Type == "Float64";
  EXPECT_EQ(float_fields, 2);

  for (std::string_view doc : schema::kCarriedSchemas) {
    auto s = schema::LoadSchema(doc);
    EXPECT_TRUE(s) << s.error().What() << "\n" << doc;
  }
  auto schemas = schema::NewPopulatedSet();
  ASSERT_TRUE(schemas);
  // Schema name, AppProto, group, number of columns and FullDataOnly. The oci_flow_log row stands
  // out, with protocol 0, an empty group and FullDataOnly false.
  const std::tuple<std::string, uint64_t, std::string, size_t, bool> want_schemas[] = {
      {"snmp_device_metrics", 12, "Device Metrics", 8, true},
      {"snmp_interface_metrics", 5, "Device Metrics", 15, true},
      {"host_cpu_metrics", 14, "Device Metrics", 13, true},
      {"host_mem_metrics", 15, "Device Metrics", 5, true},
      {"zytranslate_cisco_ras", 19, "Cisco", 19, true},
      {"zytranslate_general_bgp", 25, "BGP", 20, true},
      {"oci_flow_log", 0, "", 17, false},
      {"aws_ec2_metrics", 20, "AWS Metrics", 22, true},
      {"aws_elb_metrics", 21, "AWS Metrics", 21, true},
      {"aws_vpn_metrics", 22, "AWS Metrics", 7, true},
      {"aws_transit_gateway_metrics", 24, "AWS Metrics", 11, true},
      {"aws_nat_gateway_metrics", 23, "AWS Metrics", 15, true},
  };
  EXPECT_EQ(schemas->Schemas().size(), 12u);
  for (const auto& [name, proto, group, columns, full] : want_schemas) {
    const schema::MetricSchema* s = schemas->Get(name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->AppProto, proto) << name;
    EXPECT_EQ(s->GroupName, group) << name;
    EXPECT_EQ(s->CustomColumns.size(), columns) << name;
    // Equal sizes mean that no two columns of a schema share a label. A repeated label would
    // collapse in LabelToColumns, as the Schema test shows, and a map could then reach only one of
    // the columns.
    EXPECT_EQ(s->LabelToColumns.size(), columns) << name;
    EXPECT_EQ(s->FullDataOnly, full) << name;
  }
  EXPECT_EQ(schemas->Get("aws_transit_gateway_metrics")->DisplayName, "AWS Tansit Gateway Metrics");

  // The local variable has the same name as the namespace, yet mapper:: still works below, because
  // a name before :: is looked up only among namespaces and types.
  auto mapper = mapper::NewPopulatedMapper(7, {{"INT00", 3}}, Log());
  ASSERT_TRUE(mapper);
  for (std::string_view doc : mapper::kCarriedMaps) {
    // The maps are already loaded, but their statuses were dropped, so each is added again to see
    // the result. That replaces entries under the same names and leaves the count unchanged.
    auto st = (*mapper)->Add(doc);
    EXPECT_TRUE(st) << st.error().What() << "\n" << doc;
  }
  // Metric, schema, number of columns and number of standard columns. Only oci_flow_log fills
  // standard columns. The cloudwatch_aws_elb map has 20 columns against 21 in its schema, which is
  // allowed because Add doesn't require a map to cover the schema.
  const std::tuple<std::string, std::string, size_t, size_t> want_maps[] = {
      {"cpu", "host_cpu_metrics", 13, 0},
      {"mem", "host_mem_metrics", 5, 0},
      {"ciscoRasMonitorMIBObjects", "zytranslate_cisco_ras", 19, 0},
      {"BGP4-MIB::bgpPeer", "zytranslate_general_bgp", 20, 0},
      {"tarvex.snmp", "snmp_interface_metrics", 15, 0},
      {"oci_flow_log", "oci_flow_log", 17, 8},
      {"cloudwatch_aws_ec2", "aws_ec2_metrics", 22, 0},
      {"cloudwatch_aws_elb", "aws_elb_metrics", 20, 0},
      {"cloudwatch_aws_transit_gateway", "aws_transit_gateway_metrics", 11, 0},
      {"cloudwatch_aws_nat_gateway", "aws_nat_gateway_metrics", 15, 0},
      {"cloudwatch_aws_vpn", "aws_vpn_metrics", 7, 0},
  };
  // One fewer than the 12 measurements and the 12 schemas: udr has no map, and no map uses
  // snmp_device_metrics.
  EXPECT_EQ((*mapper)->Maps().size(), 11u);
  for (const auto& [metric, schema_name, columns, standard] : want_maps) {
    const mapper::MetricMap* m = (*mapper)->Get(metric);
    ASSERT_NE(m, nullptr) << metric;
    EXPECT_EQ(m->Schema, schema_name) << metric;
    EXPECT_EQ(m->Columns.size(), columns) << metric;
    EXPECT_EQ(m->StandardColumns.size(), standard) << metric;
    // Every expression is a tag or field of the measurement, possibly times a constant.
    const influx::Kind* k = kinds->Get(metric);
    // Ties the sets together: a map is of use only for a measurement that is described under
    // exactly the same name.
    ASSERT_NE(k, nullptr) << metric;
    for (const auto& c : m->Columns) {
      // Keeps the text before the first space, so "a * 8" gives "a". Without a space, find returns
      // npos and substr keeps the whole expression. An expression that starts with a constant
      // would therefore fail the search below.
      std::string name = c.Expression.substr(0, c.Expression.find(' '));
      bool found = false;
      for (const auto& t : k->Tags) found |= t.Name == name;
      for (const auto& f : k->Fields) found |= f.Name == name;
      EXPECT_TRUE(found) << metric << ": " << c.Expression;
    }
  }
  // This is the name of a schema, not of a measurement, and maps are found by measurement only.
  EXPECT_EQ((*mapper)->Get("snmp_device_metrics"), nullptr);
  // The custom columns passed to NewPopulatedMapper must come out unchanged, and loading the maps
  // doesn't alter them.
  EXPECT_EQ((*mapper)->CustomNameToId().at("INT00"), 3u);
  // The sizes guard the setter tables against a dropped entry, but not against a name paired with
  // the wrong setter.
  EXPECT_EQ(mapper::uint32Cols.size(), 17u);
  EXPECT_EQ(mapper::uint64Cols.size(), 4u);
  EXPECT_EQ(mapper::inetCols.size(), 2u);
}

}  // namespace
}  // namespace client::metrics_ingest
