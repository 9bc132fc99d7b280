// snmppoll counters [client flags] -custom_cols NAME=id,... [-interval 10s] [-sample_metric N]
//                   [-await_line]
//
// Sets up the session as a device client does (-snmp_ip, -snmp_community, -snmp_v3,
// -snmp_max_repetitions, -snmp_timeout_seconds, -snmp_retries; port 161), runs the counter
// poller's priming poll, pauses for -interval, runs a second combined poll and prints its
// records on stdout, one JSON object a line (the record form bvfcat prints). With -await_line it
// also waits, after the priming poll, for one line on stdin (it writes "primed" on stderr first),
// so that a test can change the agent's data in between. Log lines go to stderr.
#include "test/tools/snmppoll/counters.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <thread>

#include "kit/v1/logger/logger.h"
#include "pkg/client/snmp/interface_limiter/interface_tracker.h"
#include "pkg/client/snmp/metrics/poll.h"
#include "pkg/client/snmp/util/util.h"
#include "platform/flag/flag.h"
#include "platform/gotext/duration.h"

namespace snmppoll {

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "snmppoll: %s\n", text.c_str());
  return 1;
}

// "NAME=id,NAME=id"; pieces without "=" are skipped.
bool ParseColumns(const std::string& text, customs::ColumnMap& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    uint32_t id = 0;
    const char* b = piece.data() + eq + 1;
    const char* e = piece.data() + piece.size();
    auto [ptr, ec] = std::from_chars(b, e, id);
    if (b == e || ec != std::errc() || ptr != e) return false;
    out[piece.substr(0, eq)] = id;
  }
  return !out.empty();
}

}  // namespace

int Counters(const std::vector<std::string>& args) {
  platform::flag::FlagSet flags("snmppoll counters");
  std::string ip, community, v3, cols, interval;
  int64_t max_reps = 50, timeout = 5, retries = 0, sample_metric = 1, max_cycle = 500;
  bool debug = false, await_line = false;
  flags.String(&ip, "snmp_ip", "", "IP Address to poll for SNMP data");
  flags.String(&community, "snmp_community", "", "SNMP community");
  flags.String(&v3, "snmp_v3", "", "SNMP V3 Info");
  flags.Int(&max_reps, "snmp_max_repetitions", 50, "max repetitions of GETBULK");
  flags.Int(&timeout, "snmp_timeout_seconds", 5, "the timeout setting for snmp polling");
  flags.Int(&retries, "snmp_retries", 0, "the retries setting for snmp polling");
  flags.Int(&max_cycle, "snmp_max_cycle", 500, "interfaces the limiter keeps");
  flags.Int(&sample_metric, "sample_metric", 1,
            "Sample Rate to use for metrics like SNMP counters");
  flags.String(&cols, "custom_cols", "", "custom columns NAME=id,...");
  flags.String(&interval, "interval", "10s", "pause between the priming and the printed poll");
  flags.Bool(&await_line, "await_line", false, "after the priming poll, wait for a stdin line");
  flags.Bool(&debug, "debug", false, "debug lines");
  if (auto s = flags.Parse(args); !s) return Fail(s.error().What());
  if (!flags.Args().empty()) return Fail("counters takes no arguments");
  customs::ColumnMap columns;
  if (!ParseColumns(cols, columns)) return Fail("bad or empty -custom_cols: " + cols);
  auto pause = platform::gotext::ParseDuration(interval);
  if (!pause || pause->count() < 0) return Fail("bad -interval: " + interval);

  auto [log, flush] =
      kit::v1::logger::NewLogger({kit::v1::logger::WithLevel(debug ? "debug" : "info"),
                                  kit::v1::logger::WithWriter(platform::zlog::Stderr())});
  auto session =
      client::snmp::util::InitSNMP({}, log, debug, community, v3, ip, max_reps, timeout, retries);
  if (!session) {
    flush();
    return Fail(session.error().What());
  }
  client::snmp::metrics::MibSessionAdaptor adaptor(**session);
  client::snmp::interface_limiter::InterfaceTracker tracker(max_cycle, log);
  client::snmp::metrics::RecordQueue queue(1);
  auto poller = client::snmp::metrics::NewPoller(
      log, adaptor, &tracker, static_cast<uint64_t>(sample_metric),
      customs::NewCustomColumn(columns), queue, common::metrics::ClientSnmpMetrics{},
      platform::trace::Tracer());
  if (auto primed = poller->Poll(); !primed) {
    flush();
    return Fail("priming poll: " + primed.error().What());
  }
  std::this_thread::sleep_for(*pause);
  if (await_line) {
    std::fprintf(stderr, "primed\n");
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
  }
  auto records = poller->Poll();
  flush();
  if (!records) return Fail("poll: " + records.error().What());
  for (const auto& r : *records) {
    auto json = r->MarshalJSON();
    if (!json) return Fail(json.error().What());
    std::printf("%s\n", json->c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace snmppoll
