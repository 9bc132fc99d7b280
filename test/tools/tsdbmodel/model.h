// A model of switches that push OpenTSDB counter lines, and an oracle that knows every counter
// they counted: a history (switches, their ports and counters, and what befalls them: clears,
// restarts, clock steps, connections that hold lines and let them go, absences, replays of lines
// sent before, a second switch writing the same host tag) is played line by line through the
// listener's decoder (client::tsdb::TSDBListen with Options::decoder_only), and every record it
// uploads is checked against the switch's true counters: no record may count a tick twice, nor
// count one the switch did not count.
//
// Each delta of a record is explained by the reading it was taken against: among the readings the
// switch made of that port and counter, one whose value is the record's reading less the delta.
// A delta with none is a violation (a delta between two switches' counters, or a wrap taken for
// one it was not), and so is one that counts ticks another record counted already, or ticks of a
// reading made later than the record's own.
//
//   const History h = Generate(seed);
//   const Result r = Play(h);
//   for (const std::string& v : r.violations) ...
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace test::tools::tsdbmodel {

inline constexpr size_t kCounters = 12;  // client::tsdb::kCounterNames, by index
// The 32-bit counters: ifInErrors, ifOutErrors, ifInDiscards, ifOutDiscards.
inline constexpr bool Narrow(size_t c) { return c >= 4 && c <= 7; }

struct PortSpec {
  uint32_t id = 0;
  // Mean count a second of each counter (0: flat), and its wire value at true time 0.
  std::array<uint64_t, kCounters> rate{};
  std::array<uint64_t, kCounters> start{};
};

// What befalls a switch. Times are true seconds from the history's start; the listener's local
// clock is true time.
enum class Kind : uint8_t {
  kClear,        // `port`'s counters from zero at `at`
  kRestart,      // every port's counters from zero at `at`; its connection gone for `length`; its
                 // clock `delta` seconds off from then on (0: right)
  kStepOnce,     // the round made at `at` stamped `delta` off
  kStepFor,      // the rounds made in [at, at + length) stamped `delta` off
  kStepForGood,  // the rounds made from `at` on stamped `delta` off
  kHeld,         // its connection holds the rounds from `at` on; a new one takes them from
                 // at + length; the old lets the held ones go at at + length + gap (at once, or
                 // `paced` a round a period) and closes
  kAway,         // no connection from `at` for `length`
  kReplay,       // a new connection at `at` sends again the rounds delivered in [from, to], in
                 // `order`, at once or `paced`
  kRelay,        // the rounds made while it was away (the kAway before) come at `at` on a new
                 // connection, never seen before, in `order`, at once or `paced`
  kReconnect,    // its connection closes at `at` and a new one opens at once
};

enum class Order : uint8_t { kForward, kBackward, kShuffled };

struct Event {
  Kind kind;
  int64_t at = 0;
  int64_t length = 0;
  int64_t gap = 0;
  int64_t delta = 0;
  int port = 0;
  int64_t from = 0, to = 0;
  Order order = Order::kForward;
  bool paced = false;
};

// How a switch's rounds come: whole, each in two batches of one stamp on its connection, each in
// two over two connections, or each's second half of ports stamped a second later.
enum class Split : uint8_t { kNone, kTwoBatches, kTwoConnections, kTwoStamps };

struct SwitchSpec {
  std::string source;  // its address
  std::string host;    // the host tag of its lines
  std::vector<PortSpec> ports;
  uint16_t counters = 0;  // the counters it sends, a bit each
  int64_t period = 5;     // seconds between rounds
  int64_t from = 0, to = 0;
  uint64_t clock = 1'700'000'000;  // its stamp at true time 0
  Split split = Split::kNone;
  std::vector<Event> events;
  // How far each round's increments stray from the rate, in percent.
  int jitter = 50;
};

struct History {
  uint64_t seed = 0;
  std::vector<SwitchSpec> switches;
  int64_t end = 0;     // true time the history ends
  int64_t settle = 0;  // the counters stop rising from then on
  // What the history is meant to show, for reports (event kinds of the first switch).
  std::string name;
};

// What a port uploaded beside what its switch counted, of ifHCInOctets.
struct PortResult {
  int sw = 0, port = 0;
  uint64_t counted = 0;   // from the port's first reading that reached the listener
  uint64_t uploaded = 0;  // the deltas of its records
  int records = 0;
};

struct Result {
  std::vector<std::string> violations;
  std::vector<PortResult> ports;
  int lines = 0, batches = 0;
  // counted - uploaded over the first switch's ports, of ifHCInOctets.
  uint64_t cost() const;
  // The most a port of the first switch lost, in seconds of its mean ifHCInOctets rate.
  double LostSeconds(const History& h) const;
  uint64_t counted() const;
  uint64_t uploaded() const;
};

// Plays the history through a decoder-only listener; with `trace`, writes each batch and record
// there.
Result Play(const History& h, std::ostream* trace = nullptr);

struct GenOptions {
  int max_events = 3;
  bool two_sources = true;
  // Histories of 8-12 minutes, none of hours: for a test suite under sanitizers.
  bool brief = false;
};
// A random history: one switch (or, now and then, a second writing its host tag), one to four
// ports, a few of the twelve counters, and one to max_events events.
History Generate(uint64_t seed, const GenOptions& o = {});

// For a history of one switch with one event: the seconds of traffic a port may lose to it (the
// interval it falls in and a round each side, and for a restart or an absence the time away,
// in seconds of the port's mean rate, from which a round strays by its jitter); -1 for other
// histories.
double Allowance(const History& h);

// The history in a few lines, for a report.
std::string Describe(const History& h);

}  // namespace test::tools::tsdbmodel
