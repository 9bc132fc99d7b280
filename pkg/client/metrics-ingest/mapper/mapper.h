// Metric maps (YAML, decoded strictly): per measurement, the schema it maps to, which tag or
// field fills which schema column (by label), and which fills a standard record column.
//
//   schema: host_mem_metrics
//   metric: mem
//   columns: [{label: Total, expression: total}]
//   standard_columns: [{name: OUT_BYTES, expression: bytes}]
//
// A map must name a schema of the set and only labels that schema has; expressions are kept as
// text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/client/metrics-ingest/schema/schema.h"
#include "pkg/common/customs/customs.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace client::metrics_ingest::mapper {

struct ColumnMap {
  std::string Label;
  std::string Expression;
};

struct StandardColumnMap {
  std::string Name;
  std::string Expression;
};

struct MetricMap {
  std::string Schema;
  std::string Metric;
  std::vector<ColumnMap> Columns;
  std::vector<StandardColumnMap> StandardColumns;
};

// The standard record columns a map may name, with the record fields they stand for.
using Uint32Setter = void (zyflow::BVF::*)(uint32_t);
using Uint64Setter = void (zyflow::BVF::*)(uint64_t);
struct InetSetters {
  void (zyflow::BVF::*v4)(uint32_t);
  void (zyflow::BVF::*v6)(zyflow::Bytes);
};
extern const std::map<std::string, Uint32Setter> uint32Cols;
extern const std::map<std::string, Uint64Setter> uint64Cols;
extern const std::map<std::string, InetSetters> inetCols;

class Mapper {
 public:
  Mapper(kit::v1::logger::Logger log, uint32_t device_id, schema::Set schemas,
         customs::ColumnMap custom_name_to_id)
      : log_(std::move(log)),
        deviceId_(device_id),
        schemas_(std::move(schemas)),
        customNameToId_(std::move(custom_name_to_id)) {}

  // Loads a map, checks it against the schemas ("No schema definition found for %s",
  // "Schema %s has no column definition for %s") and stores it under its measurement name.
  platform::Status Add(std::string_view yaml);
  const MetricMap* Get(std::string_view metric) const;
  const std::map<std::string, MetricMap, std::less<>>& Maps() const { return maps_; }
  const schema::Set& Schemas() const { return schemas_; }
  uint32_t DeviceId() const { return deviceId_; }
  const customs::ColumnMap& CustomNameToId() const { return customNameToId_; }

 private:
  kit::v1::logger::Logger log_;
  uint32_t deviceId_;
  schema::Set schemas_;
  std::map<std::string, MetricMap, std::less<>> maps_;
  customs::ColumnMap customNameToId_;
};

extern const std::vector<std::string_view> kCarriedMaps;

// The schema set, a copy of the device's columns and the carried maps.
platform::Result<std::unique_ptr<Mapper>> NewPopulatedMapper(uint32_t device_id,
                                                             customs::ColumnMap custom_columns,
                                                             const kit::v1::logger::Logger& log);

}  // namespace client::metrics_ingest::mapper
