// A cheap count of the flow and counter samples of an sFlow v5 datagram, for the proxy's rate
// limiting. It reads the datagram header and the 8-byte header of each sample, nothing inside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/result/result.h"

namespace flow::sflow {

// Error kinds that callers test with Error::Is.
inline constexpr platform::ErrorKind ErrDataTooShort{"data is too short"};
inline constexpr platform::ErrorKind ErrDataTooLong{"data is too long"};
inline constexpr platform::ErrorKind ErrUnsupportedSflowVersion{"unsupported sflow version"};
inline constexpr platform::ErrorKind ErrUnsupportedAddressType{"unsupported address type"};
inline constexpr platform::ErrorKind ErrUnsupportedDataFormat{"unsupported data format"};
inline constexpr platform::ErrorKind ErrMismatchInCounting{"mismatch in counting"};

// The largest declared sample count that is walked.
inline constexpr int64_t sflowMaxFlowsPerPacket = 500;

inline constexpr uint32_t dataFormatFlowSample = 1;
inline constexpr uint32_t dataFormatCounterSample = 2;
inline constexpr uint32_t dataFormatExpandedFlowSample = 3;
inline constexpr uint32_t dataFormatExpandedCounterSample = 4;

struct FlowCount {
  // On success the flow samples; when the walk failed after the sample count was read, the
  // declared sample count (so that a caller can count every sample as a flow).
  int64_t flows = 0;
  // On success the counter samples; 0 on failure.
  int64_t counters = 0;
  // Empty on success. A walk that failed carries ErrMismatchInCounting, either joined with its
  // cause (ErrDataTooShort or ErrUnsupportedDataFormat; the two texts joined by a line break) or
  // wrapped under "flows = %d, counters = %d, total = %d" when the data ended at a sample boundary
  // before the declared count.
  std::optional<platform::Error> error;
};

// Pure function of the bytes; allocates nothing on success; safe on any number of tasks.
FlowCount CountFlows(std::span<const uint8_t> data);

}  // namespace flow::sflow
