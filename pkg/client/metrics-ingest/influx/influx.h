// Descriptions of line-protocol measurements (YAML, decoded strictly):
//
//   measurement: cpu
//   tags:   [{name: host}]                 # always of type "String"
//   fields: [{name: usage_user, type: Float64}]
//
// NewPopulatedSet loads the twelve descriptions the program carries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "platform/result/result.h"

namespace client::metrics_ingest::influx {

struct KV {
  std::string Name;
  std::string Type;
};

struct Kind {
  std::string Measurement;
  std::vector<KV> Tags;
  std::vector<KV> Fields;
};

// Loads one description: decoded strictly, tags typed "String", every field's type one of
// metric::validTypes ("invalid type %s for field %s").
platform::Result<Kind> LoadKind(std::string_view yaml);

class Set {
 public:
  explicit Set(kit::v1::logger::Logger log) : log_(std::move(log)) {}
  // Loads a description and stores it under its measurement name, replacing one of that name.
  platform::Status Add(std::string_view yaml);
  const Kind* Get(std::string_view measurement) const;
  const std::map<std::string, Kind, std::less<>>& Kinds() const { return kinds_; }

 private:
  kit::v1::logger::Logger log_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// The descriptions the program carries, in load order.
extern const std::vector<std::string_view> kCarriedKinds;

// A set holding the carried descriptions (a description that failed to load would be missing).
std::unique_ptr<Set> NewPopulatedSet(const kit::v1::logger::Logger& log);

}  // namespace client::metrics_ingest::influx
