/*
 * Turns registry entries into text lines and delivers them in two stages joined only by the queue
 * in the config. The flush loop calls openINFLUX, which reads each entry, expands its name into a
 * series and tags, and queues one set under a single timestamp. The sender loop, started through
 * runSend with a config holding the same queue, takes sets off and renders them to text only then,
 * choosing HTTP or a socket by the start of the address. Apart from the queue, the stages can
 * share the optional delivery counters, which are atomic. The host name cache is process-wide and
 * has its own mutex.
 */
#include "kit/legacy/cmetrics/influx.h"

#include <unistd.h>

#include <cmath>
#include <mutex>

#include "kit/legacy/cmetrics/wait.h"
#include "kit/legacy/log/logger/logger.h"
#include "pkg/util/redact.h"
#include "platform/net/net.h"

namespace kit::legacy::cmetrics {
namespace {

namespace http = ::common::tx::http;
using metrics::MetricKind;

// ReadAndClear picks results by position, index 2 for 0.95 and index 3 for 0.99, so reordering or
// inserting entries here changes what is reported under those labels.
constexpr double kPercentiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};
constexpr char kPrefix[] = "[influx metrics]";

// Guards host_cache; an empty cache means no name has been found yet.
std::mutex host_mu;
std::string host_cache;

// The result has at least one element, since an empty input gives one empty piece; "a^^b" gives
// "a", "" and "b". ExpandTags relies on this when it reads the first piece without a check. On the
// last round next is npos, and substr cuts the oversized length down to what is left.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.emplace_back(s.substr(at, next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

int64_t UnixNanos(const OpenINFLUXConfig& c) {
  auto t = c.Now ? c.Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The logger is created on first use and never deleted, so a sender still running while the
// process exits can't meet a destroyed object.
kit::legacy::logging::Logger& myLogger() {
  static auto* l = new log::logger::Logger(log::logger::Level::kInfo);
  return *l;
}

std::string ShortHostName() {
  std::lock_guard lock(host_mu);
  if (host_cache.empty()) {
    // The zeroed buffer and the length one short of its size keep the name terminated even when
    // gethostname cuts it. On failure the cache stays empty, the caller gets an empty string, and
    // the next call tries again.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) host_cache = buf;
  }
  return host_cache;
}

// Later sources overwrite earlier ones, so an extra tag can replace "host" and a piece of the name
// can replace either. Pieces apply from left to right: with the base tag colo=$c, the name
// "pkts^$c=7^cid=5" gives series "pkts" with colo=7 and cid=5. The prefix and its dot are added
// last, and only when the prefix is not empty.
std::pair<std::string, Tags> ExpandTags(std::string_view name, std::string_view prefix,
                                        std::string_view host, const Tags& base,
                                        const Tags& extra) {
  Tags tags = base;
  tags["host"] = std::string(host);
  for (const auto& [k, v] : extra) tags[k] = v;
  std::string series(name);
  if (name.find('^') != std::string_view::npos) {
    auto pieces = SplitAll(name, '^');
    series = pieces[0];
    for (size_t i = 1; i < pieces.size(); ++i) {
      // A piece without an equals sign adds no tag, and past this check kv has at least two
      // elements, which makes kv[1] valid.
      if (pieces[i].find('=') == std::string::npos) continue;
      auto kv = SplitAll(pieces[i], '=');
      const std::string& key = kv[0];
      const std::string& value = kv[1];
      if (key.empty()) continue;
      if (key[0] == '$') {
        // Compares tag values, not tag names, and sees only the tags set so far; a tag added by a
        // later piece is not filled by this one.
        for (auto& [k, v] : tags) {
          if (v == key) v = value;
        }
      } else {
        tags[key] = value;
      }
    }
  }
  if (!prefix.empty()) series = std::string(prefix) + "." + series;
  return {series, std::move(tags)};
}

std::string influxEscape(std::string_view s) {
  // Most of the work is skipped for text with nothing to escape. The set of characters here has to
  // match the cases below, or a character handled there could slip through unescaped.
  if (s.find_first_of("\t\n\f\r ,=") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    switch (ch) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case ',':
      case ' ':
      case '=':
        out += '\\';
        out += ch;
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Tags come out in key order because Tags is a sorted map, after the fixed type tag; a null tags
// pointer leaves type as the only one. The value has no "i" suffix, so InfluxDB takes it as a
// float field.
std::string INFLUXMetric::ToWire() const {
  std::string out = Metric + ",type=" + influxEscape(Type);
  if (tags) {
    for (const auto& [k, v] : *tags) out += "," + influxEscape(k) + "=" + influxEscape(v);
  }
  out += " value=" + std::to_string(Value) + " " + std::to_string(Timestamp) + "\n";
  return out;
}

std::string INFLUXMetricSet::ToWire() const {
  std::string out;
  for (const auto& m : metrics_) out += m.ToWire();
  return out;
}

std::vector<std::string> INFLUXMetricSet::toWireChunks(size_t max) const {
  std::vector<std::string> bodies;
  std::string cur;
  for (const auto& m : metrics_) {
    std::string line = m.ToWire();
    // With max 10, lines of 4 and 5 bytes share a body of 9, while a further 1-byte line would
    // reach 10 and so opens a new body. The check for an empty cur prevents an empty body ahead of
    // an oversized line.
    if (!cur.empty() && cur.size() + line.size() >= max) {
      bodies.push_back(std::move(cur));
      cur.clear();
    }
    cur += line;
  }
  if (!cur.empty()) bodies.push_back(std::move(cur));
  return bodies;
}

// Counters, gauges and meters are only read, while histograms and timers are cleared once their
// values are collected, so calling this twice for one entry gives different results. A unit of
// zero or less counts as 1, which avoids dividing by zero.
std::vector<Reading> ReadAndClear(const metrics::MetricPtr& m, std::chrono::nanoseconds unit) {
  std::vector<Reading> out;
  auto integer = [&](const char* type, int64_t v) { out.push_back({type, v, 0, false}); };
  auto real = [&](const char* type, double v) { out.push_back({type, 0, v, true}); };
  int64_t du = unit.count() > 0 ? unit.count() : 1;
  switch (m->Kind()) {
    case MetricKind::kCounter:
      integer("count", static_cast<const metrics::Counter&>(*m).Count());
      break;
    case MetricKind::kGauge:
      integer("value", static_cast<const metrics::Gauge&>(*m).Value());
      break;
    case MetricKind::kHistogram: {
      auto& live = static_cast<metrics::Histogram&>(*m);
      auto h = live.Snapshot();
      auto ps = h->Percentiles(kPercentiles);
      integer("count", h->Count());
      integer("min", h->Min());
      integer("max", h->Max());
      real("mean", h->Mean());
      real("95-percentile", ps[2]);
      real("99-percentile", ps[3]);
      live.Clear();
      break;
    }
    case MetricKind::kMeter: {
      auto s = static_cast<const metrics::Meter&>(*m).Snapshot();
      integer("count", s->Count());
      real("one-minute", s->Rate1());
      break;
    }
    case MetricKind::kTimer: {
      auto& live = static_cast<metrics::Timer&>(*m);
      auto s = live.Snapshot();
      auto ps = s->Percentiles(kPercentiles);
      double d = static_cast<double>(du);
      integer("count", s->Count());
      // Integer division drops the fraction here: 2500000 with a 1 ms unit gives 2. The mean stays
      // 2.5 until Truncated cuts it. The rates further down are not durations and are left
      // undivided.
      integer("min", s->Min() / du);
      integer("max", s->Max() / du);
      real("mean", s->Mean() / d);
      real("95-percentile", ps[2] / d);
      real("99-percentile", ps[3] / d);
      real("one-minute", s->Rate1());
      real("five-minute", s->Rate5());
      real("fifteen-minute", s->Rate15());
      live.Clear();
      break;
    }
    default:
      break;
  }
  return out;
}

void openINFLUX(const OpenINFLUXConfig& c) {
  std::string host = c.HostName ? *c.HostName : ShortHostName();
  int64_t now = UnixNanos(c);
  auto it = c.Args.find("keep_zero");
  bool keep_zero = it != c.Args.end() && it->second == "true";
  auto set = std::make_shared<INFLUXMetricSet>(keep_zero);
  c.Registry->Each([&](const std::string& name, const metrics::MetricPtr& m) {
    auto [series, tags] = ExpandTags(name, c.Prefix, host, c.BaseTags, c.Extra);
    // All lines of one entry point to this one read-only map instead of each holding a copy.
    auto shared = std::make_shared<const Tags>(std::move(tags));
    for (const Reading& r : ReadAndClear(m, c.DurationUnit)) {
      int64_t v = r.Truncated();
      // The test runs on the truncated value, so a mean of 0.7 becomes 0 and is left out by
      // default. With keep_zero, negative values are written too.
      if (v > 0 || keep_zero) set->Add(INFLUXMetric{series, now, v, r.type, shared});
    }
  });
  if (set->Len() == 0) return;
  size_t waiting = c.Send->Size();
  // The limit applies to sets still waiting in the queue, apart from the queue's own capacity: at
  // a limit of 3, a set is offered while 2 wait and dropped while 3 wait. A send that is refused
  // ends in the same drop path.
  if (waiting < static_cast<size_t>(c.MaxHttpOutstanding) &&
      c.Send->TrySend(set) == platform::SendStatus::kOk) {
    return;
  }
  if (c.Stats) c.Stats->dropped += 1;
  if (!c.Quiet) {
    std::fprintf(c.Out, "Dropping flow: Q at %zu\n", c.Send->Size());
    std::fflush(c.Out);
  }
}

void RunInfluxFlushes(const OpenINFLUXConfig& c, std::stop_token stop) {
  if (!SleepFor(c.FirstFlushDelay, stop)) return;
  openINFLUX(c);
  // Without a positive interval there is a single flush, and the task then waits for stop instead
  // of returning. A hundred years is about 3.2e18 ns, which still fits a signed 64-bit count.
  if (c.FlushInterval.count() <= 0) {
    SleepFor(std::chrono::hours(24 * 365 * 100), stop);
    return;
  }
  while (SleepFor(c.FlushInterval, stop)) openINFLUX(c);
}

namespace {

std::shared_ptr<http::RoundTripper> OwnClient(const std::string& proxy,
                                              std::chrono::milliseconds response_timeout,
                                              kit::legacy::logging::Logger& log) {
  http::TransportOptions t;
  t.dial_timeout = influxClientResponseTimeout;
  t.keep_alive = influxClientKeepAlive;
  t.tls_timeout = influxClientTLSTimeout;
  t.total_timeout = response_timeout;
  // A 3xx answer therefore comes back to SendViaHTTP as a plain status and is counted as rejected.
  t.follow_redirects = false;
  if (!proxy.empty()) {
    if (auto st = http::ParseProxyURL(proxy); st) {
      t.proxy_url = proxy;
      log.Debugf(kPrefix, "set outbound proxy: {}", util::RedactUrlPassword(proxy));
    } else {
      // A proxy that doesn't parse is not fatal; proxy_url stays unset and the client is built
      // without it.
      log.Errorf(kPrefix, "ignored: error setting proxy: {}", st.error().What());
    }
  }
  return std::make_shared<http::RoundTripper>(t);
}

void SendViaHTTP(const OpenINFLUXConfig& c, std::stop_token stop) {
  kit::legacy::logging::Logger& log = c.SenderLog ? *c.SenderLog : myLogger();
  // Chosen once, before the loop, so one client serves every set.
  std::shared_ptr<http::RoundTripper> client =
      c.Client ? c.Client : OwnClient(c.ProxyUrl, c.ResponseTimeout, log);
  http::ExchangeLimits limits;
  limits.timeout = c.ResponseTimeout;
  // This redacted form is for log messages only; requests use c.Addr itself.
  std::string url = util::RedactUrlPassword(c.Addr);
  bool credentials = c.ApiEmail != nullptr && c.ApiPassword != nullptr;
  bool warned = false;
  while (auto set = c.Send->Receive(stop)) {
    for (const std::string& body : (*set)->toWireChunks(maxHttpBodyLen)) {
      // Debug mode logs the body in place of posting it, and no counter changes.
      if (c.Debug) {
        log.Infof(kPrefix, "metrics: {}", body);
        continue;
      }
      http::Request req;
      req.method = "POST";
      req.url = c.Addr;
      req.body = body;
      req.AddHeader("Content-Type", "application/x-www-form-urlencoded");
      if (credentials) {
        if (IsHttps(c.Addr)) {
          req.AddHeader("X-BV-Auth-Email", *c.ApiEmail);
          req.AddHeader("X-BV-Auth-API-Token", *c.ApiPassword);
        } else if (!warned) {
          warned = true;
          log.Warnf(kPrefix, "credentials withheld: {} is not https", url);
        }
      }
      // Each body is tried on its own, and the second try follows at once with the same request.
      // Two transport failures add one to failed; a 503 followed by a 200 adds one to sent; two
      // 503 answers add one to rejected, because the last try falls through to the error below. A
      // 404 ends the loop on the first try.
      for (int attempt = 1; attempt <= influxMaxSendTries; ++attempt) {
        auto resp = client->RoundTrip(req, limits);
        bool last = attempt == influxMaxSendTries;
        if (!resp) {
          std::string err = util::RedactUrlPassword(resp.error().What());
          if (!last) {
            log.Warnf(kPrefix, "retrying post to {}: {}", url, err);
            continue;
          }
          log.Errorf(kPrefix, "posting to {} failed, giving up: {}", url, err);
          if (c.Stats) c.Stats->failed += 1;
          break;
        }
        if (resp->status >= 200 && resp->status < 300) {
          if (c.Stats) c.Stats->sent += 1;
          break;
        }
        if (resp->status >= 500 && !last) continue;  // a server fault may pass: once more
        log.Errorf(kPrefix, "posting to {} rejected with status {}", url, resp->status);
        if (c.Stats) c.Stats->rejected += 1;
        break;
      }
    }
  }
}

void Print(const OpenINFLUXConfig& c, const std::string& text) {
  if (c.Quiet) return;
  std::fputs(text.c_str(), c.Out);
  std::fflush(c.Out);
}

void SendViaSocket(const OpenINFLUXConfig& c, std::stop_token stop) {
  while (auto set = c.Send->Receive(stop)) {
    std::string wire = (*set)->ToWire();
    // Debug output goes straight to Out, so Quiet doesn't silence it as it does the notices sent
    // through Print.
    if (c.Debug) {
      std::fputs(wire.c_str(), c.Out);
      std::fflush(c.Out);
      continue;
    }
    size_t sep = c.Addr.find("://");
    if (sep == std::string::npos || c.Addr.find("://", sep + 3) != std::string::npos) {
      Print(c, "Invalid metrics address: " + util::RedactUrlPassword(c.Addr) + "\n");
      if (c.Stats) c.Stats->send_errors += 1;
      continue;
    }
    std::string network = c.Addr.substr(0, sep);
    auto addr = platform::net::Resolve(network, c.Addr.substr(sep + 3));
    // A failed resolve is turned into the same result type as a failed dial, so one check covers
    // both, and addr is known to hold a value after it. Each set resolves and dials anew, and the
    // connection is released at the end of the round.
    platform::Result<std::unique_ptr<platform::net::Conn>> conn =
        addr ? platform::net::Dial(*addr, c.SocketTimeout, c.SocketTimeout)
             : platform::Result<std::unique_ptr<platform::net::Conn>>(platform::Fail(addr.error()));
    if (!conn) {
      Print(c, "Invalid metrics address: " + util::RedactUrlPassword(c.Addr) + ", " +
                   conn.error().What() + "\n");
      if (c.Stats) c.Stats->send_errors += 1;
      continue;
    }
    bool ok = true;
    if (addr->type == SOCK_DGRAM) {
      // Datagrams that fit, each ending at a line end.
      size_t at = 0;
      // With a limit of 10 and lines of 4, 5 and 6 bytes, the first datagram takes 9 bytes and the
      // second 6. Requiring end > at lets a line over the limit go out whole by itself, which also
      // guarantees progress.
      while (at < wire.size()) {
        size_t end = at;
        for (;;) {
          size_t nl = wire.find('\n', end);
          size_t next = nl == std::string::npos ? wire.size() : nl + 1;
          if (end > at && next - at > c.MaxDatagram) break;  // the next line starts a new one
          end = next;
          if (end >= wire.size()) break;
        }
        if (!(*conn)->Write(std::string_view(wire).substr(at, end - at))) {
          // The remaining datagrams are still written after a failure. Every failed one adds to
          // send_errors, and the set counts as sent only if none failed.
          ok = false;
          if (c.Stats) c.Stats->send_errors += 1;
        }
        at = end;
      }
    } else if (!(*conn)->Write(wire)) {
      ok = false;
      if (c.Stats) c.Stats->send_errors += 1;
    }
    if (ok && c.Stats) c.Stats->sent += 1;
  }
}

}  // namespace

void runSend(const OpenINFLUXConfig& c, std::stop_token stop) {
  // The "http" prefix matches https addresses as well. Each sender loop blocks the calling thread
  // until the queue yields no more sets.
  if (c.Addr.rfind("http", 0) == 0) {
    SendViaHTTP(c, stop);
  } else if (c.Addr.rfind("tcp", 0) == 0 || c.Addr.rfind("udp", 0) == 0) {
    SendViaSocket(c, stop);
  }
}

}  // namespace kit::legacy::cmetrics
