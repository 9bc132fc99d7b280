// Starts, watches and stops the client processes of the proxy: one process of the proxy's own
// executable per device, each on a port of its own from a port tracker (a port the system has
// taken already is passed over), started from the device's launch spec with the parent-death
// signal SIGTERM.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/util/port_tracker.h"
#include "pkg/util/destination.h"
#include "pkg/util/device_info.h"
#include "platform/result/result.h"

namespace zyproxy::launcher {

using Logger = kit::v1::logger::Logger;

inline constexpr int64_t kMinBasePort = 1024;
inline constexpr int64_t kMaxBasePort = common::util::kMaxClientPort;
// How long a client may take to stop after SIGUSR1 before it gets SIGABRT.
inline constexpr std::chrono::milliseconds kGracePeriod{4500};
// How long a started client may take to listen on its port before the next client is started
// regardless.
inline constexpr std::chrono::milliseconds kListenWait{1000};
// How long the proxy's stop waits for its clients to end once asked to, before it kills the
// ones still there: the grace period, after which they get SIGABRT, and a second for that to
// take effect.
inline constexpr std::chrono::milliseconds kStopClientsWait =
    kGracePeriod + std::chrono::seconds(1);
// How long the stop waits for a killed client to be reaped.
inline constexpr std::chrono::milliseconds kReapWait{2000};

// The address the proxy hands its clients as -host: `proxy_host` when set, else `host`, except
// that a wildcard `host` ("", "0.0.0.0", "::", "[::]") gives the loopback address of its family,
// so that a client never takes datagrams from the network past its sender's budget.
std::string ClientHost(std::string_view proxy_host, std::string_view host);

class Launcher;

// A started client process; the Destination that its sender holds.
class ProcessInfo final : public util::Destination {
 public:
  ~ProcessInfo() override;
  std::string Description() const override;
  util::ClientAddress Endpoint() const override;
  util::ExitNotice& Exited() override { return exitChan_; }
  void Terminate() override;

  pid_t Pid() const { return pid_; }

 private:
  friend class Launcher;
  ProcessInfo(Logger log, std::string client_int, uint32_t client_port);
  void AbortAfterGrace(std::stop_token stop);
  // SIGCONT, so that a stopped process takes the signal at once, then SIGKILL; nothing once the
  // process is reaped.
  void Kill();

  Logger l_;
  std::string clientInt_;
  uint32_t clientPort_;
  pid_t pid_ = 0;
  // Held while the process is signalled and while it is reaped, so that a signal never reaches
  // a process that took over the id.
  std::mutex reapMu_;
  bool reaped_ = false;
  // Set once a SIGUSR1 went out.
  std::atomic<bool> terminated_{false};
  util::ExitNotice exitChan_;
  std::once_flag abortOnce_;
  std::jthread abortTask_;
};

class Launcher {
 public:
  // `proxy_ip` is handed to every client as -host. Fails with "base port %d is outside valid
  // range %d-%d" for a base port outside kMinBasePort..kMaxBasePort.
  //
  // Clients are started one at a time: a start waits until the client started before it takes
  // connections on its port, has ended, or `listen_wait` has passed (none: no wait).
  static platform::Result<std::unique_ptr<Launcher>> NewLauncher(
      std::string proxy_ip, int64_t base_port, Logger log,
      std::chrono::milliseconds listen_wait = kListenWait);
  // Stops watching the processes still running. They get SIGTERM as the launcher's spawning task
  // ends, as they would when the proxy dies; StopClients first leaves none running.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts the client of `device` for `flow_type` on the next free port. Fails with "no free
  // ports available", the launch spec's error or the start error, with the port released.
  platform::Result<std::shared_ptr<util::Destination>> StartClient(
      const util::DeviceInfo& device, const common::proxyclient::ProxyFlowType& flow_type);

  // Starts no more clients: the starts waiting their turn and every later one fail at once with
  // "launcher closed", the wait of the start under way for its client to listen ends. The clients
  // running are left alone. For the proxy's shutdown, which then waits for no start.
  void StopStarting();

  // For the proxy's stop, after its senders have ended: StopStarting, then every client still
  // running is asked to stop (Terminate, unless it was asked already) and given up to `wait` to
  // end; the ones still there then (stopped, hung) get SIGCONT and SIGKILL and are waited for
  // up to kReapWait. A client whose start ends after this is killed at once and its start
  // fails with "launcher closed". Returns within `wait` + kReapWait.
  void StopClients(std::chrono::milliseconds wait = kStopClientsWait);

  const std::string& proxyIP() const { return proxyIP_; }

 private:
  struct Waiter {
    std::shared_ptr<ProcessInfo> process;
    std::jthread task;
    std::atomic<bool> done{false};
  };

  struct SpawnRequest {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    uint32_t port = 0;  // the client's own
  };
  struct SpawnResult {
    pid_t pid = 0;
    int err = 0;  // errno of a failed start
  };
  struct SpawnJob {
    SpawnRequest request;
    std::promise<SpawnResult> result;
  };

  Launcher(Logger log, std::string proxy_ip, uint16_t base_port,
           std::chrono::milliseconds listen_wait);
  static SpawnResult Spawn(const SpawnRequest& r);
  void RunSpawner(std::stop_token stop);
  // Returns once the client `pid` takes connections on `port`, has ended, or listenWait_ has
  // passed, or at once when `stop` is requested.
  void AwaitListening(std::stop_token stop, pid_t pid, uint32_t port) const;
  void Wait(std::stop_token stop, std::shared_ptr<ProcessInfo> p, Waiter* self);
  void ReapWaiters();

  Logger l_;
  std::string proxyIP_;
  std::chrono::milliseconds listenWait_;
  common::util::PortTracker portTracker_;
  // Readable once the launcher closes, to end the wait tasks (an eventfd; -1 when none could be
  // made, and the wait tasks then look at their stop token 5 times a second).
  int closing_ = -1;
  std::mutex spawnMu_;
  std::condition_variable_any spawnCv_;
  std::deque<std::shared_ptr<SpawnJob>> spawnQueue_;
  // Requested by StopStarting and at the end; ends the listen wait of the start under way.
  std::stop_source starting_;
  std::mutex waitersMu_;
  std::list<Waiter> waiters_;
  bool clientsStopped_ = false;  // under waitersMu_: StopClients has begun
  // Declared last: it starts in the constructor and stops first in the destructor.
  std::jthread spawner_;
};

}  // namespace zyproxy::launcher
