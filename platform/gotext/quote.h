// Double-quoted text with backslash escapes, as Go's %q verb prints a string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::gotext {

// `s` between double quotes. A double quote and a backslash get a backslash; the control
// characters BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r \t \v; other bytes below 0x20,
// DEL, and every byte that is not part of valid UTF-8 become \x and two lower-case hex digits;
// other non-printable characters become \u and four, or \U and eight, lower-case hex digits.
// Printable characters, beyond ASCII too, stay as they are (in UTF-8).
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// Bytes of an outside text that an error text or an answer quotes.
inline constexpr size_t kExcerptBytes = 64;
// An outside text as an error text or an answer shows it: Quote(s) when it has at most `limit`
// bytes, else Quote of its first `limit` bytes (cut before a character they would split)
// followed by "... [<size> bytes]".
std::string QuoteExcerpt(std::string_view s, size_t limit = kExcerptBytes);

// Like Quote, but printable only in ASCII: every character beyond ASCII becomes \u and four, or
// \U and eight, lower-case hex digits, as Go's strconv.QuoteToASCII writes it.
std::string QuoteToASCII(std::string_view s);
void AppendQuotedASCII(std::string& out, std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space; false for other
// spaces, control and format characters, surrogates, private-use and unassigned code points.
bool IsPrint(char32_t r);

// Decodes the UTF-8 sequence at the start of `s` (which is not empty). Returns the code point and
// its length in bytes, or {U+FFFD, 1} for a byte that does not begin a valid, complete, shortest
// sequence of a code point other than a surrogate.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s);

// Whether `s` is entirely valid UTF-8: no sequence DecodeRune refuses.
bool ValidUtf8(std::string_view s);

}  // namespace platform::gotext
