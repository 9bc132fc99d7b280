/*
 * Decodes YAML into typed values, refusing unknown fields, repeated keys and scalars of the wrong
 * form. Load parses the text into a node. Decoder::Run takes a map node, checks its keys, and
 * passes each value to the handler that fields_ holds for its key; the Decode overloads convert
 * single scalars. Both Load and Run turn YAML exceptions into failed results.
 */
#include "platform/yamlstrict/yamlstrict.h"

#include <charconv>

namespace platform::yamlstrict {
namespace {

constexpr char kUnmarshal[] = "yaml: unmarshal errors:\n  line ";

int Line(const YAML::Node& node) { return node.Mark().line + 1; }

// Whatever is neither a map nor a sequence is called !!str, a plain 5 included.
std::string Tag(const YAML::Node& node) {
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  return "!!str";
}

Status Unmarshal(const YAML::Node& node, const std::string& what) {
  return Fail(kUnmarshal + std::to_string(Line(node)) + ": " + what);
}

}  // namespace

Result<YAML::Node> Load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

Status Decoder::KindError(const YAML::Node& node, std::string_view target) {
  std::string value = node.IsScalar() ? node.Scalar() : std::string();
  return Unmarshal(node, "cannot unmarshal " + Tag(node) +
                             (node.IsScalar() ? " `" + value + "`" : std::string()) + " into " +
                             std::string(target));
}

Status Decoder::CheckUniqueKeys(const YAML::Node& node) {
  std::map<std::string, int> seen;
  for (const auto& kv : node) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    // Keeps the line of the first use; the error is placed at the repeat and names that earlier
    // line. Keys that are not scalars all count as the empty string.
    auto [it, fresh] = seen.emplace(key, Line(kv.first));
    if (!fresh) {
      return Unmarshal(kv.first, "mapping key \"" + key + "\" already defined at line " +
                                     std::to_string(it->second));
    }
  }
  return Ok();
}

Status Decode(const YAML::Node& node, std::string& out) {
  // A null leaves `out` as the caller set it, so defaults survive; the other overloads do the
  // same.
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) return Decoder::KindError(node, "string");
  out = node.Scalar();
  return Ok();
}

Status Decode(const YAML::Node& node, uint64_t& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) return Decoder::KindError(node, "uint64");
  const std::string& s = node.Scalar();
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "12ab". A minus sign or a value past 64 bits fails too, and `out` is written only on success.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Decoder::KindError(node, "uint64");
  }
  out = v;
  return Ok();
}

Status Decode(const YAML::Node& node, bool& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) return Decoder::KindError(node, "bool");
  const std::string& s = node.Scalar();
  // Only these spellings count; "yes" and "on" are refused.
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
  } else if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
  } else {
    return Decoder::KindError(node, "bool");
  }
  return Ok();
}

Status Decoder::Run(const YAML::Node& node) const {
  try {
    // An absent or null node passes as an empty map, and no handler runs.
    if (!node.IsDefined() || node.IsNull()) return Ok();
    if (!node.IsMap()) return KindError(node, type_);
    // Checked before the loop, so a repeated key fails the map before any handler has run.
    if (auto st = CheckUniqueKeys(node); !st) return st;
    for (const auto& kv : node) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      auto it = fields_.find(key);
      if (it == fields_.end()) {
        return Unmarshal(kv.first, "field " + key + " not found in type " + type_);
      }
      // The first failure ends the loop, but whatever earlier handlers stored stays in place.
      if (auto st = it->second(kv.second); !st) return st;
    }
    return Ok();
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace platform::yamlstrict
