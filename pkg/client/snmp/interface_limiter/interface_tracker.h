// The interface limiter shared by a device's two SNMP pollers: the counter poll feeds it every
// interface's octet counters, and the metadata poller asks it which interfaces to upload, the
// `recordsToKeep` busiest since the previous counter poll.
//
//   InterfaceTracker t(500, log);
//   t.BeginCounterPoll();
//   t.ConsumeCounterData("5", in_octets);
//   t.ConsumeCounterData("5", out_octets);
//   t.EndCounterPoll();                               // only after a whole successful poll
//   auto r = t.FilterInterfaceData(metadata);         // r.filtered, r.discarded, ...
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/client/api/interface.h"

namespace client::snmp::interface_limiter {

using Traffic = std::unordered_map<std::string, uint64_t>;

// What one counter poll keeps: the interfaces are the rows a device answers, so a poll takes at
// most as many as a large router has and ids of at most 256 bytes (as the counter table does);
// the counters of the others are left out and those interfaces rank with no traffic.
inline constexpr size_t kMaxPollInterfaces = 65536;
inline constexpr size_t kMaxInterfaceIdBytes = 256;

// The ids in rank order: traffic descending; equal traffic, the shorter id first; equal length,
// byte-wise ascending.
std::vector<std::string> sortInterfaces(const Traffic& traffic);

class InterfaceTracker {
 public:
  InterfaceTracker(int64_t recordsToKeep, kit::v1::logger::Logger log);

  // Starts filling a new counter poll. Called by the counter poll's task only.
  void BeginCounterPoll();
  // One raw octet counter (in or out) of one interface in this poll. From the interface's second
  // counter on, its traffic is its half-sum less the half-sum of the published poll; a half-sum
  // that went down (the device restarted and its counters began again) counts as new, so its
  // traffic is the half-sum itself.
  // An interface past the bounds above is left out of the poll.
  void ConsumeCounterData(const std::string& interfaceID, uint64_t bytesSeen);
  // Publishes the poll; the ranking uses it from now on.
  void EndCounterPoll();

  struct Filtered {
    api::InterfaceMap filtered;
    int64_t discarded = 0;
    int64_t discardedWithTraffic = 0;
    std::vector<std::string> unknown;  // ids with traffic but no metadata, in no fixed order
  };
  // Keeps the `recordsToKeep` first interfaces of `metadata` in rank order; interfaces without
  // traffic in the published poll rank with 0.
  Filtered FilterInterfaceData(const api::InterfaceMap& metadata) const;

 private:
  struct Poll {
    Traffic counterValues;       // half-sums of the interface's counters
    Traffic bytesSincePrevious;  // traffic since the previous published poll
  };

  int64_t recordsToKeep_;
  kit::v1::logger::Logger log_;
  mutable std::shared_mutex mux_;
  std::shared_ptr<const Poll> previousState_;  // guarded by mux_
  std::shared_ptr<Poll> newState_;             // the writer's own until published
};

}  // namespace client::snmp::interface_limiter
