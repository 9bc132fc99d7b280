// Value printers shared by the JSON and literal forms of records, matching what a standard JSON
// encoder prints: escaped strings, padded standard Base64, and the shortest round-trip form of
// a 32-bit float.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zyflow {

// Appends `s` as a quoted JSON string. Escapes '"' and '\\'; \b, \f, \n, \r and \t by their
// short forms and other control bytes as \u00XX; '<', '>' and '&' as \u003c, \u003e and \u0026;
// U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the RFC 4648 standard Base64 encoding of `data`, with '=' padding.
void AppendBase64(std::string& out, std::span<const uint8_t> data);

// Appends the shortest decimal that reads back as `f`: fixed notation, or exponent notation
// ("1e-7", "1.5e+21") when |f| < 1e-6 or |f| >= 1e21. Returns false, appending nothing, for NaN
// and infinities, which JSON cannot carry.
bool AppendFloat32(std::string& out, float f);

}  // namespace zyflow
