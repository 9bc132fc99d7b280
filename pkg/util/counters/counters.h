// The last value of each counter of one interface, from which pollers compute deltas. Not safe
// for concurrent use: each poller keeps its sets to its own thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace counters {

struct CounterSet {
  std::map<std::string, uint64_t> Values;  // "values"
  std::string IntId;                       // "intId"

  // current - stored; 0 for a counter not seen before or one that went back (wrapped or reset).
  uint64_t GetDelta(std::string_view name, uint64_t current) const;
  // GetDelta, then stores `current`.
  uint64_t SetValueAndReturnDelta(std::string_view name, uint64_t current);
  std::optional<uint64_t> GetCur(std::string_view name) const;
  // Stores `value` under the counter name that `oid` maps to; nothing when it maps to none.
  void SetValue(const std::map<std::string, std::string>& oid_to_name, std::string_view oid,
                uint64_t value);
  // The bytes its id and counters hold beyond the struct, as tables bounded in bytes count them
  // (each counter also costs its map node, taken as 64 bytes).
  size_t HeapBytes() const;
  // What one counter of that name adds to HeapBytes.
  static size_t CounterBytes(std::string_view name) { return 64 + name.size(); }
};

inline CounterSet NewCounterSet() { return {}; }
inline CounterSet NewCounterSetWithId(std::string int_id) { return {{}, std::move(int_id)}; }

void to_json(nlohmann::json& j, const CounterSet& s);
void from_json(const nlohmann::json& j, CounterSet& s);

}  // namespace counters
