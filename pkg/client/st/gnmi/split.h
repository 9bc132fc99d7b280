// The splitter's work on one streamed message: the system-id update first, then one keyed update
// per key-value pair, with "__prefix__" pairs setting the text put before the keys that follow.
// And the reader's: which of the subscribed paths a message serves.
// Included by the subscriber's own sources, its tests, fuzz target and benchmark only: it pulls
// in the generated message code.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The paths a subscription asks for, as the reader tells which of them a streamed message serves.
// A key-value pair serves an asked path when the path's element names begin the pair's full path
// (the "__prefix__" text before the key, split into elements as the splitter splits it, the keys
// in brackets left out): "/interfaces/interface[name='xe-0/0/1']/state/counters/in-octets" serves
// "/interfaces/interface/state/counters". A full path that does not split into elements serves
// none; whether the pair's value is of any use is not asked.
class AskedPaths {
 public:
  static constexpr size_t kMaxPaths = 32;

  // The first kMaxPaths of `paths`, each a "/" before every element name; one that does not
  // split into elements is served by nothing.
  explicit AskedPaths(std::span<const std::string_view> paths);

  // Bit i is set when a pair of `msg` serves the i-th path.
  uint32_t Served(const ::telemetry::OpenConfigData& msg) const;

 private:
  std::vector<std::vector<std::string>> paths_;
  size_t longest_ = 0;  // elements of the longest path: the most a pair's path is split into
  uint32_t all_ = 0;    // the bits of the paths that can be served
};

// The paths the subscription asks for, each with its sample frequency in milliseconds.
inline constexpr std::pair<const char*, uint32_t> kPaths[] = {
    {"/interfaces/interface/state/ifindex", 300000},
    {"/interfaces/interface/state/description", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/state/ifindex", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/state/description", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/ipv4/addresses/address/state", 300000},
    {"/interfaces/interface/subinterfaces/subinterface/ipv6/addresses/address/state", 300000},
    {"/interfaces/interface/state/counters", 30000},
    {"/interfaces/interface/subinterfaces/subinterface/state/counters", 30000},
};
static_assert(std::size(kPaths) <= AskedPaths::kMaxPaths);

// kPaths as the reader matches messages against them: bit i of Served stands for kPaths[i].
const AskedPaths& SubscribedPaths();

}  // namespace client::st::gnmi
