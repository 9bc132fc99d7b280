/*
 * Renders the metrics of a registry as Graphite lines, indented log blocks, one-line system-log
 * entries or JSON. Each form walks the registry with Each() and switches on Kind(), which decides
 * the static_cast, so a metric's kind must match its class. Histograms, meters and timers are read
 * through one Snapshot() per entry, not figure by figure from the live object. RunTicker paces the
 * three periodic forms on the calling thread; MarshalJSON runs once per call. Healthchecks are run
 * as part of the export, except by Graphite, which leaves them out.
 */
#include "kit/legacy/metrics/exporters.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>

#include "kit/v1/encoding/json/codec.h"
#include "platform/zlog/json_text.h"
#include "platform/zlog/zlog.h"

namespace kit::legacy::metrics {
namespace {

// The exporters below read the results by position: ps[0] is printed as the median and ps[4] as
// 99.9%. A change of order or length here must be matched in each of them.
constexpr double kFixedPercentiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};

// The attribute makes the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this position on a definition.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and goes to the heap only for long text. vsnprintf returns the
// full length without the terminator, so up to 511 characters fit in buf; for 600 characters a
// string of 601 is made, filled by a second pass and cut back to 600. An encoding error yields an
// empty string.
std::string Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again for the second
  // pass.
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// int64_t is long on some platforms and long long on others; the cast makes the argument match
// %lld on both.
long long L(int64_t v) { return static_cast<long long>(v); }

void AppendNumber(std::string& out, double v) { platform::zlog::AppendJsonFloat(out, v); }

}  // namespace

void RunTicker(std::chrono::nanoseconds interval, std::stop_token stop,
               const std::function<void()>& flush) {
  // The mutex protects no data; the condition variable merely needs a lock to wait on. Nobody
  // notifies cv either: a wait ends through the stop token or, in the timed case, at the deadline.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Without this branch a zero interval would flush without pause. The call still blocks until the
  // stop, like the ticking case, so a thread running it lives equally long.
  if (interval.count() <= 0) {
    cv.wait(lock, stop, [] { return false; });
    return;
  }
  // The first flush comes one full interval after the start, not at once.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!stop.stop_requested()) {
    if (cv.wait_until(lock, stop, next, [] { return false; })) return;
    // wait_until returns the predicate's value, which is false after a stop as well as at the
    // deadline, so the token has to be asked to tell the two apart.
    if (stop.stop_requested()) return;
    lock.unlock();
    // The token is not looked at while flush runs, so a stop requested now takes effect only after
    // flush returns.
    flush();
    lock.lock();
    auto now = std::chrono::steady_clock::now();
    // Counts from the previous deadline, not from the end of the flush, so short flushes cause no
    // drift. With a 10 s interval and a flush lasting from 10 to 35, next becomes 20, is moved up
    // to 35 for an immediate flush, and the one after is due at 45.
    next += interval;
    if (next <= now) next = now;  // overran: at once, and the missed ticks are dropped
  }
}

void StdLogLine(std::string_view text) { platform::zlog::Default()->Log().Msg(text); }

// to_chars writes the shortest text that reads back as the same double: 0.999 gives "99.9" and
// then "999", while 0.5 gives "50" and has no point to remove. The point must go because Graphite
// separates path components with dots.
std::string PercentileKey(double p) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, p * 100);
  std::string s(buf, end);
  if (auto dot = s.find('.'); dot != std::string::npos) s.erase(dot, 1);
  return s;
}

std::string GraphiteLines(const GraphiteConfig& c, const std::string& name, const MetricPtr& m,
                          int64_t t) {
  const char* p = c.Prefix.c_str();
  const char* n = name.c_str();
  std::string out;
  // A zero or negative unit counts as one nanosecond, which keeps the timer divisions below from
  // dividing by zero.
  int64_t du = c.DurationUnit.count() > 0 ? c.DurationUnit.count() : 1;
  // Expects one value in ps for each entry of c.Percentiles, in the same order. Values are written
  // as given, so a timer's percentiles stay in nanoseconds whatever DurationUnit says.
  auto percentiles = [&](const std::vector<double>& ps) {
    for (size_t i = 0; i < c.Percentiles.size(); ++i) {
      out += Printf("%s.%s.%s-percentile %.2f %lld\n", p, n,
                    PercentileKey(c.Percentiles[i]).c_str(), ps[i], L(t));
    }
  };
  switch (m->Kind()) {
    case MetricKind::kCounter:
      out +=
          Printf("%s.%s.count %lld %lld\n", p, n, L(static_cast<const Counter&>(*m).Count()), L(t));
      break;
    case MetricKind::kGauge:
      out +=
          Printf("%s.%s.value %lld %lld\n", p, n, L(static_cast<const Gauge&>(*m).Value()), L(t));
      break;
    case MetricKind::kGaugeFloat64:
      out +=
          Printf("%s.%s.value %f %lld\n", p, n, static_cast<const GaugeFloat64&>(*m).Value(), L(t));
      break;
    case MetricKind::kHistogram: {
      // Count, sum and percentiles all come from this one copy, so updates made while the lines
      // are being formatted do not show up in some of them only.
      auto h = static_cast<const Histogram&>(*m).Snapshot();
      auto ps = h->Percentiles(c.Percentiles);
      out += Printf("%s.%s.count %lld %lld\n", p, n, L(h->Count()), L(t));
      out += Printf("%s.%s.sum %lld %lld\n", p, n, L(h->Sum()), L(t));
      out += Printf("%s.%s.min %lld %lld\n", p, n, L(h->Min()), L(t));
      out += Printf("%s.%s.max %lld %lld\n", p, n, L(h->Max()), L(t));
      out += Printf("%s.%s.mean %.2f %lld\n", p, n, h->Mean(), L(t));
      out += Printf("%s.%s.std-dev %.2f %lld\n", p, n, h->StdDev(), L(t));
      percentiles(ps);
      break;
    }
    case MetricKind::kMeter: {
      auto s = static_cast<const Meter&>(*m).Snapshot();
      out += Printf("%s.%s.count %lld %lld\n", p, n, L(s->Count()), L(t));
      out += Printf("%s.%s.one-minute %.2f %lld\n", p, n, s->Rate1(), L(t));
      out += Printf("%s.%s.five-minute %.2f %lld\n", p, n, s->Rate5(), L(t));
      out += Printf("%s.%s.fifteen-minute %.2f %lld\n", p, n, s->Rate15(), L(t));
      out += Printf("%s.%s.mean %.2f %lld\n", p, n, s->RateMean(), L(t));
      break;
    }
    case MetricKind::kTimer: {
      auto s = static_cast<const Timer&>(*m).Snapshot();
      auto ps = s->Percentiles(c.Percentiles);
      out += Printf("%s.%s.count %lld %lld\n", p, n, L(s->Count()), L(t));
      out += Printf("%s.%s.sum %lld %lld\n", p, n, L(s->Sum()), L(t));
      // Integer division drops the fraction, while the mean is divided as a double: 2500000 ns
      // with a millisecond unit gives min 2 and mean 2.50. The sum above is not divided at all.
      out += Printf("%s.%s.min %lld %lld\n", p, n, L(s->Min() / du), L(t));
      out += Printf("%s.%s.max %lld %lld\n", p, n, L(s->Max() / du), L(t));
      out += Printf("%s.%s.mean %.2f %lld\n", p, n, s->Mean() / static_cast<double>(du), L(t));
      out += Printf("%s.%s.std-dev %.2f %lld\n", p, n, s->StdDev() / static_cast<double>(du), L(t));
      percentiles(ps);
      out += Printf("%s.%s.one-minute %.2f %lld\n", p, n, s->Rate1(), L(t));
      out += Printf("%s.%s.five-minute %.2f %lld\n", p, n, s->Rate5(), L(t));
      out += Printf("%s.%s.fifteen-minute %.2f %lld\n", p, n, s->Rate15(), L(t));
      out += Printf("%s.%s.mean-rate %.2f %lld\n", p, n, s->RateMean(), L(t));
      break;
    }
    // Healthchecks and other kinds add nothing; the empty result tells GraphiteOnce to skip the
    // write.
    default:
      break;
  }
  return out;
}

// Connects before walking the registry, so an unreachable peer costs no formatting, and an empty
// registry still opens a connection. c.registry must be set by then, as it is used without a null
// check.
platform::Status GraphiteOnce(const GraphiteConfig& c, int64_t unix_seconds) {
  if (!c.Addr) return platform::Fail("dial tcp: missing address");
  auto conn = platform::net::Dial(*c.Addr, c.ConnectTimeout, c.WriteTimeout);
  if (!conn) return platform::Fail(conn.error());
  bool broken = false;
  c.registry->Each([&](const std::string& name, const MetricPtr& m) {
    // The callback has no return value to end the walk with, so after a failed write the remaining
    // entries are passed over here, unformatted.
    if (broken) return;
    std::string lines = GraphiteLines(c, name, m, unix_seconds);
    if (lines.empty()) return;
    // A peer that stopped taking data ends this flush; the next one tries afresh.
    if (!(*conn)->Write(lines)) broken = true;
  });
  // Also reached after a failed write: only a missing address or a failed connection comes back as
  // an error.
  return platform::Ok();
}

void GraphiteWithConfig(const GraphiteConfig& c, std::stop_token stop) {
  RunTicker(c.FlushInterval, stop, [&c] {
    // Taken once per flush, so all its lines carry the same second. This is wall-clock time, which
    // Graphite expects, whereas the ticker runs on the steady clock.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    if (auto st = GraphiteOnce(c, now); !st) {
      if (c.ErrorLine) {
        c.ErrorLine(st.error().What());
      } else {
        StdLogLine(st.error().What());
      }
    }
  });
}

// Calls l several times per metric, each time with one line that ends in a newline. The calls
// happen inside Each(), so a slow logger stretches the walk.
void LogOnce(const Registry& r, const LineLogger& l) {
  r.Each([&](const std::string& name, const MetricPtr& m) {
    const char* n = name.c_str();
    switch (m->Kind()) {
      case MetricKind::kCounter:
        l(Printf("counter %s\n", n));
        l(Printf("  count:       %9lld\n", L(static_cast<const Counter&>(*m).Count())));
        break;
      case MetricKind::kGauge:
        l(Printf("gauge %s\n", n));
        l(Printf("  value:       %9lld\n", L(static_cast<const Gauge&>(*m).Value())));
        break;
      case MetricKind::kGaugeFloat64:
        l(Printf("gauge %s\n", n));
        l(Printf("  value:       %f\n", static_cast<const GaugeFloat64&>(*m).Value()));
        break;
      case MetricKind::kHealthcheck: {
        // Cast to a non-const reference because the export itself runs the check. Check() comes
        // before Error() so that the line can show the outcome of this flush; with no error it
        // prints <nil>.
        auto& h = static_cast<Healthcheck&>(*m);
        h.Check();
        auto err = h.Error();
        l(Printf("healthcheck %s\n", n));
        l(Printf("  error:       %s\n", err ? err->What().c_str() : "<nil>"));
        break;
      }
      case MetricKind::kHistogram: {
        auto h = static_cast<const Histogram&>(*m).Snapshot();
        auto ps = h->Percentiles(kFixedPercentiles);
        l(Printf("histogram %s\n", n));
        // The widths line up: %12.2f leaves 9 characters before the decimal point, the same 9 that
        // %9lld uses, so whole numbers end in the column of the units digit.
        l(Printf("  count:       %9lld\n", L(h->Count())));
        l(Printf("  min:         %9lld\n", L(h->Min())));
        l(Printf("  max:         %9lld\n", L(h->Max())));
        l(Printf("  mean:        %12.2f\n", h->Mean()));
        l(Printf("  stddev:      %12.2f\n", h->StdDev()));
        l(Printf("  median:      %12.2f\n", ps[0]));
        l(Printf("  75%%:         %12.2f\n", ps[1]));
        l(Printf("  95%%:         %12.2f\n", ps[2]));
        l(Printf("  99%%:         %12.2f\n", ps[3]));
        l(Printf("  99.9%%:       %12.2f\n", ps[4]));
        l(Printf("  sum:         %9lld\n", L(h->Sum())));
        break;
      }
      case MetricKind::kMeter: {
        auto s = static_cast<const Meter&>(*m).Snapshot();
        l(Printf("meter %s\n", n));
        l(Printf("  count:       %9lld\n", L(s->Count())));
        l(Printf("  1-min rate:  %12.2f\n", s->Rate1()));
        l(Printf("  5-min rate:  %12.2f\n", s->Rate5()));
        l(Printf("  15-min rate: %12.2f\n", s->Rate15()));
        l(Printf("  mean rate:   %12.2f\n", s->RateMean()));
        break;
      }
      case MetricKind::kTimer: {
        auto s = static_cast<const Timer&>(*m).Snapshot();
        auto ps = s->Percentiles(kFixedPercentiles);
        l(Printf("timer %s\n", n));
        l(Printf("  count:       %9lld\n", L(s->Count())));
        // Timer figures are printed as the snapshot holds them, in nanoseconds; there is no
        // duration unit here as there is for Graphite.
        l(Printf("  min:         %9lld\n", L(s->Min())));
        l(Printf("  max:         %9lld\n", L(s->Max())));
        l(Printf("  mean:        %12.2f\n", s->Mean()));
        l(Printf("  stddev:      %12.2f\n", s->StdDev()));
        l(Printf("  median:      %12.2f\n", ps[0]));
        l(Printf("  75%%:         %12.2f\n", ps[1]));
        l(Printf("  95%%:         %12.2f\n", ps[2]));
        l(Printf("  99%%:         %12.2f\n", ps[3]));
        l(Printf("  99.9%%:       %12.2f\n", ps[4]));
        l(Printf("  1-min rate:  %12.2f\n", s->Rate1()));
        l(Printf("  5-min rate:  %12.2f\n", s->Rate5()));
        l(Printf("  15-min rate: %12.2f\n", s->Rate15()));
        l(Printf("  mean rate:   %12.2f\n", s->RateMean()));
        l(Printf("  sum:         %9lld\n", L(s->Sum())));
        break;
      }
      default:
        break;
    }
  });
}

void Log(const Registry& r, std::chrono::nanoseconds interval, const LineLogger& l,
         std::stop_token stop) {
  // r and l are captured by reference and must stay alive until this call returns, which is after
  // the stop.
  RunTicker(interval, stop, [&] { LogOnce(r, l); });
}

// Builds all the lines before any is sent, so Syslog() writes them after the walk has ended and a
// slow system log does not hold up Each(). The lines carry no trailing newline, unlike those of
// LogOnce.
std::vector<std::string> SyslogLines(const Registry& r) {
  std::vector<std::string> out;
  r.Each([&](const std::string& name, const MetricPtr& m) {
    const char* n = name.c_str();
    switch (m->Kind()) {
      case MetricKind::kCounter:
        out.push_back(
            Printf("counter %s: count: %lld", n, L(static_cast<const Counter&>(*m).Count())));
        break;
      case MetricKind::kGauge:
        out.push_back(Printf("gauge %s: value: %lld", n, L(static_cast<const Gauge&>(*m).Value())));
        break;
      case MetricKind::kGaugeFloat64:
        out.push_back(
            Printf("gauge %s: value: %f", n, static_cast<const GaugeFloat64&>(*m).Value()));
        break;
      case MetricKind::kHealthcheck: {
        auto& h = static_cast<Healthcheck&>(*m);
        h.Check();
        auto err = h.Error();
        out.push_back(Printf("healthcheck %s: error: %s", n, err ? err->What().c_str() : "<nil>"));
        break;
      }
      case MetricKind::kHistogram: {
        auto h = static_cast<const Histogram&>(*m).Snapshot();
        auto ps = h->Percentiles(kFixedPercentiles);
        out.push_back(Printf(
            "histogram %s: count: %lld min: %lld max: %lld mean: %.2f stddev: %.2f median: %.2f "
            "75%%: %.2f 95%%: %.2f 99%%: %.2f 99.9%%: %.2f sum: %lld",
            n, L(h->Count()), L(h->Min()), L(h->Max()), h->Mean(), h->StdDev(), ps[0], ps[1], ps[2],
            ps[3], ps[4], L(h->Sum())));
        break;
      }
      case MetricKind::kMeter: {
        auto s = static_cast<const Meter&>(*m).Snapshot();
        out.push_back(
            Printf("meter %s: count: %lld 1-min: %.2f 5-min: %.2f 15-min: %.2f mean: %.2f", n,
                   L(s->Count()), s->Rate1(), s->Rate5(), s->Rate15(), s->RateMean()));
        break;
      }
      case MetricKind::kTimer: {
        auto s = static_cast<const Timer&>(*m).Snapshot();
        auto ps = s->Percentiles(kFixedPercentiles);
        out.push_back(Printf(
            "timer %s: count: %lld min: %lld max: %lld mean: %.2f stddev: %.2f median: %.2f "
            "75%%: %.2f 95%%: %.2f 99%%: %.2f 99.9%%: %.2f 1-min: %.2f 5-min: %.2f 15-min: %.2f "
            "mean-rate: %.2f sum: %lld",
            n, L(s->Count()), L(s->Min()), L(s->Max()), s->Mean(), s->StdDev(), ps[0], ps[1], ps[2],
            ps[3], ps[4], s->Rate1(), s->Rate5(), s->Rate15(), s->RateMean(), L(s->Sum())));
        break;
      }
      default:
        break;
    }
  });
  return out;
}

void Syslog(const Registry& r, std::chrono::nanoseconds interval, const SyslogWrite& w,
            std::stop_token stop) {
  RunTicker(interval, stop, [&] {
    for (const std::string& line : SyslogLines(r)) w(line);
  });
}

// Works in two passes: the walk stores each value as finished JSON text in nested maps, then the
// maps are joined into one string. An empty registry gives {}.
platform::Result<std::string> MarshalJSON(const Registry& r) {
  // Members of one entry, already in byte order through the map.
  using Members = std::map<std::string, std::string>;
  // The maps fix the output order whatever order Each() uses. Order is by byte, so "15m.rate"
  // comes before "1m.rate", since '5' sorts before 'm'.
  std::map<std::string, Members> all;
  bool bad = false;
  auto num = [&](double v) {
    // JSON has no NaN or infinity. A lambda inside the walk cannot return from MarshalJSON, so it
    // sets a flag, and the text collected so far is thrown away after the walk.
    if (!std::isfinite(v)) bad = true;
    std::string s;
    AppendNumber(s, v);
    return s;
  };
  auto integer = [](int64_t v) { return std::to_string(v); };
  r.Each([&](const std::string& name, const MetricPtr& m) {
    // Creates the entry before the kind is known, so a metric of a kind without a case still
    // appears, as an empty object.
    Members& v = all[name];
    switch (m->Kind()) {
      case MetricKind::kCounter:
        v["count"] = integer(static_cast<const Counter&>(*m).Count());
        break;
      case MetricKind::kGauge:
        v["value"] = integer(static_cast<const Gauge&>(*m).Value());
        break;
      case MetricKind::kGaugeFloat64:
        v["value"] = num(static_cast<const GaugeFloat64&>(*m).Value());
        break;
      case MetricKind::kHealthcheck: {
        auto& h = static_cast<Healthcheck&>(*m);
        h.Check();
        auto err = h.Error();
        // The message is free text and must be quoted and escaped; a healthy check gives the bare
        // literal null.
        if (err) {
          std::string s;
          kit::v1::encoding::json::AppendString(s, err->What());
          v["error"] = s;
        } else {
          v["error"] = "null";
        }
        break;
      }
      case MetricKind::kHistogram: {
        auto h = static_cast<const Histogram&>(*m).Snapshot();
        auto ps = h->Percentiles(kFixedPercentiles);
        v["count"] = integer(h->Count());
        v["sum"] = integer(h->Sum());
        v["min"] = integer(h->Min());
        v["max"] = integer(h->Max());
        v["mean"] = num(h->Mean());
        v["stddev"] = num(h->StdDev());
        v["median"] = num(ps[0]);
        v["75%"] = num(ps[1]);
        v["95%"] = num(ps[2]);
        v["99%"] = num(ps[3]);
        v["99.9%"] = num(ps[4]);
        break;
      }
      case MetricKind::kMeter: {
        auto s = static_cast<const Meter&>(*m).Snapshot();
        v["count"] = integer(s->Count());
        v["1m.rate"] = num(s->Rate1());
        v["5m.rate"] = num(s->Rate5());
        v["15m.rate"] = num(s->Rate15());
        v["mean.rate"] = num(s->RateMean());
        break;
      }
      case MetricKind::kTimer: {
        auto s = static_cast<const Timer&>(*m).Snapshot();
        auto ps = s->Percentiles(kFixedPercentiles);
        v["count"] = integer(s->Count());
        v["sum"] = integer(s->Sum());
        v["min"] = integer(s->Min());
        v["max"] = integer(s->Max());
        v["mean"] = num(s->Mean());
        v["stddev"] = num(s->StdDev());
        v["median"] = num(ps[0]);
        v["75%"] = num(ps[1]);
        v["95%"] = num(ps[2]);
        v["99%"] = num(ps[3]);
        v["99.9%"] = num(ps[4]);
        v["1m.rate"] = num(s->Rate1());
        v["5m.rate"] = num(s->Rate5());
        v["15m.rate"] = num(s->Rate15());
        v["mean.rate"] = num(s->RateMean());
        break;
      }
      default:
        break;
    }
  });
  // One non-finite value fails the whole registry, not just its own entry.
  if (bad) return platform::Fail("json: unsupported value: NaN or infinity");
  std::string out = "{";
  bool first = true;
  for (const auto& [name, members] : all) {
    if (!first) out += ',';
    first = false;
    kit::v1::encoding::json::AppendString(out, name);
    out += ":{";
    bool f2 = true;
    for (const auto& [k, val] : members) {
      if (!f2) out += ',';
      f2 = false;
      // The member names are literals from the switch above with nothing to escape, and val is
      // already JSON text; only the metric names need AppendString.
      out += "\"" + k + "\":" + val;
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace kit::legacy::metrics
