/*
 * Maps, folds and classifies single code points by binary search, and encodes them as UTF-8. ASCII
 * case mapping and white space up to U+00FF are settled by comparisons before a table is read. The
 * searches need the included tables sorted by `from`.
 */
#include "platform/gotext/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace platform::gotext {
namespace {

struct CasePair {
  std::uint32_t from;
  std::uint32_t to;
};

#include "platform/gotext/case_tables.inc"

constexpr char32_t kMaxRune = 0x10FFFF;

// The pair of `table` whose `from` is `r`, or null.
template <size_t N>
const CasePair* Find(const CasePair (&table)[N], char32_t r) {
  const CasePair* end = std::end(table);
  const CasePair* it = std::lower_bound(std::begin(table), end, r,
                                        [](const CasePair& p, char32_t v) { return p.from < v; });
  // lower_bound gives the first pair not below `r`, which may be a later code point or the end.
  return it != end && it->from == r ? it : nullptr;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const CasePair* p = Find(kToLower, r);
  return p != nullptr ? p->to : r;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  const CasePair* p = Find(kToUpper, r);
  return p != nullptr ? p->to : r;
}

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  // Must come before the case mappings: for 'k' those would give 'K' and skip U+212A.
  if (const CasePair* p = Find(kCaseOrbit, r)) return p->to;
  // Outside the listed orbits a code point has at most one other case.
  if (char32_t l = ToLowerRune(r); l != r) return l;
  return ToUpperRune(r);
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  // Here a pair is an inclusive range. Only the last range starting at or before `r` can hold it.
  const CasePair* end = std::end(kWhiteSpace);
  const CasePair* it = std::upper_bound(std::begin(kWhiteSpace), end, r,
                                        [](char32_t v, const CasePair& p) { return v < p.from; });
  return it != std::begin(kWhiteSpace) && r <= std::prev(it)->to;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace platform::gotext
