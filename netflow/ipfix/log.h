// The ipfix package's lines on standard error.
//
// Debug lines go through Log() and show only when NETFLOWDEBUG is set. The four lines of the
// subTemplateMultiList expansion are written whatever the switch, but a datagram may carry
// thousands of list entries, so without the switch each of them is written at most once a minute,
// the next one telling how many were held back. Every occurrence is counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/legacy/metrics/meter.h"
#include "netflow/debug/debug.h"

namespace netflow::ipfix {

// The "ipfix: " writer.
debug::LineWriter& Log();

enum class AlwaysLine { kEntry, kFound, kFailed, kReplaced };

// Occurrences of each always-written line since the process started, and how many of them were
// held back by the rate limit.
struct AlwaysLineCounts {
  uint64_t entries = 0;   // "template ID %d, length %d"
  uint64_t found = 0;     // "found subTemplate: %v"
  uint64_t failed = 0;    // "subTemplateMultiList failed %v"
  uint64_t replaced = 0;  // "replaced subTemplateMultiList translated value %s"
  uint64_t suppressed = 0;
};
AlwaysLineCounts GetAlwaysLineCounts();

// Meters the always-written lines also mark, one per kind and one for the lines held back; unset
// members mark nothing. The flow client registers them under its device's names.
struct AlwaysLineMeters {
  std::shared_ptr<kit::legacy::metrics::Meter> entries, found, failed, replaced, held_back;
};
// Takes effect for lines written after the call; safe while lines are written.
void SetAlwaysLineMeters(AlwaysLineMeters meters);

// How often each always-written line may show without NETFLOWDEBUG.
inline constexpr std::chrono::seconds kAlwaysLineInterval{60};

// Counts an always-written line and writes it unless the rate limit holds it back; `make` builds
// the text only when it is written.
void WriteAlways(AlwaysLine which, const std::function<std::string()>& make);

// Routes the package's lines to `writer` and reads time from `clock`, with fresh counts and rate
// limits; null arguments restore standard error and the system clock. Not safe while decoding.
void SetLogForTesting(debug::LineWriter* writer,
                      std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace netflow::ipfix
