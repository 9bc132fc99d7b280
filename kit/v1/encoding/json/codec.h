// The kit's JSON codec: encodes and decodes nlohmann::json values with the conventional text
// rules of the system's JSON: object members sorted by key (byte order), '<', '>' and '&' in
// strings written as \u003c, \u003e and \u0026, U+2028/U+2029 escaped, invalid UTF-8 as
// \ufffd, floating-point numbers in their shortest form (plain for magnitudes in [1e-6, 1e21),
// exponent otherwise). NaN and infinities cannot be encoded.
//
//   auto text = kit::v1::encoding::json::Default().Marshal(value);  // Result<std::string>
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace kit::v1::encoding::json {

class Codec {
 public:
  virtual ~Codec() = default;
  virtual platform::Result<std::string> Marshal(const nlohmann::json& value) const = 0;
  // Each member on its own line, starting with `prefix` and indented by `indent` per level.
  virtual platform::Result<std::string> MarshalIndent(const nlohmann::json& value,
                                                      std::string_view prefix,
                                                      std::string_view indent) const = 0;
  virtual platform::Result<nlohmann::json> Unmarshal(std::string_view text) const = 0;
};

// The process-wide default codec.
const Codec& Default();

// Parses `text`. The one way to turn a JSON syntax error into an error text: it names the place
// ("json: syntax error at line 2, column 7 (byte 19)") and never quotes what was read there, so
// a setting that holds a secret (a password, a community) cannot leak it through its parse error.
// Unmarshal of the default codec reports its errors the same way.
platform::Result<nlohmann::json> Parse(std::string_view text);

// The error text of a parse error of `text` at byte offset `byte` (1-based, as the parser counts:
// the byte it stopped at), without any of the text.
std::string SyntaxErrorAt(std::string_view text, size_t byte);

// Appends `s` as a JSON string with the codec's escaping (see above).
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace kit::v1::encoding::json
