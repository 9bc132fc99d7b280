/*
 * Plays made-up histories of switches against the tsdb listener and checks the records it emits
 * against what the switches truly counted. Generate draws a history from a seed; Play gives it to
 * a Player, which has a Maker compute each switch's rounds, plans their delivery as timed actions
 * and then runs these in order. One simulated clock, now_, feeds the listener's clocks and may
 * only move forward. Every nonzero counter delta must be explained by an earlier reading and
 * claims its ticks, so counting a tick twice shows up as a violation. Totals per port are tallied
 * last.
 */
#include "test/tools/tsdbmodel/model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "pkg/client/tsdb/tsdb.h"
#include "pkg/common/common.h"
#include "pkg/common/customs/customs.h"
#include "platform/zlog/writer.h"
#include "zyflow/zyflow.h"

namespace test::tools::tsdbmodel {

namespace tsdb = client::tsdb;

namespace {

constexpr int64_t kGrace = 120;        // the listener's host grace
constexpr int64_t kIdle = 120;         // its idle deadline for a connection
const std::string kSnmpIp = "10.9.9.9";  // no switch writes it

// The "type" and "direction" tags of each counter.
struct CounterTags {
  const char* type;
  const char* direction;
};
// The position is the counter index used throughout: in rates, start values, the `counters` bit
// mask and tsdb::kCounterNames. Generate also relies on the order, with octets at 0 and 1, unicast
// at 2 and 3, errors and discards at 4 to 7, and the rest from 8.
constexpr std::array<CounterTags, kCounters> kTags{{
    {"Octets", "in"},
    {"Octets", "out"},
    {"Ucast", "in"},
    {"Ucast", "out"},
    {"Errors", "in"},
    {"Errors", "out"},
    {"Discards", "in"},
    {"Discards", "out"},
    {"Broadcast", "in"},
    {"Broadcast", "out"},
    {"Multicast", "in"},
    {"Multicast", "out"},
}};

// The value as sent: a narrow counter wraps at 32 bits, so 4294967301 goes out as 5.
uint64_t Wire(size_t c, uint64_t v) { return Narrow(c) ? v & 0xffffffffu : v; }

// One round of one port as the switch made it: its true counts since the epoch began, and the
// values it sent.
struct Reading {
  int64_t t = 0;
  // Goes up at each reset of the port. True counts can be compared only within one epoch.
  int epoch = 0;
  // Starts from 0 in each epoch and leaves out the port's start value, which shows only in `wire`.
  std::array<uint64_t, kCounters> truth{};
  std::array<uint64_t, kCounters> wire{};
};

// A round the switch made: its stamp (of each half, for Split::kTwoStamps) and each port's
// readings.
struct Round {
  int64_t t = 0;
  // Seconds on the switch's own clock, which events can push away from `t`.
  uint64_t stamp = 0;
  std::vector<Reading> ports;
  // Also set for held rounds once they are released, but not by replays or relays. Replays pick
  // only delivered rounds, and Tally starts counting at the first one.
  bool delivered = false;  // by the switch's own connections, as it was made
};

// Where a counter line came from.
struct Origin {
  // The indices lead back to rounds_[sw][round].ports[port]. Port id lines keep sw at -1, and Feed
  // skips them.
  int sw = -1, round = -1, port = -1, counter = -1;
};

struct Line {
  std::string text;
  Origin origin;
};

enum class Act : uint8_t { kOpen, kLines, kClose };

struct Action {
  int64_t at;
  // Breaks ties between actions of the same second, so they run in the order they were planned.
  uint64_t seq;
  Act act;
  int conn;
  std::vector<Line> lines;
};

struct Conn {
  int sw = 0;
  std::string source;
  // A connection opens once and closes once. Lines planned for one that has already closed, such
  // as after the idle deadline, are dropped.
  bool open = false, closed = false;
  // Set while the deliveries are planned, not while they are played.
  bool ids_sent = false;
  int64_t last = 0;  // local time of its last lines (or its opening)
  uint64_t stamp = 0;
  tsdb::Batch batch;
  // Runs parallel to batch.samples, one origin for each sample, so the two must be filled and
  // emptied together.
  std::vector<Origin> origins;
};

// The model's randomness comes from generators of this class with seeds derived from the
// history's, so a failing history can be played again from its seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t U(uint64_t lo, uint64_t hi) {  // [lo, hi]
    return std::uniform_int_distribution<uint64_t>(lo, hi)(g_);
  }
  int64_t I(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(g_); }
  double D(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g_); }
  bool P(double p) { return D(0, 1) < p; }
  // Log-uniform in [lo, hi].
  int64_t Log(int64_t lo, int64_t hi) {
    // Both bounds must be above 0. Each order of magnitude is equally likely: between 10 and
    // 10'000'000, a draw from 10 to 100 comes up as often as one from 1'000'000 to 10'000'000.
    return static_cast<int64_t>(std::llround(std::exp(D(std::log(lo), std::log(hi)))));
  }
  std::mt19937_64& g() { return g_; }

 private:
  std::mt19937_64 g_;
};

// The rounds a switch makes, with the clock and counters its events give them.
class Maker {
 public:
  Maker(const SwitchSpec& s, int64_t settle, uint64_t seed) : s_(s), settle_(settle), rng_(seed) {}

  // Steps through the round times from `from` to `to`, applies the resets that fell in between and
  // adds each counter's increment. Rounds that fall in a restart are computed but not returned.
  std::vector<Round> Make() {
    std::vector<Round> out;
    std::vector<Reading> prev(s_.ports.size());
    std::vector<int> epoch(s_.ports.size(), 0);
    std::vector<int64_t> reset_at(s_.ports.size(), -1);
    int64_t last_t = s_.from;
    bool first = true;
    for (int64_t t = s_.from; t <= s_.to; t += s_.period) {
      // Resets between the last round and this one.
      for (const Event& e : s_.events) {
        // Takes the events in (last_t, t], so each is applied once: with rounds at 65 and 70, a
        // clear at 67 counts for the round at 70. The first round also takes what came before it.
        if (e.at <= last_t && !first) continue;
        if (e.at > t) continue;
        if (e.kind == Kind::kClear && e.port < static_cast<int>(s_.ports.size())) {
          ++epoch[e.port];
          reset_at[e.port] = e.at;
        } else if (e.kind == Kind::kRestart) {
          for (size_t p = 0; p < s_.ports.size(); ++p) {
            ++epoch[p];
            reset_at[p] = e.at;
          }
        }
      }
      // A restart at 61 of length 10 drops the rounds at 65 and 70; the one at 75 is sent again.
      const bool down = std::any_of(s_.events.begin(), s_.events.end(), [&](const Event& e) {
        return e.kind == Kind::kRestart && t >= e.at && t < e.at + e.length;
      });
      Round r;
      r.t = t;
      r.stamp = Stamp(t);
      for (size_t p = 0; p < s_.ports.size(); ++p) {
        Reading x;
        x.t = t;
        x.epoch = epoch[p];
        const bool fresh = first || prev[p].epoch != epoch[p];
        // Seconds of counting since the last round (or since the reset), up to the settling.
        const int64_t since = fresh ? reset_at[p] : last_t;
        // No ticks are made after the settling. With settle at 602, the round at 605 counts 2
        // seconds since 600, and the round at 610 gets 602 - 605, which is clamped to 0.
        const int64_t counting = first ? 0 : std::max<int64_t>(0, std::min(t, settle_) - since);
        for (size_t c = 0; c < kCounters; ++c) {
          const uint64_t rate = s_.ports[p].rate[c];
          uint64_t inc = 0;
          if (rate > 0 && counting > 0) {
            // The jitter is a percentage either way: rate 100 over 5 seconds with jitter 10 gives
            // about 450 to 550 ticks. A counter with a rate gains at least 1, so it is never still
            // while counting.
            const double f = 1.0 + rng_.D(-s_.jitter, s_.jitter) / 100.0;
            inc = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(rate) *
                                                              static_cast<double>(counting) * f));
          }
          x.truth[c] = (fresh ? 0 : prev[p].truth[c]) + inc;
          // The start value belongs to epoch 0 only; after a reset the switch counts up from zero.
          const uint64_t base = epoch[p] == 0 ? s_.ports[p].start[c] : 0;
          x.wire[c] = Wire(c, base + x.truth[c]);
        }
        if (first) {
          // The switch's counts before the history are not the listener's to count.
          x.truth.fill(0);
          for (size_t c = 0; c < kCounters; ++c) x.wire[c] = Wire(c, s_.ports[p].start[c]);
        }
        // Kept for the dropped rounds of a restart as well, so the next round sent includes what
        // was counted meanwhile.
        prev[p] = x;
        r.ports.push_back(x);
      }
      first = false;
      last_t = t;
      if (!down) out.push_back(std::move(r));
    }
    return out;
  }

  // The switch's clock at `t`, with the offsets of all events in force added up. With +100 for
  // good from 300 and -40 from 400 for 60 seconds, t = 420 is off by +60 and t = 460 by +100. A
  // kStepOnce event takes effect only if its time is exactly a round's.
  uint64_t Stamp(int64_t t) const {
    int64_t off = 0;
    for (const Event& e : s_.events) {
      switch (e.kind) {
        case Kind::kStepOnce:
          if (t == e.at) off += e.delta;
          break;
        case Kind::kStepFor:
          if (t >= e.at && t < e.at + e.length) off += e.delta;
          break;
        case Kind::kStepForGood:
        case Kind::kRestart:
          if (t >= e.at) off += e.delta;
          break;
        default:
          break;
      }
    }
    // Added as signed numbers because the offset may be negative.
    return static_cast<uint64_t>(static_cast<int64_t>(s_.clock) + t + off);
  }

 private:
  const SwitchSpec& s_;
  int64_t settle_;
  Rng rng_;
};

// A put line has the metric, the time, the value and then the tags; here the port id travels as
// the value.
std::string PortIdLine(uint64_t ts, const std::string& host, const std::string& intf, uint32_t id) {
  return "put eos.intfport.eth.portid " + std::to_string(ts) + " " + std::to_string(id) +
         " host=" + host + " intf=" + intf;
}

std::string CounterLine(uint64_t ts, const std::string& host, const std::string& intf, size_t c,
                        uint64_t v) {
  return "put eos.intfcounter.counter " + std::to_string(ts) + " " + std::to_string(v) +
         " host=" + host + " intf=" + intf + " type=" + kTags[c].type +
         " direction=" + kTags[c].direction;
}

// Port indices start at 0 and interface names at 1, so port 0 is Et1.
std::string Intf(int port) { return "Et" + std::to_string(port + 1); }

// Plays one history.
class Player {
 public:
  // Keeps a reference to the history, which must outlive the run. `trace` may be null, and then
  // nothing is printed.
  Player(const History& h, std::ostream* trace) : h_(h), trace_(trace) {}

  // Plans everything first, then plays the sorted actions. Good for one call, since the result is
  // moved out at the end or when the listener fails to start.
  Result Run() {
    Build();
    if (!StartListener()) return std::move(result_);
    std::stable_sort(actions_.begin(), actions_.end(), [](const Action& a, const Action& b) {
      return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    for (Action& a : actions_) {
      Advance(a.at);
      // A reference is sound here because connections are added only during Build; Feed's pointer
      // arithmetic for the trace relies on that too.
      Conn& c = conns_[a.conn];
      switch (a.act) {
        case Act::kOpen:
          c.open = true;
          c.last = a.at;
          // An opening reaches the listener as a batch of one control sample carrying the source
          // as its host.
          Feed(c, {c.source, {Control(tsdb::metricInit, c.source)}}, {});
          break;
        case Act::kLines:
          if (!c.open || c.closed) break;
          c.last = a.at;
          for (Line& l : a.lines) Take(c, l);
          // Each action ends its batch, so lines delivered by two actions never share one, even
          // with the same stamp.
          Flush(c);
          break;
        case Act::kClose:
          Close(c);
          break;
      }
    }
    // Runs on for 240 seconds after the end, twice the host grace, so that whatever the listener
    // does after its grace happens before the final checks.
    Advance(h_.end + 2 * kGrace);
    for (Conn& c : conns_) Close(c);
    listener_->Close();
    Tally();
    return std::move(result_);
  }

 private:
  // The rounds of every switch, and the actions that deliver them.
  void Build() {
    rounds_.resize(h_.switches.size());
    for (size_t s = 0; s < h_.switches.size(); ++s) {
      const SwitchSpec& spec = h_.switches[s];
      // Each switch gets a seed of its own, so the draws for one do not shift those of another.
      Maker m(spec, h_.settle, h_.seed * 1000003 + s);
      rounds_[s] = m.Make();
      Deliver(static_cast<int>(s));
    }
  }

  // Returns an index and not a reference, because conns_ may move its elements as it grows.
  int NewConn(int sw) {
    Conn c;
    c.sw = sw;
    c.source = h_.switches[sw].source;
    conns_.push_back(std::move(c));
    return static_cast<int>(conns_.size()) - 1;
  }

  void Push(int64_t at, Act act, int conn, std::vector<Line> lines = {}) {
    actions_.push_back({at, seq_++, act, conn, std::move(lines)});
  }

  // The lines of a round (or of a half of it) on a connection: its port ids first when the
  // connection has sent none.
  std::vector<Line> RoundLines(int sw, int round, int half, bool ids) {
    // `half` is 0 for the whole round, 1 or 2 for one half. Each counter line carries its origin,
    // by which Feed later finds the reading behind it.
    const SwitchSpec& spec = h_.switches[sw];
    const Round& r = rounds_[sw][round];
    std::vector<Line> out;
    const size_t n = spec.ports.size();
    // The second half of a round is stamped a second later, whole or not.
    auto second_half = [&](size_t p, size_t c) { return n > 1 ? p >= n / 2 : (c % 2) == 1; };
    const bool two_stamps = spec.split == Split::kTwoStamps;
    uint64_t stamp = r.stamp;
    if (half == 2 && two_stamps) stamp += 1;
    if (ids) {
      for (size_t p = 0; p < n; ++p) {
        out.push_back({PortIdLine(stamp, spec.host, Intf(static_cast<int>(p)), spec.ports[p].id),
                       {}});
      }
    }
    for (size_t p = 0; p < n; ++p) {
      for (size_t c = 0; c < kCounters; ++c) {
        if (((spec.counters >> c) & 1u) == 0) continue;
        // A half is half of the ports, or of the counters of a switch of one port.
        if (half != 0 && (half == 2) != second_half(p, c)) continue;
        // Applies when a two-stamp round goes out whole, as in a relay: each line then gets the
        // stamp its half would have had.
        const uint64_t at = half == 0 && two_stamps && second_half(p, c) ? stamp + 1 : stamp;
        out.push_back({CounterLine(at, spec.host, Intf(static_cast<int>(p)), c,
                                   r.ports[p].wire[c]),
                       {sw, round, static_cast<int>(p), static_cast<int>(c)}});
      }
    }
    return out;
  }

  // A round delivered at `at` on `conn` (and, split over two, on `twin`).
  void Send(int64_t at, int sw, int round, int conn, int twin) {
    const SwitchSpec& spec = h_.switches[sw];
    // True once for each connection, and marks the ids as sent right away, so a later round
    // planned on it leaves them out.
    auto ids = [&](int c) {
      const bool first = !conns_[c].ids_sent;
      conns_[c].ids_sent = true;
      return first;
    };
    switch (spec.split) {
      case Split::kNone:
        Push(at, Act::kLines, conn, RoundLines(sw, round, 0, ids(conn)));
        break;
      case Split::kTwoBatches:
      case Split::kTwoStamps:
        // Both halves are due in the same second; the order of the pushes alone puts the first
        // ahead.
        Push(at, Act::kLines, conn, RoundLines(sw, round, 1, ids(conn)));
        Push(at, Act::kLines, conn, RoundLines(sw, round, 2, false));
        break;
      case Split::kTwoConnections:
        Push(at, Act::kLines, conn, RoundLines(sw, round, 1, ids(conn)));
        // Held rounds come without a twin. Both halves then use the one connection, and the ids
        // have already gone with the first.
        Push(at, Act::kLines, twin >= 0 ? twin : conn,
             RoundLines(sw, round, 2, twin >= 0 ? ids(twin) : false));
        break;
    }
  }

  // Plans one switch's deliveries in three passes: its live rounds with the events that interrupt
  // them, then the held rounds, then replays and relays. The later passes need the first to have
  // filled in `gone` and `delivered`. Actions need not be pushed in time order, since Run sorts
  // them.
  void Deliver(int sw) {
    const SwitchSpec& spec = h_.switches[sw];
    std::vector<Round>& rounds = rounds_[sw];
    // A sorted copy; the keys of `gone` and the entries of `unrelayed` are indices into it and not
    // into spec.events.
    std::vector<Event> events = spec.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    const bool twins = spec.split == Split::kTwoConnections;
    int live = -1, twin = -1;
    auto open = [&](int64_t at) {
      live = NewConn(sw);
      Push(at, Act::kOpen, live);
      if (twins) {
        twin = NewConn(sw);
        Push(at, Act::kOpen, twin);
      }
    };
    auto close = [&](int64_t at) {
      if (live >= 0) Push(at, Act::kClose, live);
      if (twin >= 0) Push(at, Act::kClose, twin);
      live = twin = -1;
    };
    // Per event that keeps rounds from the switch's connection (away, a restart, a hold): the
    // time it does so, and the rounds it kept; per hold, the connection that holds them.
    struct Gone {
      int64_t from, to;
      std::vector<int> rounds;
      int holder = -1;
    };
    std::map<size_t, Gone> gone;
    open(spec.from);
    size_t ev = 0;
    // Applies each event with a time up to `t` once; `ev` keeps the place between calls. Replays,
    // relays, clears and clock steps do nothing here.
    auto due = [&](int64_t t) {
      for (; ev < events.size() && events[ev].at <= t; ++ev) {
        const Event& e = events[ev];
        switch (e.kind) {
          case Kind::kReconnect:
            close(e.at);
            open(e.at);
            break;
          case Kind::kAway:
          case Kind::kRestart:
            // No connection is opened at the end of the gap; the first round that is not kept
            // opens one.
            close(e.at);
            gone[ev] = {e.at, e.at + e.length, {}, -1};
            break;
          case Kind::kHeld:
            // The holder is -1 if the switch had no connection at that moment, and the release
            // pass then skips this hold.
            gone[ev] = {e.at, e.at + e.length, {}, live};
            // The switch gives its connection (and its twin) up; a new one opens once the hold
            // is over.
            if (twin >= 0) Push(e.at, Act::kClose, twin);
            live = twin = -1;
            break;
          default:
            break;
        }
      }
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
      const int64_t t = rounds[i].t;
      due(t);
      bool kept = false;
      // Where such spans overlap, a round is listed under each of them, so there is no break.
      for (auto& [k, g] : gone) {
        if (t >= g.from && t < g.to) {
          kept = true;
          g.rounds.push_back(static_cast<int>(i));
        }
      }
      if (kept) continue;
      if (live < 0) open(t);
      Send(t, sw, static_cast<int>(i), live, twin);
      rounds[i].delivered = true;
    }
    // Applies the events that come after the last round, which the loop never reached.
    due(std::numeric_limits<int64_t>::max());
    close(spec.to + 1);
    // Held rounds go out on the connection that held them, then it closes.
    for (auto& [k, g] : gone) {
      const Event& e = events[k];
      if (e.kind != Kind::kHeld || g.holder < 0) continue;
      // A hold from 300 of length 30 with gap 20 is released at 350. Paced with a period of 5, its
      // rounds go at 350, 355 and 360; unpaced, all go at 350.
      int64_t at = e.at + e.length + e.gap;
      for (int r : g.rounds) {
        Send(at, sw, r, g.holder, -1);
        rounds[r].delivered = true;
        if (e.paced) at += spec.period;
      }
      Push(at, Act::kClose, g.holder);
    }
    // Replays and relays, each on a connection of its own. A relay sends what the switch sent
    // during the latest absence over by then that no relay sent yet (not one still going on, whose
    // later rounds the switch has not sent yet).
    std::vector<size_t> unrelayed;
    for (size_t k = 0; k < events.size(); ++k) {
      const Event& e = events[k];
      if (e.kind == Kind::kAway) unrelayed.push_back(k);
      std::vector<int> picked;
      if (e.kind == Kind::kReplay) {
        for (size_t i = 0; i < rounds.size(); ++i) {
          // Rounds sent before the replay, as they were sent.
          if (rounds[i].delivered && rounds[i].t >= e.from && rounds[i].t <= e.to &&
              rounds[i].t < e.at) {
            picked.push_back(static_cast<int>(i));
          }
        }
      } else if (e.kind == Kind::kRelay) {
        // Searched from the newest absence back. The one used is erased, so a second relay takes
        // an earlier one.
        for (size_t i = unrelayed.size(); i-- > 0;) {
          const auto g = gone.find(unrelayed[i]);
          if (g == gone.end() || g->second.to > e.at) continue;
          picked = g->second.rounds;
          unrelayed.erase(unrelayed.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
      // With nothing to send, no connection is opened at all.
      if (picked.empty()) continue;
      // Seeded by the history and the event's index, so one event's shuffle does not depend on how
      // many draws another made.
      Rng rng(h_.seed * 7919 + k);
      if (e.order == Order::kBackward) std::reverse(picked.begin(), picked.end());
      if (e.order == Order::kShuffled) std::shuffle(picked.begin(), picked.end(), rng.g());
      const int conn = NewConn(sw);
      Push(e.at, Act::kOpen, conn);
      int64_t at = e.at;
      for (int r : picked) {
        // A relay sends what it held as it was: whole rounds.
        Push(at, Act::kLines, conn, RoundLines(sw, r, 0, !conns_[conn].ids_sent));
        conns_[conn].ids_sent = true;
        if (e.paced) at += spec.period;
      }
      Push(at, Act::kClose, conn);
    }
  }

  // Builds a listener whose clocks all come from this object and whose records go to out_. The
  // column ids are made up and need only be distinct.
  bool StartListener() {
    customs::ColumnMap cols{{"APP_PROTOCOL", 1}, {"INT00", 20}, {"INT01", 21}};
    for (int i = 0; i < 10; ++i) cols["INT64_0" + std::to_string(i)] = 100 + i;
    for (size_t c = 0; c < kCounters; ++c) {
      for (const auto& [name, column] : common::APP_COLS) {
        // Turns the listener's naming around, from column id to counter index, so that Feed and
        // Check can read a record. cols.at throws if a counter's column is not in the map above,
        // so a new column must be added there.
        if (name == tsdb::kCounterNames[c]) column_of_[cols.at(std::string(column))] = c;
      }
    }
    tsdb::Options o;
    o.decoder_only = true;
    // Reads now_ through `this`, so the Player must stay where it is while the listener lives.
    o.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_)); };
    o.throttle_now = [this] {
      return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(now_));
    };
    // A fixed wall time, so a run does not depend on when it is made.
    o.now_nano = [] { return int64_t{1'700'000'000'000'000'000}; };
    out_ = std::make_shared<tsdb::RecordQueue>(1 << 16);
    auto l = tsdb::NewTSDBListener(
        "", out_, customs::NewCustomColumn(cols), nullptr, 1, kSnmpIp,
        tsdb::Logger(std::make_shared<platform::zlog::NullWriter>(), platform::zlog::Level::kWarn)
            .WithLineNet(nullptr),
        nullptr, std::move(o));
    if (!l) {
      result_.violations.push_back("listener: " + l.error().What());
      return false;
    }
    listener_ = std::move(*l);
    return true;
  }

  // Opening and closing samples carry just a type and the host tag.
  static tsdb::sample Control(uint32_t type, const std::string& host) {
    tsdb::sample s;
    s.mtype = type;
    s.tags["host"] = host;
    return s;
  }

  // Moves local time on to `at`, ending the connections silent past the idle deadline on the
  // way as the listener would.
  void Advance(int64_t at) {
    // Time never runs back, and a second action in the same second causes no further sweep.
    if (at <= now_) return;
    for (;;) {
      int idle = -1;
      int64_t due = at + 1;
      for (size_t i = 0; i < conns_.size(); ++i) {
        const Conn& c = conns_[i];
        // Finds the connection whose deadline passes first, up to and including `at`. With now_ at
        // 100 and a connection last heard at 10, Advance(200) stops at 130 to close it and then
        // goes on to 200. On a tie the lower index goes first.
        if (c.open && !c.closed && c.last + kIdle <= at && c.last + kIdle < due) {
          due = c.last + kIdle;
          idle = static_cast<int>(i);
        }
      }
      if (idle < 0) break;
      // Connections that go idle in the same second share one sweep.
      if (due > now_) {
        now_ = due;
        listener_->Sweep();
      }
      Close(conns_[idle]);
    }
    now_ = at;
    listener_->Sweep();
  }

  // Adds a line to the connection's batch. The line is decoded with the listener's own decoder;
  // one that does not decode is a fault of the model and is reported as a violation.
  void Take(Conn& c, const Line& l) {
    auto s = tsdb::decode(l.text);
    if (!s) {
      result_.violations.push_back("a model line does not decode: " + l.text);
      return;
    }
    ++result_.lines;
    // The listener's own rule decides where a batch ends. The old batch must go out before the new
    // sample is added, or the sample would land in it.
    if (tsdb::BeginsBatch(c.stamp, s->time)) {
      Flush(c);
      c.stamp = s->time;
    }
    c.batch.samples.push_back(std::move(*s));
    c.origins.push_back(l.origin);
  }

  // Feeds what has been gathered, if anything, and leaves both lists empty for the next batch.
  void Flush(Conn& c) {
    if (c.batch.samples.empty()) return;
    tsdb::Batch b{c.source, std::move(c.batch.samples)};
    std::vector<Origin> origins = std::move(c.origins);
    // A moved-from vector has no promised content, so both are cleared before they are used again.
    c.batch.samples.clear();
    c.origins.clear();
    Feed(c, std::move(b), origins);
  }

  // May be called twice or on a connection that never opened. Waiting lines go out before the
  // closing sample, which has to be the last thing the listener gets from this source's
  // connection.
  void Close(Conn& c) {
    if (!c.open || c.closed) return;
    Flush(c);
    c.closed = true;
    Feed(c, {c.source, {Control(tsdb::metricTerm, c.source)}}, {});
  }

  // The one way into the listener. It notes which readings the batch holds, feeds it and at once
  // checks each record that comes out against those readings, so a record must be emitted while
  // its batch is being fed.
  void Feed(Conn& c, tsdb::Batch b, const std::vector<Origin>& origins) {
    ++result_.batches;
    // The first reading of each counter of each port of the batch's switch: the record's.
    std::map<std::pair<int, int>, std::array<int, kCounters>> first;
    for (const Origin& o : origins) {
      if (o.sw < 0) continue;
      auto [it, fresh] = first.try_emplace({o.sw, o.port});
      if (fresh) it->second.fill(-1);
      if (it->second[o.counter] < 0) it->second[o.counter] = o.round;
    }
    // The trace is written before the batch is moved into the listener, while its samples can
    // still be read.
    if (trace_ != nullptr) {
      *trace_ << now_ << " conn " << (&c - conns_.data()) << " (switch " << c.sw << ")";
      if (b.samples.size() == 1 && b.samples[0].mtype != tsdb::metricPortCounter &&
          b.samples[0].mtype != tsdb::metricPktCounter && b.samples[0].mtype != tsdb::metricPortId) {
        *trace_ << (b.samples[0].mtype == tsdb::metricInit ? " open" : " close") << "\n";
      } else {
        *trace_ << " batch " << b.samples[0].time << " of " << b.samples.size() << " lines:";
        for (const auto& [key, rounds] : first) {
          *trace_ << " port " << h_.switches[key.first].ports[key.second].id << " (";
          for (size_t c2 = 0; c2 < kCounters; ++c2) {
            if (rounds[c2] < 0) continue;
            const Reading& x = rounds_[key.first][rounds[c2]].ports[key.second];
            *trace_ << " " << c2 << ":" << x.wire[c2] << "@" << x.t << "/e" << x.epoch;
          }
          *trace_ << " )";
        }
        *trace_ << "\n";
      }
    }
    listener_->Feed(std::move(b));
    // Drained after every batch, so that records are checked against the batch that caused them.
    while (auto r = out_->TryReceive()) {
      if (trace_ != nullptr) {
        *trace_ << "    record port " << (*r)->InputPort() << ":";
        zyflow::Custom_List list = (*r)->Custom();
        for (int i = 0; i < list.Len(); ++i) {
          auto col = column_of_.find(list.At(i).Id());
          if (col != column_of_.end()) {
            *trace_ << " " << col->second << ":" << list.At(i).Value().Uint64Val();
          }
        }
        *trace_ << "\n";
      }
      Check(c.sw, first, *r);
    }
  }

  // Checks one record of a batch from switch `sw`.
  void Check(int sw, const std::map<std::pair<int, int>, std::array<int, kCounters>>& first,
             const zyflow::Record& rec) {
    const SwitchSpec& spec = h_.switches[sw];
    const uint32_t id = rec->InputPort();
    int port = -1;
    for (size_t p = 0; p < spec.ports.size(); ++p) {
      if (spec.ports[p].id == id) port = static_cast<int>(p);
    }
    std::ostringstream where;
    where << "switch " << sw << " port id " << id << " at " << now_ << ": ";
    if (port < 0) {
      result_.violations.push_back(where.str() + "a record of a port its batch's switch has not");
      return;
    }
    ++records_[{sw, port}];
    auto f = first.find({sw, port});
    zyflow::Custom_List list = rec->Custom();
    for (int i = 0; i < list.Len(); ++i) {
      zyflow::Custom cu = list.At(i);
      auto col = column_of_.find(cu.Id());
      if (col == column_of_.end()) continue;
      const size_t c = col->second;
      const uint64_t d = cu.Value().Uint64Val();
      // A zero delta counts no ticks, so there is nothing to explain.
      if (d == 0) continue;
      // A delta for a counter that the batch did not carry can't come from any reading.
      if (f == first.end() || f->second[c] < 0) {
        result_.violations.push_back(where.str() + std::string(tsdb::kCounterNames[c]) +
                                     " delta " + std::to_string(d) + " without a reading");
        continue;
      }
      // Empty text means the delta was explained and its ticks are now claimed.
      const std::string why = Explain(sw, port, c, f->second[c], d);
      if (!why.empty()) {
        result_.violations.push_back(where.str() + std::string(tsdb::kCounterNames[c]) +
                                     " delta " + std::to_string(d) + ": " + why);
      }
      // Only counter 0, the incoming octets, is totalled, to match what Tally counts.
      if (c == 0) uploaded_[{sw, port}] += d;
    }
  }

  // Finds the reading that a delta `d` of counter `c` in round `x`'s reading was taken against,
  // and claims the ticks it counts; an empty text when it does, else why not.
  std::string Explain(int sw, int port, size_t c, int x, uint64_t d) {
    const std::vector<Round>& rounds = rounds_[sw];
    const Reading& rx = rounds[x].ports[port];
    // The earlier wire value that would give this delta, taken with wrap-around: a narrow reading
    // of 5 with a delta of 10 points to 4294967291.
    const uint64_t want = Wire(c, rx.wire[c] - d);
    std::string why = "no reading of the switch it could be taken against";
    // Several readings may share that wire value, so all are tried from the newest back and the
    // first that passes is taken. If none does, `why` holds the reason of the last one tried.
    for (int b = static_cast<int>(rounds.size()) - 1; b >= 0; --b) {
      const Reading& rb = rounds[b].ports[port];
      if (rb.wire[c] != want) continue;
      if (rb.t >= rx.t) {
        why = "taken against a reading made at or after its own (" + std::to_string(rb.t) +
              " against " + std::to_string(rx.t) + ")";
        continue;
      }
      uint64_t lo, hi;
      if (rb.epoch == rx.epoch) {
        // The true difference may be larger than `d`, since a narrow counter can go round
        // completely between two readings; it must not be smaller.
        if (rx.truth[c] - rb.truth[c] < d) {
          why = "more than the switch counted since that reading";
          continue;
        }
        lo = rb.truth[c];
        hi = rx.truth[c];
      } else {
        // Across a reset the listener did not see: at most what the new epoch counted.
        if (d > rx.truth[c]) {
          why = "more than the switch counted since its counters restarted";
          continue;
        }
        // Assumes the latest ticks were the ones counted: a true count of 500 with a delta of 300
        // claims (200, 500].
        lo = rx.truth[c] - d;
        hi = rx.truth[c];
      }
      // The epoch is part of the key because true counts restart with it, and equal ranges in two
      // epochs are different ticks.
      auto& claimed = claims_[{sw, port, static_cast<int>(c), rx.epoch}];
      // Claimed ranges (lo, hi] by lo; one that meets (lo, hi] counts a tick twice.
      auto it = claimed.upper_bound(lo);
      // Claimed ranges never overlap, so only the neighbour on each side has to be checked. With
      // (0, 100] claimed, (100, 150] is accepted and (90, 150] is refused.
      if (it != claimed.begin()) {
        auto before = std::prev(it);
        if (before->second > lo) {
          why = "counts again ticks counted from " + std::to_string(before->first) + " to " +
                std::to_string(before->second) + " (epoch " + std::to_string(rx.epoch) + ", " +
                std::to_string(lo) + " to " + std::to_string(hi) + ")";
          continue;
        }
      }
      if (it != claimed.end() && it->first < hi) {
        why = "counts again ticks counted from " + std::to_string(it->first) + " to " +
              std::to_string(it->second) + " (epoch " + std::to_string(rx.epoch) + ", " +
              std::to_string(lo) + " to " + std::to_string(hi) + ")";
        continue;
      }
      claimed.emplace(lo, hi);
      return "";
    }
    return why;
  }

  void Tally() {
    for (size_t s = 0; s < h_.switches.size(); ++s) {
      for (size_t p = 0; p < h_.switches[s].ports.size(); ++p) {
        PortResult r;
        r.sw = static_cast<int>(s);
        r.port = static_cast<int>(p);
        // From the first reading of the port the listener was sent.
        bool seen = false;
        const Reading* prev = nullptr;
        for (const Round& round : rounds_[s]) {
          const Reading& x = round.ports[p];
          // Counting starts with the round after the first delivered one, which serves only as the
          // baseline. Across a reset just the new epoch's count is added: readings of 100, 160
          // and, after a reset, 40 give 60 + 40 = 100.
          if (seen && prev != nullptr) {
            r.counted += x.epoch == prev->epoch ? x.truth[0] - prev->truth[0] : x.truth[0];
          }
          seen |= round.delivered;
          prev = &x;
        }
        // The lookup creates a zero for a port that never had a record.
        r.uploaded = uploaded_[{static_cast<int>(s), static_cast<int>(p)}];
        r.records = records_[{static_cast<int>(s), static_cast<int>(p)}];
        result_.ports.push_back(r);
      }
    }
  }

  const History& h_;
  std::ostream* trace_;
  std::vector<std::vector<Round>> rounds_;
  std::vector<Action> actions_;
  std::vector<Conn> conns_;
  uint64_t seq_ = 0;
  // Below any action's time in a history that starts at 0, so the first Advance really moves and
  // sweeps.
  int64_t now_ = -1;
  std::unique_ptr<tsdb::TSDBListen> listener_;
  std::shared_ptr<tsdb::RecordQueue> out_;
  std::map<uint32_t, size_t> column_of_;
  // By switch, port, counter and epoch: the claimed tick ranges, each stored from its lower bound,
  // excluded, to its upper bound, included.
  std::map<std::tuple<int, int, int, int>, std::map<uint64_t, uint64_t>> claims_;
  std::map<std::pair<int, int>, uint64_t> uploaded_;
  std::map<std::pair<int, int>, int> records_;
  Result result_;
};

}  // namespace

// Adds up the first switch only; a second source is there to disturb and its ports are left out,
// here and in the sums below.
uint64_t Result::counted() const {
  uint64_t n = 0;
  for (const PortResult& p : ports) n += p.sw == 0 ? p.counted : 0;
  return n;
}

uint64_t Result::uploaded() const {
  uint64_t n = 0;
  for (const PortResult& p : ports) n += p.sw == 0 ? p.uploaded : 0;
  return n;
}

uint64_t Result::cost() const {
  const uint64_t c = counted(), u = uploaded();
  // Clamped at 0, since an unsigned difference would wrap to a huge number if more was uploaded
  // than counted.
  return c > u ? c - u : 0;
}

// The loss of the worst port in seconds of its own rate: 5000 octets missing at 1000 a second are
// 5 seconds. Ports without a rate are passed over, which also avoids a division by zero.
double Result::LostSeconds(const History& h) const {
  double worst = 0;
  for (const PortResult& p : ports) {
    if (p.sw != 0 || p.counted <= p.uploaded) continue;
    const uint64_t rate = h.switches[0].ports[static_cast<size_t>(p.port)].rate[0];
    if (rate > 0) worst = std::max(worst, static_cast<double>(p.counted - p.uploaded) / rate);
  }
  return worst;
}

Result Play(const History& h, std::ostream* trace) { return Player(h, trace).Run(); }

namespace {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kClear:
      return "clear";
    case Kind::kRestart:
      return "restart";
    case Kind::kStepOnce:
      return "step-once";
    case Kind::kStepFor:
      return "step-for";
    case Kind::kStepForGood:
      return "step-for-good";
    case Kind::kHeld:
      return "held";
    case Kind::kAway:
      return "away";
    case Kind::kReplay:
      return "replay";
    case Kind::kRelay:
      return "relay";
    case Kind::kReconnect:
      return "reconnect";
  }
  return "?";
}

// A round time within [lo, hi].
int64_t RoundTime(Rng& r, int64_t lo, int64_t hi, int64_t period) {
  if (hi < lo) hi = lo;
  // Draws a whole number of periods, so the time is one at which a switch started at 0 makes a
  // round: 120 to 300 with period 30 draws 4 to 10 periods.
  return r.I(lo / period, hi / period) * period;
}

// A clock step of one second up to a day, forward or back, and never 0.
int64_t Delta(Rng& r) {
  const int64_t d = r.Log(1, 86400);
  return r.P(0.5) ? d : -d;
}

}  // namespace

// Draws one history from the seed: first the first switch's timing and ports, then its events,
// then perhaps a second switch. The order of the draws is part of what a seed means, so adding,
// removing or moving one changes the histories that existing seeds give.
History Generate(uint64_t seed, const GenOptions& o) {
  Rng r(seed);
  History h;
  h.seed = seed;
  const bool long_run = !o.brief && r.P(0.1);
  SwitchSpec s;
  s.source = "127.0.0.1";
  s.host = s.source;
  s.period = long_run ? 30 : 5;
  if (o.brief) {
    h.end = r.I(8 * 60, 12 * 60);
    // Leaves a tail of 150 seconds, or 300 for other runs, in which rounds go on but nothing is
    // counted. Both are longer than the listener's host grace.
    h.settle = h.end - 150;
  } else {
    h.end = long_run ? r.I(2 * 3600, 3 * 3600) : r.I(15 * 60, 30 * 60);
    h.settle = h.end - 5 * 60;
  }
  s.from = 0;
  s.to = h.end;
  // Counter 0 is always sent, because the totals and the loss are measured on it; each of the
  // others has a chance of 35%.
  s.counters = 1;
  for (size_t c = 1; c < kCounters; ++c) {
    if (r.P(0.35)) s.counters |= static_cast<uint16_t>(1u << c);
  }
  const int ports = static_cast<int>(r.I(1, 4));
  for (int p = 0; p < ports; ++p) {
    PortSpec ps;
    ps.id = static_cast<uint32_t>(p + 1);
    const bool flat = r.P(0.15);
    const uint64_t octets = flat ? 0 : static_cast<uint64_t>(r.Log(10, 10'000'000));
    const uint64_t size = r.U(64, 1500);
    // How long the port seems to have been counting, from a minute to 30 days; it sets the start
    // values.
    const int64_t uptime = r.Log(60, 30 * 86400);
    for (size_t c = 0; c < kCounters; ++c) {
      uint64_t rate = 0;
      if (!flat) {
        if (c < 2) {
          rate = c == 0 ? octets : static_cast<uint64_t>(octets * r.D(0.1, 2.0));
        } else if (c < 4 || c >= 8) {
          // Packets are octets divided by the packet size: 1'000'000 octets at size 1000 give 1000
          // unicast packets a second, 50 broadcast or multicast, and 10 errors or discards where
          // there are any.
          rate = std::max<uint64_t>(1, octets / size / (c >= 8 ? 20 : 1));
        } else {
          rate = r.P(0.5) ? std::max<uint64_t>(1, octets / size / 100) : 0;
        }
      }
      ps.rate[c] = rate;
      const uint64_t since = rate * static_cast<uint64_t>(uptime);
      ps.start[c] = Wire(c, since);
      // Puts the start at most 600 seconds of traffic before 2^32, so the wrap falls within the
      // history's early minutes. A draw of 0 gives 2^32 itself, which Wire sends as 0.
      if (rate > 0 && Narrow(c) && r.P(0.25)) {
        // Near its wrap.
        ps.start[c] = (uint64_t{1} << 32) - r.U(0, rate * 600);
      } else if (rate > 0 && !Narrow(c) && r.P(0.03)) {
        // Unsigned wrap-around makes this 2^64 minus the draw. The draw starts at 1, because 0
        // would be a plain start at zero.
        ps.start[c] = 0 - r.U(1, rate * 600);
      }
    }
    s.ports.push_back(ps);
  }
  static const Split kSplits[] = {Split::kNone, Split::kTwoBatches, Split::kTwoConnections,
                                  Split::kTwoStamps};
  s.split = r.P(0.75) ? Split::kNone : kSplits[r.I(1, 3)];
  const int events = static_cast<int>(r.I(1, o.max_events));
  // Keeps a margin after the start and before the settling, so that events fall while the counters
  // are running.
  const int64_t lo = o.brief ? 60 : 120, hi = h.settle - (o.brief ? 60 : 120);
  for (int i = 0; i < events; ++i) {
    Event e;
    const int64_t pick = r.I(0, 99);
    e.at = RoundTime(r, lo, hi, s.period);
    if (pick < 10) {
      e.kind = Kind::kClear;
      e.port = static_cast<int>(r.I(0, ports - 1));
      // Moves the reset off the round times to a point strictly between two rounds; a restart is
      // shifted the same way.
      e.at += r.I(1, s.period - 1);
    } else if (pick < 22) {
      e.kind = Kind::kRestart;
      e.at += r.I(1, s.period - 1);
      e.length = r.Log(5, 300);
      e.delta = r.P(0.5) ? 0 : Delta(r);
    } else if (pick < 32) {
      e.kind = Kind::kStepOnce;
      // Its time stays on a round, as Stamp applies a single step only where the times are equal.
      e.delta = Delta(r);
    } else if (pick < 38) {
      e.kind = Kind::kStepFor;
      e.delta = Delta(r);
      e.length = r.Log(10, o.brief ? 300 : 1800);
    } else if (pick < 46) {
      e.kind = Kind::kStepForGood;
      e.delta = Delta(r);
    } else if (pick < 58) {
      e.kind = Kind::kHeld;
      e.length = r.I(5, 60);
      e.gap = r.I(0, 60);
      e.paced = r.P(0.5);
    } else if (pick < 68) {
      e.kind = Kind::kAway;
      e.length = r.Log(10, o.brief ? 300 : 900);
      if (r.P(0.4)) {
        Event relay;
        relay.kind = Kind::kRelay;
        // Never before the absence is over, since Deliver passes over absences that still last at
        // the time of the relay.
        relay.at = e.at + e.length + r.I(0, o.brief ? 150 : 300);
        relay.order = static_cast<Order>(r.I(0, 2));
        relay.paced = r.P(0.5);
        s.events.push_back(e);
        s.events.push_back(relay);
        continue;
      }
    } else if (pick < 93) {
      e.kind = Kind::kReplay;
      const int64_t len = r.I(10, o.brief ? 150 : 300);
      e.to = RoundTime(r, lo, hi, s.period);
      e.from = std::max<int64_t>(0, e.to - len);
      // At least 5 seconds after the last round it repeats, unless the end of the history cuts
      // that short.
      e.at = std::min(h.end, e.to + r.Log(5, long_run ? 2 * 3600 : o.brief ? 400 : 900));
      e.order = static_cast<Order>(r.I(0, 2));
      e.paced = r.P(0.5);
    } else {
      e.kind = Kind::kReconnect;
    }
    s.events.push_back(e);
  }
  // Stable, so events drawn for the same second keep the order they were drawn in.
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  for (const Event& e : s.events) {
    if (!h.name.empty()) h.name += "+";
    h.name += KindName(e.kind);
  }
  h.switches.push_back(std::move(s));
  if (o.two_sources && r.P(0.08)) {
    // A second switch writing the first one's host tag, with the same interface names.
    SwitchSpec b = h.switches[0];
    b.source = "127.0.0.2";
    b.events.clear();
    b.split = Split::kNone;
    // A negative draw works as well: converted to unsigned and added, it wraps round to a
    // subtraction.
    b.clock += static_cast<uint64_t>(r.I(-100, 100));
    // Half the time both switches use the same port ids, so only the source tells them apart;
    // otherwise the second one's ids are 100 higher.
    const bool same_ids = r.P(0.5);
    for (PortSpec& p : b.ports) {
      if (!same_ids) p.id += 100;
      for (size_t c = 0; c < kCounters; ++c) {
        p.rate[c] = p.rate[c] * static_cast<uint64_t>(r.I(1, 3));
        p.start[c] = Wire(c, p.start[c] / 2 + r.U(0, 1000000));
      }
    }
    b.from = RoundTime(r, lo, hi, b.period);
    b.to = std::min(h.settle, b.from + r.I(60, 900));
    h.switches.push_back(std::move(b));
    h.name += "+two-sources";
  }
  return h;
}

// How many seconds of traffic a history may cost, or -1 where no bound is given: with more than
// one switch, or with any number of events other than one.
double Allowance(const History& h) {
  if (h.switches.size() != 1 || h.switches[0].events.size() != 1) return -1;
  const SwitchSpec& s = h.switches[0];
  const Event& e = s.events[0];
  // The interval the event falls in, with the round it falls in and the one after it.
  double allowed = static_cast<double>(tsdb::tsdbPublishInterval + 2 * s.period);
  // The time away, for a restart (its connection gone) or an absence.
  if (e.kind == Kind::kRestart || e.kind == Kind::kAway) allowed += static_cast<double>(e.length);
  // Seconds of the mean rate: a round's count strays from it by up to `jitter` percent.
  return allowed * (1 + s.jitter / 100.0);
}

// A text for finding out what a failing history does. Ports show only counter 0, and an event's
// length, gap and delta are printed only when they are not zero.
std::string Describe(const History& h) {
  std::ostringstream o;
  o << "seed " << h.seed << " (" << h.name << "), end " << h.end << ", settle " << h.settle
    << "\n";
  for (size_t i = 0; i < h.switches.size(); ++i) {
    const SwitchSpec& s = h.switches[i];
    // std::hex stays in force on a stream, so it is set back to decimal right after the mask.
    o << "  switch " << i << " " << s.source << " host " << s.host << " period " << s.period
      << " [" << s.from << ", " << s.to << "] split " << static_cast<int>(s.split) << " counters 0x"
      << std::hex << s.counters << std::dec << "\n";
    for (const PortSpec& p : s.ports) {
      o << "    port " << p.id << " in-rate " << p.rate[0] << " start " << p.start[0] << "\n";
    }
    for (const Event& e : s.events) {
      o << "    " << KindName(e.kind) << " at " << e.at;
      if (e.length) o << " length " << e.length;
      if (e.gap) o << " gap " << e.gap;
      if (e.delta) o << " delta " << e.delta;
      if (e.kind == Kind::kClear) o << " port " << e.port;
      if (e.kind == Kind::kReplay) o << " rounds " << e.from << "-" << e.to;
      if (e.kind == Kind::kReplay || e.kind == Kind::kRelay) {
        o << " order " << static_cast<int>(e.order) << (e.paced ? " paced" : " at once");
      }
      if (e.kind == Kind::kHeld) o << (e.paced ? " paced" : " at once");
      o << "\n";
    }
  }
  return o.str();
}

}  // namespace test::tools::tsdbmodel
