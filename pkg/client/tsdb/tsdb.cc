#include "pkg/client/tsdb/tsdb.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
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
static_assert(kCounterNames.size() == 12);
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

// The lines of a count told in full: the message of a key's own line and of a line naming keys,
// the count's field (and "<count>_total"), the values a line shows, and the member naming keys.
struct CountLines {
  std::string_view message, summary, count, keys;
  std::string_view values[2] = {};
};
constexpr CountLines kLostLines{
    "Readings of the host dropped, past its grace without a connection or to make room for a host "
    "whose readings are used: the interval up to its next batch cannot be computed",
    "Readings of the hosts named dropped",
    "lost_readings",
    "hosts",
    {"ports"}};
constexpr CountLines kNoRoomLines{
    "Lines of the host dropped: no room for its tables, held by hosts whose readings are used",
    "Lines of the hosts named dropped: no room for their tables",
    "dropped_lines",
    "hosts",
    {"hosts", "table_bytes"}};
constexpr CountLines kRefusedReadingLines{
    "Readings of the host not kept: no room for new ports or counters, the tables held by hosts "
    "whose readings are used",
    "Readings of the hosts named not kept for want of room",
    "refused_readings",
    "hosts",
    {"table_bytes"}};
constexpr CountLines kUnknownPortLines{
    "Counter lines of the host dropped: they name an interface it has no port id for",
    "Counter lines of the hosts named dropped: interfaces without a port id", "unknown_port_lines",
    "hosts"};
constexpr CountLines kEarlyLines{
    "Batches of the host skipped as older than the readings used: they came late, or from before "
    "a reset",
    "Batches of the hosts named skipped as older than the readings used",
    "stamped_early",
    "hosts",
    {"last_used", "batch"}};
constexpr CountLines kTwoSourceLines{
    "Lines of the host skipped: the host is written from two addresses, and only the lines of "
    "its own address, or of the one that wrote it first while that has a connection open, are "
    "used",
    "Lines of the hosts named skipped: each is written from two addresses", "two_source_lines",
    "hosts"};
constexpr CountLines kDroppedLines{
    "Lines of the host dropped before they were decoded: the open batches of all connections, or "
    "the batch queue, held their bound",
    "Lines of the hosts named dropped before they were decoded", "dropped_samples", "hosts"};
constexpr CountLines kRefusedLines{"Connections refused since the last line",
                                   "Connections refused, by reason", "refused", "reasons"};
// The reasons the accept loop gives.
constexpr std::string_view kTooMany = "too many connections";
constexpr std::string_view kNoThread = "cannot start a connection's thread";

// What the budget counts for a host's own entry, and for each interface name besides its bytes:
// the map nodes that hold them (a name's entry, and the entry of its port id, counted for each
// name), each with its tree links and the allocator's header.
template <typename Node>
constexpr size_t NodeBytes() {
  return sizeof(Node) + 4 * sizeof(void*) + 16;
}
constexpr size_t kNameEntryBytes = NodeBytes<std::pair<const std::string, uint32_t>>() +
                                   NodeBytes<std::pair<const uint32_t, uint32_t>>();
// What the waiting pool counts for each name held apart besides its bytes: its map node.
constexpr size_t kApartEntryBytes = NodeBytes<std::pair<const std::string, uint32_t>>();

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

bool IsControl(const Batch& batch) {
  return batch.samples.size() == 1 &&
         (batch.samples[0].mtype == metricInit || batch.samples[0].mtype == metricTerm);
}

size_t BatchBytes(const Batch& batch) {
  size_t n = 0;
  for (const sample& s : batch.samples) n += SampleBytes(s);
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
  if (!options.decoder_only) {
    auto listener = kit::legacy::common::reuse::ReusableListener("tcp", address);
    if (!listener) {
      l.Error().Msg("Failed to listen on " + address + ": " + listener.error().What());
      return tl::unexpected(listener.error());
    }
    t->listener_ = std::move(*listener);
    l.Info().Msg("Listener bound on " + address);
  }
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
  t->chMsg_ = std::make_shared<platform::Chan<Batch>>(batches + control);
  t->lost_ = std::make_unique<platform::bounded::BoundedMap<std::string, uint64_t>>(
      platform::bounded::Limits{.max_entries = t->options_.max_lost_hosts,
                                .max_bytes = t->options_.max_lost_hosts * 256,
                                .max_key_bytes = 128});
  t->lostPieces_ = std::make_unique<platform::bounded::BoundedMap<std::string, TSDBListen::LostPieces>>(
      platform::bounded::Limits{.max_entries = t->options_.max_lost_hosts,
                                .max_bytes = t->options_.max_lost_piece_bytes,
                                .max_key_bytes = 128},
      [](const TSDBListen::LostPieces& lost) {
        size_t bytes = 0;
        for (const auto& [port, pieces] : lost) {
          bytes += 64 + pieces.capacity() * sizeof(PortReadings::Piece);
        }
        return bytes;
      });
  for (auto* th :
       {&t->overBudgetLog_, &t->queueFullLog_, &t->batchFullLog_, &t->badLineLog_, &t->longLineLog_,
        &t->connLog_, &t->stopLog_, &t->connEndLog_, &t->unknownHostLog_, &t->unknownPortLog_,
        &t->portsLog_, &t->countersLog_, &t->refusedReadingsLog_, &t->rebaseLog_, &t->stepBackLog_,
        &t->restartLog_, &t->madeRoomLog_, &t->apartLog_, &t->regainLog_, &t->sourceLog_}) {
    *th = std::make_unique<TSDBListen::Throttle>(TSDBListen::Throttle::kDefaultInterval,
                                                 t->options_.throttle_now);
  }
  auto book = [&](const CountLines& c) {
    platform::zlog::KeyedLines::Options o;
    o.level = platform::zlog::Level::kWarn;
    o.message = std::string(c.message);
    o.summary = std::string(c.summary);
    o.count_field = std::string(c.count);
    o.total_field = std::string(c.count) + "_total";
    for (std::string_view v : c.values) {
      if (!v.empty()) o.value_fields.emplace_back(v);
    }
    o.keys_field = std::string(c.keys);
    o.key_interval = TSDBListen::Throttle::kDefaultInterval;
    o.max_keys = std::max<size_t>(t->options_.max_hosts, 2);
    o.now = t->options_.throttle_now;
    return std::make_unique<platform::zlog::KeyedLines>(l, std::move(o));
  };
  t->lostLines_ = book(kLostLines);
  t->noRoomLines_ = book(kNoRoomLines);
  t->refusedReadingLines_ = book(kRefusedReadingLines);
  t->unknownPortLines_ = book(kUnknownPortLines);
  t->earlyLines_ = book(kEarlyLines);
  t->twoSourceLines_ = book(kTwoSourceLines);
  t->droppedLines_ = book(kDroppedLines);
  t->refusedLines_ = book(kRefusedLines);
  t->refusedCount_ =
      t->refusedLines_->Counter(0, kTooMany, l.With().Str("why", std::string(kTooMany)).Logger());
  t->refusedThreads_ =
      t->refusedLines_->Counter(1, kNoThread, l.With().Str("why", std::string(kNoThread)).Logger());
  if (customCols) {
    t->customCols_ = customCols->Dump();
    auto app = customCols->LookupColumn("APP_PROTOCOL");
    if (!app) return platform::Fail("APP_PROTOCOL not set");
    t->tidAppProto_ = *app;
    for (const auto& [name, column] : common::APP_COLS) {
      if (auto id = customCols->LookupColumn(column)) t->tids_[std::string(name)] = *id;
    }
  }
  t->started_ = t->steadyNow();
  if (interfaceLookupFunc) {
    if (auto data = interfaceLookupFunc(); data) {
      TSDBListen::Host& seeded = t->newHost(t->snmpIP_, false);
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
  if (t->options_.decoder_only) {
    t->publishCounterState();
    return t;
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
    : counters(limits, [](const PortReadings& r) { return r.HeapBytes(); }) {}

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
  // Refusals are told in full by their own lines, not by the accept loop's line an interval.
  o.refusal = [too_many = refusedCount_, no_thread = refusedThreads_](const std::string& why) {
    (why == kTooMany ? too_many : no_thread)->fetch_add(1, std::memory_order_relaxed);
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
  linesTask_ = std::jthread([this](std::stop_token stop) { tellCounts(stop); });
  return server_->Start();
}

void TSDBListen::Close() {
  std::call_once(closed_, [this] {
    if (options_.decoder_only) {
      for (auto* book : {&lostLines_, &noRoomLines_, &refusedReadingLines_, &unknownPortLines_,
                         &earlyLines_, &twoSourceLines_, &droppedLines_, &refusedLines_}) {
        (*book)->Close();
      }
      return;
    }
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
    linesTask_.request_stop();
    if (linesTask_.joinable()) linesTask_.join();
    // What the counts' lines hold, told now that nothing adds to them.
    for (auto* book : {&lostLines_, &noRoomLines_, &refusedReadingLines_, &unknownPortLines_,
                       &earlyLines_, &twoSourceLines_, &droppedLines_, &refusedLines_}) {
      (*book)->Close();
    }
  });
}

TSDBListen::ConnState::~ConnState() {
  if (announced) listen->retire(host);
}

TSDBListen::Clock::time_point TSDBListen::steadyNow() const {
  return options_.clock ? options_.clock() : Clock::now();
}

int64_t TSDBListen::localSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(steadyNow() - started_).count();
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
  if (chMsg_->TrySend(Batch{host, {std::move(init)}}) == platform::SendStatus::kOk) return true;
  queuedControl_->Give(2);
  return false;
}

void TSDBListen::retire(const std::string& host) {
  sample term;
  term.mtype = metricTerm;
  term.tags["host"] = host;
  // The room was kept when the start was queued; only a closed queue refuses it.
  if (chMsg_->TrySend(Batch{host, {std::move(term)}}) != platform::SendStatus::kOk) {
    queuedControl_->Give(1);
  }
}

void TSDBListen::queueBatch(Batch&& batch, const std::string& peer, const std::string& host,
                            bool& announced, const Counter& drops, bool ids_only) {
  // The port ids of a batch that must go are queued on their own when they fit: without them
  // every counter line of the connection after would name an unknown port.
  auto drop = [&](auto&& tell) {
    Batch ids{batch.source, {}};
    if (!ids_only) {
      for (sample& s : batch.samples) {
        if (s.mtype == metricPortId) ids.samples.push_back(std::move(s));
      }
    }
    const uint64_t n = batch.samples.size() - ids.samples.size();
    drops->fetch_add(n, std::memory_order_relaxed);
    tell(n);
    if (!ids.samples.empty()) queueBatch(std::move(ids), peer, host, announced, drops, true);
  };
  const size_t bytes = BatchBytes(batch);
  if (!queuedBytes_->TryTake(bytes)) {
    return drop([&](uint64_t n) {
      droppedOverBudget_.fetch_add(n);
      if (auto e = overBudgetLog_->At(log_, kit::v1::logger::Level::kWarn)) {
        e->Int("samples", n)
            .Int("queued_bytes", queuedBytes_->held())
            .Msg("Dropping a batch of " + peer + ": the queue holds its byte budget");
      }
    });
  }
  auto full = [&](const char* why) {
    queuedBytes_->Give(bytes);
    drop([&](uint64_t n) {
      droppedQueueFull_.fetch_add(n);
      if (auto e = queueFullLog_->At(log_, kit::v1::logger::Level::kWarn)) {
        e->Int("samples", n).Msg("Dropping a batch of " + peer + ": " + why);
      }
    });
  };
  if (!announced && !(announced = announce(host))) {
    return full("the queue holds its count of connections");
  }
  if (!queuedBatches_->TryTake(1)) return full("the queue holds its count of batches");
  if (chMsg_->TrySend(std::move(batch)) != platform::SendStatus::kOk) {
    queuedBatches_->Give(1);
    full("the queue is closed");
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
  // The lines of this host dropped before decoding, told in its lines.
  const Counter drops = droppedLines_->Counter(hostKey(ip), Excerpt(ip), hostLog(ip));

  Batch open{ip, {}};
  size_t open_bytes = 0;  // taken from openBytes_ for `open`
  uint64_t t = 0;
  std::string pending;
  bool skipping = false;     // inside a line that grew past kMaxLine
  bool established = false;  // a line decoded: the connection is a switch's, and the gate knows
  serve::Deadline line_deadline{};
  serve::Deadline last_read = std::chrono::steady_clock::now();
  char buf[kReadBuffer];
  auto flush = [&] {
    openBytes_->Give(open_bytes);
    open_bytes = 0;
    if (!open.samples.empty()) queueBatch(std::move(open), addr, ip, announced, drops);
    open = Batch{ip, {}};
  };
  auto full = [&](const std::string& why) {
    dropped_.fetch_add(1);
    drops->fetch_add(1, std::memory_order_relaxed);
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
    if (BeginsBatch(t, s->time)) {
      flush();
      t = s->time;
    }
    const size_t bytes = SampleBytes(*s);
    if (bytes > options_.max_batch_bytes) {
      return full("of " + std::to_string(bytes) + " bytes, past a batch's " +
                  std::to_string(options_.max_batch_bytes) + ", from " + addr);
    }
    // A round larger than a batch goes on in the next, of the same stamp.
    if (open.samples.size() >= options_.max_batch_samples ||
        open_bytes + bytes > options_.max_batch_bytes) {
      flush();
    }
    // When the open batches of all connections hold their bytes, this one's goes on first (to
    // the queue, where its port ids are kept when the rest finds no room).
    bool taken = openBytes_->TryTake(bytes);
    if (!taken && !open.samples.empty()) {
      flush();
      taken = openBytes_->TryTake(bytes);
    }
    if (!taken) {
      return full("of " + addr + ": the open batches hold " +
                  std::to_string(options_.max_open_bytes) + " bytes");
    }
    open_bytes += bytes;
    open.samples.push_back(std::move(*s));
  };
  for (;;) {
    const bool mid_line = !pending.empty() || skipping;
    // Until its first good line a connection may be ended to make room: first while it waits,
    // then while a line arrives.
    if (!established) {
      c.slot().Set(mid_line ? serve::Gate::Phase::kReading : serve::Gate::Phase::kWaiting);
    }
    const serve::Deadline deadline = mid_line ? line_deadline : last_read + c.limits().idle_timeout;
    // A round's lines come together: once they pause, the open batch goes to the decoder rather
    // than wait for the next round (what still comes under its stamp is taken as the same round).
    const serve::Deadline wait =
        open.samples.empty() ? deadline
                     : std::min(deadline, std::chrono::steady_clock::now() + options_.round_pause);
    size_t got = 0;
    int err = 0;
    const serve::Io r = serve::ReadSome(fd, buf, sizeof buf, wait, &got, &err);
    if (r == serve::Io::kTimeout && wait < deadline) {
      flush();
      continue;
    }
    if (r != serve::Io::kOk) {
      if (r != serve::Io::kEof || !pending.empty()) {
        if (auto e = connEndLog_->At(log_, Level::kWarn)) {
          const char* why = r == serve::Io::kError ? "read error"
                            : r == serve::Io::kEof ? "closed inside a line"
                            : mid_line             ? "a line not whole by its deadline"
                                                   : "silent past the idle deadline";
          e->Msg(std::string("Closing client ") + addr + ": " + why +
                 (r == serve::Io::kError ? std::string(": ") + std::strerror(err) : ""));
        }
      }
      flush();
      break;
    }
    last_read = std::chrono::steady_clock::now();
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

int64_t TSDBListen::hostKey(std::string_view host) {
  // FNV-1a. Hosts are the addresses of connections: two that fell on one key would only share
  // its lines.
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : host) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

Logger TSDBListen::hostLog(const std::string& host) const {
  return log_.With().Str("host", Excerpt(host)).Logger();
}

void TSDBListen::tellCounts(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) {
    if (stop.stop_requested()) return;
    for (auto* book : {&lostLines_, &noRoomLines_, &refusedReadingLines_, &unknownPortLines_,
                       &earlyLines_, &twoSourceLines_, &droppedLines_, &refusedLines_}) {
      (*book)->Flush();
    }
  }
}

namespace {

// Tells `n` more of a host's count in `book`, with the values of `c`.
void Tell(platform::zlog::KeyedLines& book, const CountLines& c, int64_t key,
          const std::string& host, const Logger& log, uint64_t n,
          std::span<const int64_t> values = {}) {
  if (auto e = book.At(key, Excerpt(host), log, kit::v1::logger::Level::kWarn, n, values)) {
    for (size_t i = 0; i < values.size(); ++i) e->Int(c.values[i], values[i]);
    e->Msg(std::string(c.message));
  }
}

}  // namespace

size_t TSDBListen::hostEntryBytes(const std::string& name) {
  return NodeBytes<std::pair<const std::string, Host>>() + name.size();
}

void TSDBListen::recharge(const std::string& name, Host& h) {
  const size_t bytes = hostEntryBytes(name) + h.ports.bytes + h.ports.ids.size() * kNameEntryBytes +
                       h.counters.bytes();
  if (name != snmpIP_) {
    size_t& pool = h.waiting ? waitingBytes_ : tablesBytes_;
    pool = pool - h.bytes + bytes;
    if (!h.waiting && bytes < h.bytes) roomFreed_ = true;
  }
  h.bytes = bytes;
}

bool TSDBListen::roomFor(const std::string& name, const Host& h, size_t bytes) const {
  if (name == snmpIP_) return true;
  const size_t budget = h.waiting ? options_.max_waiting_bytes : options_.max_table_bytes;
  const size_t held = h.waiting ? waitingBytes_ : tablesBytes_;
  return bytes <= budget && held <= budget - bytes;
}

bool TSDBListen::holdsRoom(const std::string& name, const Host& h, Clock::time_point now) const {
  return name == snmpIP_ ||
         now - h.last_use < options_.host_grace + std::chrono::seconds(tsdbPublishInterval);
}

bool TSDBListen::makeRoom(const std::string& name, size_t bytes, bool slot, const Host* grower) {
  const size_t budget = options_.max_table_bytes;
  auto fits = [&] {
    return (!slot || hostsWithTables() < options_.max_hosts) && bytes <= budget &&
           tablesBytes_ <= budget - bytes;
  };
  if (fits()) return true;
  const Clock::time_point now = steadyNow();
  const auto hold = options_.host_grace + std::chrono::seconds(tsdbPublishInterval);
  size_t made = 0;
  // The hosts that hold no room against others, those used least recently first. None holds
  // its room past nextRelease_ unless it was used since, so none is sought before then.
  if (now >= nextRelease_) {
    std::vector<std::pair<Clock::time_point, std::string>> idle;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [n, h] : hosts_) {
      if (h.waiting || n == snmpIP_ || n == name) continue;
      if (holdsRoom(n, h, now)) {
        next = std::min(next, h.last_use + hold);
      } else {
        idle.emplace_back(h.last_use, n);
      }
    }
    std::sort(idle.begin(), idle.end());
    size_t i = 0;
    for (; i < idle.size() && !fits(); ++i, ++made) dropHost(hosts_.find(idle[i].second));
    nextRelease_ = i < idle.size() ? now : next;
  }
  // A host that has tables takes the room of those that got theirs after it, the latest first.
  if (grower != nullptr && grower->seq != 0) {
    while (!fits() && !bySeq_.empty() && bySeq_.rbegin()->first > grower->seq) {
      dropHost(hosts_.find(bySeq_.rbegin()->second));
      ++made;
    }
  }
  if (made > 0) {
    if (auto e = madeRoomLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("hosts_dropped", made)
          .Int("table_bytes", tablesBytes_)
          .Msg("Dropped the tables of hosts to make room for those of host " + Excerpt(name));
    }
  }
  return fits();
}

bool TSDBListen::roomToGrow(const std::string& name, Host& h, size_t bytes) {
  if (roomFor(name, h, bytes)) return true;
  if (name == snmpIP_) return false;
  if (h.waiting) return makeWaitingRoom(name, bytes);
  return makeRoom(name, bytes, false, &h);
}

bool TSDBListen::makeWaitingRoom(const std::string& name, size_t bytes) {
  const size_t pool = options_.max_waiting_bytes;
  auto fits = [&] { return bytes <= pool && waitingBytes_ <= pool - bytes; };
  if (fits() || !idleWaiting_) return fits();
  // The waiting port tables of hosts without a connection make room, the longest idle first, and
  // so do the names such hosts with tables hold apart.
  std::vector<std::pair<Clock::time_point, std::string>> idle;
  for (const auto& [n, h] : hosts_) {
    if ((h.waiting || !h.apart.empty()) && h.idle_since && n != name) {
      idle.emplace_back(*h.idle_since, n);
    }
  }
  std::sort(idle.begin(), idle.end());
  size_t i = 0;
  for (; i < idle.size() && !fits(); ++i) {
    auto h = hosts_.find(idle[i].second);
    if (h->second.waiting) {
      dropHost(h);
      continue;
    }
    const size_t names = h->second.apart.size();
    droppedPorts_.fetch_add(names);
    releaseApart(h->second, true);
    if (auto e = portsLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("ports", names)
          .Msg("Dropping the interfaces host " + Excerpt(h->first) +
               " held apart: it has no connection, and the port tables of hosts waiting for room "
               "hold their bound");
    }
  }
  idleWaiting_ = i < idle.size();
  return fits();
}

TSDBListen::Host& TSDBListen::newHost(const std::string& host, bool waiting) {
  auto [it, fresh] = hosts_.try_emplace(host, platform::bounded::Limits{
                                                  .max_entries = options_.max_host_ports,
                                                  .max_bytes = options_.max_host_counter_bytes,
                                              });
  Host& h = it->second;
  if (fresh) {
    h.last_use = steadyNow();
    if (waiting && host != snmpIP_) {
      h.waiting = true;
      ++waitingCount_;
    } else if (host != snmpIP_) {
      h.seq = nextSeq_++;
      bySeq_[h.seq] = host;
    }
    // A host whose readings were dropped takes new bases before it gives deltas again.
    startRebase(host, h);
    recharge(host, h);
  }
  return h;
}

TSDBListen::Host* TSDBListen::tablesOf(const std::string& host, BatchUse& batch) {
  Host* h = findTables(host, batch);
  if (h != nullptr && h->source.empty()) h->source = batch.source;
  return h;
}

TSDBListen::Host* TSDBListen::findTables(const std::string& host, BatchUse& batch) {
  if (auto h = hosts_.find(host); h != hosts_.end()) {
    Host& found = h->second;
    if (found.waiting) {
      promote(h);
    } else if (!found.apart.empty() && found.apart_sought != batchCount_) {
      // Its names held apart seek room once a batch, room made for them as for a new name of its
      // lines, but only while it has a connection: making room may move a host's port table to
      // the waiting pool, where the names held apart by hosts without a connection give way.
      found.apart_sought = batchCount_;
      regain(host, found, !found.idle_since);
    }
    return &found;
  }
  if (!conns_.contains(host)) return nullptr;
  if (host == snmpIP_) return &newHost(host, false);
  const size_t entry = hostEntryBytes(host);
  if (makeRoom(host, entry, true, nullptr)) return &newHost(host, false);
  // No room: its port table waits apart.
  if (makeWaitingRoom(host, entry)) return &newHost(host, true);
  ++batch.no_room[host];
  return nullptr;
}

void TSDBListen::promote(Hosts::iterator it) {
  const std::string& name = it->first;
  Host& h = it->second;
  if (!makeRoom(name, h.bytes, true, nullptr)) return;
  waitingBytes_ -= h.bytes;
  --waitingCount_;
  tablesBytes_ += h.bytes;
  h.waiting = false;
  h.seq = nextSeq_++;
  bySeq_[h.seq] = name;
  h.last_use = steadyNow();
  startRebase(name, h);
  if (auto e = madeRoomLog_->At(log_, kit::v1::logger::Level::kInfo)) {
    e->Int("ports", h.ports.ids.size())
        .Msg("Host " + Excerpt(name) +
             " has room for its tables now: its readings are kept from "
             "its next batch on");
  }
}

void TSDBListen::dropHost(Hosts::iterator it) {
  const std::string name = it->first;
  Host& host = it->second;
  // A host without readings loses nothing that a delta needs.
  if (host.counters.size() > 0) {
    keepLost(name, host);
    const std::array<int64_t, 1> ports{static_cast<int64_t>(host.counters.size())};
    // The event writes through the logger it was made by.
    const Logger log = hostLog(name);
    if (auto e = lostLines_->At(hostKey(name), Excerpt(name), log, kit::v1::logger::Level::kWarn, 1,
                                ports)) {
      e->Int("ports", ports[0])
          .Int("grace_s", options_.host_grace.count())
          .Msg(std::string(kLostLines.message));
    }
  }
  counterEvictionsGone_ += host.counters.evictions();
  if (host.seq != 0) bySeq_.erase(host.seq);
  if (name != snmpIP_) (host.waiting ? waitingBytes_ : tablesBytes_) -= host.bytes;
  if (!host.waiting && name != snmpIP_) roomFreed_ = true;
  if (host.waiting) --waitingCount_;
  host.bytes = 0;
  // A host with a connection open keeps its port table apart, so that its readings are kept
  // again once it has room, whatever it sent before; the names it held apart join it there.
  releaseApart(host, false);
  const size_t table = hostEntryBytes(name) + host.ports.bytes + host.apart_name_bytes +
                       (host.ports.ids.size() + host.apart.size()) * kNameEntryBytes;
  if (!host.waiting && conns_.contains(name) && name != snmpIP_ && makeWaitingRoom(name, table)) {
    for (auto& [intf, id] : host.apart) {
      host.ports.bytes += intf.size();
      host.ports.ids.emplace(intf, id);
      ++host.ports.names[id];
    }
    host.apart.clear();
    host.apart_name_bytes = 0;
    host.counters =
        CounterState(platform::bounded::Limits{.max_entries = options_.max_host_ports,
                                               .max_bytes = options_.max_host_counter_bytes},
                     [](const PortReadings& r) { return r.HeapBytes(); });
    host.waiting = true;
    ++waitingCount_;
    host.seq = 0;
    host.high = host.last_stamp = 0;
    host.rebase = host.rebase_told = false;
    host.lost_high = 0;
    recharge(name, host);
    return;
  }
  hosts_.erase(it);
}

void TSDBListen::noteStamp(Host& h, uint64_t stamp) {
  const Clock::time_point now = steadyNow();
  if (stamp >= h.high || now - h.high_at >= std::chrono::seconds(PortReadings::kMemory)) {
    h.high = stamp;
    h.high_at = now;
  }
  h.last_stamp = stamp;
}

uint64_t TSDBListen::lostBound(const Host& h) const {
  // A base stamped after the readings used counts nothing twice; one stamped at or before them
  // would count again what they counted.
  return steadyNow() - h.high_at < std::chrono::seconds(PortReadings::kMemory) ? h.high
                                                                               : h.last_stamp;
}

void TSDBListen::keepLost(const std::string& name, const Host& h) {
  // Its readings go: the bound on their stamps, and what they had seen, stay for its return.
  lostReadings_.fetch_add(1);
  const uint64_t bound = lostBound(h);
  lost_->Upsert(name, [&](uint64_t& last) { last = std::max(last, bound); });
  LostPieces seen;
  for (const auto& [port, readings] : h.counters) {
    std::vector<PortReadings::Piece> pieces = readings.SeenPieces();
    if (!pieces.empty()) seen.emplace(port, std::move(pieces));
  }
  if (!seen.empty()) {
    lostPieces_->Upsert(name, [&](LostPieces& have) {
      for (auto& [port, pieces] : seen) have[port] = std::move(pieces);
    });
  }
}

void TSDBListen::startRebase(const std::string& name, Host& h) {
  const uint64_t* bound = lost_->Peek(name);
  if (bound == nullptr) return;
  h.rebase = true;
  h.rebase_told = false;
  h.lost_high = *bound;
  h.rebase_since = steadyNow();
}

bool TSDBListen::expireHosts() {
  const Clock::time_point now = steadyNow();
  nextExpiry_ = Clock::time_point::max();
  bool left = false;
  for (auto h = hosts_.begin(); h != hosts_.end();) {
    const auto& idle = h->second.idle_since;
    if (idle && now - *idle >= options_.host_grace) {
      dropHost(h++);
      continue;
    }
    if (idle) {
      left = true;
      nextExpiry_ = std::min(nextExpiry_, *idle + options_.host_grace);
    }
    ++h;
  }
  return left;
}

void TSDBListen::startConnection(const std::string& host) {
  Conns& c = conns_[host];
  ++c.open;
  c.started = localSeconds();
  // Tables are made with the host's first line: a connection that says nothing takes no room.
  if (auto h = hosts_.find(host); h != hosts_.end()) h->second.idle_since.reset();
}

void TSDBListen::endConnection(const std::string& host) {
  auto c = conns_.find(host);
  if (c == conns_.end()) return;
  if (--c->second.open > 0) return;
  conns_.erase(c);
  auto h = hosts_.find(host);
  if (h == hosts_.end() || host == snmpIP_) return;
  if (h->second.waiting || !h->second.apart.empty()) idleWaiting_ = true;
  h->second.idle_since = steadyNow();
  nextExpiry_ = std::min(nextExpiry_, *h->second.idle_since + options_.host_grace);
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
  hostTables_.store(hostsWithTables());
  hostsInGrace_.store(idle);
  tableBytes_.store(tablesBytes_);
  waitingHosts_.store(waitingCount_);
  waitingBytesNow_.store(waitingBytes_);
  portsApart_.store(apartCount_);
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
      regainFreed();
      publishCounterState();
      continue;
    }
    if (IsControl(*batch)) {
      queuedControl_->Give(1);
    } else {
      queuedBytes_->Give(BatchBytes(*batch));
      queuedBatches_->Give(1);
    }
    if (batch->samples.empty()) continue;
    grace = decodeOne(*batch, done);
  }
  log_.Info().Msg("Stopping decoder");
}

bool TSDBListen::decodeOne(const Batch& batch, std::stop_token done) {
  BatchUse use;
  useBatch(batch, use);
  const bool grace = expireHosts();
  regainFreed();
  publishCounterState();
  for (const auto& [port, m] : use.records) sendCustoms(port, m, done);
  return grace;
}

void TSDBListen::Feed(Batch batch) {
  if (batch.samples.empty()) return;
  decodeOne(batch, done_.get_token());
}

void TSDBListen::Sweep() {
  expireHosts();
  regainFreed();
  publishCounterState();
}

void TSDBListen::useBatch(const Batch& lines, BatchUse& batch) {
  using Level = kit::v1::logger::Level;
  batch.time = lines.samples[0].time;
  batch.source = lines.source;
  ++batchCount_;
  for (const sample& s : lines.samples) {
    switch (s.mtype) {
      case metricInit:
        startConnection(s.tags.at("host"));
        break;
      case metricPortId:
        mark(metrics_ ? metrics_->HTTPTotal : nullptr);
        processPort(s, batch);
        break;
      case metricPortCounter:
      case metricPktCounter:
        gatherCounter(s, batch);
        break;
      case metricTerm:
        endConnection(s.tags.at("host"));
        break;
      default:
        log_.Error().Msg("Unknown metric type " + std::to_string(s.mtype));
    }
  }
  for (const auto& [key, port_lines] : batch.ports)
    usePort(key.first, key.second, port_lines, batch);
  // Records go out by port id, whatever host they are of.
  std::stable_sort(batch.records.begin(), batch.records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const Clock::time_point now = steadyNow();
  for (const auto& [name, u] : batch.hosts) {
    auto h = hosts_.find(name);
    if (u.used && h != hosts_.end() && !h->second.waiting) {
      // Used readings renew the host's hold on its room.
      if (u.kept) h->second.last_use = now;
      if (h->second.rebase && !std::exchange(h->second.rebase_told, true)) {
        if (auto e = rebaseLog_->At(log_, Level::kWarn)) {
          e->Int("batch", batch.time)
              .Msg("Host " + Excerpt(name) +
                   " is back after its readings were dropped: this batch gives new bases and no "
                   "records");
        }
      }
    }
    // A while after its return, its ports' first readings are taken as any new port's.
    if (h != hosts_.end() && h->second.rebase &&
        now - h->second.rebase_since >= std::chrono::seconds(PortReadings::kMemory)) {
      h->second.rebase = false;
      lost_->Erase(name);
    }
    if (u.older) {
      stampedEarly_.fetch_add(1);
      const std::array<int64_t, 2> values{static_cast<int64_t>(u.older_last),
                                          static_cast<int64_t>(batch.time)};
      Tell(*earlyLines_, kEarlyLines, hostKey(name), name, hostLog(name), 1, values);
    } else if (!u.used && u.in_interval) {
      skippedInInterval_.fetch_add(1);
    }
    if (u.back) {
      if (auto e = (u.reset ? restartLog_ : stepBackLog_)->At(log_, Level::kWarn)) {
        e->Int("batch", batch.time)
            .Msg("The clock of host " + Excerpt(name) +
                 (u.reset ? " went back and its counters with it (a restart): its readings are "
                            "used again from this batch on"
                          : " went back: its readings are used again from this batch on"));
      }
    }
  }
  for (const auto& [name, n] : batch.no_room) {
    droppedNoRoom_.fetch_add(n);
    const std::array<int64_t, 2> values{static_cast<int64_t>(hostsWithTables()),
                                        static_cast<int64_t>(tablesBytes_)};
    Tell(*noRoomLines_, kNoRoomLines, hostKey(name), name, hostLog(name), n, values);
  }
  for (const auto& [name, n] : batch.refused) {
    const std::array<int64_t, 1> values{static_cast<int64_t>(tablesBytes_)};
    Tell(*refusedReadingLines_, kRefusedReadingLines, hostKey(name), name, hostLog(name), n,
         values);
  }
  for (const auto& [name, n] : batch.unknown_port) {
    unknownPorts_.fetch_add(n);
    Tell(*unknownPortLines_, kUnknownPortLines, hostKey(name), name, hostLog(name), n);
  }
  for (const auto& [name, n] : batch.other_source) {
    twoSourceLines_total_.fetch_add(n);
    Tell(*twoSourceLines_, kTwoSourceLines, hostKey(name), name, hostLog(name), n);
  }
}

bool TSDBListen::fromOwner(const std::string& host, BatchUse& batch) {
  auto it = hosts_.find(host);
  if (it == hosts_.end() || host == snmpIP_ || batch.source.empty()) return true;
  Host& h = it->second;
  if (h.source.empty() || h.source == batch.source) return true;
  // Two switches writing one host tag would give records of the differences between their
  // counters. The host's own address keeps it; another that wrote it first keeps it while it has
  // a connection open.
  if (batch.source != host && conns_.contains(h.source)) {
    ++batch.other_source[host];
    return false;
  }
  // Its lines come from another address now (the switch moved, or the one that wrote it is
  // gone): its port ids and readings start again from this address's lines, as after a loss,
  // what the readings had seen kept so that nothing of the other address's is taken for new.
  if (h.counters.size() > 0 && !h.waiting) {
    keepLost(host, h);
    counterEvictionsGone_ += h.counters.evictions();
    h.counters =
        CounterState(platform::bounded::Limits{.max_entries = options_.max_host_ports,
                                               .max_bytes = options_.max_host_counter_bytes},
                     [](const PortReadings& r) { return r.HeapBytes(); });
    h.high = h.last_stamp = 0;
    startRebase(host, h);
    if (auto e = sourceLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msg("Host " + Excerpt(host) + " is written from " + Excerpt(batch.source) +
             " now, no longer from " + Excerpt(h.source) +
             ": its readings start again from this batch (bases, no records)");
    }
  }
  // Its port ids are the other address's: this one's come with its lines.
  releaseApart(h, true);
  h.ports = PortTable{};
  recharge(host, h);
  h.source = batch.source;
  return true;
}

void TSDBListen::processPort(const sample& s, BatchUse& batch) {
  const std::string& host = s.tags.at("host");
  if (!fromOwner(host, batch)) return;
  Host* h = tablesOf(host, batch);
  if (h == nullptr) {
    // A host that found no room is told of by its own lines.
    if (batch.no_room.contains(host)) return;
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
    // The old id's readings go with its last name: a switch that renumbers an interface again
    // and again keeps the readings of one port for it, not of every id it had.
    if (auto n = table.names.find(old); n != table.names.end() && --n->second == 0) {
      table.names.erase(n);
      h.counters.Erase(old);
      recharge(host, h);
    }
    return;
  }
  // A name held apart follows the lines that renumber it, the latest id winning.
  if (auto held = h.apart.find(name); held != h.apart.end()) {
    held->second = id;
    return;
  }
  // The names held apart count against the host's own bounds: past them a name is dropped for
  // good.
  const bool full = table.ids.size() + h.apart.size() >= options_.max_host_ports ||
                    table.bytes + h.apart_name_bytes + name.size() > options_.max_host_port_bytes;
  if (!full && roomToGrow(host, h, name.size() + kNameEntryBytes)) {
    addName(host, h, name, id);
    return;
  }
  // One the budget refuses a host with tables is held apart, so that the host gets it once room
  // frees: its switch sends it once a connection.
  if (!full && !h.waiting && holdApart(host, h, name, id)) {
    if (auto e = apartLog_->At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("ports", table.ids.size())
          .Int("ports_apart", h.apart.size())
          .Int("table_bytes", tablesBytes_)
          .Msg("Holding interface " + Excerpt(name) + " of host " + Excerpt(host) +
               " apart: the tables of all hosts hold their budget; its readings are kept once "
               "room frees");
    }
    return;
  }
  droppedPorts_.fetch_add(1);
  if (auto e = portsLog_->At(log_, kit::v1::logger::Level::kWarn)) {
    e->Int("ports", table.ids.size())
        .Int("bytes", table.bytes)
        .Int("table_bytes", tablesBytes_)
        .Msg("Dropping interface " + Excerpt(name) + " of host " + Excerpt(host) +
             (full        ? ": its port table is full"
              : h.waiting ? ": the port tables of hosts waiting for room hold their bound"
                          : ": the tables of all hosts hold their budget, and the port tables of "
                            "hosts waiting for room theirs"));
  }
}

void TSDBListen::addName(const std::string& host, Host& h, const std::string& name, uint32_t id) {
  h.ports.bytes += name.size();
  h.ports.ids.emplace(name, id);
  ++h.ports.names[id];
  recharge(host, h);
}

bool TSDBListen::holdApart(const std::string& host, Host& h, const std::string& name, uint32_t id) {
  const size_t bytes = name.size() + kApartEntryBytes;
  if (!makeWaitingRoom(host, bytes)) return false;
  h.apart.emplace(name, id);
  h.apart_name_bytes += name.size();
  h.apart_bytes += bytes;
  waitingBytes_ += bytes;
  ++apartCount_;
  if (h.idle_since) idleWaiting_ = true;
  h.apart_sought = batchCount_;  // room was sought for it just now
  return true;
}

void TSDBListen::releaseApart(Host& h, bool forget) {
  waitingBytes_ -= h.apart_bytes;
  apartCount_ -= h.apart.size();
  h.apart_bytes = 0;
  if (forget) {
    h.apart.clear();
    h.apart_name_bytes = 0;
  }
}

void TSDBListen::regain(const std::string& host, Host& h, bool make_room) {
  // A name refused room tells that none of as many bytes or more finds it now.
  size_t refused = std::numeric_limits<size_t>::max();
  size_t moved = 0;
  for (auto it = h.apart.begin(); it != h.apart.end();) {
    const size_t bytes = it->first.size() + kNameEntryBytes;
    if (bytes >= refused || !(make_room ? roomToGrow(host, h, bytes) : roomFor(host, h, bytes))) {
      refused = std::min(refused, bytes);
      ++it;
      continue;
    }
    auto node = h.apart.extract(it++);
    const size_t held = node.key().size() + kApartEntryBytes;
    h.apart_name_bytes -= node.key().size();
    h.apart_bytes -= held;
    waitingBytes_ -= held;
    --apartCount_;
    addName(host, h, node.key(), node.mapped());
    ++moved;
  }
  if (moved == 0) return;
  if (auto e = regainLog_->At(log_, kit::v1::logger::Level::kInfo)) {
    e->Int("ports", moved)
        .Int("ports_apart", h.apart.size())
        .Msg("Host " + Excerpt(host) +
             " has room for interfaces it held apart now: their readings are kept from now on");
  }
}

void TSDBListen::regainFreed() {
  if (!std::exchange(roomFreed_, false) || apartCount_ == 0) return;
  for (const auto& [seq, name] : bySeq_) {
    Host& h = hosts_.find(name)->second;
    if (!h.apart.empty()) regain(name, h, false);
  }
}

std::optional<TSDBListen::Reading> TSDBListen::readingOf(const Host& h, const sample& s) const {
  auto tag = [&s](const char* name) -> const std::string* {
    auto it = s.tags.find(name);
    return it == s.tags.end() ? nullptr : &it->second;
  };
  const std::string* intf = tag("intf");
  auto port = h.ports.ids.find(intf == nullptr ? std::string() : *intf);
  if (port == h.ports.ids.end()) return std::nullopt;
  Reading none{port->second, kNoCounter, 0, 0};
  const std::string* type = tag("type");
  if (type == nullptr) return none;
  auto names = CounterNames().find(*type);
  if (names == CounterNames().end()) return none;
  const std::string* direction = tag("direction");
  std::string_view counter;
  if (direction != nullptr && *direction == "in") {
    counter = names->second.in;
  } else if (direction != nullptr && *direction == "out") {
    counter = names->second.out;
  } else {
    return none;
  }
  auto tid = tids_.find(counter);
  if (tid == tids_.end()) return none;
  return Reading{port->second, CounterIndex(counter), tid->second,
                 names->second.scaled ? s.value * sampleRate_ : s.value};
}

void TSDBListen::gatherCounter(const sample& s, BatchUse& batch) {
  using Level = kit::v1::logger::Level;
  const std::string& host = s.tags.at("host");
  if (!fromOwner(host, batch)) return;
  Host* h = tablesOf(host, batch);
  if (h == nullptr) {
    if (batch.no_room.contains(host)) return;  // told of by the host's own lines
    if (auto e = unknownHostLog_->At(log_, Level::kWarn)) e->Msg("Unknown host " + Excerpt(host));
    return;
  }
  if (h->waiting) {
    ++batch.no_room[host];
    return;
  }
  const std::optional<Reading> r = readingOf(*h, s);
  if (!r) {
    auto intf = s.tags.find("intf");
    const std::string& name = intf == s.tags.end() ? std::string() : intf->second;
    // An interface held apart has a port id, but no room in its host's tables.
    if (h->apart.contains(name)) {
      ++batch.no_room[host];
      return;
    }
    ++batch.unknown_port[host];
    if (auto e = unknownPortLog_->At(log_, Level::kWarn)) {
      e->Msg("Unknown port " + Excerpt(name) + " host " + Excerpt(host));
    }
    return;
  }
  batch.ports[{host, r->port}].push_back({r->counter, r->column, r->value});
}

void TSDBListen::usePort(const std::string& name, uint32_t port, const std::vector<PortLine>& lines,
                         BatchUse& batch) {
  using Level = kit::v1::logger::Level;
  using Verdict = PortReadings::Verdict;
  auto hit = hosts_.find(name);
  if (hit == hosts_.end() || hit->second.waiting) {
    // Its tables went to make room for another host's since its lines were gathered.
    batch.no_room[name] += lines.size();
    return;
  }
  Host& h = hit->second;
  HostUse& u = batch.hosts[name];
  // The first reading of each counter is the batch's.
  std::vector<CounterReading> first;
  for (const PortLine& l : lines) {
    if (l.counter == kNoCounter) continue;
    if (std::none_of(first.begin(), first.end(),
                     [&](const CounterReading& r) { return r.counter == l.counter; })) {
      first.push_back({l.counter, l.value});
    }
  }
  const int64_t now_s = localSeconds();
  const PortReadings* kept = h.counters.Peek(port);
  // A port without readings while its host's were lost lately gives a base and no record, and
  // nothing stamped before its host's bound is used.
  const bool after_loss = kept == nullptr && h.rebase;
  // A port whose readings were dropped with its host's keeps what they had seen.
  std::vector<PortReadings::Piece> remembered;
  if (kept == nullptr) {
    if (const LostPieces* lost = lostPieces_->Peek(name); lost != nullptr) {
      if (auto it = lost->find(port); it != lost->end()) remembered = it->second;
    }
  }
  PortReadings::Judgement j = PortReadings::First(batch.time, after_loss ? h.lost_high : 0);
  if (kept != nullptr) {
    j = kept->Judge(batch.time, first, now_s);
  } else if (!remembered.empty() && j.verdict == Verdict::kUse) {
    // Its first readings back are told from those its pieces saw, and tell whether it reset
    // while away, by the pieces' counter alone: a batch without it (the other half of a round
    // split over two batches) waits for one with it, for a while after the host's return.
    const bool tells = std::any_of(first.begin(), first.end(), [&](const CounterReading& r) {
      return std::any_of(remembered.begin(), remembered.end(),
                         [&](const PortReadings::Piece& q) { return q.counter == r.counter; });
    });
    if (!tells && steadyNow() - h.rebase_since < std::chrono::seconds(2 * PortReadings::kMemory)) {
      j = {Verdict::kOlder};
    } else {
      PortReadings before;
      before.Remember(remembered, batch.time, first, now_s);
      j = before.Judge(batch.time, first, now_s);
    }
  }
  // A batch of a port back after its host's readings were lost, skipped by the host's bound,
  // joins the pieces the port left (`remembered`, a copy: the table is written only when they
  // change): a replay of it is not taken for new once the port is used.
  if (kept == nullptr && after_loss && !remembered.empty() && h.lost_high != 0 &&
      batch.time <= h.lost_high && PortReadings::Skipped(remembered, batch.time, first, now_s)) {
    lostPieces_->Upsert(name, [&](LostPieces& lost) {
      if (auto it = lost.find(port); it != lost.end()) it->second = remembered;
    });
  }
  // The stamp of the port's last used readings before this batch's (told with a skip).
  const uint64_t last_used = kept != nullptr ? kept->last() : h.lost_high;
  // A switch restarts on a new connection: a 32-bit counter that wrapped in the first readings
  // used after one started may as well have restarted, the 64-bit counters passing the kept ones
  // in the silence. Its wrap counts nothing.
  if ((j.wraps & PortReadings::kNarrowCounters) != 0 && kept != nullptr) {
    if (auto c = conns_.find(batch.source);
        c != conns_.end() && c->second.started >= kept->usedAt()) {
      j.uncounted |= j.wraps & PortReadings::kNarrowCounters;
    }
  }
  if (j.verdict == Verdict::kInInterval || j.verdict == Verdict::kOlder) {
    // What the batch's stamp says of the switch's clock is kept even so.
    if (kept != nullptr) {
      h.counters.Upsert(port, [&](PortReadings& p) { p.Seen(batch.time, j, now_s, first); });
      recharge(name, h);
    }
    if (j.verdict == Verdict::kInInterval) {
      u.in_interval = true;
    } else {
      if (!u.older) u.older_last = last_used;
      u.older = true;
    }
    return;
  }
  const bool past = j.verdict == Verdict::kPast;
  // Readings of counters not kept yet take room: past the budget they are not kept, and give no
  // column (nor, alone, a record) that would read as a delta. Those of the epoch before a reset
  // take none.
  size_t grow = kept == nullptr && !first.empty() ? CounterState::kEntryOverhead : 0;
  uint16_t fresh = 0;
  for (const CounterReading& r : first) {
    if (past || (kept != nullptr && kept->Kept(r.counter))) continue;
    fresh |= static_cast<uint16_t>(1u << r.counter);
    grow += PortReadings::CounterBytes(r.counter);
  }
  const bool refuse = grow > 0 && !roomToGrow(name, h, grow);
  if (refuse) {
    uint64_t n = 0;
    for (const PortLine& l : lines) n += l.counter != kNoCounter && ((fresh >> l.counter) & 1u);
    refusedReadings_.fetch_add(n);
    batch.refused[name] += n;
    if (auto e = refusedReadingsLog_->At(log_, Level::kWarn)) {
      e->Int("table_bytes", tablesBytes_)
          .Int("refused_readings", refusedReadings_.load())
          .Msg("Not keeping readings of new ports or counters of host " + Excerpt(name) +
               ": the tables of all hosts hold their budget");
    }
    if (kept == nullptr) return;
  }
  portMetrics m;
  m[tidAppProto_] = APP_PROTO_ST;
  // A used batch makes a record of the port; a batch of the same round only when it takes a
  // reading.
  bool made = (j.verdict == Verdict::kUse || past) && !refuse;
  if (kept != nullptr || !first.empty()) {
    const uint64_t evicted = h.counters.evictions();
    h.counters.Upsert(port, [&](PortReadings& p) {
      if (!p.used() && !remembered.empty()) p.Remember(std::move(remembered), batch.time, first, now_s);
      p.Begin(batch.time, j, now_s, after_loss);
      for (const PortLine& l : lines) {
        if (l.counter == kNoCounter) continue;
        if (refuse && ((fresh >> l.counter) & 1u)) continue;
        if (j.verdict == Verdict::kSameRound && p.Taken(l.counter)) continue;
        made = u.kept = true;
        // The first non-zero delta of the batch holds.
        if (auto have = m.find(l.column); have != m.end() && have->second != 0) continue;
        m[l.column] = p.Take(l.counter, l.value);
      }
      p.End();
    });
    recharge(name, h);
    if (kept == nullptr && lostPieces_->Peek(name) != nullptr) {
      bool empty = false;
      lostPieces_->Upsert(name, [&](LostPieces& lost) {
        lost.erase(port);
        empty = lost.empty();
      });
      if (empty) lostPieces_->Erase(name);
    }
    if (h.counters.evictions() != evicted) {
      if (auto e = countersLog_->At(log_, Level::kWarn)) {
        e->Int("ports", h.counters.size())
            .Int("bytes", h.counters.bytes())
            .Msg("Forgetting the counters of ports of host " + Excerpt(name) +
                 " used least recently: its counter state is full");
      }
    }
  }
  if (!made) {
    if (j.verdict == Verdict::kSameRound) u.in_interval = true;
    return;
  }
  u.used = true;
  // Used, counting nothing, as it may be of another epoch than its base: skipped, as older ones.
  if (j.recount) {
    if (!u.older) u.older_last = last_used;
    u.older = true;
  }
  u.back |= j.back;
  u.reset |= j.back && j.reset;
  if (!past) noteStamp(h, batch.time);
  for (size_t i = 0; i < lines.size(); ++i) mark(metrics_ ? metrics_->HTTPTotal : nullptr);
  if (!after_loss) batch.records.emplace_back(port, std::move(m));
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
