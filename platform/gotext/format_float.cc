/*
 * Turns floating-point values into text in two stages. std::to_chars supplies the shortest
 * round-trip digits, which are split into a digit string and a decimal point position; a layout
 * step then writes them with or without an exponent. Sign, infinities and NaN are handled before
 * the split, so it sees finite magnitudes. The JSON variant chooses the layout by magnitude and
 * then trims the finished text.
 */
#include "platform/gotext/format_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::gotext {
namespace {

// Shortest round-trip decimal digits of a finite magnitude: value = 0.d1d2d3... x 10^point.
// Zero has no digits and point 0.
struct Decimal {
  std::string digits;
  // 123.456 is "123456" with point 3; 0.00012 is "12" with point -3.
  int point = 0;
};

// The to_chars overload decides how many digits are needed: 0.1f yields just "1" as a float, but
// "10000000149011612" as a double.
Decimal ShortestDigits(double magnitude, int bits) {
  char buf[64];
  std::to_chars_result res =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(magnitude),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view text(buf, res.ptr - buf);  // d[.ddd]e±xx
  Decimal d;
  if (magnitude == 0) return d;
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars accepts a minus sign but rejects a plus, which would leave the exponent at 0.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Scientific form has one digit before the point and Decimal has none: 1.5e-07 becomes "15" with
  // point -6.
  d.point = exponent + 1;
  return d;
}

void AppendE(std::string& out, const Decimal& d) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  int exponent = d.digits.empty() ? 0 : d.point - 1;
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  exponent = std::abs(exponent);
  if (exponent < 10) out += '0';
  out += std::to_string(exponent);
}

// Positions outside the digits read as '0', which pads both ends: "15" with point 7 gives 1500000,
// and "12" with point -3 gives 0.00012.
void AppendF(std::string& out, const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  auto digit_at = [&](int i) { return i >= 0 && i < n ? d.digits[i] : '0'; };
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += digit_at(i);
  } else {
    out += '0';
  }
  if (n > d.point) {
    out += '.';
    for (int i = d.point; i < n; ++i) out += digit_at(i);
  }
}

}  // namespace

std::string FormatFloat(double v, char format, int bits) {
  // Narrowing comes before the infinity test, so 1e39 with 32 bits is reported as +Inf.
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // A test for v < 0 would lose the sign of negative zero.
  if (std::signbit(v)) out += '-';
  const Decimal d = ShortestDigits(std::fabs(v), bits);
  bool exponential = format == 'e';
  if (format == 'g') {
    const int exponent = d.point - 1;
    exponential = exponent < -4 || exponent >= 6;
  }
  if (exponential) {
    AppendE(out, d);
  } else {
    AppendF(out, d);
  }
  return out;
}

Result<std::string> FormatJsonFloat(double v, int bits) {
  if (bits == 32) v = static_cast<float>(v);
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + FormatFloat(v, 'g', bits));
  const double magnitude = std::fabs(v);
  bool exponential = false;
  if (magnitude != 0) {
    // Float values are compared with float limits: 1e-6f widened to double is slightly below 1e-6
    // and would wrongly get an exponent.
    exponential = bits == 32 ? (static_cast<float>(magnitude) < 1e-6f ||
                                static_cast<float>(magnitude) >= 1e21f)
                             : (magnitude < 1e-6 || magnitude >= 1e21);
  }
  std::string out = FormatFloat(v, exponential ? 'e' : 'f', bits);
  // "e-07" becomes "e-7"; JSON readers need no padding.
  const std::size_t n = out.size();
  // "1e-07" matches and loses its 0; "1e-10" has a 1 in that place and stays.
  if (exponential && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

}  // namespace platform::gotext
