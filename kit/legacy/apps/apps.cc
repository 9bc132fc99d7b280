#include "kit/legacy/apps/apps.h"

#include <array>

namespace kit::legacy::apps {
namespace {

// Code points of the table: best effort, class selectors, assured forwarding, expedited
// forwarding and the low-latency voice-admit point.
constexpr std::array<uint8_t, 26> kDscps = {0,  1,  2,  3,  4,  8,  10, 12, 14, 16, 18, 20, 22,
                                            24, 26, 28, 30, 32, 34, 36, 38, 40, 44, 46, 48, 56};

constexpr std::array<bool, 64> MakeTable() {
  std::array<bool, 64> t{};
  for (uint8_t d : kDscps) t[d] = true;
  return t;
}
constexpr std::array<bool, 64> kKnown = MakeTable();

}  // namespace

bool TosToDscp::Contains(uint32_t tos) const { return tos <= 0xFF && kKnown[tos >> 2]; }

}  // namespace kit::legacy::apps
