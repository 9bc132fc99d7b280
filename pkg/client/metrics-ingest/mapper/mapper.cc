/*
 * Loads YAML maps that tie a measurement's tags and fields to the columns of a schema, and keeps
 * them by metric name. Mapper::Add decodes a document strictly, then checks its schema and labels
 * against the schema set the Mapper owns, so that set has to be in place before the first map is
 * added. NewPopulatedMapper keeps this order: it builds the schemas, hands them to the Mapper and
 * then adds the carried maps. The three tables here pair standard column names with the setters of
 * the flow record, and Add does not consult them.
 */
#include "pkg/client/metrics-ingest/mapper/mapper.h"

#include "platform/yamlstrict/yamlstrict.h"

namespace client::metrics_ingest::mapper {
namespace {

// The expression is taken as plain text. It is neither parsed nor compared with the measurement's
// tags and fields here.
platform::Status DecodeColumn(const YAML::Node& node, ColumnMap& c) {
  return platform::yamlstrict::Decoder("mapper.ColumnMap")
      .Field("label", c.Label)
      .Field("expression", c.Expression)
      .Run(node);
}

platform::Status DecodeStandard(const YAML::Node& node, StandardColumnMap& c) {
  return platform::yamlstrict::Decoder("mapper.StandardColumnMap")
      .Field("name", c.Name)
      .Field("expression", c.Expression)
      .Run(node);
}

}  // namespace

using zyflow::BVF;

// The values are pointers to member functions, so a caller applies one to a record with
// (record.*setter)(value). The parameter is 32 bits wide, and a larger integer passed to it would
// lose its upper bits. Names match exactly, including case.
const std::map<std::string, Uint32Setter> uint32Cols = {
    {"DST_AS", &BVF::SetDstAs},
    {"DST_GEO", &BVF::SetDstGeo},
    {"INPUT_PORT", &BVF::SetInputPort},
    {"L4_DST_PORT", &BVF::SetL4DstPort},
    {"L4_SRC_PORT", &BVF::SetL4SrcPort},
    {"OUTPUT_PORT", &BVF::SetOutputPort},
    {"PROTOCOL", &BVF::SetProtocol},
    {"SRC_AS", &BVF::SetSrcAs},
    {"SRC_GEO", &BVF::SetSrcGeo},
    {"TCP_FLAGS", &BVF::SetTcpFlags},
    {"TOS", &BVF::SetTos},
    {"VLAN_IN", &BVF::SetVlanIn},
    {"VLAN_OUT", &BVF::SetVlanOut},
    {"TCP_RETRANSMIT", &BVF::SetTcpRetransmit},
    {"SAMPLE_RATE", &BVF::SetSampleRate},
    {"SRC_MAC", &BVF::SetSrcMac},
    {"DST_MAC", &BVF::SetDstMac},
};

// Byte and packet counts are held apart from uint32Cols because their setters take 64 bits, which
// is a different pointer type.
const std::map<std::string, Uint64Setter> uint64Cols = {
    {"IN_BYTES", &BVF::SetInBytes},
    {"IN_PKTS", &BVF::SetInPkts},
    {"OUT_BYTES", &BVF::SetOutBytes},
    {"OUT_PKTS", &BVF::SetOutPkts},
};

// One column name leads to two setters, the IPv4 one first, taking the address as a 32-bit number,
// and the IPv6 one second, taking bytes. The caller has to choose by address family.
const std::map<std::string, InetSetters> inetCols = {
    {"INET_DST_ADDR", {&BVF::SetIpv4DstAddr, &BVF::SetIpv6DstAddr}},
    {"INET_SRC_ADDR", {&BVF::SetIpv4SrcAddr, &BVF::SetIpv6SrcAddr}},
};

// The checks run in the order syntax, structure, schema, labels, and the first failure is
// returned. Nothing is stored before all have passed, so a rejected document leaves an existing
// map for that metric as it was.
platform::Status Mapper::Add(std::string_view yaml) {
  auto node = platform::yamlstrict::Load(yaml);
  if (!node) return tl::unexpected(node.error());
  MetricMap m;
  auto st = platform::yamlstrict::Decoder("mapper.MetricMap")
                .Field("schema", m.Schema)
                .Field("metric", m.Metric)
                .Seq<ColumnMap>("columns", m.Columns, DecodeColumn)
                .Seq<StandardColumnMap>("standard_columns", m.StandardColumns, DecodeStandard)
                .Run(*node);
  if (!st) return st;
  const schema::MetricSchema* s = schemas_.Get(m.Schema);
  if (s == nullptr) return platform::Fail("No schema definition found for " + m.Schema);
  // Labels are compared exactly: host_mem_metrics has "Total", so a map asking for "total" is
  // refused. The check goes one way only, so a map may leave schema columns unfilled. Names in
  // StandardColumns are stored unchecked.
  for (const ColumnMap& c : m.Columns) {
    if (!s->LabelToColumns.contains(c.Label)) {
      return platform::Fail("Schema " + m.Schema + " has no column definition for " + c.Label);
    }
  }
  // Copied rather than moved out of m, so that the stored map still has its Metric. A second map
  // for the same metric replaces the first.
  std::string name = m.Metric;
  maps_.insert_or_assign(std::move(name), std::move(m));
  return platform::Ok();
}

// Null when no map exists for the metric. The key is the measurement name, not the schema name.
// The result points into maps_, so it lives no longer than the Mapper, and re-adding the metric
// overwrites what it points to.
const MetricMap* Mapper::Get(std::string_view metric) const {
  auto it = maps_.find(metric);
  return it == maps_.end() ? nullptr : &it->second;
}

// The two loading steps treat failure differently: an error from the schema set is returned to the
// caller, while a carried map that fails Add is just absent from the result.
platform::Result<std::unique_ptr<Mapper>> NewPopulatedMapper(uint32_t device_id,
                                                             customs::ColumnMap custom_columns,
                                                             const kit::v1::logger::Logger& log) {
  auto schemas = schema::NewPopulatedSet();
  if (!schemas) return tl::unexpected(schemas.error());
  // The schemas are moved in before any Add, because Add resolves every map against them. The
  // local result must not be read after this.
  auto m = std::make_unique<Mapper>(log, device_id, std::move(*schemas), std::move(custom_columns));
  for (std::string_view doc : kCarriedMaps) (void)m->Add(doc);
  return m;
}

}  // namespace client::metrics_ingest::mapper
