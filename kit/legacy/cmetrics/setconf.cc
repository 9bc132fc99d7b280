/*
 * Turns one metrics destination string into running background tasks. SetConfWithRegistryAndClient
 * logs the destination with secrets hidden, matches the bare words first, then splits keyword from
 * address at the first colon. A matching branch fills a config, stores it in the Exporter's keep
 * and hands it to one or two jthreads that read the shared registry until they are asked to stop.
 * A null result means that nothing was started. The caller holds the Exporter for as long as
 * metrics should flow, since its destructor ends the tasks.
 */
#include "kit/legacy/cmetrics/setconf.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "kit/legacy/metrics/exporters.h"
#include "pkg/util/redact.h"
#include "platform/syslog/syslog.h"

namespace kit::legacy::cmetrics {
namespace {

// The product is cut to whole nanoseconds: 60s at a scale of 0.001 gives 60ms. Callers keep the
// unscaled value in Exporter::interval and pass the scaled one to the task.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d, const Hooks& h) {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(d.count()) * h.interval_scale));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must go
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "metrics: 14:03:07.123456 " and the text, in one write.
metrics::LineLogger StderrLineLogger(std::FILE* out) {
  // The stream is captured as a plain pointer, so it must stay open for as long as the logger is
  // in use.
  return [out](const std::string& text) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    // The reentrant form is needed because this runs on an exporter thread, while plain localtime
    // shares one static result across the process.
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(tv.tv_usec));
    std::string line = std::string("metrics: ") + stamp + text;
    // Prefix, stamp and text go out in a single call so that output from other threads on the same
    // stream cannot land inside the line. No newline is added here.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  };
}

}  // namespace

Exporter::~Exporter() {
  // Every task is asked to stop before the first join, so they wind down side by side rather than
  // one after another. Joining in the body also matters: keep is declared after tasks and so is
  // destroyed before them, and the threads must be finished by then.
  for (auto& t : tasks) t.request_stop();
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

Tags TagsMap(const std::vector<std::string>& tags) {
  Tags out;
  for (const std::string& t : tags) {
    size_t eq = t.find('=');
    // An entry such as "=x" does pass this test and is stored under an empty key.
    if (eq == std::string::npos) continue;
    out[t.substr(0, eq)] = t.substr(eq + 1);
  }
  return out;
}

std::string RedactDestination(std::string_view dest) {
  std::string s = util::HideUrlUserinfo(dest);
  static const char* kSecretKeys[] = {"p",     "password",  "pass",  "pwd",
                                      "token", "api_token", "secret"};
  size_t q = s.find('?');
  if (q == std::string::npos) return s;
  std::string out = s.substr(0, q + 1);
  size_t at = q + 1;
  // The bound includes s.size() so that a trailing separator works: for "x?a=1&" the last pass
  // starts at 6, the size, takes an empty piece and moves at to 7, which ends the loop.
  while (at <= s.size()) {
    size_t end = s.find_first_of("&^", at);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(at, end - at);
    size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // Keys are compared whole and without regard to case: "PWD" is masked, while "path" is not
      // caught by "p".
      std::string key = Lower(piece.substr(0, eq));
      for (const char* k : kSecretKeys) {
        if (key == k) {
          piece = piece.substr(0, eq + 1) + util::kSecretMask;
          break;
        }
      }
    }
    out += piece;
    // Puts back the separator that was found, & or ^, so the logged text keeps its shape.
    if (end < s.size()) out += s[end];
    at = end + 1;
  }
  return out;
}

// The registry is kept by address, and so are the credentials and, for tsdb over HTTP, the logger,
// so they must outlive the returned Exporter. Null is returned for "none", for an unknown form and
// when the syslog, tsdb or influx checks fail.
std::unique_ptr<Exporter> SetConfWithRegistryAndClient(
    const std::string& conf, kit::legacy::logging::Logger& l, const std::string& log_prefix,
    const std::string& tsdb_prefix, const std::vector<std::string>& tags,
    const std::vector<std::string>& extra, const std::string* apiEmail,
    const std::string* apiPassword, metrics::Registry& registry,
    std::shared_ptr<::common::tx::http::RoundTripper> client, const Hooks& hooks) {
  l.Infof(log_prefix, "Setting metrics: {}", RedactDestination(conf));
  if (conf == "none") return nullptr;
  auto exp = std::make_unique<Exporter>();
  metrics::Registry* reg = &registry;
  if (conf == "stderr") {
    exp->kind = "stderr";
    exp->interval = 60s;
    auto iv = Scaled(exp->interval, hooks);
    // hooks may be the temporary default argument, gone once this call returns, so the task
    // captures copies of what it needs.
    auto out = hooks.stderr_out;
    exp->tasks.emplace_back(
        [reg, iv, out](std::stop_token st) { metrics::Log(*reg, iv, StderrLineLogger(out), st); });
    return exp;
  }
  if (conf == "syslog") {
    platform::syslog::Options o;
    o.facility = platform::syslog::kKern;
    o.tag = "metrics";
    o.pid = true;
    auto w = platform::syslog::Dial(hooks.syslog_path, o);
    if (!w) {
      l.Errorf(log_prefix, "Could not start syslog metrics: {}", w.error().What());
      return nullptr;
    }
    exp->kind = "syslog";
    exp->interval = 60s;
    auto iv = Scaled(exp->interval, hooks);
    // Shared ownership lets both the Exporter and the task's closures hold the writer.
    std::shared_ptr<platform::syslog::Writer> writer(std::move(*w));
    exp->keep = writer;
    exp->tasks.emplace_back([reg, iv, writer](std::stop_token st) {
      metrics::Syslog(
          *reg, iv,
          [writer](const std::string& line) { (void)writer->Write(platform::syslog::kInfo, line); },
          st);
    });
    return exp;
  }
  // Only the first colon splits, so "graphite:host:2003" gives "graphite" and "host:2003".
  size_t colon = conf.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string keyword = conf.substr(0, colon);
  std::string addr = conf.substr(colon + 1);
  std::string shown = RedactDestination(addr);

  if (keyword == "graphite") {
    l.Infof(log_prefix, "Metrics: Connecting to graphite: {}", shown);
    auto cfg = std::make_shared<metrics::GraphiteConfig>();
    if (auto a = platform::net::Resolve("tcp", addr); a) cfg->Addr = *a;
    cfg->registry = reg;
    cfg->FlushInterval = Scaled(10s, hooks);
    cfg->DurationUnit = 1ns;
    cfg->Prefix = "metrics";
    cfg->Percentiles = {0.5, 0.75, 0.95, 0.99, 0.999};
    cfg->ErrorLine = hooks.error_line;
    exp->kind = "graphite";
    exp->interval = 10s;
    exp->addr = addr;
    exp->keep = cfg;
    exp->tasks.emplace_back([cfg](std::stop_token st) { metrics::GraphiteWithConfig(*cfg, st); });
    return exp;
  }
  if (keyword == "tsdb" || keyword == "tsdb_debug") {
    bool debug = keyword == "tsdb_debug";
    exp->interval = debug ? 30s : 60s;
    exp->debug = debug;
    exp->addr = addr;
    const char* proxy = std::getenv(BV_HTTP_LOCAL_PROXY);
    if (addr.rfind("http", 0) == 0) {
      l.Infof(log_prefix, "Metrics: Connecting to [{}]: {}. [HTTP]", keyword, shown);
      auto cfg = std::make_shared<OpenHTTPTSDBConfig>();
      cfg->Addr = addr;
      cfg->Registry = reg;
      cfg->FlushInterval = Scaled(exp->interval, hooks);
      cfg->DurationUnit = 1ms;
      cfg->Prefix = tsdb_prefix;
      cfg->Debug = debug;
      cfg->BaseTags = TagsMap(tags);
      // The queue joins the two tasks below: the flusher fills it and the sender drains it, so a
      // slow post does not hold up the next flush.
      cfg->Send = std::make_shared<BodyQueue>(MAX_HTTP_REQ);
      cfg->MaxHttpOutstanding = MAX_HTTP_REQ;
      cfg->ProxyUrl = proxy ? proxy : "";
      cfg->Extra = TagsMap(extra);
      cfg->ApiEmail = apiEmail;
      cfg->ApiPassword = apiPassword;
      cfg->l = &l;
      cfg->logPrefix = log_prefix;
      cfg->Stats = exp->stats;
      exp->kind = "tsdb-http";
      exp->keep = cfg;
      exp->tasks.emplace_back([cfg](std::stop_token st) { runTsdbSend(*cfg, st); });
      exp->tasks.emplace_back([cfg](std::stop_token st) { RunHTTPTSDBFlushes(*cfg, st); });
      return exp;
    }
    l.Infof(log_prefix, "Metrics: Connecting to [{}]: {}. [TCP]. Debug={}", keyword, shown, debug);
    // The address is resolved once, here; later flushes dial this same result and do not see a
    // changed name record.
    auto a = platform::net::Resolve("tcp", addr);
    if (!a) {
      l.Errorf(log_prefix, "Could not resolve address: {} {}", shown, a.error().What());
      return nullptr;
    }
    auto cfg = std::make_shared<OpenTSDBConfig>();
    cfg->Addr = *a;
    cfg->Registry = reg;
    cfg->FlushInterval = Scaled(exp->interval, hooks);
    cfg->DurationUnit = 1ms;
    cfg->Prefix = tsdb_prefix;
    cfg->Debug = debug;
    cfg->BaseTags = TagsMap(tags);
    cfg->Extra = TagsMap(extra);
    cfg->Out = hooks.stdout_out;
    cfg->ErrorLine = hooks.error_line;
    exp->kind = "tsdb-tcp";
    exp->keep = cfg;
    exp->tasks.emplace_back([cfg](std::stop_token st) { OpenTSDBWithConfig(*cfg, st); });
    return exp;
  }
  if (keyword == "influx" || keyword == "influx_debug" || keyword == "influx_quiet") {
    if (addr.rfind("http", 0) != 0 && addr.rfind("tcp", 0) != 0 && addr.rfind("udp", 0) != 0) {
      l.Errorf(log_prefix, "Only HTTP|TCP|UDP endpoint for influx currently supported");
      return nullptr;
    }
    std::vector<std::string> pieces;
    size_t at = 0;
    for (;;) {
      size_t next = addr.find('^', at);
      pieces.push_back(addr.substr(at, next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    std::map<std::string, std::string> args;
    for (size_t i = 1; i < pieces.size(); ++i) {
      size_t eq = pieces[i].find('=');
      if (eq == std::string::npos) continue;
      args[pieces[i].substr(0, eq)] = pieces[i].substr(eq + 1);
    }
    const std::string& url = pieces[0];
    l.Infof(log_prefix, "Metrics: Connecting Influx to [{}]: {}. [HTTP|TCP|UDP]", keyword,
            RedactDestination(url));
    const char* proxy = std::getenv(BV_HTTP_LOCAL_PROXY);
    auto cfg = std::make_shared<OpenINFLUXConfig>();
    cfg->Addr = url;
    cfg->Registry = reg;
    exp->interval = keyword == "influx_debug" ? 30s : 60s;
    cfg->FlushInterval = Scaled(exp->interval, hooks);
    cfg->DurationUnit = 1ms;
    cfg->Prefix = tsdb_prefix;
    cfg->Debug = keyword == "influx_debug";
    cfg->Quiet = keyword == "influx_quiet";
    cfg->BaseTags = TagsMap(tags);
    cfg->Send = std::make_shared<SetQueue>(MAX_HTTP_REQ);
    cfg->MaxHttpOutstanding = MAX_HTTP_REQ;
    cfg->Client = std::move(client);
    cfg->ProxyUrl = proxy ? proxy : "";
    cfg->Extra = TagsMap(extra);
    cfg->Args = args;
    cfg->ApiEmail = apiEmail;
    cfg->ApiPassword = apiPassword;
    cfg->SenderLog = hooks.influx_sender_log;
    cfg->Out = hooks.stdout_out;
    cfg->FirstFlushDelay = hooks.influx_first_flush;
    cfg->Stats = exp->stats;
    exp->kind = "influx";
    exp->addr = url;
    exp->debug = cfg->Debug;
    exp->quiet = cfg->Quiet;
    exp->args = args;
    exp->keep = cfg;
    exp->tasks.emplace_back([cfg](std::stop_token st) { runSend(*cfg, st); });
    exp->tasks.emplace_back([cfg](std::stop_token st) {
      RunInfluxFlushes(*cfg, st);
      // The queue is closed only once the flush loop has returned.
      cfg->Send->Close();
    });
    return exp;
  }
  // An unknown keyword ends here with no error logged beyond the opening info line.
  return nullptr;
}

}  // namespace kit::legacy::cmetrics
