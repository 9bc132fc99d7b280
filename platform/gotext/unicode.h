// Unicode simple case mapping, case folding and white space of single code points, as Go's
// unicode package gives them. The tables are generated at build time from the Unicode Character
// Database (gen_case_tables.py).
#pragma once

#include <string>

namespace platform::gotext {

// The simple lower-, upper-case mapping of `r` (one code point to one); `r` itself when it has
// none. Values outside U+0000..U+10FFFF map to themselves.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

// The next code point after `r` among those equivalent to it under simple case folding, wrapping
// round to the smallest: 'A' gives 'a', 'a' gives 'A', 'K' gives 'k', 'k' gives U+212A (KELVIN
// SIGN), U+212A gives 'K'. Code points without equivalents give themselves.
char32_t SimpleFold(char32_t r);

// White space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the other code points with
// the Unicode White_Space property.
bool IsSpace(char32_t r);

// Appends `r` in UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace platform::gotext
