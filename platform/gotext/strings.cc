/*
 * Cuts a text at each separator in one left-to-right pass and copies each piece into a string of
 * its own.
 */
#include "platform/gotext/strings.h"

namespace platform::gotext {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace platform::gotext
