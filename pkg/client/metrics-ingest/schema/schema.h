// Metric schemas (YAML, decoded strictly):
//
//   name: host_mem_metrics
//   app_proto: 15
//   display_name: Host Memory Metrics
//   group_name: Device Metrics
//   full_data_only: true
//   custom_columns:
//     INT64_00: {label: Total, is_metric: true, metric_type: avg, is_bytes: true}
//
// Loading checks every column key against CustomColumnNames and every metric column's type
// against MetricTypes, and builds LabelToColumns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace client::metrics_ingest::schema {

using CustomColumnName = std::string;
using MetricType = std::string;

// "STR00".."STR32", "INT00".."INT09", "INT64_00".."INT64_09", "INET_00".."INET_04" (58).
extern const std::vector<std::string> CustomColumnNames;
// "avg", "sum".
extern const std::vector<std::string> MetricTypes;

struct CustomColumn {
  CustomColumnName Name;  // set on loading from the column's key
  std::string Label;
  bool IsMetric = false;
  MetricType Type;
  bool IsCount = false;
  bool IsBytes = false;
  bool GreekPrefix = false;
};

struct MetricSchema {
  std::string Name;
  uint64_t AppProto = 0;
  std::string DisplayName;
  std::string GroupName;
  bool FullDataOnly = false;
  std::map<CustomColumnName, CustomColumn> CustomColumns;
  std::map<std::string, CustomColumn> LabelToColumns;  // built on loading
};

platform::Result<MetricSchema> LoadSchema(std::string_view yaml);

class Set {
 public:
  platform::Status Add(std::string_view yaml);
  const MetricSchema* Get(std::string_view name) const;
  const std::map<std::string, MetricSchema, std::less<>>& Schemas() const { return schemas_; }

 private:
  std::map<std::string, MetricSchema, std::less<>> schemas_;
};

extern const std::vector<std::string_view> kCarriedSchemas;

// The carried schemas; the error is always empty.
platform::Result<Set> NewPopulatedSet();

}  // namespace client::metrics_ingest::schema
