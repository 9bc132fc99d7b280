// Reads the Prometheus text exposition format (version 0.0.4) into MetricFamily messages, with
// the classic rules for names: metric names [a-zA-Z_:][a-zA-Z0-9_:]*, label names
// [a-zA-Z_][a-zA-Z0-9_]*.
//
//   auto families = platform::expfmt::TextToMetricFamilies(body);
//   if (!families) ... families.error().What()  // "text format parsing error in line 3: ..."
//
// Lines end with a line feed (the last one too). "# HELP name text" and "# TYPE name type" set a
// family's help and type (at most once each, the type before its samples); other comments are
// skipped. A sample is a name, optional labels {a="x",b="y"} (escapes \\ \" \n, a trailing comma
// allowed), a float value (NaN, +Inf, -Inf included) and an optional integer timestamp in
// milliseconds. Samples of a summary (name_sum, name_count, quantile="q") or a histogram
// (name_sum, name_count, name_bucket with le="b") are gathered into one metric per label set.
// Families that end up without samples are dropped. Any error fails the whole text; its message
// quotes at most kQuotedBytes of the input it names, followed by "... [<size> bytes]" when cut.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/result/result.h"

namespace platform::expfmt {

using MetricFamily = io::prometheus::client::MetricFamily;

// Bytes of an offending token (a value, a name, a label value) that an error message quotes:
// enough to recognise it, while a megabyte token makes no megabyte answer or log line.
inline constexpr size_t kQuotedBytes = 64;

// The text was given up because the families read from it would hold more than the limit.
inline constexpr ErrorKind kOverLimit{"text format: decoded families over the limit"};

// Families in the order their names first appear. `max_held` bounds what the families read hold
// (their metrics, labels and values, counted as they are read): a text that would hold more fails
// with kOverLimit as soon as it passes the bound, so a short text of many small samples cannot make
// its reader hold many times its size.
Result<std::vector<MetricFamily>> TextToMetricFamilies(
    std::string_view text, size_t max_held = std::numeric_limits<size_t>::max());

// The classic name rules.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace platform::expfmt
