// The splitter's work on one streamed message: the system-id update first, then one keyed update
// per key-value pair, with "__prefix__" pairs setting the text put before the keys that follow.
// Included by the subscriber's own sources, its tests, fuzz target and benchmark only: it pulls
// in the generated message code.
#pragma once

#include <functional>

#include "kit/v1/logger/logger.h"
#include "openconfig/telemetry.pb.h"
#include "pkg/client/st/gnmi/update.h"
#include "platform/zlog/throttle.h"

namespace client::st::gnmi {

inline constexpr const char* kPrefixKey = "__prefix__";

// The value of one pair in our own form.
Value ValueOf(const ::telemetry::KeyValue& kv);

// Calls `emit` with each update of `msg`, in order; stops early (and returns false) when `emit`
// returns false. A pair whose path does not parse is skipped with the warning
// "StringToStructuredPath error on %s: %v", written at most once an interval of `bad_path` (of
// a throttle kept for the process when none is given).
bool SplitMessage(const ::telemetry::OpenConfigData& msg, const Logger& log,
                  const std::function<bool(SensorUpdate&&)>& emit,
                  platform::zlog::Throttle* bad_path = nullptr);

}  // namespace client::st::gnmi
