#include "pkg/zyproxy/forwarder.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/util/client_id.h"
#include "pkg/zyproxy/lookup/api.h"
#include "pkg/zyproxy/sender/sender.h"
#include "platform/gotext/duration.h"

namespace zyproxy {

using common::util::DecorateWithDeviceInfo;

ZyproxyForwarder::ZyproxyForwarder(std::stop_token ctx, Logger l,
                                   common::metrics::ProxyMetrics& metrics, SenderConfig config,
                                   Deps deps)
    : l_(l),
      sink_(l),
      ctx_(ctx),
      metrics_(metrics),
      senderConfig_(config),
      deps_(std::move(deps)),
      failer_(l, true, deps_.now, deps_.max_failed_sources, deps_.log_now),
      // Every entry weighs the same, so the byte bound is the entries' at their cost.
      remembered_({.max_entries = deps_.max_remembered_sources,
                   .max_bytes = deps_.max_remembered_sources * rememberedMap::kEntryOverhead}),
      unknownDrops_(common::metrics::NewLogOnceLogger("proxy_", "UnknownDrops", l,
                                                      kit::v1::logger::Level::kWarn)),
      pendingEvicted_(common::metrics::NewLogOnceLogger("proxy_", "PendingEvicted", l,
                                                        kit::v1::logger::Level::kWarn)),
      fwdDrops_(common::metrics::NewLogOnceLogger("proxy_", "FwdDrops", l,
                                                  kit::v1::logger::Level::kWarn)),
      notFoundLog_(platform::zlog::Throttle::kDefaultInterval, deps_.log_now),
      lookupFailedLog_(platform::zlog::Throttle::kDefaultInterval, deps_.log_now),
      deferredLog_(platform::zlog::Throttle::kDefaultInterval, deps_.log_now),
      checkingLog_(platform::zlog::Throttle::kDefaultInterval, deps_.log_now),
      queueDrops_(sender::NewQueueDropLines(l, deps_.log_now)),
      restartLines_(sender::NewRestartLines(l, deps_.log_now)),
      udpReqQ_(deps_.forward_queue_len),
      sendWg_("sendWg", sink_),
      fwdWg_("fwdWg", sink_),
      unknownsWg_("unknownsWg", sink_) {
  udpReqQ_.Prefault(kForwardQueuePrefault);
  if (!deps_.random) {
    deps_.random = [gen = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return (*gen)();
    };
  }
  if (!deps_.pause) {
    deps_.pause = [](std::chrono::milliseconds d, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, d, [] { return false; });
    };
  }
  if (deps_.max_pending_sources == 0) deps_.max_pending_sources = 1;
  if (deps_.lookup_tasks == 0) deps_.lookup_tasks = 1;
  failerTask_ = std::jthread([this](std::stop_token own) {
    // Ends with the proxy context, or when the forwarder is destroyed.
    std::stop_source either;
    std::stop_callback on_ctx(ctx_, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    failer_.Run(either.get_token(), deps_.prune_period);
  });
  if (deps_.prom_manager) {
    basicMetrics_.Register(*deps_.prom_manager);
    flowMetrics_.Register(*deps_.prom_manager);
  }
  fwdWg_.Go([this] { fwdUdp(); });
  for (size_t i = 0; i < deps_.lookup_tasks; ++i) unknownsWg_.Go([this] { HandleUnknown(); });
  l_.Debug().Msg("ZyproxyForwarder online");
}

ZyproxyForwarder::~ZyproxyForwarder() { CloseSenders(); }

// The total is counted first: whoever sees a datagram counted as good or failed also sees it in
// the total.
void ZyproxyForwarder::MarkGood(int64_t n) {
  metrics_.Total->Mark(n);
  metrics_.Goods->Mark(n);
  basicMetrics_.MarkGood(n);
}

void ZyproxyForwarder::MarkFail(int64_t n) {
  metrics_.Total->Mark(n);
  metrics_.Fails->Mark(n);
  basicMetrics_.MarkFail(n);
}

void ZyproxyForwarder::Forward(const IpAddr& addr, SharedBytes data) {
  if (!addr.IsValid()) return;
  if (closing_.load(std::memory_order_acquire)) return;
  switch (udpReqQ_.TrySend(udpReq{addr, std::move(data)})) {
    case platform::SendStatus::kOk:
    case platform::SendStatus::kClosed:  // closing began meanwhile: dropped without counting
      return;
    case platform::SendStatus::kFull:
      break;
  }
  countFwdDrop(addr);
}

void ZyproxyForwarder::ForwardMany(std::span<Datagram> batch) {
  if (closing_.load(std::memory_order_acquire)) return;
  // Datagrams without a valid source are left out, as Forward leaves them.
  auto valid_end = std::remove_if(batch.begin(), batch.end(),
                                  [](const Datagram& d) { return !d.addr.IsValid(); });
  const size_t n = static_cast<size_t>(valid_end - batch.begin());
  const size_t queued = udpReqQ_.TrySendSome(batch.begin(), valid_end);
  if (queued == n || udpReqQ_.Closed()) return;  // closed: dropped without counting
  for (size_t i = queued; i < n; ++i) countFwdDrop(batch[i].addr);
}

void ZyproxyForwarder::countFwdDrop(const IpAddr& addr) {
  fwdDrops_->LogOnceAndUpdateMetric(
      "fwdr dropping UDP flow from {} (probably while waiting for handoff to finish)",
      addr.String());
  metrics_.DroppedUDP->Mark(1);
  droppedUdp_.fetch_add(1, std::memory_order_relaxed);
}

void ZyproxyForwarder::fwdUdp() {
  l_.Info().Msg(
      fmt::format("ZyproxyForwarder.fwdUdp: {} packets in the queue, dropped {} total packets",
                  udpReqQ_.Size(), droppedUdp_.load()));
  std::vector<udpReq> batch;
  batch.reserve(kRouteBatch);
  std::vector<senderBatch> groups;
  while (udpReqQ_.ReceiveSome(batch, kRouteBatch)) {
    routeBatch(batch, groups);
    // A short batch means the queue ran dry: let the next datagrams gather for a moment rather
    // than waking once for each of them. A full batch goes on at once.
    if (batch.size() < kRouteBatch) std::this_thread::sleep_for(kRouteLinger);
  }
}

void ZyproxyForwarder::routeBatch(std::vector<udpReq>& batch, std::vector<senderBatch>& groups) {
  // Under one read lock, each datagram of a known source joins its sender's group, in order;
  // the rest stay in `batch` for the checks below.
  size_t rest = 0;
  size_t used = 0;  // groups in use; their vectors keep their room between batches
  {
    std::shared_lock lock(senderLock_);
    const IpAddr* last_addr = nullptr;
    senderBatch* last = nullptr;
    for (auto& req : batch) {
      if (last_addr == nullptr || !(*last_addr == req.addr)) {
        last_addr = &req.addr;
        last = nullptr;
        auto it = ipToDevice_.find(req.addr);
        if (it != ipToDevice_.end()) {
          if (auto s = senders_.find(it->second); s != senders_.end()) {
            for (size_t g = 0; g < used && last == nullptr; ++g) {
              if (groups[g].sender == s->second.sender) last = &groups[g];
            }
            if (last == nullptr) {
              if (used == groups.size()) groups.emplace_back();
              last = &groups[used++];
              last->sender = s->second.sender;
            }
          }
        }
      }
      if (last != nullptr) {
        last->data.push_back(std::move(req.data));
      } else {
        batch[rest++] = std::move(req);
      }
    }
    // Still under the lock: a source that becomes known now takes what it holds pending with
    // these datagrams, before the next batch routes any of its datagrams to its sender.
    for (size_t i = 0; i < rest; ++i) {
      udpReq& req = batch[i];
      if (failer_.IsFailed(req.addr)) {
        MarkFail();
        continue;
      }
      addPending(std::move(req));
    }
  }
  int64_t good = 0;
  for (size_t i = 0; i < used; ++i) {
    senderBatch& g = groups[i];
    good += static_cast<int64_t>(g.data.size());
    g.sender->SendUDPMany(g.data);
    g.data.clear();
    g.sender.reset();
  }
  if (good > 0) MarkGood(good);
}

namespace {

// A copy of the datagram's bytes of its own: the listener's slab is free for reuse meanwhile. One
// allocation holds the bytes and their count of owners.
SharedBytes OwnCopy(const SharedBytes& data) {
  std::shared_ptr<uint8_t[]> own = std::make_shared_for_overwrite<uint8_t[]>(data.size());
  std::copy(data.view.begin(), data.view.end(), own.get());
  const std::span<const uint8_t> view(own.get(), data.size());
  return SharedBytes{std::move(own), view};
}

size_t HeldCost(const SharedBytes& data) { return data.size() + kPendingDatagramOverhead; }

}  // namespace

void ZyproxyForwarder::addPending(udpReq req) {
  enum class Outcome { kHeld, kDroppedRepeat, kDroppedNew } outcome = Outcome::kHeld;
  IpAddr first_evicted;
  int64_t evicted = 0;
  int64_t evicted_datagrams = 0;
  int64_t taken_datagrams = 0;  // of other sources, to make room in the shared bytes
  {
    std::lock_guard lock(pendingMu_);
    const size_t cost = HeldCost(req.data);
    auto it = pending_.find(req.addr);
    if (it != pending_.end()) {
      pendingSource& ps = it->second;
      ++ps.seen;
      // The more it has sent, the fewer newcomers may push it out; from its second datagram on
      // it is asked about ahead of sources that sent one.
      rankLocked(ps);
      if (ps.seen == 2 && ps.in_line) {
        lineRemoveLocked(ps);
        lineAddLocked(req.addr, ps);
      }
      if (ps.cost + cost <= deps_.max_pending_source_bytes &&
          makeSharedRoomLocked(req.addr, ps, cost, taken_datagrams)) {
        ps.held.push_back(OwnCopy(req.data));
        ps.cost += cost;
        pendingBytes_ += cost;
        addExtraLocked(req.addr, ps, static_cast<ptrdiff_t>(cost));
      } else {
        outcome = Outcome::kDroppedRepeat;
      }
    } else {
      // What it sent while turned away or pushed out counts with this datagram, and it keeps the
      // place in line it took then.
      const rememberedSource* before = remembered_.Peek(req.addr);
      const uint64_t weight = (before != nullptr ? before->seen : 0) + 1;
      const uint64_t place = before != nullptr && before->place != 0 ? before->place : nextPlace_++;
      if (!makeRoomLocked(cost, weight, first_evicted, evicted, evicted_datagrams)) {
        outcome = Outcome::kDroppedNew;
        remembered_.Upsert(req.addr, [place](rememberedSource& r) {
          ++r.seen;
          r.place = place;
        });
      } else {
        remembered_.Erase(req.addr);
        auto [at, inserted] = pending_.try_emplace(req.addr);
        pendingSource& ps = at->second;
        ps.held.push_back(OwnCopy(req.data));
        ps.cost = cost;
        ps.seen = weight;
        ps.place = place;
        rankAddLocked(req.addr, ps);
        lineAddLocked(req.addr, ps);
        pendingBytes_ += cost;
        metrics_.UnknownQueue->Update(static_cast<int64_t>(pending_.size()));
        pendingCv_.notify_one();
      }
    }
  }
  if (taken_datagrams > 0) {
    metrics_.DroppedUnk->Mark(taken_datagrams);
    droppedPending_.fetch_add(taken_datagrams, std::memory_order_relaxed);
  }
  if (evicted > 0) {
    metrics_.DroppedUnk->Mark(evicted_datagrams);
    evictedPending_.fetch_add(evicted, std::memory_order_relaxed);
    pendingEvicted_->LogOnceAndUpdateMetric(
        "fwdr pushing out the source pending lookup that sent the fewest datagrams to make room "
        "for a new one: {}",
        first_evicted.String());
  }
  switch (outcome) {
    case Outcome::kHeld:
      return;
    case Outcome::kDroppedRepeat:
      metrics_.DroppedUnk->Mark(1);
      droppedPending_.fetch_add(1, std::memory_order_relaxed);
      return;
    case Outcome::kDroppedNew:
      metrics_.DroppedUnk->Mark(1);
      droppedNewSources_.fetch_add(1, std::memory_order_relaxed);
      unknownDrops_->LogOnceAndUpdateMetric(
          "fwdr dropping flow of a new source, too many sources pending lookup: {}",
          req.addr.String());
      return;
  }
}

void ZyproxyForwarder::lineAddLocked(const IpAddr& addr, pendingSource& ps) {
  ps.queued = line_.emplace(std::pair{ps.seen < 2, ps.place}, addr).first;
  ps.in_line = true;
}

void ZyproxyForwarder::lineRemoveLocked(pendingSource& ps) {
  if (!ps.in_line) return;
  line_.erase(ps.queued);
  ps.in_line = false;
}

void ZyproxyForwarder::addExtraLocked(const IpAddr& addr, pendingSource& ps, ptrdiff_t delta) {
  ps.extra = static_cast<size_t>(static_cast<ptrdiff_t>(ps.extra) + delta);
  extraBytes_ = static_cast<size_t>(static_cast<ptrdiff_t>(extraBytes_) + delta);
  if (ps.holds_extra) {
    if (ps.extra == 0) {
      byExtra_.erase(ps.extra_rank);
      ps.holds_extra = false;
      return;
    }
    auto node = byExtra_.extract(ps.extra_rank);
    node.key() = ps.extra;
    ps.extra_rank = byExtra_.insert(std::move(node));
  } else if (ps.extra > 0) {
    ps.extra_rank = byExtra_.emplace(ps.extra, addr);
    ps.holds_extra = true;
  }
}

bool ZyproxyForwarder::makeSharedRoomLocked(const IpAddr& addr, const pendingSource& ps,
                                            size_t cost, int64_t& dropped) {
  const auto fits = [&] {
    return extraBytes_ + cost <= deps_.max_pending_bytes / 2 &&
           pendingBytes_ + cost <= deps_.max_pending_bytes;
  };
  // The biggest holder holds at least the fair share (the shared bytes over the sources holding
  // some); taking from it only while it holds more than the sender, its latest datagram first,
  // brings the holdings of sources that send alike level, and a source sending as often as each
  // of many others keeps as much as any of them. Every datagram taken frees at least
  // kPendingDatagramOverhead bytes, so the loop takes at most cost / kPendingDatagramOverhead + 1
  // steps. Whether it finds room is known only at the end: what it took stays taken, which only
  // levels the holdings further.
  while (!fits()) {
    if (byExtra_.empty()) return false;
    const auto top = std::prev(byExtra_.end());
    if (top->first <= ps.extra || top->second == addr) return false;
    const IpAddr victim_addr = top->second;  // a copy: the node moves below
    pendingSource& victim = pending_.at(victim_addr);
    const size_t weight = HeldCost(victim.held.back());
    victim.held.pop_back();
    victim.cost -= weight;
    pendingBytes_ -= weight;
    addExtraLocked(victim_addr, victim, -static_cast<ptrdiff_t>(weight));
    ++dropped;
  }
  return true;
}

void ZyproxyForwarder::rankAddLocked(const IpAddr& addr, pendingSource& ps) {
  ps.rank = byFewest_.emplace(std::pair{ps.seen, deps_.random()}, addr);
  ps.ranked = true;
}

void ZyproxyForwarder::rankRemoveLocked(pendingSource& ps) {
  if (!ps.ranked) return;
  byFewest_.erase(ps.rank);
  ps.ranked = false;
}

void ZyproxyForwarder::rankLocked(pendingSource& ps) {
  if (!ps.ranked) return;
  // The node moves to its new place; nothing is allocated.
  auto node = byFewest_.extract(ps.rank);
  node.key() = {ps.seen, deps_.random()};
  ps.rank = byFewest_.insert(std::move(node));
}

bool ZyproxyForwarder::makeRoomLocked(size_t cost, uint64_t weight, IpAddr& first_evicted,
                                      int64_t& evicted, int64_t& dropped) {
  const auto fits = [&](size_t sources, size_t bytes) {
    return sources < deps_.max_pending_sources && bytes + cost <= deps_.max_pending_bytes;
  };
  if (fits(pending_.size(), pendingBytes_)) return true;
  // Would it fit once the sources with the fewest datagrams, none more than `weight`, are gone?
  // If not, none is pushed out. Every source frees at least kPendingDatagramOverhead bytes and
  // one place, so the walk takes at most cost / kPendingDatagramOverhead + 1 steps, whether it
  // finds room or not, however many are pending. Pushing them out below in another order among
  // equals needs none that has sent more than the last one here.
  {
    size_t sources = pending_.size();
    size_t bytes = pendingBytes_;
    auto it = byFewest_.begin();
    for (; it != byFewest_.end() && it->first.first <= weight; ++it) {
      --sources;
      bytes -= pending_.at(it->second).cost;
      if (fits(sources, bytes)) break;
    }
    if (it == byFewest_.end() || it->first.first > weight) return false;
  }
  while (!fits(pending_.size(), pendingBytes_)) {
    // The first of those that have sent the fewest from a random place on: whatever the rate of
    // newcomers, a source that sends again soon has a fair chance to be still here when it does.
    if (byFewest_.empty()) return false;  // not reached: the walk above found room
    const uint64_t fewest = byFewest_.begin()->first.first;
    auto victim = byFewest_.lower_bound({fewest, deps_.random()});
    if (victim == byFewest_.end() || victim->first.first != fewest) victim = byFewest_.begin();
    const IpAddr addr = victim->second;
    if (evicted++ == 0) first_evicted = addr;
    const pendingSource ps = erasePendingLocked(addr);
    dropped += static_cast<int64_t>(ps.held.size());
    remembered_.Upsert(addr, [&ps](rememberedSource& r) {
      r.seen += ps.seen;
      r.place = ps.place;
    });
  }
  return true;
}

ZyproxyForwarder::pendingSource ZyproxyForwarder::erasePendingLocked(const IpAddr& addr) {
  auto it = pending_.find(addr);
  pendingSource& gone = it->second;
  rankRemoveLocked(gone);
  lineRemoveLocked(gone);
  addExtraLocked(addr, gone, -static_cast<ptrdiff_t>(gone.extra));
  pendingSource ps = std::move(gone);
  pending_.erase(it);
  pendingBytes_ -= ps.cost;
  metrics_.UnknownQueue->Update(static_cast<int64_t>(pending_.size()));
  return ps;
}

size_t ZyproxyForwarder::PendingSources() const {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

platform::bounded::Stats ZyproxyForwarder::RememberedSources() const {
  std::lock_guard lock(pendingMu_);
  return remembered_.stats();
}

std::optional<IpAddr> ZyproxyForwarder::nextPending() {
  std::stop_token stop = lookupStop_.get_token();
  std::unique_lock lock(pendingMu_);
  if (!pendingCv_.wait(lock, stop, [this] { return !line_.empty() && !pausing_; })) {
    return std::nullopt;
  }
  // The first in line: the one that took its place earliest among those that have sent more than
  // one datagram, else among the rest. A place is taken at a source's first datagram and kept
  // while the source is pending, pushed out or turned away and remembered, and while its lookup
  // is deferred; a source leaves the line for good once asked about, unless deferred. So, of the
  // sources waiting when an exporter sends its second datagram, only those that took their
  // places before its first are asked about before it, each once; sources new since, however
  // many and however often they send, take places behind it. Churn does not change that: a source
  // pushed out and back (or turned away and back) returns to the place it took when it first
  // sent, never one nearer the front, and an exporter keeps its own place while it is remembered.
  // A source sending its first datagram only waits behind those that sent more, so that a flood
  // of one-datagram sources holds back no exporter that sends again.
  const IpAddr addr = line_.begin()->second;  // a copy: the node goes below
  pendingSource& ps = pending_.at(addr);
  lineRemoveLocked(ps);
  // While it is asked about it is not pushed out: its lookup's outcome takes it.
  rankRemoveLocked(ps);
  return addr;
}

std::vector<SharedBytes> ZyproxyForwarder::takePending(const IpAddr& addr) {
  std::lock_guard lock(pendingMu_);
  if (!pending_.contains(addr)) return {};
  return erasePendingLocked(addr).held;
}

bool ZyproxyForwarder::releasePending(const IpAddr& addr) {
  std::lock_guard lock(pendingMu_);
  if (auto it = pending_.find(addr); it != pending_.end() && !it->second.in_line) {
    // It may make room for newcomers again, and is asked about again from its place.
    rankAddLocked(addr, it->second);
    lineAddLocked(addr, it->second);
  }
  if (pausing_) return false;
  pausing_ = true;
  return true;
}

void ZyproxyForwarder::registerSourceLocked(const IpAddr& addr, int64_t device_id,
                                            DeviceSender& sender) {
  ipToDevice_[addr] = device_id;
  std::vector<SharedBytes> held = takePending(addr);
  if (held.empty()) return;
  sender.SendUDPMany(held);
  MarkGood(static_cast<int64_t>(held.size()));
}

void ZyproxyForwarder::failPending(const IpAddr& addr) {
  const size_t n = takePending(addr).size();
  if (n > 0) MarkFail(static_cast<int64_t>(n));
}

void ZyproxyForwarder::HandleUnknown() {
  l_.Info().Msg("Unknown Handler online");
  const std::stop_token stop = lookupStop_.get_token();
  while (auto next = nextPending()) {
    const IpAddr addr = *next;
    {
      std::unique_lock lock(senderLock_);
      auto it = ipToDevice_.find(addr);
      if (it != ipToDevice_.end()) {
        if (auto s = senders_.find(it->second); s != senders_.end()) {
          registerSourceLocked(addr, it->second, *s->second.sender);
          continue;
        }
      }
    }
    if (failer_.IsFailed(addr)) {
      failPending(addr);
      continue;
    }
    metrics_.Unknown->Mark(1);
    bool deferred = false;
    lookupsAsked_.fetch_add(1, std::memory_order_relaxed);
    auto s = getSender(addr, deferred);
    if (stop.stop_requested()) break;  // cancelled: the pending sources are dropped at close
    if (s) continue;                   // what the source held went to its sender
    if (deferred) {
      // Not known yet rather than failed: the source stays pending with its datagrams and is
      // asked about again once the budget has refilled. Lookups in flight elsewhere end as the
      // budget lets them; none starts during the pause.
      const bool pause = releasePending(addr);
      deferredLookups_.fetch_add(1, std::memory_order_release);
      if (pause) {
        deps_.pause(deps_.defer_pause, stop);
        {
          std::lock_guard lock(pendingMu_);
          pausing_ = false;
        }
        pendingCv_.notify_all();
      }
    } else {
      failer_.NewFail(addr, addr.String());
      failPending(addr);
    }
  }
  l_.Info().Msg("Unknown Handler finished");
}

std::shared_ptr<DeviceSender> ZyproxyForwarder::getSender(const IpAddr& addr, bool& deferred) {
  const std::string text = addr.String();
  if (auto e = checkingLog_.At(l_, kit::v1::logger::Level::kDebug)) {
    e->Msg("Checking out new flow source: " + text);
  }
  auto found = deps_.lookup(text, lookupStop_.get_token());
  if (!found) {
    if (found.error().Is(lookup::kLookupDeferred)) {
      deferred = true;
      if (auto e = deferredLog_.At(l_, kit::v1::logger::Level::kWarn)) {
        e->Str("ip_address", text).Msg("device lookup deferred, too many new sources at once");
      }
    } else if (found.error().Is(lookup::kNotFound)) {
      if (auto e = notFoundLog_.At(l_, kit::v1::logger::Level::kWarn)) {
        e->Str("ip_address", text).Msg("could not find device by IP");
      }
    } else if (auto e = lookupFailedLog_.At(l_, kit::v1::logger::Level::kError)) {
      e->Err(found.error()).Str("ip_address", text).Msg("failed to get device by IP");
    }
    return nullptr;
  }
  std::shared_ptr<const util::DeviceInfo> device = *found;
  if (!device) return nullptr;
  const int64_t did = device->DeviceID();
  // One lookup task at a time finds a device without a sender and starts one: two addresses of
  // one device looked up at once get the same sender.
  std::lock_guard starting(startMu_);
  {
    std::unique_lock lock(senderLock_);
    auto it = senders_.find(did);
    if (it != senders_.end()) {
      it->second.sender->NewSource(text);
      registerSourceLocked(addr, did, *it->second.sender);
      return it->second.sender;
    }
  }
  std::shared_ptr<common::metrics::ProxyDeviceMetrics> dm =
      common::metrics::NewProxyDeviceMetrics(device->CompanyID(), did, device->PlanID(), "UDP");
  std::shared_ptr<common::metrics::ProxyDevicePrometheus> prom =
      common::metrics::NewProxyDevicePrometheus(device->CompanyID(), did,
                                                static_cast<uint64_t>(device->PlanID()), "UDP");
  if (deps_.prom_manager) {
    // A set that cannot be registered is still kept up to date by the sender.
    if (auto st = prom->Register(*deps_.prom_manager); !st) {
      l_.Error()
          .Err(platform::Error::Wrap("error registering device prometheus metrics", st.error()))
          .Msg("Error registering sender metrics");
    }
  }
  SenderParams params{
      l_,           senderConfig_,
      text,         device,
      dm,           flowMetrics_.GetClientMetrics(did, static_cast<uint32_t>(device->PlanID())),
      prom,         queueDrops_,
      restartLines_};
  if (lookupStop_.stop_requested()) return nullptr;  // closing: no sender is started any more
  std::shared_ptr<DeviceSender> sender = deps_.new_sender(std::move(params));
  if (!sender) return nullptr;
  trackedSender ts{sender, device, dm, prom};
  {
    std::unique_lock lock(senderLock_);
    if (lookupStop_.stop_requested()) {
      // CloseSenders may have taken its copy of the senders already: this one never runs.
      sender->Close();
      return nullptr;
    }
    senders_[did] = ts;
    registerSourceLocked(addr, did, *sender);
    sendWg_.Go([this, ts, did] { RunSender(ts, did); });
  }
  metrics_.AddClient();
  return sender;
}

void ZyproxyForwarder::RunSender(trackedSender ts, int64_t device_id) {
  const bool remember_failed = ts.sender->Forward(ctx_);
  std::unique_lock lock(senderLock_);
  bool active = false;
  auto it = senders_.find(device_id);
  if (it != senders_.end() && it->second.sender == ts.sender) {
    unregisterSender(device_id, remember_failed);
    active = true;
  }
  DecorateWithDeviceInfo(*ts.device, l_)
      .Info()
      .Bool("active_sender", active)
      .Msg("Fwdr: sender exited");
}

std::optional<ZyproxyForwarder::trackedSender> ZyproxyForwarder::unregisterSender(
    int64_t device_id, bool remember_failed) {
  auto it = senders_.find(device_id);
  if (it == senders_.end()) return std::nullopt;
  trackedSender ts = std::move(it->second);
  senders_.erase(it);
  const std::string cid = common::util::GetClientIDExternal(*ts.device);
  for (auto a = ipToDevice_.begin(); a != ipToDevice_.end();) {
    if (a->second == device_id) {
      if (remember_failed) failer_.NewFail(a->first, cid);
      a = ipToDevice_.erase(a);
    } else {
      ++a;
    }
  }
  if (ts.metrics) ts.metrics->Unregister();
  if (ts.prom && deps_.prom_manager) ts.prom->Unregister(*deps_.prom_manager);
  flowMetrics_.DeleteClientMetrics(device_id);
  {
    std::lock_guard rl(ratesMu_);
    rates_.flows_out.erase(device_id);
  }
  return ts;
}

platform::Status ZyproxyForwarder::CloseSender(int64_t device_id) {
  std::unique_lock lock(senderLock_);
  auto ts = unregisterSender(device_id, false);
  if (!ts) return platform::Fail(ErrSenderNotFound);
  DecorateWithDeviceInfo(*ts->device, l_).Info().Msg("CloseSender: Closing sender");
  ts->sender->Close();
  return platform::Ok();
}

std::vector<ZyproxyForwarder::trackedSender> ZyproxyForwarder::getSendersCopy() const {
  std::shared_lock lock(senderLock_);
  std::vector<trackedSender> out;
  out.reserve(senders_.size());
  for (const auto& [id, ts] : senders_) out.push_back(ts);
  return out;
}

void ZyproxyForwarder::CloseSenders() {
  if (closing_.exchange(true)) {
    return;
  }
  udpReqQ_.Close();
  {
    // Under the senders' lock, so that a lookup that ends now either registers its sender before
    // the copy below or sees the stop and starts none.
    std::unique_lock lock(senderLock_);
    lookupStop_.request_stop();
  }
  common::util::LogStartStop(
      "f.fwdWg.Wait()", [this] { fwdWg_.Wait(); }, l_);
  // The lookup tasks end within their lookups' cancellation.
  unknownsWg_.Wait();
  size_t unk = 0;
  {
    std::lock_guard lock(pendingMu_);
    unk = pending_.size();
    pending_.clear();
    byFewest_.clear();
    line_.clear();
    byExtra_.clear();
    remembered_.Clear();
    pendingBytes_ = 0;
    extraBytes_ = 0;
  }
  auto copy = getSendersCopy();
  l_.Always().Info().Msg(
      fmt::format("ZyproxyForwarder.CloseSenders: Copied {} senders", copy.size()));
  for (auto& ts : copy) ts.sender->Close();
  l_.Always().Info().Msg(
      fmt::format("ZyproxyForwarder.CloseSenders: Closed {} senders", copy.size()));
  common::util::LogStartStop(
      "ZyproxyForwarder.CloseSenders f.sendWg.Wait()", [this] { sendWg_.Wait(); }, l_);
  // What the senders' lines have not told yet is told now.
  queueDrops_->Close();
  restartLines_->Close();
  if (deps_.prom_manager) {
    basicMetrics_.Unregister(*deps_.prom_manager);
    flowMetrics_.Unregister(*deps_.prom_manager);
  }
  const size_t udp = udpReqQ_.Size();
  if (udp + unk == 0) {
    l_.Info().Msg("BVFProxy Total messages none outstanding");
  } else {
    l_.Error().Msg(fmt::format("BVFProxy Total messages: {}, UDP: {}. Unknowns pending lookup: {}",
                               udp + unk, udp, unk));
  }
}

std::vector<std::string> ZyproxyForwarder::GetDeviceIDs() const {
  std::vector<std::string> out;
  for (const auto& ts : getSendersCopy()) out.push_back(std::to_string(ts.device->DeviceID()));
  return out;
}

std::string ZyproxyForwarder::GetHostPortForDeviceId(int64_t device_id) const {
  for (const auto& ts : getSendersCopy()) {
    if (ts.device->DeviceID() == device_id) return ts.sender->HostPort();
  }
  return "";
}

std::vector<std::string> ZyproxyForwarder::GetSendersForHealthcheck() const {
  size_t total = 0;
  return GetSendersForHealthcheck(SIZE_MAX, total);
}

std::vector<std::string> ZyproxyForwarder::GetSendersForHealthcheck(size_t limit,
                                                                    size_t& total) const {
  const std::vector<trackedSender> copy = getSendersCopy();
  total = copy.size();
  std::vector<std::string> out;
  for (size_t i = 0; i < copy.size() && i < limit; ++i) {
    out.push_back(copy[i].sender->GetClientInfo());
  }
  return out;
}

// ---- Flow-rate and device-count reporting ----

std::map<int64_t, uint32_t> ZyproxyForwarder::getSenderPorts() const {
  std::map<int64_t, uint32_t> out;
  for (const auto& ts : getSendersCopy()) out[ts.device->DeviceID()] = ts.sender->ClientPort();
  return out;
}

std::map<int64_t, uint64_t> ZyproxyForwarder::GetClientFlowsOut(
    const std::string& hc_host, std::chrono::nanoseconds client_timeout) {
  using Clock = std::chrono::steady_clock;
  const std::map<int64_t, uint32_t> ports = getSenderPorts();
  const std::vector<std::pair<int64_t, uint32_t>> devices(ports.begin(), ports.end());
  // The report as a whole ends when one query would: a query starts with what is left of it, and
  // none starts once it is spent.
  const auto deadline = Clock::now() + client_timeout;
  std::map<int64_t, uint64_t> out;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto query = [&] {
    for (size_t i = next++; i < devices.size(); i = next++) {
      const auto [did, port] = devices[i];
      const std::string addr = fmt::format("{}:{}", hc_host, port + 1);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      auto dto = left.count() > 0 ? common::proxyclient::QueryFlowsOut(addr, left)
                                  : platform::Result<common::proxyclient::ClientMetricsDTO>(
                                        platform::Fail("no time left in this report"));
      if (!dto) {
        l_.Warn()
            .Err(dto.error())
            .Str("hc_address", addr)
            .Int("device_id", did)
            .Msg("device skipped - failed to get flows out count");
        continue;
      }
      std::lock_guard lock(mu);
      out[did] = static_cast<uint64_t>(dto->FlowsOut);
    }
  };
  {
    std::vector<std::jthread> tasks;
    const size_t n = std::min(devices.size(), kFlowsOutQueries);
    for (size_t t = 0; t < n; ++t) tasks.emplace_back(query);
  }
  return out;
}

void ZyproxyForwarder::UpdateRates(FpsState& st, double flows_in,
                                   const std::map<int64_t, uint64_t>& answer,
                                   std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - st.prev_time).count();
  if (elapsed == 0) {
    l_.Error().Msg("skipping FPS update -- zero seconds passed (coding error?)");
    return;
  }
  uint64_t out_delta = 0;
  std::map<int64_t, uint64_t> deltas;
  for (const auto& [did, total] : answer) {
    auto prev = st.prev_out.find(did);
    uint64_t d =
        (prev != st.prev_out.end() && total >= prev->second) ? total - prev->second : total;
    deltas[did] = d;
    out_delta += d;
    st.prev_out[did] = total;
  }
  {
    std::lock_guard lock(ratesMu_);
    for (const auto& [did, d] : deltas) rates_.flows_out[did] += d;
    rates_.in_total = (flows_in - st.prev_in) / elapsed;
    rates_.out_total = static_cast<double>(out_delta) / elapsed;
    ++rates_.updates;
    flowMetrics_.UpdateClientRates(deltas, prommetrics::zymetrics::ProxyFlowMetrics::Clock::now());
    flowMetrics_.FPSIn->Set(rates_.in_total);
    flowMetrics_.FPSOut->Set(rates_.out_total);
  }
  if (answer.size() != st.prev_out.size()) {
    auto ports = getSenderPorts();
    std::erase_if(st.prev_out, [&](const auto& kv) { return ports.count(kv.first) == 0; });
  }
  st.prev_in = flows_in;
  st.prev_time = now;
}

void ZyproxyForwarder::RunFPSUpdater(std::stop_token ctx, const std::string& hc_address,
                                     std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    // A ticker needs a positive period; the default serves instead.
    l_.Warn()
        .Str("interval", platform::gotext::FormatDuration(interval))
        .Msg("FPS update interval not positive, using 1m0s");
    interval = std::chrono::seconds(60);
  }
  l_.Info()
      .Str("interval", platform::gotext::FormatDuration(interval))
      .Msg("starting FPS update loop");
  FpsState st;
  st.prev_in = flowMetrics_.TotalFlowCount();
  st.prev_out = GetClientFlowsOut(hc_address, interval / 2);
  st.prev_time = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(ratesMu_);
    for (const auto& [did, total] : st.prev_out) rates_.flows_out[did] += total;
    // The first report holds each client's whole total.
    flowMetrics_.UpdateClientRates(st.prev_out,
                                   prommetrics::zymetrics::ProxyFlowMetrics::Clock::now());
  }
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    {
      std::unique_lock lk(m);
      cv.wait_until(lk, ctx, next, [] { return false; });
    }
    if (ctx.stop_requested()) break;
    next += interval;
    const double in = flowMetrics_.TotalFlowCount();
    auto answer = GetClientFlowsOut(hc_address, interval / 2);
    UpdateRates(st, in, answer, std::chrono::steady_clock::now());
  }
  l_.Always().Warn().Msg("exiting FPS update loop");
}

void ZyproxyForwarder::RunDeviceCountUpdater(std::stop_token ctx, std::chrono::nanoseconds d) {
  l_.Info().Msg("started device count updates every " + platform::gotext::FormatDuration(d));
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.stop_requested()) {
    const auto connected = static_cast<int64_t>(GetSendersForHealthcheck().size());
    const auto unregistered = static_cast<int64_t>(failer_.Size());
    {
      std::lock_guard lock(ratesMu_);
      rates_.connected = connected;
      rates_.unregistered = unregistered;
    }
    basicMetrics_.UpdateDeviceCounts(connected, unregistered);
    next += d;
    std::unique_lock lk(m);
    cv.wait_until(lk, ctx, next, [] { return false; });
  }
  l_.Always().Info().Msg("stopped device count updates");
}

ReportedRates ZyproxyForwarder::Rates() const {
  std::lock_guard lock(ratesMu_);
  return rates_;
}

}  // namespace zyproxy
