// A started client process as the proxy's per-device sender sees it, and the notice that tells
// its waiters the process has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace util {

// Becomes ready once, for every waiter; it never becomes unready again. Safe for use by several
// tasks at once.
class ExitNotice {
 public:
  // Makes the notice ready and runs the callbacks given to OnReady. Later calls do nothing.
  void MakeReady();
  bool Ready() const;
  // Waits until the notice is ready, `deadline` passes or `stop` is triggered; gives Ready().
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
  // Runs `f` once the notice is ready: at once, on the calling task, when it is ready already,
  // else on the task that makes it ready. `f` must not block.
  void OnReady(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// Where the client of one device listens for its datagrams.
struct ClientAddress {
  std::string host;
  uint32_t port = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  // "pid: <pid>, <host>:<port>" (pid 0 without a process).
  virtual std::string Description() const = 0;
  // The address and port the client takes datagrams on; its "/hc" answers on the same address
  // and port over TCP.
  virtual ClientAddress Endpoint() const = 0;
  // Ready once the process has ended and its port is released.
  virtual ExitNotice& Exited() = 0;
  // Always empty.
  virtual std::string SocketClientID() const { return {}; }
  // Asks the client to stop: SIGUSR1, then SIGABRT when it is still running after a grace
  // period. May be called from any task, any number of times.
  virtual void Terminate() = 0;
};

}  // namespace util
