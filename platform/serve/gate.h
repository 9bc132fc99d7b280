// The bounds every TCP service of the program applies to its connections, and the gate that
// admits them.
//
// A service names its bounds in a Limits value and admits every accepted connection through one
// Gate before it reads a byte:
//
//   platform::serve::Gate gate(limits);
//   auto slot = gate.Admit(peer_ip, [fd] { ::shutdown(fd, SHUT_RDWR); });
//   if (!slot) { ::close(fd); return; }  // refused: counted by the gate
//   ... slot->Set(Gate::Phase::kReading) as a request begins ...
//   slot.reset();  // before the descriptor is closed
//   ::close(fd);
//
// At the connection cap the gate makes room by ending the oldest connection that is waiting for
// a request (then the oldest whose request is still arriving), so connections that send nothing
// cannot keep a router or a client out; a connection marked established (an RTR session, a
// tunnel) is never ended for another. A source that holds its share already is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::serve {

struct Limits {
  // Connections held at once.
  size_t max_connections = 1024;
  // Connections held at once from one address; 0 for no share of its own.
  size_t per_source = 0;
  // How long a connection may wait for the first byte of a request.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // How long a request may take to arrive whole once its first byte has.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Bytes an answer may hold queued for a peer that does not read; past it (or, for a blocking
  // writer, past `write_timeout` without progress) the connection is closed.
  size_t max_output_bytes = 1u << 20;
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

class Gate {
 public:
  enum class Phase {
    kWaiting,      // waiting for a request: the first to make room
    kReading,      // a request is arriving: the next
    kEstablished,  // never ended to make room
  };

  struct Stats {
    size_t open = 0;       // held now, those being ended included
    uint64_t refused = 0;  // refused at the cap or the source's share
    uint64_t evicted = 0;  // ended to make room for a newer one
  };

 private:
  struct Entry {
    std::string source;
    Phase phase = Phase::kWaiting;
    bool ending = false;
    std::function<void()> end;
  };
  struct State;

 public:
  // A connection's place in the gate; leaving it (destruction) frees the place. Release it
  // before the connection's descriptor is closed: the gate may call its end function until then.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept;
    ~Slot();
    void Set(Phase phase);
    // True once the gate has ended this connection to make room (or the gate was closed).
    bool Ending() const;

   private:
    friend class Gate;
    Slot(std::shared_ptr<State> state, std::list<Entry>::iterator it)
        : state_(std::move(state)), it_(it) {}
    void Leave();
    std::shared_ptr<State> state_;
    std::list<Entry>::iterator it_;
  };

  explicit Gate(Limits limits);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Admits a connection from `source` (its address without port), or refuses it. `end` ends the
  // connection from any thread (a shutdown of its socket, a close posted to its executor); the
  // gate calls it under its lock, so it must be quick and must not call back into the gate.
  std::optional<Slot> Admit(const std::string& source, std::function<void()> end);

  // Ends every connection held and refuses every later one (a service that stops).
  void Close();

  Stats GetStats() const;
  const Limits& limits() const { return limits_; }

 private:
  const Limits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::serve
