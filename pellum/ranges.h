// Range lists of tag criteria: AS numbers, ports, VLAN ids and IP protocols given as text ("7",
// "20-21"), parsed into range records, sorted and printed back in one canonical form (a single
// value without "-"). The list parsers keep what they accept and describe every rejected entry
// in an optional message sink; the flexible builders stop at their first problem.
//
//   std::string msg;
//   ASNRangesSlice r = ParseASNs({" 7 ", "10-5"}, &msg);  // (7, 7); msg "Invalid ASN range:
//   '10-5'" r.ToStringArray();                                     // {"7"}
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellum/tagging.h"

namespace pellum {

// An unsigned decimal of at most 32 (64) bits after removing Unicode white space around it:
// digits only, leading zeros allowed. Failure gives (0, false).
std::pair<uint32_t, bool> parseUint32(std::string_view str);
std::pair<uint64_t, bool> parseUint64(std::string_view str);

// Appends the formatted text to *errMsg, after "; " when it already holds text. Nothing happens
// when errMsg is null.
template <typename... Args>
void appendErrorMessage(std::string* errMsg, fmt::format_string<Args...> newError, Args&&... args) {
  if (errMsg == nullptr) return;
  if (!errMsg->empty()) *errMsg += "; ";
  fmt::format_to(std::back_inserter(*errMsg), newError, std::forward<Args>(args)...);
}

// A list of ranges whose canonical order is ascending by Start, then by End.
template <typename R>
class RangesSlice : public std::vector<R> {
 public:
  using std::vector<R>::vector;

  size_t Len() const { return this->size(); }
  bool Less(size_t i, size_t j) const {
    const R& a = (*this)[i];
    const R& b = (*this)[j];
    return a.Start != b.Start ? a.Start < b.Start : a.End < b.End;
  }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  void Sort();
  // Both sort the list in place first; a record is "Start" when Start equals End, else
  // "Start-End". String joins the texts with ",".
  std::string String();
  std::vector<std::string> ToStringArray();
};

using ASNRangesSlice = RangesSlice<ASNRange>;
using PortRangesSlice = RangesSlice<PortRange>;
using VLanRangesSlice = RangesSlice<VLanRange>;

extern template class RangesSlice<ASNRange>;
extern template class RangesSlice<PortRange>;
extern template class RangesSlice<VLanRange>;

// The records of the accepted texts, in input order. A VLAN id must be at most 4095.
ASNRangesSlice ParseASNs(const std::vector<std::string>& asns, std::string* errMsg);
PortRangesSlice ParsePorts(const std::vector<std::string>& ports, std::string* errMsg);
VLanRangesSlice ParseVLans(const std::vector<std::string>& vlans, std::string* errMsg);
// The values not above 255, in input order.
std::vector<uint32_t> ParseProtocols(const std::vector<uint32_t>& protocols, std::string* errMsg);

// One record per text, or no list and the first problem: "Invalid input", "Too many parts to
// range string: <text>", "Invalid start", "Invalid end", "Start is greater than End".
std::pair<std::optional<std::vector<FlexUint32Range>>, std::string> NewFlexUint32RangesFromStrings(
    const std::vector<std::string>& rangeStrs);
std::pair<std::optional<std::vector<FlexUint64Range>>, std::string> NewFlexUint64RangesFromStrings(
    const std::vector<std::string>& rangeStrs);

}  // namespace pellum
