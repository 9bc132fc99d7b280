#include "pkg/client/tsdb/tsdb.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "pkg/common/common.h"

namespace client::tsdb {

namespace {

// A line longer than this is dropped up to its line feed, so that a peer that never sends one
// cannot grow the connection's buffer without bound.
constexpr size_t kMaxLine = 64 * 1024;

const RE2& tsdbreg() {
  static const RE2 re(R"(^put ([0-9a-zA-Z.]+) (\d+) (\d+) ((?:[[:alpha:]]+=[0-9a-zA-Z.]+\s?)+)$)");
  return re;
}

tl::unexpected<platform::Error> Parsing(const std::string& message) {
  return platform::Fail("Parsing error: " + message, &ParserError);
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The counter name of a "type" and "direction" pair, and whether its value is scaled by the
// sample rate before the delta.
struct CounterName {
  std::string_view in, out;
  bool scaled;
};
const std::map<std::string_view, CounterName>& CounterNames() {
  static const std::map<std::string_view, CounterName> table{
      {"Ucast", {"ifHCInUcastPkts", "ifHCOutUcastPkts", true}},
      {"Octets", {"ifHCInOctets", "ifHCOutOctets", false}},
      {"Errors", {"ifInErrors", "ifOutErrors", false}},
      {"Discards", {"ifInDiscards", "ifOutDiscards", false}},
      {"Broadcast", {"ifHCInBroadcastPkts", "ifHCOutBroadcastPkts", false}},
      {"Multicast", {"ifHCInMulticastPkts", "ifHCOutMulticastPkts", false}},
  };
  return table;
}

// At most kExcerptBytes of `text`, marked when cut.
std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  return std::string(text.substr(0, kExcerptBytes)) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace

platform::Result<sample> decode(std::string_view line) {
  re2::StringPiece m[4];
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), tsdbreg(), &m[0], &m[1], &m[2],
                      &m[3])) {
    return Parsing("invalid format in, " + Excerpt(line));
  }
  const std::string_view metric(m[0].data(), m[0].size()), ts(m[1].data(), m[1].size()),
      value(m[2].data(), m[2].size()), tags(m[3].data(), m[3].size());
  sample s;
  if (metric == "eos.intfcounter.counter") {
    s.mtype = metricPortCounter;
  } else if (metric == "eos.intfport.eth.portid") {
    s.mtype = metricPortId;
  } else if (metric == "eos.intfpktcounter.counter") {
    s.mtype = metricPktCounter;
  } else if (metric.find("eos.corecpu.cpu.utilization") != std::string_view::npos ||
             metric.find("eos.totalcpu.cpu.utilization") != std::string_view::npos) {
    return platform::Fail(errDropUnknownMetric);
  } else {
    return Parsing("invalid metric " + Excerpt(metric) + " in, " + Excerpt(line));
  }
  s.metric = std::string(metric);
  auto t = ParseU64(ts);
  if (!t) return Parsing("invalid timestamp in, " + Excerpt(line));
  s.time = *t;
  auto v = ParseU64(value);
  if (!v) return Parsing("invalid value in, " + Excerpt(line));
  s.value = *v;
  size_t at = 0;
  for (;;) {
    const size_t blank = tags.find(' ', at);
    std::string_view piece =
        tags.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return Parsing("invalid tags in, " + Excerpt(line));
    // The second part ends at a further "=", if any.
    std::string_view rest = piece.substr(eq + 1);
    rest = rest.substr(0, rest.find('='));
    s.tags[std::string(piece.substr(0, eq))] = std::string(rest);
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  if (!s.tags.contains("host")) return Parsing("invalid host tag in, " + Excerpt(line));
  return s;
}

size_t SampleBytes(const sample& s) {
  // A tag's map node: two strings, the tree links and the allocator's header.
  constexpr size_t kTagNode = 2 * sizeof(std::string) + 48;
  size_t n = sizeof(sample) + s.metric.size();
  for (const auto& [k, v] : s.tags) n += kTagNode + k.size() + v.size();
  return n;
}

namespace {

bool IsControl(const std::vector<sample>& batch) {
  return batch.size() == 1 && (batch[0].mtype == metricInit || batch[0].mtype == metricTerm);
}

size_t BatchBytes(const std::vector<sample>& batch) {
  size_t n = 0;
  for (const sample& s : batch) n += SampleBytes(s);
  return n;
}

}  // namespace

platform::Result<std::unique_ptr<TSDBListen>> NewTSDBListener(
    std::string address, std::shared_ptr<RecordQueue> out,
    std::shared_ptr<const customs::CustomColumn> customCols,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> met, uint64_t sampleRate,
    std::string snmpIP, Logger l, InterfaceLookup interfaceLookupFunc, Options options) {
  std::unique_ptr<TSDBListen> t(new TSDBListen());
  t->log_ = l;
  auto listener = kit::legacy::common::reuse::ReusableListener("tcp", address);
  if (!listener) {
    l.Error().Msg("Failed to listen on " + address + ": " + listener.error().What());
    return tl::unexpected(listener.error());
  }
  t->listener_ = std::move(*listener);
  l.Info().Msg("Listener bound on " + address);
  t->out_ = std::move(out);
  t->metrics_ = std::move(met);
  t->sampleRate_ = sampleRate;
  t->snmpIP_ = std::move(snmpIP);
  t->options_ = std::move(options);
  t->openBytes_ = std::make_unique<platform::ByteBudget>(t->options_.max_open_bytes);
  t->queuedBytes_ = std::make_unique<platform::ByteBudget>(t->options_.max_queued_bytes);
  const size_t batches = std::max<size_t>(1, t->options_.max_queued_batches);
  const size_t control = 2 * std::max<size_t>(1, t->options_.max_queued_connections);
  t->queuedBatches_ = std::make_unique<platform::ByteBudget>(batches);
  t->queuedControl_ = std::make_unique<platform::ByteBudget>(control);
  t->chMsg_ = std::make_shared<platform::Chan<TSDBListen::Batch>>(batches + control);
  t->maxHosts_ =
      t->options_.max_hosts > 0 ? t->options_.max_hosts : t->options_.limits.max_connections + 1;
  t->lost_ = std::make_unique<platform::bounded::BoundedMap<std::string, char>>(
      platform::bounded::Limits{.max_entries = t->options_.max_lost_hosts,
                                .max_bytes = t->options_.max_lost_hosts * 256,
                                .max_key_bytes = 128});
  for (auto* th :
       {&t->overBudgetLog_, &t->queueFullLog_, &t->batchFullLog_, &t->badLineLog_, &t->longLineLog_,
        &t->connLog_, &t->stopLog_, &t->connEndLog_, &t->unknownHostLog_, &t->unknownPortLog_,
        &t->portsLog_, &t->countersLog_, &t->lostLog_, &t->rebaseLog_, &t->noRoomLog_,
        &t->behindLog_, &t->stepBackLog_}) {
    *th = std::make_unique<TSDBListen::Throttle>(TSDBListen::Throttle::kDefaultInterval,
                                                 t->options_.throttle_now);
  }
  if (customCols) {
    t->customCols_ = customCols->Dump();
    auto app = customCols->LookupColumn("APP_PROTOCOL");
    if (!app) return platform::Fail("APP_PROTOCOL not set");
    t->tidAppProto_ = *app;
    for (const auto& [name, column] : common::APP_COLS) {
      if (auto id = customCols->LookupColumn(column)) t->tids_[std::string(name)] = *id;
    }
  }
  if (interfaceLookupFunc) {
    if (auto data = interfaceLookupFunc(); data) {
      TSDBListen::Host& seeded = t->newHost(t->snmpIP_);
      size_t received = 0;
      if (data->InterfaceData) {
        received = data->InterfaceData->size();
        for (const auto& [key, i] : *data->InterfaceData) {
          uint32_t port = 0;
          auto [p, ec] = std::from_chars(i.Index.data(), i.Index.data() + i.Index.size(), port);
          if (i.Index.empty() || ec != std::errc() || p != i.Index.data() + i.Index.size()) {
            continue;
          }
          t->setPort(t->snmpIP_, seeded, i.Description, port);
          if (auto ev = l.Debug(); ev.Enabled()) {
            ev.Msg("interfaceDescription: " + i.Description + ", port: " + std::to_string(port));
          }
        }
      }
      l.Info().Msg("TSDB Listener pulled down " + std::to_string(received) + " interfaces for " +
                   t->snmpIP_ + " and stored " + std::to_string(seeded.ports.ids.size()) +
                   " locally.");
    }
  }
  if (!t->start()) return platform::Fail("cannot start the listener's thread");
  return t;
}

TSDBListen::~TSDBListen() { Close(); }

std::string TSDBListen::Addr() const { return listener_ ? listener_->Addr() : ""; }

platform::serve::Gate::Stats TSDBListen::connStats() const {
  return server_ ? server_->GetStats() : platform::serve::Gate::Stats{};
}

uint64_t TSDBListen::acceptFaults() const { return server_ ? server_->AcceptFaults() : 0; }

platform::bounded::Stats TSDBListen::counterState() const {
  platform::bounded::Stats s;
  s.entries = counterPorts_.load();
  s.bytes = counterBytes_.load();
  s.evictions = counterEvictions_.load();
  return s;
}

TSDBListen::Host::Host(platform::bounded::Limits limits)
    : counters(limits, [](const counters::CounterSet& s) { return s.HeapBytes(); }) {}

bool TSDBListen::start() {
  log_.Info().Msg("Starting Listener");
  const int fd = listener_->Fd();
  // The accept loop waits in poll; an accept that finds the connection gone must not block.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  platform::serve::ThreadServer::Options o;
  o.limits = options_.limits;
  o.now = options_.throttle_now;
  o.accept_fault = [this](const std::string& error, uint64_t suppressed) {
    log_.Error().Int("suppressed", suppressed).Msg("Accepting connections: " + error);
  };
  o.refused = [this](const std::string& why, size_t open, uint64_t suppressed) {
    log_.Warn()
        .Int("open", open)
        .Int("suppressed", suppressed)
        .Msg("Refusing a connection: " + why);
  };
  // A connection is told to the decoder as it is accepted: a switch's new connection counts
  // before its old one can end, whichever thread runs first.
  o.admitted = [this](platform::serve::ThreadServer::Conn& c) -> std::shared_ptr<void> {
    auto st = std::make_shared<ConnState>();
    st->listen = this;
    st->host = c.source();
    if (!st->host.empty()) st->announced = announce(st->host);
    return st;
  };
  server_ = std::make_unique<platform::serve::ThreadServer>(
      fd, std::move(o), [this](platform::serve::ThreadServer::Conn& c) { serve(c); });
  decoderTask_ = std::jthread([this] { sendBVF(done_.get_token()); });
  return server_->Start();
}

void TSDBListen::Close() {
  std::call_once(closed_, [this] {
    if (!listener_) return;
    if (!server_) {  // construction failed before the tasks started
      listener_->Close();
      return;
    }
    log_.Info().Msg("Stopping listener");
    done_.request_stop();
    server_->Stop();
    listener_->Close();
    if (decoderTask_.joinable()) decoderTask_.join();
  });
}

TSDBListen::ConnState::~ConnState() {
  if (announced) listen->retire(host);
}

TSDBListen::Clock::time_point TSDBListen::steadyNow() const {
  return options_.clock ? options_.clock() : Clock::now();
}

int64_t TSDBListen::now() const {
  if (options_.now_nano) return options_.now_nano();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TSDBListen::mark(const common::metrics::MeterPtr& m) {
  if (m) m->Mark(1);
}

bool TSDBListen::announce(const std::string& host) {
  // Its own place and its end's.
  if (!queuedControl_->TryTake(2)) return false;
  sample init;
  init.mtype = metricInit;
  init.tags["host"] = host;
  if (chMsg_->TrySend(Batch{std::move(init)}) == platform::SendStatus::kOk) return true;
  queuedControl_->Give(2);
  return false;
}

void TSDBListen::retire(const std::string& host) {
  sample term;
  term.mtype = metricTerm;
  term.tags["host"] = host;
  // The room was kept when the start was queued; only a closed queue refuses it.
  if (chMsg_->TrySend(Batch{std::move(term)}) != platform::SendStatus::kOk) {
    queuedControl_->Give(1);
  }
}

void TSDBListen::queueBatch(Batch&& batch, const std::string& peer, const std::string& host,
                            bool& announced) {
  const size_t bytes = BatchBytes(batch);
  if (!queuedBytes_->TryTake(bytes)) {
    droppedOverBudget_.fetch_add(batch.size());
    if (auto e = overBudgetLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("samples", batch.size())
          .Int("queued_bytes", queuedBytes_->held())
          .Msg("Dropping a batch of " + peer + ": the queue holds its byte budget");
    }
    return;
  }
  auto drop = [&](const char* why) {
    queuedBytes_->Give(bytes);
    droppedQueueFull_.fetch_add(batch.size());
    if (auto e = queueFullLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("samples", batch.size()).Msg("Dropping a batch of " + peer + ": " + why);
    }
  };
  if (!announced && !(announced = announce(host))) {
    return drop("the queue holds its count of connections");
  }
  if (!queuedBatches_->TryTake(1)) return drop("the queue holds its count of batches");
  if (chMsg_->TrySend(std::move(batch)) != platform::SendStatus::kOk) {
    queuedBatches_->Give(1);
    drop("the queue is closed");
  }
}

void TSDBListen::serve(platform::serve::ThreadServer::Conn& c) {
  namespace serve = platform::serve;
  using Level = kit::v1::logger::Level;
  const int fd = c.fd();
  const std::string& ip = c.source();
  const std::string& addr = c.peer();
  if (ip.empty()) {
    if (auto e = connLog_->At(log_, Level::kError)) e->Msg("Couldn't resolve host addr: ?");
    return;
  }
  if (auto e = connLog_->At(log_, Level::kInfo)) e->Msg("Starting client " + addr);
  // Whether the decoder is told of this connection (at its accept); a batch tries again while it
  // is not. Its end is queued when the connection is done, after its last batch.
  bool& announced = static_cast<ConnState*>(c.state().get())->announced;

  Batch open;
  size_t open_bytes = 0;  // taken from openBytes_ for `open`
  uint64_t t = 0;
  std::string pending;
  bool skipping = false;     // inside a line that grew past kMaxLine
  bool established = false;  // a line decoded: the connection is a switch's, and the gate knows
  serve::Deadline line_deadline{};
  char buf[kReadBuffer];
  auto flush = [&] {
    openBytes_->Give(open_bytes);
    open_bytes = 0;
    if (!open.empty()) queueBatch(std::move(open), addr, ip, announced);
    open.clear();
  };
  auto full = [&](const std::string& why) {
    dropped_.fetch_add(1);
    if (auto e = batchFullLog_->At(log_, Level::kWarn)) e->Msg("Dropping samples " + why);
  };
  // A connection that has sent one good line is established, and each good line after marks it
  // active: at the cap the gate ends the one silent the longest of an address holding too many.
  auto establish = [&] {
    if (established) return c.slot().Touch();
    established = true;
    c.slot().Set(serve::Gate::Phase::kEstablished);
  };
  auto take = [&](std::string_view line) {
    auto s = decode(line);
    if (s || s.error().Is(errDropUnknownMetric)) establish();
    // Counted once the line has made its connection established: whoever sees the count sees
    // the connection kept.
    mark(metrics_ ? metrics_->HTTPPkts : nullptr);
    if (!s) {
      if (!s.error().Is(errDropUnknownMetric)) {
        badLines_.fetch_add(1);
        if (auto e = badLineLog_->At(log_, Level::kError)) {
          e->Str("remote_addr", addr).Msg(s.error().What());
        }
      }
      return;
    }
    // A line of a later time begins a batch; one of an earlier time joins the open batch, unless
    // it is a whole interval earlier: the switch's clock went back, and a batch that waited for
    // a line later than the step would take in every line until it is full.
    if (s->time > t || t - s->time >= tsdbPublishInterval) {
      flush();
      t = s->time;
    }
    const size_t bytes = SampleBytes(*s);
    if (open.size() >= options_.max_batch_samples) {
      return full("past " + std::to_string(options_.max_batch_samples) + " in one batch of " +
                  addr);
    }
    if (open_bytes + bytes > options_.max_batch_bytes) {
      return full("past " + std::to_string(options_.max_batch_bytes) + " bytes in one batch of " +
                  addr);
    }
    if (!openBytes_->TryTake(bytes)) {
      return full("of " + addr + ": the open batches hold " +
                  std::to_string(options_.max_open_bytes) + " bytes");
    }
    open_bytes += bytes;
    open.push_back(std::move(*s));
  };
  for (;;) {
    const bool mid_line = !pending.empty() || skipping;
    // Until its first good line a connection may be ended to make room: first while it waits,
    // then while a line arrives.
    if (!established) {
      c.slot().Set(mid_line ? serve::Gate::Phase::kReading : serve::Gate::Phase::kWaiting);
    }
    const serve::Deadline deadline =
        mid_line ? line_deadline : std::chrono::steady_clock::now() + c.limits().idle_timeout;
    size_t got = 0;
    int err = 0;
    const serve::Io r = serve::ReadSome(fd, buf, sizeof buf, deadline, &got, &err);
    if (r != serve::Io::kOk) {
      if (r != serve::Io::kEof || !pending.empty()) {
        if (auto e = connEndLog_->At(log_, Level::kWarn)) {
          const char* why = r == serve::Io::kError   ? "read error"
                            : r == serve::Io::kEof   ? "closed inside a line"
                            : mid_line               ? "a line not whole by its deadline"
                                                     : "silent past the idle deadline";
          e->Msg(std::string("Closing client ") + addr + ": " + why +
                 (r == serve::Io::kError ? std::string(": ") + std::strerror(err) : ""));
        }
      }
      flush();
      break;
    }
    std::string_view data(buf, got);
    bool line_began = pending.empty() && !skipping;
    for (;;) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(data);
        if (pending.size() > kMaxLine) {
          if (auto e = longLineLog_->At(log_, Level::kError)) {
            e->Msg("Parsing error: line longer than " + std::to_string(kMaxLine) + " bytes from " +
                   addr);
          }
          badLines_.fetch_add(1);
          pending.clear();
          skipping = true;
        }
        break;
      }
      if (skipping) {
        skipping = false;
      } else if (pending.empty()) {
        take(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        take(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
      line_began = true;
    }
    // A line begun in this read has the line deadline from now; one still arriving keeps its own.
    if (line_began && (!pending.empty() || skipping)) {
      line_deadline = std::chrono::steady_clock::now() + c.limits().request_timeout;
    }
  }
  if (auto e = stopLog_->At(log_, Level::kInfo)) e->Msg("Stopping client " + addr);
}

TSDBListen::Host& TSDBListen::newHost(const std::string& host) {
  auto [it, fresh] = hosts_.try_emplace(host, platform::bounded::Limits{
                                                  .max_entries = options_.max_host_ports,
                                                  .max_bytes = options_.max_host_counter_bytes,
                                              });
  if (fresh) {
    // A host whose readings were dropped takes new bases before it gives deltas again.
    it->second.rebase = lost_->Contains(host);
  }
  return it->second;
}

TSDBListen::Host* TSDBListen::tablesOf(const std::string& host) {
  if (auto h = hosts_.find(host); h != hosts_.end()) return &h->second;
  if (!conns_.contains(host)) return nullptr;
  if (hosts_.size() >= maxHosts_) {
    // The host whose last connection ended first makes room; one with a connection open never.
    auto oldest = hosts_.end();
    for (auto h = hosts_.begin(); h != hosts_.end(); ++h) {
      if (!h->second.idle_since) continue;
      if (oldest == hosts_.end() || *h->second.idle_since < *oldest->second.idle_since) oldest = h;
    }
    if (oldest == hosts_.end()) {
      if (auto e = noRoomLog_->At(log_, kit::v1::logger::Level::kWarn)) {
        e->Int("hosts", hosts_.size())
            .Msg("No tables for host " + Excerpt(host) +
                 ": none of the hosts holding them is in its grace");
      }
      return nullptr;
    }
    dropHost(oldest, "to make room for host " + Excerpt(host) + " (" + std::to_string(maxHosts_) +
                         " hosts hold tables)");
  }
  return &newHost(host);
}

void TSDBListen::dropHost(std::map<std::string, Host>::iterator h, const std::string& why) {
  Host& host = h->second;
  // A host without readings loses nothing that a delta needs.
  if (host.counters.size() > 0) {
    lostReadings_.fetch_add(1);
    lost_->Upsert(h->first, [](char&) {});
    if (auto e = lostLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("ports", host.counters.size())
          .Int("lost_readings", lostReadings_.load())
          .Msg("Dropping the readings of host " + Excerpt(h->first) + " " + why +
               ": the interval up to its next batch cannot be computed");
    }
  }
  counterEvictionsGone_ += host.counters.evictions();
  hosts_.erase(h);
}

bool TSDBListen::expireHosts() {
  const Clock::time_point now = steadyNow();
  bool left = false;
  for (auto h = hosts_.begin(); h != hosts_.end();) {
    const auto& idle = h->second.idle_since;
    if (idle && now - *idle >= options_.host_grace) {
      dropHost(h++, "past its grace of " + std::to_string(options_.host_grace.count()) +
                        " s without a connection");
      continue;
    }
    left = left || idle.has_value();
    ++h;
  }
  return left;
}

void TSDBListen::startConnection(const std::string& host) {
  ++conns_[host];
  // Tables are made with the host's first line: a connection that says nothing takes no room.
  if (auto h = hosts_.find(host); h != hosts_.end()) h->second.idle_since.reset();
}

void TSDBListen::endConnection(const std::string& host) {
  auto c = conns_.find(host);
  if (c == conns_.end()) return;
  if (--c->second > 0) return;
  conns_.erase(c);
  auto h = hosts_.find(host);
  if (h == hosts_.end() || host == snmpIP_) return;
  h->second.idle_since = steadyNow();
}

void TSDBListen::publishCounterState() {
  size_t ports = 0, bytes = 0, idle = 0;
  uint64_t evictions = counterEvictionsGone_;
  for (const auto& [name, h] : hosts_) {
    ports += h.counters.size();
    bytes += h.counters.bytes();
    evictions += h.counters.evictions();
    if (h.idle_since) ++idle;
  }
  hostTables_.store(hosts_.size());
  hostsInGrace_.store(idle);
  counterPorts_.store(ports);
  counterBytes_.store(bytes);
  counterEvictions_.store(evictions);
}

void TSDBListen::sendBVF(std::stop_token done) {
  log_.Info().Msg("Starting decoder");
  // While a host is in its grace the decoder wakes every second, whatever comes on the queue,
  // and drops it within a second of its grace's end.
  constexpr auto kSweep = std::chrono::seconds(1);
  bool grace = false;
  publishCounterState();
  for (;;) {
    std::optional<Batch> batch = grace ? chMsg_->ReceiveFor(kSweep, done) : chMsg_->Receive(done);
    if (!batch) {
      if (done.stop_requested() || chMsg_->Closed()) break;
      grace = expireHosts();
      publishCounterState();
      continue;
    }
    if (IsControl(*batch)) {
      queuedControl_->Give(1);
    } else {
      queuedBytes_->Give(BatchBytes(*batch));
      queuedBatches_->Give(1);
    }
    if (batch->empty()) continue;
    const uint64_t b = (*batch)[0].time;
    hostMetrics metrics, bases;
    std::map<std::string, HostUse> uses;  // how each host's counter lines of this batch are used
    for (const sample& s : *batch) {
      switch (s.mtype) {
        case metricInit:
          startConnection(s.tags.at("host"));
          break;
        case metricPortId:
          mark(metrics_ ? metrics_->HTTPTotal : nullptr);
          processPort(s);
          break;
        case metricPortCounter:
        case metricPktCounter:
          processPktCounter(metrics, bases, s, b, uses);
          break;
        case metricTerm:
          endConnection(s.tags.at("host"));
          break;
        default:
          log_.Error().Msg("Unknown metric type " + std::to_string(s.mtype));
      }
    }
    grace = expireHosts();
    publishCounterState();
    if (!metrics.empty()) {
      for (const auto& [port, m] : metrics) sendCustoms(port, m, done);
    }
    for (const auto& [name, u] : uses) {
      // A batch that gave records, or new bases, is the host's last used one. (A host may have
      // made room for another meanwhile.)
      auto h = hosts_.find(name);
      if (!u.made || h == hosts_.end()) continue;
      h->second.last_used = b;
      h->second.behind_since.reset();
      if (std::exchange(h->second.rebase, false)) lost_->Erase(name);
    }
  }
  log_.Info().Msg("Stopping decoder");
}

void TSDBListen::processPort(const sample& s) {
  const std::string& host = s.tags.at("host");
  Host* h = tablesOf(host);
  if (h == nullptr) {
    if (auto e = unknownHostLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msg("Unknown host " + Excerpt(host));
    }
    return;
  }
  auto intf = s.tags.find("intf");
  setPort(host, *h, intf == s.tags.end() ? std::string() : intf->second,
          static_cast<uint32_t>(s.value));
}

void TSDBListen::setPort(const std::string& host, Host& h, const std::string& name, uint32_t id) {
  PortTable& table = h.ports;
  if (auto it = table.ids.find(name); it != table.ids.end()) {
    const uint32_t old = it->second;
    if (old == id) return;
    it->second = id;
    ++table.names[id];
    // The old id's counters go with its last name: a switch that renumbers an interface again
    // and again keeps the counters of one port for it, not of every id it had.
    if (auto n = table.names.find(old); n != table.names.end() && --n->second == 0) {
      table.names.erase(n);
      h.counters.Erase(old);
    }
    return;
  }
  if (table.ids.size() >= options_.max_host_ports ||
      table.bytes + name.size() > options_.max_host_port_bytes) {
    droppedPorts_.fetch_add(1);
    if (auto e = portsLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("ports", table.ids.size())
          .Int("bytes", table.bytes)
          .Msg("Dropping interface " + Excerpt(name) + " of host " + Excerpt(host) +
               ": its port table is full");
    }
    return;
  }
  table.bytes += name.size();
  table.ids.emplace(name, id);
  ++table.names[id];
}

TSDBListen::Use TSDBListen::decide(const std::string& name, Host& h, uint64_t time) {
  using Level = kit::v1::logger::Level;
  const Use use = h.rebase ? Use::kBases : Use::kRecords;
  const uint64_t last = h.last_used;
  if (time >= last) {
    // The host's clock is not behind its last used batch (any more).
    h.behind_since.reset();
    if (time - last >= tsdbPublishInterval) return use;
    skippedEarly_.fetch_add(1);
    return Use::kSkip;
  }
  // Stamped before the last used batch: a batch that came late, or a clock that went back
  // (after a step ahead that set the last used time ahead). Once the clock has stayed behind
  // for a whole interval of its own time, the rule goes on from there.
  if (!h.behind_since || time < *h.behind_since) h.behind_since = time;
  if (time - *h.behind_since >= tsdbPublishInterval) {
    if (auto e = stepBackLog_->At(log_, Level::kWarn)) {
      e->Int("last_used", last)
          .Int("batch", time)
          .Msg("The clock of host " + Excerpt(name) +
               " went back: its batches are used again from this one on");
    }
    return use;
  }
  skippedEarly_.fetch_add(1);
  if (auto e = behindLog_->At(log_, Level::kWarn)) {
    e->Int("last_used", last)
        .Int("batch", time)
        .Int("skipped_early", skippedEarly_.load())
        .Msg("Skipping a batch of host " + Excerpt(name) +
             " stamped before its last used one: it came late or the host's clock went back");
  }
  return Use::kSkip;
}

void TSDBListen::processPktCounter(hostMetrics& batch, hostMetrics& bases, const sample& s,
                                   uint64_t time, std::map<std::string, HostUse>& uses) {
  const std::string& host = s.tags.at("host");
  Host* h = tablesOf(host);
  // A line of a host without tables is counted and told of as before any batch of it was used.
  HostUse* u = nullptr;
  if (h != nullptr) {
    auto [it, fresh] = uses.try_emplace(host, HostUse{Use::kSkip});
    if (fresh) it->second.use = decide(host, *h, time);
    u = &it->second;
    if (u->use == Use::kSkip) return;
  }
  mark(metrics_ ? metrics_->HTTPTotal : nullptr);
  auto tag = [&s](const char* name) -> std::string {
    auto it = s.tags.find(name);
    return it == s.tags.end() ? std::string() : it->second;
  };
  const std::string intf = tag("intf");
  if (h == nullptr) {
    if (auto e = unknownHostLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msg("Unknown host " + Excerpt(host));
    }
    return;
  }
  auto port = h->ports.ids.find(intf);
  if (port == h->ports.ids.end()) {
    if (auto e = unknownPortLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msg("Unknown port " + Excerpt(intf) + " host " + Excerpt(host));
    }
    return;
  }
  if (!u->made && u->use == Use::kBases) {
    if (auto e = rebaseLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("batch", time)
          .Msg("Host " + Excerpt(host) +
               " is back after its readings were dropped: this batch gives new bases and no "
               "records");
    }
  }
  u->made = true;
  auto [pm, fresh] = (u->use == Use::kBases ? bases : batch).try_emplace(port->second);
  if (fresh) pm->second[tidAppProto_] = APP_PROTO_ST;
  auto names = CounterNames().find(tag("type"));
  if (names == CounterNames().end()) return;
  const std::string direction = tag("direction");
  std::string_view counter;
  if (direction == "in") {
    counter = names->second.in;
  } else if (direction == "out") {
    counter = names->second.out;
  } else {
    return;
  }
  auto tid = tids_.find(counter);
  if (tid == tids_.end()) return;
  uint64_t& slot = pm->second[tid->second];
  if (slot != 0) return;  // the first non-zero sample of the batch holds
  const uint64_t value = names->second.scaled ? s.value * sampleRate_ : s.value;
  // A port forgotten to keep the bound (or one alone past it) starts afresh: a delta of 0.
  CounterState& state = h->counters;
  const uint64_t evicted = state.evictions();
  uint64_t delta = 0;
  state.Upsert(port->second, [&](counters::CounterSet& set) {
    delta = set.SetValueAndReturnDelta(counter, value);
  });
  slot = delta;
  if (state.evictions() != evicted) {
    if (auto e = countersLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("ports", state.size())
          .Int("bytes", state.bytes())
          .Msg("Forgetting the counters of ports of host " + Excerpt(host) +
               " used least recently: its counter state is full");
    }
  }
}

void TSDBListen::sendCustoms(uint32_t port, const portMetrics& m, std::stop_token done) {
  zyflow::Record record = zyflow::NewBVF();
  zyflow::BVF& r = *record;
  r.SetTimestampNano(now());
  r.SetInputPort(port);
  r.SetOutputPort(port);
  r.SetSampleRate(1);
  r.SetSampleAdj(true);
  r.SetProtocol(30);
  r.SetAppProtocol(APP_PROTO_ST);
  zyflow::Custom_List list = r.InitCustom(static_cast<int>(m.size()));
  int at = 0;
  for (const auto& [id, value] : m) {
    zyflow::Custom c = list.At(at++);
    c.SetId(id);
    if (id == tidAppProto_) {
      c.Value().SetUint32Val(static_cast<uint32_t>(value));
    } else {
      c.Value().SetUint64Val(value);
    }
  }
  auto field = [&](std::string_view counter) -> std::optional<uint64_t> {
    auto tid = tids_.find(counter);
    if (tid == tids_.end()) return std::nullopt;
    auto it = m.find(tid->second);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  if (auto v = field("ifHCInOctets")) r.SetInBytes(*v);
  if (auto v = field("ifHCInUcastPkts")) r.SetInPkts(*v);
  if (auto v = field("ifHCOutOctets")) r.SetOutBytes(*v);
  if (auto v = field("ifHCOutUcastPkts")) r.SetOutPkts(*v);
  out_->Send(std::move(record), done);
}

}  // namespace client::tsdb
