// The forwarder: between the proxy's listeners and the per-device senders. Every accepted
// datagram is queued; one routing task sends a known source's datagrams to its device's sender,
// and a few lookup tasks ask the device registry about new sources, creating the device's sender
// on its first datagram. A new source is held pending with the datagrams it sends while it waits
// (at most max_pending_sources sources; a source's datagrams up to a bound of its own) and they are
// handed to its sender in order once it is known. A source turned away from a full table, or
// pushed out of it, is remembered with the datagrams it has sent and its place in line (at most
// max_remembered_sources of them, the least recently heard from forgotten first), and comes back
// with both. When the table is full, a newcomer pushes out the pending source that has sent the
// fewest datagrams (drawn at random among equals) if it has sent no more than the newcomer has,
// counting this datagram; otherwise the newcomer is turned away. So spoofed sources keep an
// exporter out only by each sending more datagrams than it has sent, while it is remembered.
//
// The next source asked about is the one that has waited longest, first among those that have
// sent more than one datagram, then among the rest: a source's place in line is taken at its first
// datagram and kept while it is pending or remembered, so that every source is asked about once a
// pass. Sources that started waiting before an exporter hold it back by one lookup each at most,
// however much they sent or send; sources that start later, or have sent one datagram (a flood of
// spoofed ones), never hold back an exporter that sends again. Several lookups run at once (never
// two of one source), so that the rate of lookups is the registry's budget rather than the web
// API's answer time. Sources that cannot be resolved are remembered as failed for 30 minutes (at
// most max_failed_sources of them) and their datagrams dropped meanwhile; a source whose lookup the
// registry deferred stays pending in its place and no lookup starts before a pause.
//
// The datagrams a source holds after its first share half of the table's bytes: when that half is
// full, a source that holds less than the biggest holder takes room from it, the biggest holder's
// latest datagrams going first, so that sources sending at the same rate hold the same, and one
// that holds as much as any has its new datagram dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/failer/failer.h"
#include "pkg/common/metrics/named.h"
#include "pkg/common/metrics/proxy_device_prometheus.h"
#include "pkg/common/metrics/proxy_metrics.h"
#include "pkg/proxy/flow/bytes.h"
#include "pkg/util/device_info.h"
#include "pkg/util/logged_wg/logged_wg.h"
#include "pkg/util/zlog_sink.h"
#include "pkg/zyproxy/datagram.h"
#include "pkg/zyproxy/ipaddr.h"
#include "pkg/zyproxy/prommetrics/zymetrics/zymetrics.h"
#include "platform/bounded/bounded_map.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/zlog/keyed_lines.h"
#include "platform/zlog/throttle.h"

namespace zyproxy {

using Logger = kit::v1::logger::Logger;
using proxy::flow::SharedBytes;

inline constexpr platform::ErrorKind ErrSenderNotFound{"sender not found"};

inline constexpr size_t kForwardQueueLen = 100000;
// Slots of the forwarding queue made resident at the start (about 0.9 MB): the listener's reader
// sends to it, and a burst's backlog there would otherwise have the reader fault the queue's
// fresh pages in one by one. Three times a burst of 5,000 datagrams.
inline constexpr size_t kForwardQueuePrefault = 16384;
// New sources held pending at most, and the bytes of the datagrams they hold. The table is keyed
// by what peers send; at either bound a new source pushes out the sources that have sent the
// fewest datagrams, as long as none has sent more than it, or is turned away and counted. Ten
// thousand is far more sources than a site has exporters; a pending datagram is copied out of the
// listener's slab (which it would otherwise keep from reuse), so the table holds its own bytes
// only: 16 MiB is room for ten thousand datagrams of a common size. The datagrams a source holds
// after its first take at most half of it, so that sources sending on never keep new ones out.
inline constexpr size_t kMaxPendingSources = 10000;
inline constexpr size_t kMaxPendingBytes = 16 << 20;
// What a held datagram weighs in those bytes beyond its own length: its copy's count of owners,
// its allocation's header and its place in the source's list, so that a stream of tiny datagrams
// is bounded by the memory it takes.
inline constexpr size_t kPendingDatagramOverhead = 64;
// The bytes one pending source holds at most (its datagrams and their bookkeeping); its first
// datagram is always held, later ones beyond are dropped and counted. About ninety datagrams of
// a common size: an exporter sending twenty a second loses none in a lookup of four seconds, and
// one source holds less than 1 % of the table.
inline constexpr size_t kMaxPendingSourceBytes = 128 << 10;
// Sources turned away from the pending table or pushed out of it, remembered with the datagrams
// each has sent and its place in line. An entry is an address, a count and a place, the same size
// for every source: the byte bound is this many entries at the map's cost of one (144 bytes, 9 MiB
// in all), so the count is the bound that speaks. A source is forgotten once this many others were
// turned away or pushed out since its last datagram: at 3,000 spoofed sources a second, an exporter
// sending at least every 20 seconds keeps its count.
inline constexpr size_t kMaxRememberedSources = 65536;
// The pause of the lookup tasks after a lookup the registry deferred (its budget spent): long
// enough for the budget to refill a request or two. No lookup starts meanwhile.
inline constexpr std::chrono::milliseconds kDeferPause{100};
// Lookups of new sources in flight at most. A source the web API does not know takes two requests
// in turn: at 50 ms an answer, one task asks about ten sources a second at best, the registry's
// whole budget, so that any slowness of the web API or of this host leaves the budget unused.
// Four keep up with the budget for answers up to 200 ms, and hold the web API's share of a flood
// to four requests at once.
inline constexpr size_t kLookupTasks = 4;
// Datagrams the routing task takes from the queue at once, and its pause after a batch that
// emptied the queue: as long as the senders' own pause, since they take what is routed no
// sooner, and far too short to fill the queue.
inline constexpr size_t kRouteBatch = 256;
inline constexpr std::chrono::microseconds kRouteLinger{20000};
// Tasks that ask the clients' health ports for the flow-rate report. A client that answers does
// so within a millisecond on loopback, so a few tasks ask hundreds in the report's time; only
// clients that hang hold a task, each no longer than the report itself.
inline constexpr size_t kFlowsOutQueries = 16;

// What the forwarder needs of a device's sender.
class DeviceSender {
 public:
  virtual ~DeviceSender() = default;
  // Queues one datagram of the device; never waits.
  virtual void SendUDP(SharedBytes data) = 0;
  // Queues the device's datagrams in their order, as SendUDP would one by one; never waits. The
  // elements are moved from.
  virtual void SendUDPMany(std::span<SharedBytes> data) {
    for (auto& d : data) SendUDP(std::move(d));
  }
  // The sender's whole life; true asks for the device's addresses to be remembered as failed.
  virtual bool Forward(std::stop_token ctx) = 0;
  // Another source address of the device; quick, never waits.
  virtual void NewSource(const std::string& address) = 0;
  // "host:port" of the client, empty before it is started.
  virtual std::string HostPort() const = 0;
  // The client's UDP port, 0 before it is started.
  virtual uint32_t ClientPort() const = 0;
  // The one-line status of the sender.
  virtual std::string GetClientInfo() const = 0;
  // Asks the sender to stop; never waits.
  virtual void Close() = 0;
};

// The sender settings every new sender gets.
struct SenderConfig {
  std::chrono::milliseconds SamplingInterval{15000};
  size_t BufferedChannelCapacity = 10000;
};

// What a new sender is made from.
struct SenderParams {
  Logger l;
  SenderConfig config;
  std::string source;  // the first source address as text
  std::shared_ptr<const util::DeviceInfo> device;
  std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics;
  // The device's flow counts for the agent.
  std::shared_ptr<prommetrics::zymetrics::ZyproxyClientFlowMetrics> flows;
  // The device's Prometheus set, registered in the forwarder's manager when it has one.
  std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom;
  // The books of the senders' lines about their devices' queue drops and restarts, shared by
  // every sender of the forwarder (sender::NewQueueDropLines, sender::NewRestartLines).
  std::shared_ptr<platform::zlog::KeyedLines> queue_drops{};
  std::shared_ptr<platform::zlog::KeyedLines> restart_lines{};
};
using SenderFactory = std::function<std::shared_ptr<DeviceSender>(SenderParams)>;

// The registry's answer for a source address. A 404 comes back as an error of kind
// zyproxy::lookup::kNotFound, a lookup put off by the registry's budget as kLookupDeferred. A stop
// requested on the token (the forwarder closing) ends a lookup in flight.
using DeviceLookup = std::function<platform::Result<std::shared_ptr<const util::DeviceInfo>>(
    const std::string& address, std::stop_token stop)>;
// A uniform random 64-bit number; the draw among pending sources.
using RandomSource = std::function<uint64_t()>;

// Rates and counts the reporting loops last published, also kept here for the status and tests.
struct ReportedRates {
  double in_total = 0;                    // flows received per second
  double out_total = 0;                   // flows the clients sent on per second
  std::map<int64_t, uint64_t> flows_out;  // per device, the flows-out total so far
  int64_t connected = 0;
  int64_t unregistered = 0;
  uint64_t updates = 0;  // rate updates made
};

class ZyproxyForwarder {
 public:
  struct Deps {
    DeviceLookup lookup;
    SenderFactory new_sender;
    // The failer's clock.
    common::failer::NowFunc now = common::failer::RealNow;
    std::chrono::nanoseconds prune_period = common::failer::CHECK_FAIL_DURATION;
    size_t forward_queue_len = kForwardQueueLen;
    size_t max_pending_sources = kMaxPendingSources;
    size_t max_pending_bytes = kMaxPendingBytes;
    size_t max_pending_source_bytes = kMaxPendingSourceBytes;
    size_t max_remembered_sources = kMaxRememberedSources;
    // The draw among pending sources; empty: a generator seeded from std::random_device.
    RandomSource random;
    // Waits `d` after a deferred lookup, or less when `stop` is requested; empty: a real wait.
    std::function<void(std::chrono::milliseconds d, std::stop_token stop)> pause;
    std::chrono::milliseconds defer_pause = kDeferPause;
    // Lookups in flight at most (0 counts as 1).
    size_t lookup_tasks = kLookupTasks;
    // Failed sources remembered at most; beyond, the oldest make room.
    size_t max_failed_sources = common::failer::kMaxFails;
    // The clock of the lines about unknown sources, at most one of each kind an interval (a
    // stream of spoofed sources would write one a datagram); empty: the steady clock.
    platform::zlog::Throttle::Now log_now;
    // Where the forwarder's and the senders' Prometheus collectors are registered; none: they
    // are kept but registered nowhere.
    std::shared_ptr<kit::v1::metrics::Manager> prom_manager;
  };

  // Starts the failer's prune task, the routing task and the unknown-source task. `ctx` is the
  // proxy context; it ends the prune task and is given to every sender.
  ZyproxyForwarder(std::stop_token ctx, Logger l, common::metrics::ProxyMetrics& metrics,
                   SenderConfig config, Deps deps);
  ~ZyproxyForwarder();
  ZyproxyForwarder(const ZyproxyForwarder&) = delete;
  ZyproxyForwarder& operator=(const ZyproxyForwarder&) = delete;

  // Hands over one datagram; never blocks. Dropped when the address is invalid, after closing has
  // begun, or when the queue is full.
  void Forward(const IpAddr& addr, SharedBytes data);
  // Forward for each datagram in order, queueing them under one lock. The elements are moved from.
  void ForwardMany(std::span<Datagram> batch);

  // Closes and unregisters the device's sender; ErrSenderNotFound when it has none.
  platform::Status CloseSender(int64_t device_id);
  // Routes what is queued, cancels the lookups in flight and drops the pending sources (their
  // lookups are not waited for), closes every sender and waits for them.
  void CloseSenders();

  std::vector<std::string> GetDeviceIDs() const;
  std::string GetHostPortForDeviceId(int64_t device_id) const;
  std::vector<std::string> GetSendersForHealthcheck() const;
  // At most `limit` of the senders' lines, and how many senders there are.
  std::vector<std::string> GetSendersForHealthcheck(size_t limit, size_t& total) const;
  // At most `limit` of the most recent failed sources' lines, and how many there are.
  std::vector<std::string> GetRecentFails(size_t limit, size_t& total) const {
    total = failer_.Size();
    return failer_.GetRecentCurrentFails(limit);
  }
  std::vector<std::string> GetCurrentFails() const { return failer_.GetCurrentFails(); }
  common::failer::Failer<IpAddr, IpAddr::Hash>& failer() { return failer_; }

  void MarkGood(int64_t n = 1);
  void MarkFail(int64_t n = 1);

  // Flow-rate and device-count reporting.
  void RunFPSUpdater(std::stop_token ctx, const std::string& hc_address,
                     std::chrono::nanoseconds interval);
  void RunDeviceCountUpdater(std::stop_token ctx, std::chrono::nanoseconds period);
  // The flows-out totals of the clients that answered on their health ports (port + 1), asked
  // by at most kFlowsOutQueries tasks at once within `client_timeout` all told.
  std::map<int64_t, uint64_t> GetClientFlowsOut(const std::string& hc_host,
                                                std::chrono::nanoseconds client_timeout);
  // One update of the FPS loop at `now`; exposed for tests of the arithmetic.
  struct FpsState {
    double prev_in = 0;
    std::map<int64_t, uint64_t> prev_out;
    std::chrono::steady_clock::time_point prev_time{};
  };
  void UpdateRates(FpsState& st, double flows_in, const std::map<int64_t, uint64_t>& answer,
                   std::chrono::steady_clock::time_point now);
  // The device's client ports (0 when not started).
  std::map<int64_t, uint32_t> getSenderPorts() const;
  ReportedRates Rates() const;
  prommetrics::zymetrics::ProxyFlowMetrics& FlowMetrics() { return flowMetrics_; }
  prommetrics::zymetrics::BasicZyAgentMetrics& BasicMetrics() { return basicMetrics_; }

  int64_t DroppedUdp() const { return droppedUdp_.load(); }
  // Lookups the registry put off (its budget spent); their sources stay pending and are asked
  // about again.
  int64_t DeferredLookups() const { return deferredLookups_.load(); }
  // Lookups of new sources made (each ask of the registry, deferred ones included).
  int64_t LookupsAsked() const { return lookupsAsked_.load(); }
  // Datagrams of a pending source dropped beyond its own bound (or the table's), or taken from
  // the biggest holder of the shared bytes to make room for another source's.
  int64_t DroppedPending() const { return droppedPending_.load(); }
  // Datagrams of new sources turned away because the table was full (max_pending_sources, or
  // max_pending_bytes) and the sources that could have made room had sent more than they.
  int64_t DroppedNewSources() const { return droppedNewSources_.load(); }
  // Pending sources pushed out to make room for a new one; the datagrams they held are dropped.
  int64_t EvictedPending() const { return evictedPending_.load(); }
  // The table of sources turned away or pushed out: what it holds and has forgotten.
  platform::bounded::Stats RememberedSources() const;
  // Datagrams the senders' full queues refused over the forwarder's life (those of senders gone
  // included), and the devices that lost the most, at most `limit` (`devices`: how many the
  // count remembers, 4,096 at most beside the running senders).
  uint64_t QueueDrops() const { return queueDrops_->Total(); }
  std::vector<platform::zlog::KeyedLines::KeyTotal> QueueDropsByDevice(size_t limit,
                                                                       size_t& devices) const {
    return queueDrops_->Largest(limit, devices);
  }
  size_t QueuedUdp() const { return udpReqQ_.Size(); }
  size_t PendingSources() const;

 private:
  using udpReq = Datagram;
  struct trackedSender {
    std::shared_ptr<DeviceSender> sender;
    std::shared_ptr<const util::DeviceInfo> device;
    std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics;
    std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom;
  };

  // The pending sources that may be pushed out, by the datagrams each has sent and then a random
  // draw, so that the first with the fewest is one drawn at random among them.
  using rankIndex = std::multimap<std::pair<uint64_t, uint64_t>, IpAddr>;
  // The line of sources waiting to be asked about: those that have sent one datagram after the
  // others, each part in the order of the sources' places (unique, from nextPlace_).
  using lineIndex = std::map<std::pair<bool, uint64_t>, IpAddr>;
  // The sources holding datagrams after their first, by the bytes of those.
  using extraIndex = std::multimap<size_t, IpAddr>;
  struct pendingSource {
    std::vector<SharedBytes> held;  // in arrival order
    size_t cost = 0;                // what `held` weighs in pendingBytes_
    size_t extra = 0;               // the part of `cost` after the first datagram
    // Datagrams sent: while pending, and before while it was remembered.
    uint64_t seen = 1;
    uint64_t place = 0;  // in line, taken at its first datagram
    // Its place in byFewest_ while it is not being asked about (ranked).
    rankIndex::iterator rank;
    bool ranked = false;
    // Its entry in line_ while it waits to be asked about (queued).
    lineIndex::iterator queued;
    bool in_line = false;
    // Its entry in byExtra_ while `extra` is not zero.
    extraIndex::iterator extra_rank;
    bool holds_extra = false;
  };
  // What is remembered of a source turned away or pushed out.
  struct rememberedSource {
    uint64_t seen = 0;
    uint64_t place = 0;
  };
  using rememberedMap = platform::bounded::BoundedMap<IpAddr, rememberedSource>;

  void fwdUdp();
  // Routes one batch taken from the queue; `groups` is scratch space kept between batches.
  struct senderBatch {
    std::shared_ptr<DeviceSender> sender;
    std::vector<SharedBytes> data;
  };
  void routeBatch(std::vector<udpReq>& batch, std::vector<senderBatch>& groups);
  void countFwdDrop(const IpAddr& addr);
  void HandleUnknown();
  // Holds the datagram of a source with no sender, within the table's bounds and the source's.
  // Called under the senders' lock (shared), so that a source becomes known either before its
  // datagram is looked at or after the datagram joined what it holds.
  void addPending(udpReq req);
  // Under pendingMu_: pushes out the sources that have sent the fewest datagrams, until a new
  // source weighing `cost` that has sent `weight` datagrams fits; false (and none pushed out) when
  // it would take one that has sent more than `weight`. Those pushed out are remembered; their
  // datagrams dropped are added to `dropped`.
  bool makeRoomLocked(size_t cost, uint64_t weight, IpAddr& first_evicted, int64_t& evicted,
                      int64_t& dropped);
  // Under pendingMu_: the source may be pushed out from now on, or no longer; rankLocked places it
  // anew after its `seen` changed.
  void rankAddLocked(const IpAddr& addr, pendingSource& ps);
  void rankRemoveLocked(pendingSource& ps);
  void rankLocked(pendingSource& ps);
  // Under pendingMu_: the source joins the line in its place, or leaves it.
  void lineAddLocked(const IpAddr& addr, pendingSource& ps);
  void lineRemoveLocked(pendingSource& ps);
  // Under pendingMu_: the source's datagrams after its first changed by `delta` bytes.
  void addExtraLocked(const IpAddr& addr, pendingSource& ps, ptrdiff_t delta);
  // Under pendingMu_: makes room in the shared bytes for a datagram weighing `cost` that the
  // pending source `addr` sends on, taking the latest datagrams of the source that holds the most
  // of them, as long as it holds more than `addr` does; false (and none taken) when there is no
  // such room. The datagrams taken are added to `dropped`.
  bool makeSharedRoomLocked(const IpAddr& addr, const pendingSource& ps, size_t cost,
                            int64_t& dropped);
  // Under pendingMu_: takes the source out of the table, its indexes and sums.
  pendingSource erasePendingLocked(const IpAddr& addr);
  // Takes the next pending source to ask about, the first in line; none once closing. Waits while
  // none is in line, and while a lookup task pauses after a deferred lookup. The source stays
  // pending while it is asked about, holding what it sends, and is neither pushed out nor asked
  // about by another task meanwhile.
  std::optional<IpAddr> nextPending();
  // Takes the source out of the pending set, with the datagrams it holds in their order.
  std::vector<SharedBytes> takePending(const IpAddr& addr);
  // Ends the ask about a source that stays pending (a deferred lookup): it goes back to its place
  // in line. True when this task is to pause before any lookup starts again (no other task
  // pauses already).
  bool releasePending(const IpAddr& addr);
  // Under the senders' write lock: the source is known to `sender` from now on, and what it holds
  // goes to the sender before any datagram routed after.
  void registerSourceLocked(const IpAddr& addr, int64_t device_id, DeviceSender& sender);
  // The datagrams held by a source that has no device are dropped and counted as failed.
  void failPending(const IpAddr& addr);
  // Null when the source has no sender now; `deferred` then tells a lookup put off by the
  // registry's budget (not a failure) from a failed one.
  std::shared_ptr<DeviceSender> getSender(const IpAddr& addr, bool& deferred);
  // Under the write lock.
  std::optional<trackedSender> unregisterSender(int64_t device_id, bool remember_failed);
  std::vector<trackedSender> getSendersCopy() const;
  void RunSender(trackedSender ts, int64_t device_id);

  Logger l_;
  util::ZlogSink sink_;
  std::stop_token ctx_;
  common::metrics::ProxyMetrics& metrics_;
  SenderConfig senderConfig_;
  Deps deps_;
  common::failer::Failer<IpAddr, IpAddr::Hash> failer_;

  mutable std::mutex pendingMu_;
  std::condition_variable_any pendingCv_;
  std::unordered_map<IpAddr, pendingSource, IpAddr::Hash> pending_;
  rankIndex byFewest_;
  lineIndex line_;
  extraIndex byExtra_;
  rememberedMap remembered_;
  uint64_t nextPlace_ = 1;       // the place in line of the next source new to the table
  size_t pendingBytes_ = 0;      // the sum of their costs
  size_t extraBytes_ = 0;        // the part of it held after each source's first datagram
  bool pausing_ = false;         // a lookup task pauses after a deferred lookup
  std::stop_source lookupStop_;  // ends the lookup tasks and their lookups
  std::atomic<int64_t> lookupsAsked_{0};
  std::atomic<int64_t> droppedPending_{0};
  std::atomic<int64_t> droppedNewSources_{0};
  std::atomic<int64_t> evictedPending_{0};
  std::shared_ptr<common::metrics::LogOnceLogger> unknownDrops_;
  std::shared_ptr<common::metrics::LogOnceLogger> pendingEvicted_;
  std::shared_ptr<common::metrics::LogOnceLogger> fwdDrops_;
  platform::zlog::Throttle notFoundLog_, lookupFailedLog_, deferredLog_, checkingLog_;
  // Outlive the senders; closed (what they hold told) once the senders have ended.
  std::shared_ptr<platform::zlog::KeyedLines> queueDrops_, restartLines_;
  std::atomic<int64_t> deferredLookups_{0};
  std::atomic<int64_t> droppedUdp_{0};
  platform::Chan<udpReq> udpReqQ_;

  std::unordered_map<IpAddr, int64_t, IpAddr::Hash> ipToDevice_;
  std::unordered_map<int64_t, trackedSender> senders_;
  mutable std::shared_mutex senderLock_;
  // Held by the lookup task that starts a sender, before senderLock_.
  std::mutex startMu_;

  // Set when CloseSenders begins; Forward then drops. A Forward that raced past the flag finds
  // the queue closed and drops as well.
  std::atomic<bool> closing_{false};

  // Every device's flow counts; the process-wide flows taken in feed the rate reports.
  prommetrics::zymetrics::ProxyFlowMetrics flowMetrics_;
  // Device counts and datagram outcomes for the agent.
  prommetrics::zymetrics::BasicZyAgentMetrics basicMetrics_;
  mutable std::mutex ratesMu_;
  ReportedRates rates_;

  util::logged_wg::WaitGroup sendWg_;
  util::logged_wg::WaitGroup fwdWg_;
  util::logged_wg::WaitGroup unknownsWg_;
  std::jthread failerTask_;
};

}  // namespace zyproxy
