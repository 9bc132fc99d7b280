// Spans of time as text, in Go's notation: "1h2m3.5s", "20m0s", "1.5ms", "250µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::gotext {

// The text of `d` as Go prints a time.Duration. A span under one second uses the largest of
// ns, µs (U+00B5) and ms that keeps the number at least 1 ("500ns", "2µs", "1.000001ms"); from
// one second up it is hours, minutes and seconds, leading zero units left out ("1.5s", "20m0s",
// "25h1m1s"). Fractions carry no trailing zeros; negative spans start with "-"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a span written as an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit: "300ms", "-1.5h", "2h45m", "1.5µs". Units are ns, us, µs (U+00B5
// or U+03BC), ms, s, m and h; "0" alone needs no unit. Fails with Go's messages:
//   time: invalid duration "<text>"            (bad syntax or out of range)
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform::gotext
