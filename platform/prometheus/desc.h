// Descriptors of metric families: what a collector promises to export, checked when it is
// registered so that one registry never exposes two incompatible families under one name.
#pragma once

#include <prometheus/labels.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result/result.h"

namespace platform::prometheus {

using Labels = ::prometheus::Labels;  // name -> value, ordered by name

// Members left out of a designated initializer are empty.
struct Desc {
  std::string fq_name{};
  std::string help{};
  Labels const_labels{};
  std::vector<std::string> variable_labels{};
  // Set when the descriptor could not be made as asked (a wrapping label that clashes, a bucket
  // layout the metric rejects); registration then fails with this text.
  std::string error{};

  // Names that the exposition format accepts, no label used twice, no reserved "__" label
  // names, label values that are valid UTF-8.
  Status Validate() const;
  // Identity within a registry: the name and the constant label values.
  uint64_t Id() const;
  // What must agree between descriptors of one name: the help text and all label names.
  uint64_t DimHash() const;
  // "Desc{fqName: ..., help: ..., constLabels: {...}, variableLabels: [...]}" for error texts.
  std::string String() const;
};

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
bool ValidUtf8(std::string_view text);

}  // namespace platform::prometheus
