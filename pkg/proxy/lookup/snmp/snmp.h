// The SNMP settings file: per-device SNMP credentials and streaming-telemetry settings that
// replace a device record's own in its client's launch spec.
//
//   {"devices": [{"device_id": 7, "snmp_comm": "...", "snmp_ip": "...", "minimize_snmp": false,
//                 "snmp_v3": "..."}],
//    "devices_st": [{"device_id": 8, "config": "..."}]}
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kit/legacy/tick/clock.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace proxy::lookup::snmp {

struct SNMPRow {
  std::string community;  // "snmp_comm"
  std::string ip;         // "snmp_ip"
  int64_t id = 0;         // "device_id"
  bool snmp_low = false;  // "minimize_snmp"
  std::string v3;         // "snmp_v3", handed to the client unchanged
  friend bool operator==(const SNMPRow&, const SNMPRow&) = default;
};

struct STRow {
  int64_t id = 0;      // "device_id"
  std::string config;  // "config", handed to the client unchanged
  friend bool operator==(const STRow&, const STRow&) = default;
};

struct PollingTables {
  std::map<int64_t, SNMPRow> values;
  std::map<int64_t, STRow> values_st;
};

// The tables of a file's text, keyed by device id, a later row replacing an earlier one. A
// value of the wrong type (a "device_id" that is text, say) fails the whole file.
platform::Result<PollingTables> ParsePollingFile(std::string_view text);

class SNMPWatcher {
 public:
  ~SNMPWatcher();
  SNMPWatcher(const SNMPWatcher&) = delete;
  SNMPWatcher& operator=(const SNMPWatcher&) = delete;

  // The device's SNMP row when there is one (and then no telemetry row), else its telemetry row,
  // else neither. Copies, read under the watcher's lock.
  std::pair<std::optional<SNMPRow>, std::optional<STRow>> GetDeviceInfo(int64_t device_id) const;

 private:
  friend std::unique_ptr<SNMPWatcher> NewSNMPWatcher(std::string, std::chrono::nanoseconds,
                                                     util::LogSink&, kit::legacy::tick::Clock&);
  SNMPWatcher(std::chrono::nanoseconds interval, util::LogSink& log)
      : interval_(interval), log_(log) {}
  void Load(const std::string& path);

  std::chrono::nanoseconds interval_;
  util::LogSink& log_;
  PollingTables tables_;
  mutable std::shared_mutex lock_;
  std::jthread task_;
};

// A watcher with the file loaded and its check every `interval` started; it checks until it is
// destroyed, also through spells when the file cannot be examined.
std::unique_ptr<SNMPWatcher> NewSNMPWatcher(std::string path, std::chrono::nanoseconds interval,
                                            util::LogSink& log, kit::legacy::tick::Clock& clock);

}  // namespace proxy::lookup::snmp
