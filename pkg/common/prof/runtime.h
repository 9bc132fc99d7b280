// The process's profilers as a service asks for them: a CPU profile (gperftools), a trace of our
// own, and named profiles written on demand.
//
// The profile set:
//   CPU profile  gperftools' CPU profiler writing into a private temporary file (created with
//                O_EXCL, unlinked at once) that is read back when the recording stops; gperftools'
//                format, which google-pprof reads. One per process.
//   trace        per-thread CPU times of /proc/self/task, sampled at the start, every interval
//                and at the stop; one per process. Text: the header line (kTraceHeader, the pid,
//                the clock ticks per second and the interval), then one line per thread and
//                sample: "<ns since start> <tid> <state> <utime ticks> <stime ticks> <name>".
//   "heap"       glibc's malloc_info (XML) at every debug level; from debug 1 on, preceded by
//                one line of mallinfo2's totals. Count: the arenas malloc_info reports.
//   "threads"    the process's threads; debug 0: "<tid> <name>" per thread, from debug 1 on
//                also the state and CPU ticks. Count: the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace common::prof {

// One recording in progress. Finish stops it and hands back what was recorded; destroying an
// unfinished recording stops it and drops the data.
class Recording {
 public:
  virtual ~Recording() = default;
  virtual platform::Result<std::string> Finish() = 0;
};

struct NamedProfile {
  std::string name;
  int32_t count = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Fails while a CPU profile runs in the process.
  virtual platform::Result<std::unique_ptr<Recording>> StartCpuProfile() = 0;
  // Reserves `reserve` bytes for the trace before it starts; fails while a trace runs.
  virtual platform::Result<std::unique_ptr<Recording>> StartTrace(size_t reserve) = 0;
  // The named profiles, sorted by name, with their current counts.
  virtual std::vector<NamedProfile> Profiles() = 0;
  virtual bool HasProfile(std::string_view name) = 0;
  // The profile `name` at `debug` (below 0 counts as 0).
  virtual platform::Result<std::string> WriteProfile(std::string_view name, int debug) = 0;
  // Returns freed heap memory to the system (malloc_trim(0)).
  virtual void CollectGarbage() = 0;
};

// The profilers of this process.
std::shared_ptr<Runtime> ProcessRuntime();

inline constexpr char kTraceHeader[] = "zyproxy trace v1";
inline constexpr std::chrono::milliseconds kTraceInterval{50};

// One line of /proc/<pid>/task/<tid>/stat, the fields a trace and "threads" show.
struct TaskStat {
  int64_t tid = 0;
  std::string name;
  char state = '?';
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;
};

// Parses a stat line; none for text that is not one. The name may hold spaces and parentheses:
// it runs from the first '(' to the last ')'.
std::optional<TaskStat> ParseTaskStat(std::string_view line);

// The stat of every thread below `task_dir` (normally /proc/self/task), by thread id. Threads
// that end while being read are left out.
platform::Result<std::vector<TaskStat>> ReadTasks(const std::string& task_dir);

// A trace recording of the threads below `task_dir`, sampled every `interval`. Fails while
// another trace runs in the process. For tests and tools; ProcessRuntime uses /proc/self/task.
platform::Result<std::unique_ptr<Recording>> StartTaskTrace(size_t reserve,
                                                            std::chrono::nanoseconds interval,
                                                            std::string task_dir);

// The "threads" profile of the threads below `task_dir`.
platform::Result<std::string> WriteThreads(const std::string& task_dir, int debug);

}  // namespace common::prof
