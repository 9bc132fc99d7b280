// Collectors of the process's own figures, read from /proc: the process collector (CPU time,
// descriptors, memory, start time, network bytes) and the runtime collector (threads, heap).
// A figure that cannot be read is left out of the gather, without an error.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/prometheus/collector.h"

namespace platform::prometheus {

struct ProcessCollectorOpts {
  pid_t pid = 0;                    // 0: the own process
  std::string proc_root = "/proc";  // where the process tables are read
  std::string namespace_;           // prefix of the names, joined with "_"; none by default
  long clock_ticks = 0;             // per second; 0: the system's
  long page_size = 0;               // bytes; 0: the system's
};

class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOpts opts = {});
  std::vector<Desc> Describe() const override;
  std::vector<MetricFamily> Collect() const override;

 private:
  std::string Name(const char* base) const;
  std::string Dir() const;
  ProcessCollectorOpts opts_;
};

// Threads of the process and the heap the allocator holds and hands out.
class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  std::vector<Desc> Describe() const override;
  std::vector<MetricFamily> Collect() const override;

 private:
  std::string proc_root_;
};

}  // namespace platform::prometheus
