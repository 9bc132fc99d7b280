// Floating-point numbers as text, in Go's notation: the fewest digits that read back to the same
// value, laid out as Go's %v and its JSON encoder do.
#pragma once

#include <string>

#include "platform/result/result.h"

namespace platform::gotext {

// The shortest text that reads back to `v` as a float64 (`bits` 64) or float32 (`bits` 32; `v`
// is first rounded to float). `format` picks the layout:
//   'e': d.ddde±dd (at least two exponent digits): "1e+21", "1.5e-07"
//   'f': no exponent: "1000000", "0.000001"
//   'g': 'e' when the decimal exponent is below -4 or at least 6, else 'f': "100000", "1e+06"
// (any other letter acts as 'f')
// Infinities and NaN are "+Inf", "-Inf" and "NaN"; negative zero keeps its sign ("-0").
std::string FormatFloat(double v, char format = 'g', int bits = 64);

// The text of `v` as Go's %v prints a float64 or float32: FormatFloat(v, 'g', bits).
inline std::string FormatFloatV(double v, int bits = 64) { return FormatFloat(v, 'g', bits); }

// The number as Go's JSON encoder writes it: 'f' layout, except 'e' when the magnitude is
// below 1e-6 or at least 1e21 (zero excepted), with a negative exponent's leading zero dropped
// ("1e-7", "1.5e+21"). Infinities and NaN have no JSON form and fail with
// `json: unsupported value: <text>`.
Result<std::string> FormatJsonFloat(double v, int bits = 64);

}  // namespace platform::gotext
