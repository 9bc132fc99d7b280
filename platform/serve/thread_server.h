// A TCP service that serves each connection on a thread of its own, within the bounds of a
// Gate: the accept loop, the cap, the per-source share, the pause when descriptors run out and
// the lines these set off, once for every such service.
//
//   platform::serve::ThreadServer server(listen_fd, options, [](ThreadServer::Conn& c) {
//     ... read with c.ReadRequest / c.ReadIdle, answer with c.Write ...
//   });
//   server.Start();
//   ...
//   server.Stop();  // ends accepting and every connection, and joins their threads
//
// The handler runs with the connection's descriptor open; it returns when it is done with it,
// and the server then closes it. A connection ended by the gate (to make room, or at Stop) sees
// its reads and writes end at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/serve/accept.h"
#include "platform/serve/fd_io.h"
#include "platform/serve/gate.h"
#include "platform/zlog/throttle.h"

namespace platform::serve {

class ThreadServer {
 public:
  class Conn;

  struct Options {
    Limits limits;
    // Out of descriptors or memory at accept: one line an interval.
    AcceptPause::Report accept_fault;
    // A connection refused at the cap or its source's share, or whose thread could not start:
    // one line an interval, with the connections open and how many were held back.
    std::function<void(const std::string& why, size_t open, uint64_t suppressed)> refused;
    // Runs on the accept loop for every connection refused, with the same reason, whatever the
    // line's interval holds back (a service that tells the count in full counts here); it must
    // be quick and must not block.
    std::function<void(const std::string& why)> refusal;
    std::chrono::milliseconds accept_pause = AcceptPause::kPause;
    zlog::Throttle::Now now;  // reads the time of the line throttles (steady clock when empty)
    // Runs on the accept loop for each connection admitted, before its thread starts, so that a
    // service counts the connection from its accept; it must not block. What it returns is the
    // connection's state(), let go when the connection is done: after the handler returns and
    // before the connection leaves the gate, or at once when its thread cannot start.
    std::function<std::shared_ptr<void>(Conn&)> admitted;
  };

  class Conn {
   public:
    int fd() const { return fd_; }
    // The peer's address without port (PeerHost: the gate counts it with a link-local zone)
    // and with it.
    const std::string& source() const { return source_; }
    const std::string& peer() const { return peer_; }
    Gate::Slot& slot() { return slot_; }
    const Limits& limits() const { return limits_; }
    // The service's own state of the connection, from Options::admitted.
    const std::shared_ptr<void>& state() const { return state_; }

    // Waits up to the idle limit for the next request's first bytes (the slot is kWaiting
    // meanwhile, kReading once they came); then the request has until RequestDeadline().
    Io ReadFirst(void* p, size_t n, size_t* got, int* err);
    // Reads more of the request begun by ReadFirst, by its deadline.
    Io ReadMore(void* p, size_t n, size_t* got, int* err);
    Io ReadMoreFull(void* p, size_t n, int* err);
    Deadline RequestDeadline() const { return request_deadline_; }
    // Writes all of `data` within the write limit: a peer that does not read is given up.
    Io Write(std::string_view data, int* err);

   private:
    friend class ThreadServer;
    Conn(int fd, std::string source, std::string peer, Gate::Slot slot, const Limits& limits)
        : fd_(fd),
          source_(std::move(source)),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          limits_(limits) {}
    int fd_;
    std::string source_, peer_;
    Gate::Slot slot_;
    const Limits& limits_;
    Deadline request_deadline_{};
    // Declared last, so let go first: before the slot leaves the gate.
    std::shared_ptr<void> state_;
  };

  using Handler = std::function<void(Conn&)>;

  // Serves connections accepted on `listen_fd`, which stays the caller's.
  ThreadServer(int listen_fd, Options options, Handler handler);
  ~ThreadServer();
  ThreadServer(const ThreadServer&) = delete;
  ThreadServer& operator=(const ThreadServer&) = delete;

  // Starts the accept loop; false when its thread cannot start.
  bool Start();
  // Stops accepting, ends every connection and joins their threads. Idempotent.
  void Stop();

  Gate::Stats GetStats() const { return gate_.GetStats(); }
  uint64_t AcceptFaults() const { return accept_faults_.load(); }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Admit(int fd);
  void Reap(bool all);
  void Refused(const std::string& why);

  const int listen_fd_;
  const Options options_;
  const Handler handler_;
  Gate gate_;
  int wake_ = -1;  // an eventfd: Stop wakes the accept loop's poll
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accept_faults_{0};
  zlog::Throttle refused_log_;
  std::list<Worker> workers_;  // only the accept thread touches it
  std::thread acceptor_;
};

}  // namespace platform::serve
