/*
 * Steps from one sample header to the next by the declared lengths and counts flow and counter
 * samples. Faults in the datagram header return through Failed with a single error kind. Faults
 * met in a sample return through Mismatch, which hands back the declared total as flows. The whole
 * outcome travels in the returned FlowCount.
 */
#include "pkg/flow/sflow/count_flows.h"

#include <string>

#include "pkg/flow/sflow/parser_internal.h"

namespace flow::sflow {
namespace {

using internal::LoadBe32;

FlowCount Failed(int64_t flows, const platform::ErrorKind& kind) {
  return FlowCount{flows, 0, platform::Error(kind)};
}

// ErrMismatchInCounting joined with `cause`: one error that is both, with both texts.
FlowCount Mismatch(int64_t total, const platform::ErrorKind& cause) {
  std::string text = std::string(ErrMismatchInCounting.name) + "\n" + cause.name;
  return FlowCount{total, 0,
                   platform::Error::Wrap(std::move(text), platform::Error(std::string(), &cause),
                                         &ErrMismatchInCounting)};
}

}  // namespace

FlowCount CountFlows(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  const size_t size = data.size();
  if (size < 8) return Failed(0, ErrDataTooShort);
  if (LoadBe32(p) != 5) return Failed(0, ErrUnsupportedSflowVersion);
  // Offset just past the agent address: 8 bytes of version and address type, plus 4 address bytes
  // for 12 or 16 for 24.
  size_t h;
  switch (LoadBe32(p + 4)) {
    case 1:
      h = 12;
      break;
    case 2:
      h = 24;
      break;
    default:
      return Failed(0, ErrUnsupportedAddressType);
  }
  if (size < h + 16) return Failed(0, ErrDataTooShort);
  const int64_t total = LoadBe32(p + h + 12);
  if (total > sflowMaxFlowsPerPacket) return Failed(total, ErrDataTooLong);
  // A remainder too short for one sample header is no error: 5 declared samples with 4 bytes left
  // give 5 flows.
  if (size < h + 24) return FlowCount{total, 0, std::nullopt};

  int64_t flows = 0;
  int64_t counters = 0;
  size_t pos = h + 16;
  while (pos < size && flows + counters < total) {
    if (size - pos < 8) return Mismatch(total, ErrDataTooShort);
    switch (LoadBe32(p + pos)) {
      case dataFormatFlowSample:
      case dataFormatExpandedFlowSample:
        ++flows;
        break;
      case dataFormatCounterSample:
      case dataFormatExpandedCounterSample:
        ++counters;
        break;
      default:
        return Mismatch(total, ErrUnsupportedDataFormat);
    }
    // Rounds up to a multiple of 4 in 64 bits: 7 becomes 8, and 0xFFFFFFFD becomes 2^32, where 32
    // bits would wrap to 0 and pass the next test.
    const uint64_t length = (uint64_t{LoadBe32(p + pos + 4)} + 3) & ~uint64_t{3};
    if (length > size - pos - 8) return Mismatch(total, ErrDataTooShort);
    pos += 8 + length;
  }
  if (flows + counters == total) return FlowCount{flows, counters, std::nullopt};
  return FlowCount{total, 0,
                   platform::Error::Wrap("flows = " + std::to_string(flows) +
                                             ", counters = " + std::to_string(counters) +
                                             ", total = " + std::to_string(total),
                                         platform::Error(ErrMismatchInCounting))};
}

}  // namespace flow::sflow
