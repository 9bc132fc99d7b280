// A counter of running tasks that, while someone waits for them, logs every second how many are
// still outstanding, so that a shutdown that hangs shows where.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/util/log_sink.h"

namespace util::logged_wg {

// Waits for the next progress tick; false when `stop` was requested first.
using TickWait = std::function<bool(std::stop_token stop)>;

// A TickWait of a real clock with the given period.
TickWait EveryPeriod(std::chrono::milliseconds period);

class WaitGroup {
 public:
  // Lines carry util_component "LoggedWaitGroup" and wait_group_name `name`.
  WaitGroup(std::string name, LogSink& log, TickWait tick = EveryPeriod(std::chrono::seconds(1)));
  // Joins the tasks started by Go.
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n);
  void Done();
  // Runs fn as a task counted in the group. The group owns the task: a finished task is joined
  // and forgotten at the next Go or at the end of Wait, and every task at the latest when the
  // group is destroyed, so a long-lived group holds only its running tasks.
  void Go(std::function<void()> fn);
  // Blocks until the count reaches zero, logging "Waiting for tasks to complete", then "Still
  // waiting for tasks to complete" at each tick, then "All tasks completed" with elapsed_ms.
  void Wait();

  int Count() const { return count_.load(); }
  // Tasks started by Go and not yet joined.
  size_t Held() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Log(std::string_view msg, std::vector<LogField> fields);
  // Joins and forgets the tasks that have finished.
  void Reap();

  std::string name_;
  LogSink& log_;
  TickWait tick_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int wg_ = 0;                     // guarded by mu_
  std::atomic<int32_t> count_{0};  // copy for the log lines
  std::list<Task> tasks_;          // guarded by mu_
};

}  // namespace util::logged_wg
