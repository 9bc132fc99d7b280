// The splitter's work on one streamed message: the system-id update first, then one keyed update
// per key-value pair, with "__prefix__" pairs setting the text put before the keys that follow.
// Included by the subscriber's own sources, its tests, fuzz target and benchmark only: it pulls
// in the generated message code.
#pragma once

#include <functional>

#include "kit/v1/logger/logger.h"
#include "openconfig/telemetry.pb.h"
#include "pkg/client/st/gnmi/update.h"

namespace client::st::gnmi {

inline constexpr const char* kPrefixKey = "__prefix__";

// The value of one pair in our own form.
Value ValueOf(const ::telemetry::KeyValue& kv);

// Calls `emit` with each update of `msg`, in order; stops early (and returns false) when `emit`
// returns false. A pair whose path does not parse is skipped with the warning
// "StringToStructuredPath error on %s: %v".
bool SplitMessage(const ::telemetry::OpenConfigData& msg, const Logger& log,
                  const std::function<bool(SensorUpdate&&)>& emit);

}  // namespace client::st::gnmi
