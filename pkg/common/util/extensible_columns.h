// Custom columns fed from IPFIX information elements of a given enterprise and element id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result/result.h"
#include "platform/zlog/zlog.h"

namespace common::util {

// Custom-columns map of a device: column name to column id.
using CustomColumnMap = std::unordered_map<std::string, uint32_t>;

struct ExtensibleColumn {
  std::string Label;       // "dimension_label"
  std::string ColumnName;  // "custom_column"
  std::string IpfixType;   // "original_type"
  uint32_t Enterprise = 0;
  uint16_t Field = 0;     // "element_id"
  uint32_t ColumnId = 0;  // from the custom-columns map
  nlohmann::json Metadata = nlohmann::json::object();
  std::string MetricType;  // metadata "metric_type"
  bool Bitfield = false;   // metadata "bitfield" gave a valid "low:high"
  uint8_t Low = 0;
  uint8_t High = 0;
};

class ExtensibleColumnSet {
 public:
  virtual ~ExtensibleColumnSet() = default;
  virtual std::vector<ExtensibleColumn> AllColumns() const = 0;
  // The column with that column id, or an all-empty column.
  virtual const ExtensibleColumn& ColumnById(uint32_t column_id) const = 0;
  // The columns of that enterprise and element id, in load order.
  virtual const std::vector<ExtensibleColumn>& ColumnsByField(uint32_t enterprise,
                                                              uint16_t field) const = 0;
  // The column id of the first column of that enterprise and element id.
  virtual std::pair<uint32_t, bool> LookupColumn(uint32_t enterprise, uint16_t field) const = 0;
  virtual std::pair<uint32_t, bool> LookupColumnByName(std::string_view label) const = 0;
};

// Keeps the columns whose ColumnName is in `columns` (setting ColumnId) and logs
// "Loading extensible columns, N ENT ids found".
std::shared_ptr<const ExtensibleColumnSet> NewExtensibleColumnSet(
    std::vector<ExtensibleColumn> list, const CustomColumnMap& columns,
    const platform::zlog::Logger& log);

// New form: a JSON array of column objects (keys matched without regard to case). Metadata
// "metric_type" and "bitfield" are read (and complaints logged) before the filter.
platform::Result<std::shared_ptr<const ExtensibleColumnSet>> NewExtensibleColumnSetFromJson(
    std::string_view json, const CustomColumnMap& columns, const platform::zlog::Logger& log);

// Old form: {"<enterprise>": {"<element id>": "<column name>", ...}, ...}. Only the by-field
// index is filled.
platform::Result<std::shared_ptr<const ExtensibleColumnSet>> ExtensibleColumnSetFromOldJson(
    std::string_view json, const CustomColumnMap& columns, const platform::zlog::Logger& log);

}  // namespace common::util
