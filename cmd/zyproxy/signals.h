// Signals and exit requests of the run modes, and the loops that handle them.
//
// Each mode waits on one inbox for the first of a signal and an exit item. Signals arrive on a
// queue of capacity 2 (one that finds it full is dropped). The proxy's exit queue holds one item
// and a put never blocks; the client's exit items are handed over in the order they were put.
#pragma once

#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/log_sink.h"

namespace cmd::zyproxy {

inline constexpr size_t kSignalQueueCapacity = 2;

class SignalInbox {
 public:
  // exit_capacity 0: every exit item is kept until taken (a hand-off per putter).
  explicit SignalInbox(size_t exit_capacity) : exit_capacity_(exit_capacity) {}

  // False when the signal queue is full and the signal was dropped.
  bool PutSignal(int signo);
  // False when the exit queue is full.
  bool TryPutExit(int code);
  // Signals received and not yet taken.
  size_t PendingSignals() const;
  // Stopped once a signal has been put: the steps of start-up end their waits on it.
  std::stop_token Signalled() const { return signalled_.get_token(); }

  struct Item {
    bool is_exit;
    int value;  // the signal number or the exit code
  };
  // Waits for the next item; exit items come before signals.
  Item Next();

 private:
  size_t exit_capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> signals_;
  std::deque<int> exits_;
  std::stop_source signalled_;
};

// Routes the given signals into an inbox from installation until destruction; before that they
// have their default effect, and it is restored afterwards. One at a time per process.
class SignalRouter {
 public:
  SignalRouter(std::initializer_list<int> signals, SignalInbox& inbox);
  ~SignalRouter();
  SignalRouter(const SignalRouter&) = delete;
  SignalRouter& operator=(const SignalRouter&) = delete;

 private:
  std::vector<int> signals_;
  int pipe_[2] = {-1, -1};
  std::jthread reader_;
};

// The lower-case description of a signal: "quit", "interrupt", "terminated",
// "user defined signal 1", "user defined signal 2", else "signal N".
std::string SignalDescription(int signo);

// The proxy's stop request: a non-blocking put with "shutdown triggered" (field reason) or
// "shutdown already triggered" at warn level.
void TriggerShutdown(SignalInbox& inbox, util::LogSink& log, const std::string& reason);

// Handles the proxy's signals until an exit item is taken, then logs "proxy process shutting
// down" and returns; the caller closes the proxy, flushes, waits 1 s and exits 0.
void RunProxySignalLoop(SignalInbox& inbox, util::LogSink& log);

// Handles the client's signals: stop signals ask for exit code 0, SIGUSR1 for 60, SIGUSR2 flips
// profiling. Returns the code of the first exit item taken.
int RunClientSignalLoop(SignalInbox& inbox, util::LogSink& log,
                        const std::function<void()>& toggle_profiling);

}  // namespace cmd::zyproxy
