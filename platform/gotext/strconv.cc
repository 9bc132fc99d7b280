/*
 * Parses decimal integers against a largest allowed magnitude and words failures like Go's strconv
 * package. Signed and unsigned parsing share one digit loop; the signed side first strips a single
 * sign and picks the limit to suit it. Errors quote the caller's whole text, sign included.
 */
#include "platform/gotext/strconv.h"

#include <string>

#include "platform/gotext/quote.h"

namespace platform::gotext {
namespace {

Error NumError(std::string_view fn, std::string_view text, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + Quote(text) + ": " +
               std::string(what));
}

// The magnitude of a run of decimal digits, or which error it gives.
enum class Digits { kOk, kSyntax, kRange };
// Stops at the first failure and leaves `out` untouched. With max 255, "256x" is a range error
// because the x is not reached.
Digits Magnitude(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return Digits::kSyntax;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Digits::kSyntax;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: with max 255 and n = 25, digit 5 passes (25 > 25 is false) and
    // digit 6 fails (25 > 24).
    if (n > (max - d) / 10) return Digits::kRange;
    n = n * 10 + d;
  }
  out = n;
  return Digits::kOk;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so that width is handled apart.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  switch (Magnitude(text, max, n)) {
    case Digits::kSyntax:
      return Fail(NumError("ParseUint", text, "invalid syntax"));
    case Digits::kRange:
      return Fail(NumError("ParseUint", text, "value out of range"));
    case Digits::kOk:
      break;
  }
  return n;
}

namespace {

Result<int64_t> SignedNumber(std::string_view fn, std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // magnitude of the lowest value
  uint64_t n = 0;
  // For 8 bits the limits are 128 with a minus and 127 without.
  switch (Magnitude(s, neg ? cutoff : cutoff - 1, n)) {
    case Digits::kSyntax:
      return Fail(NumError(fn, text, "invalid syntax"));
    case Digits::kRange:
      return Fail(NumError(fn, text, "value out of range"));
    case Digits::kOk:
      break;
  }
  // Negating while unsigned lets 2^63 become the lowest int64_t without signed overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int bits) {
  return SignedNumber("ParseInt", text, bits);
}

Result<int64_t> Atoi(std::string_view text) { return SignedNumber("Atoi", text, 64); }

}  // namespace platform::gotext
