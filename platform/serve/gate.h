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
// Sources are counted by host: an IPv4 address, an IPv6 address by its /64 (a host is usually
// given a whole /64), an IPv6 address that carries an IPv4 host (IPv4-mapped, IPv4-compatible,
// NAT64's 64:ff9b::/96) as that IPv4 address, and a link-local address (every link's /64 is
// fe80::/64) or another of ::/64 (::1) by itself, a link-local one with its zone.
//
// At the connection cap the gate makes room so that a lockout needs about as many hosts as the
// cap. When the source that holds the most connections holds more than the newcomer's source
// would once admitted, one of its connections is ended: the oldest waiting for a request, else
// the oldest whose request is arriving, else its established one silent the longest. Otherwise
// the oldest waiting (then reading) connection of a source that would hold at least as many as
// the newcomer's is ended; an established connection is never ended for a source that would hold
// as many or more, and when nothing may be ended the newcomer is refused. A source that holds its
// share already is refused.
//
// "Silent the longest" is kept by a sequence number: Set and Touch stamp a connection with the
// next one, and the established connection with the lowest stamp is the one ended.
//
// A peer that reconnects often closes its old connection just before it opens the new one, and
// the old one still holds its place until its reader has taken what is left of it. Where a
// service allows it (Limits::max_closing) and says how to tell that a peer closed its side, a
// newcomer that would be refused or would end another's connection (at the cap or its source's
// share) first takes the place of its own source's connection whose peer has closed: that one is
// not ended, it only stops counting, and finishes reading the bytes it already has. At most
// max_closing connections are uncounted so at once.
#pragma once

#include <atomic>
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
#include <string_view>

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
  // Connections whose peer has closed its side that may give their place to a newcomer of the
  // same source while they finish (uncounted, beside the cap); 0: none. A peer that closed can
  // send no more, so such a connection ends once it has read what it was sent.
  size_t max_closing = 0;
};

class Gate {
 public:
  enum class Phase {
    kWaiting,      // waiting for a request: the first to make room
    kReading,      // a request is arriving: the next
    kEstablished,  // ended only for a source that holds fewer, the one silent the longest
  };

  struct Stats {
    size_t open = 0;        // held now, those being ended and those finishing uncounted included
    uint64_t refused = 0;   // refused at the cap or the source's share
    uint64_t evicted = 0;   // ended to make room for a newer one
    uint64_t released = 0;  // places given to a newcomer of the source by a peer-closed one
    size_t closing = 0;     // peer-closed connections finishing uncounted now
  };

 private:
  struct Entry {
    Entry(std::string s, uint64_t stamp, std::function<void()> e, std::function<bool()> c)
        : source(std::move(s)), active(stamp), end(std::move(e)), peer_closed(std::move(c)) {}
    std::string source;  // the source's key
    Phase phase = Phase::kWaiting;
    bool ending = false;
    bool released = false;         // its peer closed and its place went to a newcomer: not counted
    std::atomic<uint64_t> active;  // the last activity's sequence number
    std::function<void()> end;
    std::function<bool()> peer_closed;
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
    // Sets the phase; it counts as activity.
    void Set(Phase phase);
    // Marks activity (data received on an established connection): no lock, one atomic
    // increment and one store, cheap enough for every read of a tunnel.
    void Touch();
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

  // The key a peer's address (text, without port) is counted under: an IPv4 address as it is;
  // an IPv6 one as its /64 ("2001:db8:1:2::/64"); an IPv4-mapped ("::ffff:192.0.2.1"),
  // IPv4-compatible ("::192.0.2.1") or NAT64 ("64:ff9b::192.0.2.1") one as its IPv4 address; a
  // link-local one whole with its zone ("fe80::1%2"); another of ::/64 whole ("::1"). A zone is
  // kept only on a link-local address. Text that is no address is its own key.
  static std::string SourceKey(std::string_view address);

  // Admits a connection from `address` (without port), or refuses it. `end` ends the
  // connection from any thread (a shutdown of its socket, a close posted to its executor);
  // `peer_closed`, when given, tells without waiting whether the peer has closed its side (or
  // the connection failed). The gate calls both under its lock, so they must be quick and must
  // not call back into the gate.
  std::optional<Slot> Admit(const std::string& address, std::function<void()> end,
                            std::function<bool()> peer_closed = {});

  // Ends every connection held and refuses every later one (a service that stops).
  void Close();

  Stats GetStats() const;
  const Limits& limits() const { return limits_; }

 private:
  const Limits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::serve
