/*
 * Turns successive readings of a counter into growth since the last stored reading. `GetDelta`
 * only looks; storing is a separate step, and the JSON pair carries both fields, reading an absent
 * key as empty.
 */
#include "pkg/util/counters/counters.h"

namespace counters {

uint64_t CounterSet::GetDelta(std::string_view name, uint64_t current) const {
  auto it = Values.find(std::string(name));
  // Without this test a drop from 100 to 40 would wrap the unsigned subtraction to 2^64 - 60.
  if (it == Values.end() || current < it->second) return 0;
  return current - it->second;
}

uint64_t CounterSet::SetValueAndReturnDelta(std::string_view name, uint64_t current) {
  // Must come before the store; afterwards `current` would be compared with itself and give 0.
  uint64_t delta = GetDelta(name, current);
  Values[std::string(name)] = current;
  return delta;
}

std::optional<uint64_t> CounterSet::GetCur(std::string_view name) const {
  auto it = Values.find(std::string(name));
  if (it == Values.end()) return std::nullopt;
  return it->second;
}

void CounterSet::SetValue(const std::map<std::string, std::string>& oid_to_name,
                          std::string_view oid, uint64_t value) {
  auto it = oid_to_name.find(std::string(oid));
  if (it != oid_to_name.end()) Values[it->second] = value;
}

size_t CounterSet::HeapBytes() const {
  size_t n = IntId.size();
  for (const auto& [name, value] : Values) n += CounterBytes(name);
  return n;
}

void to_json(nlohmann::json& j, const CounterSet& s) {
  j = nlohmann::json{{"values", s.Values}, {"intId", s.IntId}};
}

void from_json(const nlohmann::json& j, CounterSet& s) {
  s.Values = j.value("values", std::map<std::string, uint64_t>{});
  s.IntId = j.value("intId", std::string());
}

}  // namespace counters
