// What the agent gathers: CPU use per CPU and for the whole host from /proc/stat, and memory
// figures from /proc/meminfo, as metrics written in the influx line protocol.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/hostmetrics/config.h"
#include "platform/result/result.h"

namespace platform::hostmetrics {

struct Field {
  std::string key;
  std::variant<double, int64_t> value;
};

struct Metric {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;  // sorted by key
  std::vector<Field> fields;
  int64_t time_ns = 0;
};

// One line, ending in a line feed: measurement,tags fields time. Integers carry the "i" suffix;
// commas, blanks and equals signs in names and tag values are escaped.
std::string InfluxLine(const Metric& m);

// CPU use between two gathers: the first gather only records the counters, and a CPU whose
// counters did not move gives no metric.
class CpuGatherer {
 public:
  CpuGatherer(CpuInput settings, std::string proc_root, std::string host);
  Result<std::vector<Metric>> Gather(int64_t time_ns);

 private:
  struct Times {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
             guest = 0, guest_nice = 0;
  };
  CpuInput settings_;
  std::string proc_root_;
  std::string host_;
  std::map<std::string, Times> last_;
};

// "mem" from /proc/meminfo, or an error when it cannot be read or has no MemTotal.
Result<Metric> GatherMem(const std::string& proc_root, const std::string& host, int64_t time_ns);

}  // namespace platform::hostmetrics
