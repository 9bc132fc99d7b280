// JSON value types of status records: a time as quoted RFC 3339 text and a duration as quoted
// duration text ("1m30s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace common::dto {

inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// A point in time together with the offset of its zone from UTC.
struct JSONTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  std::chrono::seconds offset{0};

  // "\"2026-03-01T10:00:00+01:00\"": whole seconds, the zone as Z or a signed hh:mm offset.
  std::string MarshalJSON() const;
  // Takes a quoted RFC 3339 time (a fraction of a second is accepted).
  platform::Status UnmarshalJSON(std::string_view json);
  // "2026-03-01T10:00:00.000000" in the time's own zone.
  std::string String() const;

  friend bool operator==(const JSONTime&, const JSONTime&) = default;
};

// A signed count of nanoseconds.
struct JSONDuration {
  std::chrono::nanoseconds d{0};

  // The duration text between double quotes.
  std::string MarshalJSON() const;
  // Takes a quoted duration text: signed decimal numbers with units ns, us, µs, ms, s, m, h.
  platform::Status UnmarshalJSON(std::string_view json);
  // The duration text: "0s", "1.5ms", "1m30s", "1h0m0s", "-2s".
  std::string String() const;

  friend bool operator==(const JSONDuration&, const JSONDuration&) = default;
};

// Parses an RFC 3339 time with an optional fraction of a second. A time before or after what
// `JSONTime::time` holds (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z) is
// held at that end, its offset kept: records carry any year from 0000 to 9999 and callers only
// order times, which stays right for every time inside the range.
platform::Result<JSONTime> ParseRFC3339(std::string_view text);

}  // namespace common::dto
