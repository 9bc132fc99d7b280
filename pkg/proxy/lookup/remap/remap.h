// The remap file: a JSON list of "old" and "new" values; a datagram's source address is replaced
// by its "new" value before the device lookup.
//
//   {"devices": [{"old": "10.0.0.1", "new": "192.0.2.7"}]}
#pragma once

#include <chrono>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kit/legacy/tick/clock.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace proxy::lookup::remap {

using Table = std::unordered_map<std::string, std::string>;

// The table of a remap file's text; a later row replaces an earlier one with the same "old".
// Fails with "could not parse remap file from JSON <path>: ..." (other keys are ignored; a value
// of the wrong type fails the whole file).
platform::Result<Table> ParseRemapFile(std::string_view text, const std::string& path);

class Remapper {
 public:
  explicit Remapper(util::LogSink& log) : log_(log) {}

  // Reads the file and replaces the table; on failure logs "Error updating remap values" and
  // keeps the current one.
  void Load(const std::string& path);
  // Checks the file every `interval` and loads it when its modification time or size changed,
  // until `stop` is requested. A file that cannot be examined is checked again later.
  void Watch(std::stop_token stop, const std::string& path, std::chrono::nanoseconds interval,
             kit::legacy::tick::Clock& clock);
  // The mapped value, or `value` itself.
  std::string GetNewVal(std::string_view value) const;

 private:
  util::LogSink& log_;
  Table values_;
  mutable std::shared_mutex lock_;
};

}  // namespace proxy::lookup::remap
