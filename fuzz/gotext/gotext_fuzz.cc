// Arbitrary bytes through the text helpers: quoting always yields clean UTF-8 between quotes,
// any duration that parses formats back to text that parses to the same value, and any finite
// float's text reads back to the same float. Case mapping yields valid UTF-8 that folds equal to
// itself, and trimming leaves a piece of the input.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/gotext/duration.h"
#include "platform/gotext/format_float.h"
#include "platform/gotext/quote.h"
#include "platform/gotext/strings.h"

namespace gotext = platform::gotext;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckQuoted(std::string_view q) {
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  std::string_view body = q.substr(1, q.size() - 2);
  while (!body.empty()) {
    auto d = gotext::DecodeRune(body);
    Check(!(d.width == 1 && d.rune == 0xFFFD));  // only valid UTF-8 comes out
    Check(d.rune >= 0x20 && d.rune != 0x7F);     // no raw control bytes
    if (d.rune == '"') Check(false);             // inner quotes are always escaped
    if (d.rune == '\\') {
      Check(body.size() >= 2);
      body.remove_prefix(1);  // the escaped character or escape letter
    }
    body.remove_prefix(d.width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuoted(gotext::Quote(text));

  for (const std::string& mapped : {gotext::ToLower(text), gotext::ToUpper(text)}) {
    for (std::string_view rest = mapped; !rest.empty();) {
      auto d = gotext::DecodeRune(rest);
      Check(!(d.width == 1 && d.rune == 0xFFFD));
      rest.remove_prefix(d.width);
    }
    Check(gotext::EqualFold(mapped, mapped));
  }
  const std::string_view trimmed = gotext::TrimSpace(text);
  Check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + size);

  if (auto d = gotext::ParseDuration(text)) {
    auto again = gotext::ParseDuration(gotext::FormatDuration(*d));
    Check(again.has_value() && *again == *d);
  } else {
    Check(d.error().What().rfind("time: ", 0) == 0);
  }

  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    if (std::isfinite(v)) {
      for (char format : {'e', 'f', 'g'}) {
        Check(std::strtod(gotext::FormatFloat(v, format).c_str(), nullptr) == v);
      }
      auto json = gotext::FormatJsonFloat(v);
      Check(json.has_value() && std::strtod(json->c_str(), nullptr) == v);
      const float f = static_cast<float>(v);
      if (std::isfinite(f)) {
        Check(std::strtof(gotext::FormatFloat(v, 'g', 32).c_str(), nullptr) == f);
      }
    }
  }
  return 0;
}
