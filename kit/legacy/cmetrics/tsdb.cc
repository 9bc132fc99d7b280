/*
 * Sends registry readings to an OpenTSDB server in one of two ways. Over HTTP, a flush turns
 * readings into points, packs them into size-limited JSON arrays and queues those, while
 * runTsdbSend takes them off the queue on another thread and posts them. Over TCP, a flush dials,
 * writes the lines of each entry in turn and drops the connection. Both are paced by RunEvery and
 * take their values through ReadAndClear, so a flush that is read but not delivered is not rebuilt
 * later.
 */
#include "kit/legacy/cmetrics/tsdb.h"

#include "kit/legacy/cmetrics/wait.h"
#include "kit/legacy/metrics/exporters.h"
#include "kit/v1/encoding/json/codec.h"
#include "pkg/util/redact.h"

namespace kit::legacy::cmetrics {
namespace {

namespace http = ::common::tx::http;

// An empty function means the system clock; a set one lets the caller fix the time. Fractions of a
// second are cut off.
int64_t UnixSeconds(const std::function<std::chrono::system_clock::time_point()>& now) {
  auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Waits before the first flush, so nothing is sent until one interval has passed. A stop during
// the wait returns without a last flush.
void RunEvery(std::chrono::nanoseconds interval, std::stop_token stop,
              const std::function<void()>& flush) {
  if (interval.count() <= 0) {
    // An interval of zero or less turns flushing off but keeps the task parked until stop. A
    // hundred years is about 3.15e18 ns, which still fits a signed 64-bit count.
    SleepFor(std::chrono::hours(24 * 365 * 100), stop);
    return;
  }
  while (SleepFor(interval, stop)) flush();
}

}  // namespace

// The strings go through AppendString, which is relied on for their quotes; the two numbers are
// written bare.
std::string TSDBMetric::ToJSON() const {
  using kit::v1::encoding::json::AppendString;
  std::string out = "{\"metric\":";
  AppendString(out, Metric);
  out += ",\"timestamp\":" + std::to_string(Timestamp) + ",\"value\":" + std::to_string(Value) +
         ",\"tags\":{";
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
    AppendString(out, v);
  }
  out += "}}";
  return out;
}

std::pair<std::string, size_t> createChunk(const std::vector<TSDBMetric>& points, size_t from,
                                           size_t max) {
  std::string body = "[";
  size_t taken = 0;
  for (size_t i = from; i < points.size(); ++i) {
    std::string p = points[i].ToJSON();
    // The two added ones are the comma and the closing bracket. With max 20 and points of 8 bytes,
    // the second point needs 9+1+8+1 = 19 and fits; the third needs 18+1+8+1 = 28 and is left. The
    // first point skips the test, so an oversized one still goes out alone.
    if (taken > 0 && body.size() + 1 + p.size() + 1 > max) break;
    if (taken > 0) body += ',';
    body += p;
    ++taken;
  }
  body += ']';
  return {body, taken};
}

std::vector<std::string> toChunks(const std::vector<TSDBMetric>& points, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < points.size()) {
    auto [body, n] = createChunk(points, at, max);
    out.push_back(std::move(body));
    // createChunk takes at least one point whenever from is in range, and that is what makes this
    // loop end.
    at += n;
  }
  return out;
}

std::vector<TSDBMetric> tsdbPoints(const OpenHTTPTSDBConfig& c) {
  std::string host = c.HostName ? *c.HostName : ShortHostName();
  // Read once, so all points of a flush carry the same timestamp.
  int64_t now = UnixSeconds(c.Now);
  std::vector<TSDBMetric> points;
  c.Registry->Each([&](const std::string& name, const metrics::MetricPtr& m) {
    auto [series, tags] = ExpandTags(name, c.Prefix, host, c.BaseTags, c.Extra);
    for (const Reading& r : ReadAndClear(m, c.DurationUnit)) {
      int64_t v = r.Truncated();
      // The test is on the truncated value, so a reading that truncates to 0 is left out too.
      if (v <= 0) continue;
      TSDBMetric p{series, now, v, tags};
      // Each point has its own copy of the tags because the type differs per reading; it replaces
      // an existing "type" tag.
      p.tags["type"] = r.type;
      points.push_back(std::move(p));
    }
  });
  return points;
}

void openHTTPTSDB(const OpenHTTPTSDBConfig& c) {
  auto points = tsdbPoints(c);
  if (points.empty()) return;
  for (std::string& body : toChunks(points, maxHttpTsdbBodyLen)) {
    size_t waiting = c.Send->Size();
    // A full queue costs the body, not time: the flush does not wait for room. The dropped count
    // is in bodies, and one body may hold many points.
    if (waiting < static_cast<size_t>(c.MaxHttpOutstanding) &&
        c.Send->TrySend(std::move(body)) == platform::SendStatus::kOk) {
      continue;
    }
    if (c.Stats) c.Stats->dropped += 1;
    if (c.l) c.l->Errorf(c.logPrefix, "Dropping flow: Q at {}", c.Send->Size());
  }
}

// Runs until Receive yields nothing. With Stats set, each body that is posted adds one to exactly
// one of sent, failed or rejected, however many attempts it took.
void runTsdbSend(const OpenHTTPTSDBConfig& c, std::stop_token stop) {
  auto log = [&](auto&& fn) {
    if (c.l) fn(*c.l);
  };
  http::TransportOptions t;
  t.dial_timeout = CLIENT_RESPONSE_TIMEOUT;
  t.keep_alive = CLIENT_KEEP_ALIVE;
  t.tls_timeout = CLIENT_TLS_TIMEOUT;
  t.total_timeout = CLIENT_RESPONSE_TIMEOUT;
  // A redirect is thus returned as its 3xx status and counted as rejected below, and the auth
  // headers go only to the configured address.
  t.follow_redirects = false;
  if (!c.ProxyUrl.empty()) {
    if (auto st = http::ParseProxyURL(c.ProxyUrl); st) {
      t.proxy_url = c.ProxyUrl;
      log([&](auto& l) {
        l.Infof(c.logPrefix, "Set outbound proxy: {}", util::RedactUrlPassword(c.ProxyUrl));
      });
    } else {
      // A proxy that does not parse is reported, and posting goes on without one.
      log([&](auto& l) { l.Errorf(c.logPrefix, "Error setting proxy: {}", st.error().What()); });
    }
  }
  http::RoundTripper client(t);
  // For log lines only; requests use c.Addr unchanged.
  std::string url = util::RedactUrlPassword(c.Addr);
  bool credentials = c.ApiEmail != nullptr && c.ApiPassword != nullptr;
  bool warned = false;
  while (auto body = c.Send->Receive(stop)) {
    if (c.Debug) {
      log([&](auto& l) { l.Infof(c.logPrefix, "Metrics {}", *body); });
      continue;
    }
    http::Request req;
    req.method = "POST";
    req.url = c.Addr;
    req.body = *body;
    req.AddHeader("Content-Type", "application/json");
    if (credentials) {
      // Credentials are added for https only. Otherwise the body is still posted, without them,
      // and the warning appears once per sender, not once per body.
      if (IsHttps(c.Addr)) {
        req.AddHeader("X-BV-Auth-Email", *c.ApiEmail);
        req.AddHeader("X-BV-Auth-API-Token", *c.ApiPassword);
      } else if (!warned) {
        warned = true;
        log([&](auto& l) { l.Warnf(c.logPrefix, "credentials withheld: {} is not https", url); });
      }
    }
    for (int attempt = 1; attempt <= MAX_SEND_TRIES; ++attempt) {
      bool last = attempt == MAX_SEND_TRIES;
      auto resp = client.RoundTrip(req);
      if (!resp) {
        std::string err = util::RedactUrlPassword(resp.error().What());
        if (!last) {
          log([&](auto& l) { l.Warnf(c.logPrefix, "Retry Posting to {} {}", url, err); });
          continue;
        }
        log([&](auto& l) { l.Errorf(c.logPrefix, "Error Posting to {} {}", url, err); });
        if (c.Stats) c.Stats->failed += 1;
        break;
      }
      if (resp->status >= 200 && resp->status < 300) {
        if (c.Stats) c.Stats->sent += 1;
        break;
      }
      // Server errors get another try at once, other statuses do not: 503 then 200 counts as sent,
      // 503 twice as rejected, 404 as rejected on the first attempt.
      if (resp->status >= 500 && !last) continue;
      log([&](auto& l) {
        l.Errorf(c.logPrefix, "Posting to {} rejected with status {}", url, resp->status);
      });
      if (c.Stats) c.Stats->rejected += 1;
      break;
    }
  }
}

void RunHTTPTSDBFlushes(const OpenHTTPTSDBConfig& c, std::stop_token stop) {
  RunEvery(c.FlushInterval, stop, [&] { openHTTPTSDB(c); });
}

std::string tsdbLines(const OpenTSDBConfig& c, const std::string& name, const metrics::MetricPtr& m,
                      const std::string& host, int64_t t) {
  auto [series, tags] = ExpandTags(name, c.Prefix, host, c.BaseTags, c.Extra);
  std::string tag_text;
  for (const auto& [k, v] : tags) {
    if (!tag_text.empty()) tag_text += ' ';
    tag_text += k + "=" + v;
  }
  std::string out;
  char buf[64];
  // Unlike the HTTP points, zero and negative readings are kept here, and real values keep two
  // decimals: 2.5 is written as 2.50.
  for (const Reading& r : ReadAndClear(m, c.DurationUnit)) {
    if (r.is_real) {
      std::snprintf(buf, sizeof buf, "%.2f", r.real);
    } else {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(r.integer));
    }
    out += "put " + c.Prefix + "." + series + " " + std::to_string(t) + " " + buf + " " + tag_text +
           " type=" + r.type + "\n";
  }
  return out;
}

platform::Status openTSDB(const OpenTSDBConfig& c) {
  std::string host = c.HostName ? *c.HostName : ShortHostName();
  int64_t now = UnixSeconds(c.Now);
  std::unique_ptr<platform::net::Conn> conn;
  // Dialing comes before any entry is read, so a failed connection leaves histograms and timers
  // uncleared for the next flush. Debug output needs no address.
  if (!c.Debug) {
    if (!c.Addr) return platform::Fail("dial tcp: missing address");
    auto d = platform::net::Dial(*c.Addr, c.ConnectTimeout, c.WriteTimeout);
    if (!d) return platform::Fail(d.error());
    conn = std::move(*d);
  }
  bool broken = false;
  c.Registry->Each([&](const std::string& name, const metrics::MetricPtr& m) {
    // Built before broken is checked, so the remaining entries are still read and cleared after a
    // write has failed.
    std::string lines = tsdbLines(c, name, m, host, now);
    if (lines.empty() || broken) return;
    if (c.Debug) {
      std::fputs(lines.c_str(), c.Out);
      std::fflush(c.Out);
    } else if (!conn->Write(lines)) {
      broken = true;  // a stalled or broken peer ends this flush
    }
  });
  return platform::Ok();
}

void OpenTSDBWithConfig(const OpenTSDBConfig& c, std::stop_token stop) {
  RunEvery(c.FlushInterval, stop, [&] {
    // A failed flush is only reported; the loop goes on and the next interval dials afresh.
    if (auto st = openTSDB(c); !st) {
      if (c.ErrorLine) {
        c.ErrorLine(st.error().What());
      } else {
        metrics::StdLogLine(st.error().What());
      }
    }
  });
}

}  // namespace kit::legacy::cmetrics
