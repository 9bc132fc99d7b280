#include "pkg/client/tsdb/tsdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

// The IP address of a connected peer as text (an IPv4 peer of a dual-stack socket as IPv4), and
// its host:port.
struct Peer {
  std::string ip, addr;
};
platform::Result<Peer> PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return platform::Fail(std::strerror(errno));
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return Peer{host, std::string(host) + ":" + std::to_string(ntohs(a->sin_port))};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return Peer{host, std::string(host) + ":" + std::to_string(ntohs(a->sin6_port))};
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return Peer{host, "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port))};
  }
  return platform::Fail("not an IP peer");
}

}  // namespace

platform::Result<sample> decode(std::string_view line) {
  re2::StringPiece m[4];
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), tsdbreg(), &m[0], &m[1], &m[2],
                      &m[3])) {
    return Parsing("invalid format in, " + std::string(line));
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
    return Parsing("invalid metric " + std::string(metric) + " in, " + std::string(line));
  }
  s.metric = std::string(metric);
  auto t = ParseU64(ts);
  if (!t) return Parsing("invalid timestamp in, " + std::string(line));
  s.time = *t;
  auto v = ParseU64(value);
  if (!v) return Parsing("invalid value in, " + std::string(line));
  s.value = *v;
  size_t at = 0;
  for (;;) {
    const size_t blank = tags.find(' ', at);
    std::string_view piece =
        tags.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return Parsing("invalid tags in, " + std::string(line));
    // The second part ends at a further "=", if any.
    std::string_view rest = piece.substr(eq + 1);
    rest = rest.substr(0, rest.find('='));
    s.tags[std::string(piece.substr(0, eq))] = std::string(rest);
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  if (!s.tags.contains("host")) return Parsing("invalid host tag in, " + std::string(line));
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
  t->chMsg_ = std::make_shared<platform::Chan<TSDBListen::Batch>>(kMsgQueueLen);
  t->out_ = std::move(out);
  t->metrics_ = std::move(met);
  t->sampleRate_ = sampleRate;
  t->snmpIP_ = std::move(snmpIP);
  t->options_ = std::move(options);
  t->queuedBytes_ = std::make_unique<platform::ByteBudget>(t->options_.max_queued_bytes);
  t->overBudgetLog_ = std::make_unique<platform::zlog::Throttle>();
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
      t->newHost(t->snmpIP_);
      auto& ports = t->hosts_[t->snmpIP_];
      size_t received = 0;
      if (data->InterfaceData) {
        received = data->InterfaceData->size();
        for (const auto& [key, i] : *data->InterfaceData) {
          uint32_t port = 0;
          auto [p, ec] = std::from_chars(i.Index.data(), i.Index.data() + i.Index.size(), port);
          if (i.Index.empty() || ec != std::errc() || p != i.Index.data() + i.Index.size()) {
            continue;
          }
          ports[i.Description] = port;
          if (auto ev = l.Debug(); ev.Enabled()) {
            ev.Msg("interfaceDescription: " + i.Description + ", port: " + std::to_string(port));
          }
        }
      }
      l.Info().Msg("TSDB Listener pulled down " + std::to_string(received) + " interfaces for " +
                   t->snmpIP_ + " and stored " + std::to_string(ports.size()) + " locally.");
    }
  }
  t->start();
  return t;
}

TSDBListen::~TSDBListen() { Close(); }

std::string TSDBListen::Addr() const { return listener_ ? listener_->Addr() : ""; }

void TSDBListen::start() {
  log_.Info().Msg("Starting Listener");
  acceptTask_ = std::jthread([this] { listen(ctx_.get_token()); });
  decoderTask_ = std::jthread([this] { sendBVF(done_.get_token()); });
}

void TSDBListen::Close() {
  std::call_once(closed_, [this] {
    if (!listener_) return;
    if (!acceptTask_.joinable()) {  // construction failed before the tasks started
      listener_->Close();
      return;
    }
    log_.Info().Msg("Stopping listener");
    done_.request_stop();
    ctx_.request_stop();
    listener_->Close();
    if (acceptTask_.joinable()) acceptTask_.join();
    if (decoderTask_.joinable()) decoderTask_.join();
    std::lock_guard lock(connsMu_);
    for (Conn& c : conns_) {
      if (c.task.joinable()) c.task.join();
    }
    conns_.clear();
  });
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

void TSDBListen::listen(std::stop_token stop) {
  const int fd = listener_->Fd();
  while (!stop.stop_requested()) {
    // Finished connections are joined here, so that their tasks do not pile up.
    {
      std::lock_guard lock(connsMu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->finished.load()) {
          it->task.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(kDeadline.count() * 1000));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;  // the deadline: try again
    if (n < 0) break;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      break;
    }
    std::lock_guard lock(connsMu_);
    if (stop.stop_requested()) {
      ::close(c);
      break;
    }
    Conn& conn = conns_.emplace_back();
    conn.task = std::jthread([this, c, &conn] { serve(c, &conn); });
  }
  log_.Info().Msg("Stopping listener");
}

void TSDBListen::queueBatch(Batch&& batch, const std::string& peer, std::stop_token stop) {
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
  if (!chMsg_->Send(std::move(batch), stop)) queuedBytes_->Give(bytes);
}

void TSDBListen::serve(int fd, Conn* self) {
  const std::stop_token stop = ctx_.get_token();
  auto peer = PeerOf(fd);
  if (!peer) {
    log_.Error().Msg("Couldn't resolve host addr: ?, " + peer.error().What());
    ::close(fd);
    self->finished = true;
    return;
  }
  log_.Info().Msg("Starting client " + peer->addr);
  sample init;
  init.mtype = metricInit;
  init.tags["host"] = peer->ip;
  chMsg_->Send(Batch{init}, stop);

  Batch open;
  uint64_t t = 0;
  std::string pending;
  bool skipping = false;  // inside a line that grew past kMaxLine
  char buf[kReadBuffer];
  auto take = [&](std::string_view line) {
    mark(metrics_ ? metrics_->HTTPPkts : nullptr);
    auto s = decode(line);
    if (!s) {
      if (!s.error().Is(errDropUnknownMetric)) log_.Error().Msg(s.error().What());
      return;
    }
    if (s->time > t) {
      if (!open.empty()) queueBatch(std::move(open), peer->addr, stop);
      open.clear();
      t = s->time;
    }
    if (open.size() >= options_.max_batch_samples) {
      dropped_.fetch_add(1);
      if (!droppedLogged_.exchange(true)) {
        log_.Warn().Msg("Dropping samples past " + std::to_string(options_.max_batch_samples) +
                        " in one batch of " + peer->addr);
      }
      return;
    }
    open.push_back(std::move(*s));
  };
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(kDeadline.count() * 1000));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;  // the read deadline: read again
    ssize_t got = n < 0 ? -1 : ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) {
      if (got < 0) log_.Error().Msg(std::string("Read error: ") + std::strerror(errno));
      if (!open.empty()) queueBatch(std::move(open), peer->addr, stop);
      break;
    }
    std::string_view data(buf, static_cast<size_t>(got));
    for (;;) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(data);
        if (pending.size() > kMaxLine) {
          log_.Error().Msg("Parsing error: line longer than " + std::to_string(kMaxLine) +
                           " bytes from " + peer->addr);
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
    }
  }
  sample term;
  term.mtype = metricTerm;
  term.tags["host"] = peer->ip;
  chMsg_->Send(Batch{term}, stop);
  log_.Info().Msg("Stopping client " + peer->addr);
  ::close(fd);
  self->finished = true;
}

void TSDBListen::newHost(const std::string& host) {
  if (hosts_.contains(host)) return;
  hosts_[host];
  auto& c = counters_[host];
  for (const auto& [name, column] : common::APP_COLS) c[std::string(name)];
}

void TSDBListen::sendBVF(std::stop_token done) {
  log_.Info().Msg("Starting decoder");
  uint64_t last = 0;
  while (auto batch = chMsg_->Receive(done)) {
    if (!IsControl(*batch)) queuedBytes_->Give(BatchBytes(*batch));
    if (batch->empty()) continue;
    const uint64_t b = (*batch)[0].time;
    // Signed seconds: a batch stamped before the last used one is too early.
    const bool due = b >= last && b - last >= tsdbPublishInterval;
    hostMetrics metrics;
    for (const sample& s : *batch) {
      switch (s.mtype) {
        case metricInit:
          newHost(s.tags.at("host"));
          break;
        case metricPortId:
          mark(metrics_ ? metrics_->HTTPTotal : nullptr);
          processPort(s);
          break;
        case metricPortCounter:
        case metricPktCounter:
          if (due) {
            mark(metrics_ ? metrics_->HTTPTotal : nullptr);
            processPktCounter(metrics, s);
          }
          break;
        case metricTerm: {
          const std::string& host = s.tags.at("host");
          if (host != snmpIP_) {
            hosts_.erase(host);
            counters_.erase(host);
          }
          break;
        }
        default:
          log_.Error().Msg("Unknown metric type " + std::to_string(s.mtype));
      }
    }
    if (!metrics.empty()) {
      for (const auto& [port, m] : metrics) sendCustoms(port, m, done);
      last = b;
    }
  }
  log_.Info().Msg("Stopping decoder");
}

void TSDBListen::processPort(const sample& s) {
  const std::string& host = s.tags.at("host");
  auto h = hosts_.find(host);
  if (h == hosts_.end()) {
    log_.Warn().Msg("Unknown host " + host);
    return;
  }
  auto intf = s.tags.find("intf");
  h->second[intf == s.tags.end() ? std::string() : intf->second] = static_cast<uint32_t>(s.value);
}

void TSDBListen::processPktCounter(hostMetrics& batch, const sample& s) {
  const std::string& host = s.tags.at("host");
  auto tag = [&s](const char* name) -> std::string {
    auto it = s.tags.find(name);
    return it == s.tags.end() ? std::string() : it->second;
  };
  const std::string intf = tag("intf");
  auto h = hosts_.find(host);
  if (h == hosts_.end()) {
    log_.Warn().Msg("Unknown host " + host);
    return;
  }
  auto port = h->second.find(intf);
  auto hc = counters_.find(host);
  if (port == h->second.end() || hc == counters_.end()) {
    log_.Warn().Msg("Unknown port " + intf + " host " + host);
    return;
  }
  auto [pm, fresh] = batch.try_emplace(port->second);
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
  slot =
      hc->second[std::string(counter)].SetValueAndReturnDelta(std::to_string(port->second), value);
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
