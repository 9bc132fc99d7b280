// Strict decoding of YAML documents into records: a mapping key that the record does not have,
// or a key given twice in one mapping, is an error, as are values of the wrong kind. yaml-cpp's
// exceptions stay inside; failures come back as values.
//
//   auto doc = platform::yamlstrict::Load(text);
//   platform::yamlstrict::Decoder d("influx.Kind");
//   std::string name;
//   std::vector<KV> tags;
//   d.Field("measurement", name).Seq("tags", tags, DecodeKV);
//   if (auto st = d.Run(*doc); !st) ...
//
// Error texts: "yaml: unmarshal errors:\n  line N: field unit not found in type influx.Kind",
// "... line N: mapping key \"name\" already defined at line M", "... line N: cannot unmarshal
// !!str `x` into uint64"; a document that does not parse: "yaml: line N: <reason>".
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace platform::yamlstrict {

// Parses one document; an empty text is a null node.
Result<YAML::Node> Load(std::string_view text);

// Scalar decoders; a null node leaves the target at its zero value.
Status Decode(const YAML::Node& node, std::string& out);
Status Decode(const YAML::Node& node, uint64_t& out);
Status Decode(const YAML::Node& node, bool& out);

// Decodes one mapping into named targets.
class Decoder {
 public:
  explicit Decoder(std::string type_name) : type_(std::move(type_name)) {}

  template <typename T>
  Decoder& Field(std::string key, T& out) {
    fields_[std::move(key)] = [&out](const YAML::Node& n) { return Decode(n, out); };
    return *this;
  }
  // A sequence of records, each decoded by `each`.
  template <typename T>
  Decoder& Seq(std::string key, std::vector<T>& out,
               std::function<Status(const YAML::Node&, T&)> each) {
    fields_[std::move(key)] = [&out, each](const YAML::Node& n) -> Status {
      out.clear();
      if (n.IsNull()) return Ok();
      if (!n.IsSequence()) return KindError(n, "[]");
      for (const auto& item : n) {
        T v{};
        if (auto st = each(item, v); !st) return st;
        out.push_back(std::move(v));
      }
      return Ok();
    };
    return *this;
  }
  // A mapping from text keys to records, each decoded by `each` (keys must be unique too).
  template <typename T>
  Decoder& Map(std::string key, std::map<std::string, T>& out,
               std::function<Status(const YAML::Node&, T&)> each) {
    fields_[std::move(key)] = [&out, each](const YAML::Node& n) -> Status {
      out.clear();
      if (n.IsNull()) return Ok();
      if (!n.IsMap()) return KindError(n, "map");
      if (auto st = CheckUniqueKeys(n); !st) return st;
      for (const auto& kv : n) {
        std::string k;
        if (auto st = Decode(kv.first, k); !st) return st;
        T v{};
        if (auto st = each(kv.second, v); !st) return st;
        out[k] = std::move(v);
      }
      return Ok();
    };
    return *this;
  }

  // Decodes `node` (a mapping, or null for an empty record).
  Status Run(const YAML::Node& node) const;

  // The error of a node of the wrong kind for a target named `go_type`.
  static Status KindError(const YAML::Node& node, std::string_view target);
  static Status CheckUniqueKeys(const YAML::Node& node);

 private:
  std::string type_;
  std::map<std::string, std::function<Status(const YAML::Node&)>> fields_;
};

}  // namespace platform::yamlstrict
