// CPU and heap profiles of a client process, switched on and off by a signal.
//
// Profile files are "<dir>/prof.<id>.cpu.<unix seconds>.pprof" and
// "<dir>/prof.<id>.mem.<unix seconds>.pprof". The id is the client id with every character other
// than letters, digits, '.', '_', '-' and ':' replaced by '_', so it cannot leave the directory.
// Each file is created exclusively (an existing file or link of that name is never opened or
// truncated) and readable and writable by the owner only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace common::prof {

// Writes a CPU profile into a file named by path while running.
class CpuProfiler {
 public:
  virtual ~CpuProfiler() = default;
  // Starts profiling into `path`; a refusal (one already runs) is not reported.
  virtual void Start(const std::string& path) = 0;
  virtual void Stop() = 0;
};

// The profiler of gperftools.
std::unique_ptr<CpuProfiler> NewGperfCpuProfiler();

// The client id as it appears in a file name.
std::string SanitizeId(std::string_view id);

// Creates `path` exclusively with mode 0600 without following a link; returns the descriptor.
platform::Result<int> CreateExclusive(const std::string& path);

class Profiling {
 public:
  struct Options {
    std::string dir = "/tmp";
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // Writes a heap profile into the descriptor.
    std::function<platform::Status(int fd)> write_heap;
  };

  Profiling(std::unique_ptr<CpuProfiler> cpu, Options options);
  ~Profiling();

  // Logs "Starting Profiling", creates the CPU profile file and starts profiling into it.
  platform::Status Start(const std::string& id, ::util::LogSink& log);
  // Logs "Ending Profiling", stops profiling, closes the CPU file, and writes a heap profile
  // into a new file. Start and Stop are serialised.
  platform::Status Stop(const std::string& id, ::util::LogSink& log);

 private:
  std::string FileName(const std::string& id, const char* kind) const;

  std::unique_ptr<CpuProfiler> cpu_;
  Options options_;
  std::mutex mu_;
  int cpu_fd_ = -1;  // guarded by mu_
};

// The client's profiling switch (SIGUSR2): each Toggle runs Start when profiling is off and Stop
// when it is on, on a task of its own, and flips the state whatever the outcome. Tasks that have
// ended are joined at the next Toggle and the rest when the switch is destroyed, so toggles leave
// no threads behind.
class Switch {
 public:
  Switch(Profiling& profiling, std::string id, ::util::LogSink& log);
  ~Switch();
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  void Toggle();
  bool On() const { return on_; }
  // Tasks started and not yet joined.
  size_t Held() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Profiling& profiling_;
  const std::string id_;
  ::util::LogSink& log_;
  bool on_ = false;  // only the toggling task
  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace common::prof
