/*
 * Checks metric descriptors and reduces them to two hashes that can be compared cheaply. Validate
 * stops at the first problem and names the descriptor through String. Id and DimHash feed their
 * strings to the same hasher in a fixed order, so equal content gives equal numbers.
 */
#include "platform/prometheus/desc.h"

#include <set>

#include "platform/gotext/quote.h"

namespace platform::prometheus {
namespace {

// FNV-1a over the parts, each followed by a separator byte that cannot occur in names.
class Hasher {
 public:
  // The separator keeps the borders between parts in the sum: "ab", "c" and "a", "bc" feed
  // different bytes.
  void Add(std::string_view s) {
    for (unsigned char c : s) Byte(c);
    Byte(0xff);
  }
  uint64_t Sum() const { return h_; }

 private:
  void Byte(unsigned char c) {
    h_ ^= c;
    h_ *= 1099511628211ull;
  }
  uint64_t h_ = 14695981039346656037ull;
};

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameRest(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(NameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(NameRest(c) || c == ':')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !NameStart(name[0])) return false;
  for (char c : name) {
    if (!NameRest(c)) return false;
  }
  return true;
}

Status Desc::Validate() const {
  if (!error.empty()) return Fail("descriptor " + String() + " is invalid: " + error);
  if (!ValidMetricName(fq_name)) {
    return Fail("descriptor " + String() + " is invalid: \"" + fq_name +
                "\" is not a valid metric name");
  }
  // One set serves both label kinds, so a name that is constant and also variable is a duplicate.
  // It holds views into the descriptor's own strings, which outlive it here.
  std::set<std::string_view> seen;
  auto check = [&](std::string_view name) -> Status {
    if (!ValidLabelName(name) || name.substr(0, 2) == "__") {
      return Fail("descriptor " + String() + " is invalid: \"" + std::string(name) +
                  "\" is not a valid label name");
    }
    if (!seen.insert(name).second) {
      return Fail("descriptor " + String() + " is invalid: duplicate label name \"" +
                  std::string(name) + "\"");
    }
    return Ok();
  };
  for (const auto& [name, value] : const_labels) {
    if (auto st = check(name); !st) return st;
    if (!ValidUtf8(value)) {
      return Fail("descriptor " + String() + " is invalid: label value of \"" + name +
                  "\" is not valid UTF-8");
    }
  }
  for (const auto& name : variable_labels) {
    if (auto st = check(name); !st) return st;
  }
  return Ok();
}

uint64_t Desc::Id() const {
  Hasher h;
  h.Add(fq_name);
  // Values go in by order of label name, since the map is sorted, and the names stay out: {a="1"}
  // and {b="1"} under one metric name share an Id, while DimHash takes the names in.
  for (const auto& [name, value] : const_labels) h.Add(value);
  return h.Sum();
}

uint64_t Desc::DimHash() const {
  Hasher h;
  h.Add(help);
  // The set sorts and merges both label kinds, so the order of variable_labels has no effect: [b,
  // a] and [a, b] hash alike, and so does a label moved from constant to variable.
  std::set<std::string_view> names;
  for (const auto& [name, value] : const_labels) names.insert(name);
  for (const auto& name : variable_labels) names.insert(name);
  for (auto name : names) h.Add(name);
  return h.Sum();
}

std::string Desc::String() const {
  std::string out = "Desc{fqName: \"" + fq_name + "\", help: \"" + help + "\", constLabels: {";
  bool first = true;
  for (const auto& [name, value] : const_labels) {
    if (!first) out += ",";
    first = false;
    out += name + "=\"" + value + "\"";
  }
  out += "}, variableLabels: [";
  for (size_t i = 0; i < variable_labels.size(); ++i) {
    if (i > 0) out += " ";
    out += variable_labels[i];
  }
  return out + "]}";
}

bool ValidUtf8(std::string_view text) { return gotext::ValidUtf8(text); }

}  // namespace platform::prometheus
