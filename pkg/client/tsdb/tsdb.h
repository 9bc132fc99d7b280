// The OpenTSDB line listener of a client: switches push interface counters as telnet-style
// "put" lines over TCP (metric names beginning "eos."). Per reporting host the listener keeps a
// table from interface name to port id and, per port, the last counter readings used with what
// PortReadings (port_readings.h) keeps to judge the next; it turns each port's used readings of
// a batch into one interface counter record (app protocol 6) on the client's telemetry record
// queue. The rule of port_readings.h decides, port by port: a port's readings are used at most
// once every 30 s of the switch's own timestamps (its host's other ports, and other hosts, each
// go by their own), the counters of a round that comes in several batches or connections of one
// stamp are each taken once, and readings that may be older than those used (late, replayed, or
// from before a reset) are never used. Batches skipped as older, and those skipped by the 30-s
// rule, are counted per host, apart.
//
// A connection's lines make up its open batch while they share a timestamp; a line of a later
// time (or a whole interval earlier) sends it to the decoder, and so do a pause of its lines
// (Options::round_pause) and the batch's bound (Options::max_batch_samples, max_batch_bytes): a
// round larger than that goes on in the next batch, of the same stamp. Lines are dropped only where
// a bound of all connections holds (the open batches' bytes, the queue's bytes or batches), counted
// and told per host; of a batch that finds the queue full, its port-id lines are queued alone when
// they fit.
//
// A host's tables live while any connection from its address is open, counted from its accept,
// and for a grace (Options::host_grace, four intervals) after the last one ends, so a switch that
// reconnects in any order keeps them; the tables of the `snmpIP` host, seeded from the web API,
// are never removed. The decoder drops a host past its grace when it next wakes (at least once a
// second while a host is in its grace). Readings dropped so are counted and told in the host's
// lines, and the host's first batch after it only gives new bases: the interval that cannot be
// computed is not uploaded as deltas of 0.
//
// The tables of all hosts but the `snmpIP` one hold a byte budget together
// (Options::max_table_bytes), as the listener counts them: each interface name with its entries,
// the readings of each port as the counter state counts them, and each host's own entry; at most
// Options::max_hosts hosts hold tables. A host holds its room against others while readings of
// its counters were used (records or bases) within its grace and an interval, counted from when it
// got its tables: one whose lines give no readings holds it only until then, however often it
// comes back (a host that only connects gets no tables).
// When a host needs room (a newcomer's tables, a new name or reading of a host that has tables)
// and the budget is full, the hosts that hold none are dropped to make it, those used least
// recently first; and a host that has tables may further take the room of hosts that got theirs
// after it (in the order they got them, the latest first). So past the budget whole hosts go
// without, the last to come, about as many as are over it, and at most one has its tables in
// part (the last to get them): its new readings that find no room are dropped and counted, and
// its new names that find none are held apart in the waiting pool (within its own port table's
// bounds), their counter lines dropped and counted as finding no room, until room frees (a
// host's tables go or shrink, or at its next batch, room made for them as for a new name), when
// they join its table and their ports' readings start afresh. A switch that comes and goes
// within its grace never finds its readings gone but for a host before it that grows. A lockout
// of newcomers needs hosts whose readings are used, as many as fill the budget (33 of 4,096 ports
// of 12 counters each) or the host cap. A host without room
// (a newcomer, or one that lost its tables to another while connected) keeps its port table
// apart, in the waiting pool of Options::max_waiting_bytes, as long as tables would live (those
// of hosts without a connection make room there for those with one, and so do the names such
// hosts hold apart): once room frees (its next line finds it) it gets its tables and its ports'
// readings from then on, whatever its connection sent before. Its counter lines meanwhile are
// dropped, counted and told in its lines.
// Each host's own tables are bounded too, whatever ids and names the lines carry: the port table in
// names and bytes (a new name past it is dropped), the counters in ports and bytes (the ports used
// least recently are forgotten, and start afresh). An interface that takes a new port id leaves the
// readings of its old one behind, unless another name still has that id.
//
// The counts an operator needs in full, each per host (readings lost, lines dropped for want of
// room, readings not kept for want of room, counter lines of interfaces without a port id,
// batches skipped as older, lines dropped before decoding) and the listener's connections
// refused, are told as platform::zlog::KeyedLines tells them: the lines of a count add up to it,
// what a line could not tell yet is told once its time comes, whether more comes or not, and the
// rest at Close.
//
// At every bound (32 connections from 32 addresses sending tables of 4,096 ports each, the batch
// queue and the open batches full) tsdb_bench's WorstCase measured 539-541 MiB resident in a
// release build, 361-368 MiB of it heap in use: the `snmpIP` host's tables and those of 32 more
// hosts within the budget (214-217 MiB of heap), the queue and the open batches; the rest is
// freed batch memory that the allocator keeps in the connection threads' arenas.
//
// Connections are served each on a thread of its own within the bounds of platform/serve: a cap
// and a share per source, an idle deadline and a deadline for each line to arrive whole. A
// connection whose lines decode is ended to make room only for a newcomer whose address holds
// fewer connections, the one whose last good line is oldest first. A connection whose switch has
// closed it gives its place at once to the switch's next one and reads the rest of its lines
// uncounted (at most as many such as the cap).
//
//   auto t = client::tsdb::NewTSDBListener("127.0.0.1:4242", st_bvf, cols, meters, 1,
//                                          "10.0.0.1", log, lookup);
//   ... (*t)->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/api/interface.h"
#include "pkg/client/tsdb/port_readings.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/bounded/bounded_map.h"
#include "platform/chan/byte_budget.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/serve/thread_server.h"
#include "platform/zlog/keyed_lines.h"
#include "platform/zlog/throttle.h"
#include "zyflow/zyflow.h"

namespace client::tsdb {

using Logger = kit::v1::logger::Logger;
using RecordQueue = platform::Chan<zyflow::Record>;
using InterfaceLookup = std::function<platform::Result<client::api::DeviceData>()>;

// Sample types.
inline constexpr uint32_t metricInit = 12;         // a connection from a host began
inline constexpr uint32_t metricPortId = 13;       // "eos.intfport.eth.portid"
inline constexpr uint32_t metricPortCounter = 14;  // "eos.intfcounter.counter"
inline constexpr uint32_t metricPktCounter = 15;   // "eos.intfpktcounter.counter"
inline constexpr uint32_t metricTerm = 16;         // a connection that ended

inline constexpr size_t kMsgQueueLen = 10000;
// Bytes the queued batches hold at once, as SampleBytes counts them; a batch past it is dropped
// and its samples counted. About 100,000 samples of a typical size: many times what a switch
// sends in one 30-s interval, while the count alone lets 10,000 batches of up to 100,000 samples
// each pile up behind a slow record queue.
inline constexpr size_t kMsgQueueBytes = 64u << 20;
inline constexpr size_t kReadBuffer = 4096;
// Bad input is quoted in errors and lines up to this many bytes.
inline constexpr size_t kExcerptBytes = 80;
inline constexpr uint32_t APP_PROTO_ST = 6;

// One decoded line or one host announcement.
struct sample {
  std::string metric;
  uint64_t time = 0;  // seconds since the epoch
  uint32_t mtype = 0;
  uint64_t value = 0;
  std::map<std::string, std::string> tags;
};

// A line that does not decode; its text is "Parsing error: " and the message.
inline constexpr platform::ErrorKind ParserError{"Parsing error"};
// A CPU-utilisation line, dropped without a word.
inline constexpr platform::ErrorKind errDropUnknownMetric{"Drop unknown metric"};

// One line without its line feed.
platform::Result<sample> decode(std::string_view line);

// Whether a line stamped `line` begins a new batch on a connection whose open batch is stamped
// `open` (0: none yet): a line of a later time does, and so does one a whole interval earlier
// (the switch's clock went back: a batch that waited for a line later than the step would take
// in every line until it is full). Other lines join the open batch.
inline bool BeginsBatch(uint64_t open, uint64_t line) {
  return line > open || open - line >= tsdbPublishInterval;
}

// What a connection hands the decoder: the samples of one batch (a stamp's lines, or a part of
// a round past a batch's bounds), or a connection's start or end (one sample, metricInit or
// metricTerm), with the address of the connection they came on.
struct Batch {
  std::string source;
  std::vector<sample> samples;
};

// The memory a queued sample holds, roughly: the sample, its texts and a map node per tag.
size_t SampleBytes(const sample& s);

// The connection bounds of the listener. Switches are few (the device of this client, a peer
// or two) and keep one connection each, so 32 at once (8 from one address, room for a switch
// that reconnects while its old connections linger), and as many more that their switch closed
// and that finish reading uncounted, keep the listener's threads under a hundred. Switches push
// every few seconds, and batches are used every 30 s: two minutes without a byte means the
// switch stopped pushing or the path is gone. A line of at most 64 KiB arrives whole in a
// moment; ten seconds allow a slow path.
inline platform::serve::Limits DefaultLimits() {
  platform::serve::Limits l;
  l.max_connections = 32;
  l.per_source = 8;
  l.idle_timeout = std::chrono::minutes(2);
  l.request_timeout = std::chrono::seconds(10);
  l.max_closing = 32;
  return l;
}

// Test seams and bounds.
struct Options {
  std::function<int64_t()> now_nano;  // empty: the system clock
  // A connection's open batch is sent to the decoder once it holds this many samples, or this
  // many bytes (as SampleBytes counts them: an eighth of the queue's budget, some 12,000
  // samples), and the lines that follow go on in the next; a line alone past the bytes is
  // dropped and counted.
  size_t max_batch_samples = 100000;
  size_t max_batch_bytes = kMsgQueueBytes / 8;
  // The bytes the open batches of all connections hold together; a line past it is dropped and
  // counted.
  size_t max_open_bytes = kMsgQueueBytes;
  // A connection's open batch is sent to the decoder once its lines have paused this long, so
  // that the open batches hold the rounds arriving now, not the last round of every switch.
  std::chrono::milliseconds round_pause{250};
  // The byte budget of the batch queue.
  size_t max_queued_bytes = kMsgQueueBytes;
  // Batches the queue holds at once. A connection never waits for room: a batch that finds the
  // queue full is dropped and its samples counted.
  size_t max_queued_batches = kMsgQueueLen;
  // Connections whose start and end the queue holds at once, apart from the batches: a connection
  // whose start is queued has the room for its end kept, so that every host table the decoder
  // opens is closed again. A connection that finds no room drops its batches (counted) until a
  // later batch finds some.
  size_t max_queued_connections = 1024;
  // A host's table from interface name to port id: at most this many names, of at most this
  // many bytes together (a large chassis has a few thousand interfaces of short names). A new
  // name past either is dropped and counted.
  size_t max_host_ports = 4096;
  size_t max_host_port_bytes = 256 * 1024;
  // A host's readings by port hold at most as many ports as its port table names
  // (max_host_ports) in at most this many bytes, as the table counts them: some 1.3 KB a port of
  // twelve counters, so 4,096 ports take under 6 MiB. Past either, the ports used least recently
  // are forgotten (counted); their next readings start afresh, as on a first batch.
  size_t max_host_counter_bytes = size_t{8} << 20;
  platform::serve::Limits limits = DefaultLimits();
  // How long a host's tables outlive its last connection: four publish intervals, time for a
  // switch to come back after a broken connection, and more than a push interval or two late.
  // A host holds its room against others while its readings were used within this and an
  // interval.
  std::chrono::seconds host_grace{4 * tsdbPublishInterval};
  // The bytes the tables of all hosts but the `snmpIP` one hold together, as the listener counts
  // them (see the header comment): room for 33 hosts of 4,096 ports of 64-byte names with 12
  // counters each (5.8 MiB each), more than the connection cap's places, so that hosts whose
  // readings are used keep a newcomer out only when they are more than the cap holds
  // connections; or thousands of switches of a few dozen ports.
  size_t max_table_bytes = size_t{192} << 20;
  // Hosts with tables at once (the `snmpIP` host's counted, and never refused): a generous cap,
  // so that hosts that hold little cost no more than their entries.
  size_t max_hosts = 1024;
  // The port tables of hosts that found no room for their tables, and the interface names the
  // budget refused hosts with tables, kept apart until room frees (those of hosts without a
  // connection give way to those with one): room for the full port tables of more addresses than
  // the connection cap holds.
  size_t max_waiting_bytes = size_t{32} << 20;
  // Hosts whose readings were dropped, remembered with their highest used stamp (least recently
  // dropped forgotten first), so that their first batch after it gives bases and no deltas of
  // 0, and a batch stamped at or before that stamp is skipped.
  size_t max_lost_hosts = 256;
  // The bytes of what the ports of hosts whose readings were dropped had seen, kept for their
  // return (the hosts that lost them longest ago give way).
  size_t max_lost_piece_bytes = size_t{8} << 20;
  // Reads the time of the log throttles (the steady clock when empty).
  platform::zlog::Throttle::Now throttle_now;
  // Reads the local time a host's grace and its hold on room are counted in, and that bounds the
  // stamps of batches from before a reset (the steady clock when empty).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // No socket and no tasks: the decoder is driven on the caller's thread by Feed and Sweep, for
  // tests and tools that play switch histories through it (the address is not bound).
  bool decoder_only = false;
};

class TSDBListen {
 public:
  ~TSDBListen();
  // Stops the accept loop, the connections and the decoder and waits for them. A second call
  // does nothing.
  void Close();
  // The bound address, host:port.
  std::string Addr() const;
  // A listener made with Options::decoder_only: Feed takes one batch as the decoder task takes
  // it from the queue, its records sent to the record queue before it returns; Sweep does what
  // the decoder does when it wakes with nothing on the queue (hosts past their grace dropped).
  void Feed(Batch batch);
  void Sweep();
  // Samples dropped before a batch took them: past the open batches' bytes, or a line alone past
  // a batch's bytes.
  uint64_t droppedSamples() const { return dropped_.load(); }
  // Samples dropped with their batch because the queue held its byte budget.
  uint64_t droppedOverBudget() const { return droppedOverBudget_.load(); }
  // Samples dropped with their batch because the queue held its count of batches, or of
  // connections (the decoder fell behind).
  uint64_t droppedQueueFull() const { return droppedQueueFull_.load(); }
  // Lines that did not decode.
  uint64_t badLines() const { return badLines_.load(); }
  // New interface names dropped because their host's table, or the budget and the waiting pool,
  // were full, and names held apart that gave way in the waiting pool.
  uint64_t droppedPorts() const { return droppedPorts_.load(); }
  // Hosts whose readings were dropped (past their grace, or to make room): each an interval that
  // cannot be computed.
  uint64_t lostReadings() const { return lostReadings_.load(); }
  // Counter batches of a host none of whose ports' readings were used, skipped by the 30-s rule.
  uint64_t skippedInInterval() const { return skippedInInterval_.load(); }
  // Counter batches of a host with ports' readings skipped as older than those used.
  uint64_t stampedEarly() const { return stampedEarly_.load(); }
  // Port-id and counter lines of hosts with a connection open that found no room for their
  // tables, and counter lines of interfaces whose names are held apart.
  uint64_t droppedNoRoom() const { return droppedNoRoom_.load(); }
  // Counter readings of a host with tables not kept because the tables held their budget.
  uint64_t refusedReadings() const { return refusedReadings_.load(); }
  // Counter lines of a host with tables naming an interface without a port id.
  uint64_t unknownPortLines() const { return unknownPorts_.load(); }
  // Lines skipped because their host tag is written from another address too.
  uint64_t twoSourceLines() const { return twoSourceLines_total_.load(); }
  // Hosts with tables now, and of them those in their grace (no connection open); the bytes the
  // tables hold against Options::max_table_bytes.
  size_t hostTables() const { return hostTables_.load(); }
  size_t hostsInGrace() const { return hostsInGrace_.load(); }
  size_t tableBytes() const { return tableBytes_.load(); }
  // Hosts without room keeping their port tables apart, and the bytes they hold against
  // Options::max_waiting_bytes.
  size_t waitingHosts() const { return waitingHosts_.load(); }
  size_t waitingBytes() const { return waitingBytesNow_.load(); }
  // Interface names of hosts with tables that the budget refused, held apart in the waiting pool
  // (their bytes in waitingBytes()) until room frees.
  size_t portsApart() const { return portsApart_.load(); }
  // The readings kept, of all hosts: ports and bytes held now, and ports forgotten to keep a
  // host's bound over the listener's life. Set by the decoder before it sends a batch's records.
  platform::bounded::Stats counterState() const;
  // Connections held now, refused and ended to make room; accepts that failed for want of
  // descriptors.
  platform::serve::Gate::Stats connStats() const;
  uint64_t acceptFaults() const;

 private:
  friend platform::Result<std::unique_ptr<TSDBListen>> NewTSDBListener(
      std::string, std::shared_ptr<RecordQueue>, std::shared_ptr<const customs::CustomColumn>,
      std::shared_ptr<common::metrics::ClientDeviceMetrics>, uint64_t, std::string, Logger,
      InterfaceLookup, Options);
  using portMetrics = std::map<uint32_t, uint64_t>;  // column id -> value
  // A host's interface names and their port ids, the bytes of the names, and how many names
  // each port id has (no more entries than names).
  struct PortTable {
    std::map<std::string, uint32_t> ids;
    std::map<uint32_t, uint32_t> names;
    size_t bytes = 0;
  };
  // Port id -> its readings.
  using CounterState = platform::bounded::BoundedMap<uint32_t, PortReadings>;
  using Clock = std::chrono::steady_clock;
  struct Host {
    explicit Host(platform::bounded::Limits limits);
    PortTable ports;
    CounterState counters;
    // The highest stamp of its readings used (0: none yet), and when a used batch was last
    // stamped so high: forgotten for the stamp of its latest used batch once none was for
    // PortReadings::kMemory.
    uint64_t high = 0;
    Clock::time_point high_at;
    uint64_t last_stamp = 0;
    // When readings of its counters were last used (records or bases), or it got its tables:
    // it holds its room against others for its grace and an interval after.
    Clock::time_point last_use;
    // When its last connection ended; none while one is open, and for the `snmpIP` host.
    std::optional<Clock::time_point> idle_since;
    // Its readings were dropped before these tables were made: for PortReadings::kMemory from
    // then (`rebase_since`), each port's first readings give a base and no record, and nothing
    // stamped at or before `lost_high` (lostBound when they were dropped) is used.
    // The address whose connection wrote its lines (empty until one did): lines of its host tag
    // from another are skipped while that address has a connection open, unless they come from
    // the host's own address.
    std::string source;
    bool rebase = false;
    bool rebase_told = false;
    uint64_t lost_high = 0;
    Clock::time_point rebase_since;
    // It found no room: it holds its port table alone, in the waiting pool.
    bool waiting = false;
    // The interface names the budget refused it while it had tables (never those past its own
    // port table's bounds, which count them with the table), each with the latest port id its
    // lines gave, held in the waiting pool until room frees; the bytes of the names, and those
    // the pool counts for them. Empty while it is waiting (its whole table is there then).
    std::map<std::string, uint32_t> apart;
    size_t apart_name_bytes = 0, apart_bytes = 0;
    // The last batch whose lines sought room for the names held apart.
    uint64_t apart_sought = 0;
    // The order in which hosts got their tables (0: waiting, or the `snmpIP` host).
    uint64_t seq = 0;
    // The bytes its tables hold, as the budget (or the waiting pool) counts them.
    size_t bytes = 0;
  };
  using Hosts = std::map<std::string, Host>;
  // One counter line of a port in a batch: its counter (kNoCounter: one the listener keeps none
  // of, which still makes a record), the column of its delta and its value as kept.
  struct PortLine {
    uint8_t counter;
    uint32_t column;
    uint64_t value;
  };
  // What befell a host's counter lines in a batch.
  struct HostUse {
    bool used = false;         // a port's lines made records or bases
    bool kept = false;         // of them, readings of counters kept
    bool older = false;        // a port's readings were skipped as older
    bool in_interval = false;  // a port's readings were skipped by the 30-s rule
    bool back = false, reset = false;
    uint64_t older_last = 0;  // the last used stamp of the first port skipped as older
  };
  // What the decoder gathers of one batch.
  struct BatchUse {
    uint64_t time = 0;  // of its first line
    // The counter lines of each port of a host with tables, in order.
    std::map<std::pair<std::string, uint32_t>, std::vector<PortLine>> ports;
    std::map<std::string, HostUse> hosts;
    // Per host: lines that found no room, readings not kept for want of room, counter lines of
    // interfaces without a port id.
    std::map<std::string, uint64_t> no_room, refused, unknown_port, other_source;
    std::string source;  // the address of the connection the batch came on
    std::vector<std::pair<uint32_t, portMetrics>> records;
  };
  // A connection counted by the decoder from its accept until it is done; its end is queued when
  // this goes.
  struct ConnState {
    TSDBListen* listen = nullptr;
    std::string host;
    bool announced = false;
    ~ConnState();
  };
  using Throttle = platform::zlog::Throttle;
  using KeyedLines = platform::zlog::KeyedLines;
  using Counter = std::shared_ptr<std::atomic<uint64_t>>;

  TSDBListen() = default;
  bool start();
  void serve(platform::serve::ThreadServer::Conn& c);
  // Sets the port id of `name` in the port table of `h`; a new name past the table's bounds is
  // dropped and counted, and so is one the budget refuses, unless `h` has tables and the waiting
  // pool holds it apart. A name that leaves an id no other name has takes its readings along.
  void setPort(const std::string& host, Host& h, const std::string& name, uint32_t id);
  // Adds a new name to the port table of `h`, where room for it was found.
  void addName(const std::string& host, Host& h, const std::string& name, uint32_t id);
  // Holds a name the budget refused apart, in the waiting pool when it has room; whether it did.
  bool holdApart(const std::string& host, Host& h, const std::string& name, uint32_t id);
  // Moves the names `h` holds apart that find room into its table: with `make_room`, room made
  // as for a new name of its lines, else only the room there is.
  void regain(const std::string& host, Host& h, bool make_room);
  // Once the budget's room grew, moves the names held apart that fit, the hosts that got their
  // tables first served first.
  void regainFreed();
  // Gives the pool's room of the names `h` holds apart back, keeping none of them when `forget`.
  void releaseApart(Host& h, bool forget);
  // Publishes the figures of counterState(), hostTables(), hostsInGrace(), tableBytes() and the
  // waiting pool's.
  void publishCounterState();
  // Queues the start of a connection from `host` with the room for its end; false, queueing
  // nothing, when the queue holds its count of connections.
  bool announce(const std::string& host);
  // Queues the end of a connection whose start was queued, in the room kept for it.
  void retire(const std::string& host);
  // Queues a batch of samples from `peer` (of `host`) within the byte budget and the count of
  // batches, first queueing the connection's start if it is not (`announced`). Never waits: a
  // batch that does not fit is dropped, counted, and added to `drops` (the host's count), but
  // for its port-id lines, queued alone (`ids_only`) when they fit.
  void queueBatch(Batch&& batch, const std::string& peer, const std::string& host, bool& announced,
                  const Counter& drops, bool ids_only = false);
  void sendBVF(std::stop_token done);
  // Uses one batch, then drops the hosts past their grace and sends the batch's records; whether
  // a host is still in its grace.
  bool decodeOne(const Batch& batch, std::stop_token done);
  // Decodes one batch of lines into `batch`: its hosts' tables, decisions and records.
  void useBatch(const Batch& lines, BatchUse& batch);
  // Makes the entry of a host, with tables in the budget or (`waiting`) in the waiting pool.
  Host& newHost(const std::string& host, bool waiting);
  // The tables of `host` (perhaps waiting ones), made at its first line when a connection from it
  // is open and there is room, in the budget or else in the waiting pool (a waiting host gets
  // room when there is); null otherwise, counting a line of a host with a connection in
  // `batch`'s no_room.
  Host* tablesOf(const std::string& host, BatchUse& batch);
  Host* findTables(const std::string& host, BatchUse& batch);
  // Whether the lines of `host` in `batch` are used: they come from the address that wrote its
  // lines, or from the host's own address, or the one that wrote them has no connection open (in
  // both last cases the host's readings start again from this one's); counts them in the
  // batch's other_source otherwise.
  bool fromOwner(const std::string& host, BatchUse& batch);
  // Gives a waiting host its tables when the budget has room for them.
  void promote(Hosts::iterator h);
  // Drops the tables of a host (not the `snmpIP` one), counting and telling of its readings; a
  // host with tables and a connection open keeps its port table in the waiting pool when there
  // is room there.
  void dropHost(Hosts::iterator h);
  // Drops the hosts past their grace; whether any host is still in its grace.
  bool expireHosts();
  // Whether host `h` holds its room against others now.
  bool holdsRoom(const std::string& name, const Host& h, Clock::time_point now) const;
  // What the budget counts for the entry of a host named `name`, before its tables.
  static size_t hostEntryBytes(const std::string& name);
  // Brings the bytes `h` holds, and its pool's total, up to date after a change.
  void recharge(const std::string& name, Host& h);
  // Whether there is room for `bytes` more of host `name`'s, where its tables are counted (the
  // budget, the waiting pool, or none for the `snmpIP` host).
  bool roomFor(const std::string& name, const Host& h, size_t bytes) const;
  // Makes room in the budget for `bytes` more (and, with `slot`, for one more host): drops the
  // hosts that hold none, those used least recently first, then, for `grower` (a host that has
  // tables), the hosts that got theirs after it, the latest first. Whether there is room.
  bool makeRoom(const std::string& name, size_t bytes, bool slot, const Host* grower);
  // Room for `bytes` more of host `h`'s tables, made when the budget (or the waiting pool) lacks
  // it.
  bool roomToGrow(const std::string& name, Host& h, size_t bytes);
  // Makes room in the waiting pool for `bytes` more of host `name`'s: drops the waiting hosts
  // without a connection, and the names held apart of hosts without one, those idle longest
  // first. Whether there is room.
  bool makeWaitingRoom(const std::string& name, size_t bytes);
  size_t hostsWithTables() const { return hosts_.size() - waitingCount_; }
  void startConnection(const std::string& host);
  // A connection from `host` ended: with its last one, its grace begins (not for `snmpIP`).
  void endConnection(const std::string& host);
  void processPort(const sample& s, BatchUse& batch);
  // The port id, counter index, column and value (scaled as kept) of a counter line of `h`; none
  // when it names no port of `h`. A counter the listener keeps none of gives kNoCounter.
  struct Reading {
    uint32_t port;
    uint8_t counter;
    uint32_t column;
    uint64_t value;
  };
  std::optional<Reading> readingOf(const Host& h, const sample& s) const;
  // Gathers a counter line into `batch`.
  void gatherCounter(const sample& s, BatchUse& batch);
  // Notes a used batch's stamp in its host's `high` and `last_stamp`.
  void noteStamp(Host& h, uint64_t stamp);
  // The stamp at or before which a batch may hold readings used already: the highest used, or
  // once that is no longer confirmed, that of the latest used batch.
  uint64_t lostBound(const Host& h) const;
  // Counts a host's readings lost and keeps their stamps' bound and the pieces they saw.
  void keepLost(const std::string& name, const Host& h);
  // Starts the window after a loss for a host whose readings were dropped before.
  void startRebase(const std::string& name, Host& h);
  // Judges and takes the gathered lines of one port of a host, adding its record to `batch`.
  void usePort(const std::string& name, uint32_t port, const std::vector<PortLine>& lines,
               BatchUse& batch);
  void sendCustoms(uint32_t port, const portMetrics& m, std::stop_token done);
  void mark(const common::metrics::MeterPtr& m);
  int64_t now() const;
  Clock::time_point steadyNow() const;
  // Local time as PortReadings counts it: seconds since the decoder started.
  int64_t localSeconds() const;
  // The key and logger of a host's lines.
  static int64_t hostKey(std::string_view host);
  Logger hostLog(const std::string& host) const;
  // Writes the lines of the counts that are due, every second until stopped.
  void tellCounts(std::stop_token stop);

  Logger log_;
  std::stop_source done_;  // the decoder
  std::unique_ptr<kit::legacy::common::reuse::Listener> listener_;
  std::shared_ptr<platform::Chan<Batch>> chMsg_;
  std::shared_ptr<RecordQueue> out_;
  uint32_t tidAppProto_ = 0;
  std::map<std::string, uint32_t, std::less<>> tids_;
  customs::ColumnMap customCols_;
  std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics_;
  uint64_t sampleRate_ = 1;
  // Touched by the decoder task alone after start. A host has tables while a connection from it
  // is open and through its grace (at most options_.max_hosts of them, within the budget; and
  // those waiting for room, within the waiting pool), and the `snmpIP` host always.
  Hosts hosts_;
  size_t waitingCount_ = 0;
  // The bytes the tables of the hosts but the `snmpIP` one hold, as the budget counts them, and
  // those the waiting hosts hold.
  size_t tablesBytes_ = 0, waitingBytes_ = 0;
  // Some waiting host, or host holding names apart, may be without a connection.
  bool idleWaiting_ = false;
  // Names held apart, of all hosts.
  size_t apartCount_ = 0;
  // The budget's room grew since the names held apart last sought it.
  bool roomFreed_ = false;
  // The batches the decoder took.
  uint64_t batchCount_ = 0;
  // The hosts with tables in the budget by the order they got them.
  std::map<uint64_t, std::string> bySeq_;
  uint64_t nextSeq_ = 1;
  // No host's hold on room ends before this: a search for hosts that hold none is not made
  // again before it.
  Clock::time_point nextRelease_ = Clock::time_point::min();
  // No host's grace ends before this.
  Clock::time_point nextExpiry_ = Clock::time_point::max();
  // The local time the decoder started, from which PortReadings counts its seconds.
  Clock::time_point started_;
  // Open connections by host, as the decoder has taken their starts and ends: at most as many
  // hosts as the queue holds connection starts. With them, the local second (as PortReadings
  // counts them) the latest of them started.
  struct Conns {
    uint32_t open = 0;
    int64_t started = 0;
  };
  std::map<std::string, Conns> conns_;
  // Hosts whose readings were dropped, with their highest used stamp.
  std::unique_ptr<platform::bounded::BoundedMap<std::string, uint64_t>> lost_;
  // What the ports of hosts whose readings were dropped had seen (PortReadings::SeenPieces), by
  // host and port id, for their next readings: a replay of what was seen before is skipped
  // however late it comes.
  using LostPieces = std::unordered_map<uint32_t, std::vector<PortReadings::Piece>>;
  std::unique_ptr<platform::bounded::BoundedMap<std::string, LostPieces>> lostPieces_;
  uint64_t counterEvictionsGone_ = 0;  // of hosts removed
  std::atomic<size_t> counterPorts_{0}, counterBytes_{0};
  std::atomic<uint64_t> counterEvictions_{0};
  std::string snmpIP_;
  Options options_;
  std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<platform::ByteBudget> openBytes_;
  std::unique_ptr<platform::ByteBudget> queuedBytes_;
  // Batches queued, and places for the starts and ends of connections queued (two a start: its
  // own and its end's). Together they never pass the queue's capacity, so a send finds room.
  std::unique_ptr<platform::ByteBudget> queuedBatches_;
  std::unique_ptr<platform::ByteBudget> queuedControl_;
  std::atomic<uint64_t> droppedOverBudget_{0};
  std::atomic<uint64_t> droppedQueueFull_{0};
  std::atomic<uint64_t> badLines_{0};
  std::atomic<uint64_t> droppedPorts_{0};
  std::atomic<uint64_t> lostReadings_{0};
  std::atomic<uint64_t> skippedInInterval_{0};
  std::atomic<uint64_t> stampedEarly_{0};
  std::atomic<uint64_t> droppedNoRoom_{0};
  std::atomic<uint64_t> refusedReadings_{0};
  std::atomic<uint64_t> unknownPorts_{0};
  std::atomic<uint64_t> twoSourceLines_total_{0};
  std::atomic<size_t> hostTables_{0}, hostsInGrace_{0}, tableBytes_{0}, waitingHosts_{0},
      waitingBytesNow_{0}, portsApart_{0};
  // One line an interval for each kind that a connection or a line sets off.
  std::unique_ptr<Throttle> overBudgetLog_, queueFullLog_, batchFullLog_, badLineLog_, longLineLog_,
      connLog_, stopLog_, connEndLog_, unknownHostLog_, unknownPortLog_, portsLog_, countersLog_,
      refusedReadingsLog_, rebaseLog_, stepBackLog_, restartLog_, madeRoomLog_, apartLog_,
      regainLog_, sourceLog_;
  // The counts told in full: per host, readings lost, lines dropped for want of room, readings
  // not kept for want of room, counter lines of interfaces without a port id, batches skipped as
  // older and lines dropped before decoding; the listener's connections refused, by the accept
  // loop's counters.
  std::unique_ptr<KeyedLines> lostLines_, noRoomLines_, refusedReadingLines_, unknownPortLines_,
      earlyLines_, twoSourceLines_, droppedLines_, refusedLines_;
  Counter refusedCount_, refusedThreads_;

  std::unique_ptr<platform::serve::ThreadServer> server_;
  std::jthread decoderTask_;
  std::jthread linesTask_;
  std::once_flag closed_;
};

// Listens on `address` (reuse-port), seeds the port table of `snmpIP` from `interfaceLookupFunc`
// and starts the accept loop and the decoder. Fails when the address cannot be bound or when the
// custom-column table lacks "APP_PROTOCOL" ("APP_PROTOCOL not set").
platform::Result<std::unique_ptr<TSDBListen>> NewTSDBListener(
    std::string address, std::shared_ptr<RecordQueue> out,
    std::shared_ptr<const customs::CustomColumn> customCols,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> met, uint64_t sampleRate,
    std::string snmpIP, Logger l, InterfaceLookup interfaceLookupFunc, Options options = {});

}  // namespace client::tsdb
