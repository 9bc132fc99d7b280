#include "cmd/zyproxy/entry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/zyproxy/client_config.h"
#include "cmd/zyproxy/signals.h"
#include "cmd/zyproxy/syslog_writer.h"
#include "cmd/zyproxy/validate.h"
#include "kit/legacy/common/reuse/reuse.h"
#include "kit/legacy/healthcheck/healthcheck.h"
#include "kit/legacy/logging/logging.h"
#include "kit/v1/logger/adapter/logstash/logstash.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/snmp/snmp.h"
#include "pkg/common/metrics/set_conf.h"
#include "pkg/common/prof/prof.h"
#include "pkg/common/tx/http/http.h"
#include "pkg/common/util/client_id.h"
#include "pkg/util/redact.h"
#include "pkg/util/zlog_sink.h"
#include "pkg/version/version.h"
#include "pkg/zyproxy/bootstrap/bootstrap.h"
#include "pkg/zyproxy/capability/capability.h"
#include "pkg/zyproxy/hostmetrics/hostmetrics.h"
#include "pkg/zyproxy/launcher/launcher.h"
#include "pkg/zyproxy/logstash/logstash.h"
#include "pkg/zyproxy/lookup/api.h"
#include "pkg/zyproxy/proxy.h"
#include "pkg/zyproxy/tagger/ensurer.h"
#include "pkg/zyproxy_client/client.h"
#include "platform/codepages/codepages.h"
#include "platform/flag/flag.h"
#include "platform/gotext/duration.h"
#include "schemas/start.h"
#include "zyagent-capability/agent_http.h"

namespace cmd::zyproxy {
namespace {

using Clock = std::chrono::steady_clock;
using util::LogLevel;

constexpr char kServiceName[] = "BVFAgent";

// Test hooks, in milliseconds: the silence before the low-traffic exit (checked four times as
// often), the wait before the client's health port opens and the wait before a fatal exit.
constexpr char kTestIdleLimitEnv[] = "ZYPROXY_TEST_IDLE_LIMIT_MS";
constexpr char kTestHealthWaitEnv[] = "ZYPROXY_TEST_HEALTH_WAIT_MS";
constexpr char kTestFatalWaitEnv[] = "ZYPROXY_TEST_FATAL_WAIT_MS";
// Test hook, in milliseconds: the whole of an orderly stop, the client's and the proxy's
// (kShutdownBudget).
constexpr char kTestShutdownBudgetEnv[] = "ZYPROXY_TEST_SHUTDOWN_BUDGET_MS";
// Test hook, in milliseconds: a shorter deadline of -test_snmp's poll than
// client::snmp::kTestPollDeadline.
constexpr char kTestSnmpDeadlineEnv[] = "ZYPROXY_TEST_SNMP_DEADLINE_MS";

std::optional<std::chrono::milliseconds> EnvMillis(const Env& env, const char* name) {
  std::string v = env.Get(name);
  if (v.empty()) return std::nullopt;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The client's stop, from the stop signal or the low-traffic exit to the end of the process, and
// its parts: the senders' time for what is queued, the wait for Close (past it the client is left
// behind, its queued items counted lost), and the log shipping's own close, in what is left.
struct ClientStopPlan {
  std::chrono::milliseconds budget, upload_grace, close_limit, shipping_close;
};

ClientStopPlan ClientStop(const Env& env) {
  std::chrono::milliseconds budget = zyproxy_client::kShutdownBudget;
  if (auto ms = EnvMillis(env, kTestShutdownBudgetEnv)) budget = *ms;
  // A try in flight notices the end of the grace within about a second: the close limit leaves
  // that and the stages after the senders room.
  return {budget, budget / 2, budget * 5 / 6, budget * 2 / 15};
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string Since(Clock::time_point start) {
  return platform::gotext::FormatDuration(Clock::now() - start);
}

std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// The log writers of the process and the action that flushes what they hold.
struct LogChain {
  std::vector<platform::zlog::WriterPtr> writers;
  std::function<void()> flush_shipping = [] {};
};

// Lines to a stdio stream, one call each.
platform::zlog::WriterPtr FileWriter(std::FILE* f) {
  return std::make_shared<platform::zlog::FuncWriter>([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    return platform::Ok();
  });
}

class Startup {
 public:
  Startup(const std::vector<std::string>& args, Runtime& rt) : args_(args), rt_(rt) {}

  [[noreturn]] void Run();

 private:
  void ParseCommandLine();
  void PrintVersion();
  std::optional<StartupError> PrepLogMultiWriter(util::LogSink& log);
  [[noreturn]] void RunSnmpTest(util::ZlogSink& base, int64_t company_id);
  [[noreturn]] void RunProxy(util::LogSink& l, const kit::v1::logger::Logger& zl,
                             const std::function<void()>& flush);
  [[noreturn]] void RunClient(util::LogSink& l, const kit::v1::logger::Logger& zl,
                              Clock::time_point start, const std::function<void()>& flush);

  const std::vector<std::string>& args_;
  Runtime& rt_;
  std::unique_ptr<platform::flag::FlagSet> fs_;
  Config c_;
  bool capability_ = false;
  LogChain chain_;
  kit::v1::logger::Logger final_zl_;
  // The metrics exporter; runs until the process ends.
  std::unique_ptr<kit::legacy::cmetrics::Exporter> metrics_exporter_;
};

void Startup::ParseCommandLine() {
  fs_ = std::make_unique<platform::flag::FlagSet>(args_.empty() ? "zyproxy" : args_[0]);
  RegisterFlags(*fs_, c_);
  std::vector<std::string> rest(args_.begin() + (args_.empty() ? 0 : 1), args_.end());
  auto st = fs_->Parse(rest);
  if (st) return;
  std::ostringstream usage;
  fs_->PrintUsage(usage);
  if (st.error().Is(platform::flag::kHelp)) {
    std::fputs(usage.str().c_str(), rt_.err);
    std::fflush(rt_.err);
    rt_.exiter.Exit(kExitOk);
  }
  std::fprintf(rt_.err, "%s\n%s", st.error().What().c_str(), usage.str().c_str());
  std::fflush(rt_.err);
  rt_.exiter.Exit(kExitUsage);
}

void Startup::PrintVersion() {
  std::fprintf(rt_.out, "%s\nUser Agent Base: %s\n",
               ::version::ServiceVersion(kServiceName).c_str(),
               ::version::GetUserAgentBase().c_str());
  std::fflush(rt_.out);
}

std::optional<StartupError> Startup::PrepLogMultiWriter(util::LogSink& log) {
  if (c_.stdout_ || !c_.syslog) {
    chain_.writers.push_back(FileWriter(rt_.out));
  }
  if (c_.syslog) {
    std::string tag = (args_.empty() ? std::string("zyproxy") : args_[0]) + " [" + c_.client_id +
                      "] [" + std::to_string(rt_.pid) + "]";
    auto w = SyslogWriter::Dial(rt_.syslog_path, std::move(tag));
    if (!w) return StartupError{kExitConfig, "Cannot set log name for program"};
    chain_.writers.push_back(platform::zlog::WriterPtr(std::move(*w)));
  }
  std::string upper = c_.logstash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.rfind("DISABLE", 0) == 0) {
    log.Log(LogLevel::kInfo, "Logs to logstash disabled");
  } else {
    ::zyproxy::logstash::Config cfg;
    cfg.Ident.Email = c_.api_email;
    cfg.Ident.Token = c_.api_pass;
    cfg.Ident.ClientId = c_.client_id;
    cfg.Ident.SiteId = c_.site_id;
    cfg.Endpoint.Server = c_.logstash;
    cfg.Endpoint.Proxy = c_.local_proxy;
    std::vector<kit::v1::logger::adapter::logstash::Option> options;
    if (!c_.IsProxy()) {
      // What the client's stop leaves for the last lines to leave (see ClientStop).
      options.push_back(kit::v1::logger::adapter::logstash::WithCloseDeadline(
          ClientStop(*rt_.env).shipping_close));
    }
    auto w = ::zyproxy::logstash::NewWriteCloser(log, cfg, "zyproxy", std::move(options));
    if (w) {
      chain_.writers.push_back(*w);
      chain_.flush_shipping = [w = *w] { w->Close(); };
      log.Log(LogLevel::kInfo, "Create logstash tee");
    } else {
      log.Log(LogLevel::kError, "Create logstash tee", {util::LogField{"error", w.error().What()}});
    }
  }
  return std::nullopt;
}

void Startup::RunSnmpTest(util::ZlogSink& base, int64_t company_id) {
  base.Log(LogLevel::kInfo, "Running in snmp test mode");
  auto meters = common::metrics::NewClientSnmpMetrics("");
  const auto& l = base.logger();
  std::chrono::nanoseconds deadline = client::snmp::kTestPollDeadline;
  // The hook only shortens the deadline.
  if (auto ms = EnvMillis(*rt_.env, kTestSnmpDeadlineEnv)) {
    deadline = std::min<std::chrono::milliseconds>(*ms, client::snmp::kTestPollDeadline);
  }
  auto st = client::snmp::CheckSNMP(
      {}, c_.snmp_community, c_.snmp_v3, c_.snmp_ip, c_.snmp_max_repetitions,
      c_.snmp_timeout_seconds, c_.snmp_retries, c_.snmp_max_cycle, company_id, l,
      l.Enabled(platform::zlog::Level::kDebug), meters, platform::trace::Tracer(), deadline);
  meters.Unregister();
  if (!st) l.Error().Err(st.error()).Msg("Failed SNMP Test");
  chain_.flush_shipping();
  rt_.exiter.Exit(kExitOk);
}

::zyproxy::ProxySettings ProxySettingsFromConfig(const Config& c, const std::string& program,
                                                 const Env& env) {
  ::zyproxy::ProxySettings s;
  s.proxyIP = ::zyproxy::launcher::ClientHost(c.proxy_host, c.host);
  s.basePort = c.base_port;
  s.sampleInterval = std::chrono::milliseconds(c.sample_interval);
  s.defaultSenderChannelLength = 10000;
  s.useSflowAgentAddress = c.sflow_agent_address;
  s.rpkiCache = c.rpki_cache;
  s.rpkiLocalCache = c.rpki_local_cache;
  s.rpkiBind = c.rpki_bind;
  s.proxyHttp = c.proxy_http;
  s.proxyHttpAllow = c.proxy_http_allow;
  s.autoUpdate = c.auto_update;
  auto& l = s.lookup;
  l.api_url = c.api;
  l.api_email = c.api_email;
  l.api_password = c.api_pass;
  l.snmp_file = c.snmp_file;
  l.remap_file = c.remap_file;
  l.site_id = c.site_id;
  l.user_agent_base = ::version::GetUserAgentBase();
  l.api_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(common::tx::http::API_TIMEOUT());
  auto& a = l.agent;
  a.geo = c.geo;
  a.servers = c.servers;
  a.metrics = c.metrics;
  a.log_level = c.log_level;
  a.tag_url = c.tag_url;
  a.orig_api = c.api;
  a.email = c.api_email;
  a.pass = c.api_pass;
  a.healthcheck = c.healthcheck;
  a.local_proxy = c.local_proxy;
  a.num_http_send = c.num_http_send;
  a.small_geo = c.geo_small;
  a.stdout_ = c.stdout_;
  a.syslog = c.syslog;
  a.proxy_snmp = c.proxy_snmp.empty() ? c.host : c.proxy_snmp;
  a.forked_pprof_host = c.forked_pprof_host;
  a.tls_cert_file = c.tls_cert_file;
  a.tls_key_file = c.tls_key_file;
  a.tls_ca_file = c.tls_ca_file;
  a.ip_mask_file = c.mask_file;
  a.dns_resolv = c.dns;
  a.rpki = c.rpki_cache;
  a.auto_create_devices = c.auto_create_devices;
  a.auto_create_plan_id = c.auto_create_plan_id;
  a.auto_create_sample_rate = c.auto_create_sample_rate;
  a.auto_create_dns = c.auto_create_dns;
  a.dialout_server = c.st_dialout_listener;
  a.http_udr = c.http_udr;
  a.tsdb_udr = c.tsdb_udr;
  a.sample_rate_metric = c.sample_metric;
  a.my_network = c.my_network;
  a.logstash = c.logstash;
  a.program = program;
  (void)env;
  return s;
}

void Startup::RunProxy(util::LogSink& l, const kit::v1::logger::Logger& zl,
                       const std::function<void()>& flush) {
  l.LogAlways(LogLevel::kInfo, "Running in Zyproxy Proxy mode");
  l.Log(LogLevel::kInfo, "Setting tags: " + Bracketed(ProxyMetricTags(c_, capability_)));
  // Capability mode: the reliable host map on the program's logger, the agent HTTP client for
  // the metrics exporter.
  std::shared_ptr<common::tx::http::RoundTripper> agent_http;
  if (capability_) {
    l.Log(LogLevel::kInfo, "Running as capability, using agent HTTP client for metrics");
    zyagent_capability::SetupGlobalReliableHostMap(zl);
    agent_http = zyagent_capability::NewTarvexHTTPClient();
  }
  metrics_exporter_ = common::metrics::SetConf(c_.metrics, ProxyMetricTags(c_, capability_),
                                               final_zl_, &c_.api_email, &c_.api_pass, agent_http);
  // The program path clients are started with: the running executable, so that a relative
  // path or a changed working directory cannot start another program.
  std::string program = args_.empty() ? std::string("zyproxy") : args_[0];
  std::error_code ec;
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) program = self;

  ::zyproxy::ProxyDeps deps;
  // After a self-upgrade the process ends without closing the proxy; the logs go out first.
  deps.exit = [flush](int code) {
    flush();
    std::_Exit(code);
  };
  // The Prometheus metrics manager, in every proxy run: the forwarder and the senders register
  // their collectors in it, and the capability server gathers it.
  auto manager = ::zyproxy::capability::NewMetricsManager(
      zl, [env = rt_.env](const char* name) { return env->Get(name); });
  ::zyproxy::ProxySettings settings = ProxySettingsFromConfig(c_, program, *rt_.env);
  settings.promManager = manager;
  auto proxy = ::zyproxy::NewZyproxyProxy(zl, std::move(settings), std::move(deps));
  if (!proxy) {
    rt_.exiter.CriticalError(l, flush, "Cannot start proxy: " + proxy.error().What(), kExitConfig);
  }
  ::zyproxy::ZyproxyProxy* p = proxy->get();
  const std::string flow_addr = c_.host + ":" + std::to_string(c_.port);
  l.LogAlways(LogLevel::kInfo, "Zyproxy Proxy Ready to go. Listening on " + flow_addr);
  platform::codepages::DropCodePages();

  // The run context of the side tasks. They last until the process ends; when this function is
  // left another way (an exit that unwinds, as under test), the context stops and the proxy
  // closes before the tasks are joined, so that none of them waits on the other.
  struct RunTasks {
    std::stop_source ctx;
    ::zyproxy::ZyproxyProxy* proxy;
    std::vector<std::jthread> threads;
    ~RunTasks() {
      ctx.request_stop();
      proxy->Close();
      threads.clear();
    }
  } run{{}, p, {}};
  auto& tasks = run.threads;
  tasks.emplace_back([this, p, flow_addr, &l, flush] {
    std::optional<int> rcvbuf;
    if (c_.rcvbuf_size > 0) rcvbuf = static_cast<int>(c_.rcvbuf_size);
    auto st = p->listener().Run(flow_addr, c_.http, rcvbuf, c_.st_tcp_bind, c_.st_udp_bind);
    if (!st) {
      l.LogAlways(LogLevel::kError, "failed to run ZyProxy Proxy", {{"error", st.error().What()}});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      rt_.exiter.CriticalError(l, flush, "Cannot run proxy", kExitConfig);
    }
  });

  if (!c_.healthcheck.empty() && c_.healthcheck != "off") {
    std::chrono::nanoseconds wait = kit::legacy::healthcheck::INIT_TIME;
    if (auto ms = EnvMillis(*rt_.env, kTestHealthWaitEnv)) wait = *ms;
    std::string addr = c_.healthcheck + ":" + std::to_string(c_.port + 1);
    tasks.emplace_back([p, addr, wait, zl, stop = run.ctx.get_token()] {
      auto wrapped = kit::legacy::logging::Wrap(zl);
      kit::legacy::healthcheck::RunWithContextListener(
          stop, wait, kit::legacy::common::reuse::Listen, addr,
          [p] { return p->GetStatus(); }, nullptr, *wrapped);
    });
  }

  // Ends before the proxy and its tasks: it forwards into the proxy.
  std::unique_ptr<::zyproxy::bootstrap::Bootstrapper> bootstrapper;
  if (!c_.bootstrap_devices.empty()) {
    auto identity = ::zyproxy::lookup::ProcessIdentity(c_.api_email, c_.api_pass,
                                                       ::version::GetUserAgentBase());
    auto devices = ::zyproxy::lookup::GetAllDevicesInfo(c_.api, identity, c_.local_proxy,
                                                        common::tx::http::API_TIMEOUT(),
                                                        c_.bootstrap_devices, c_.site_id, l);
    if (!devices) {
      rt_.exiter.CriticalError(l, flush,
                               "Error validating info at " + c_.api + ": " + devices.error().What(),
                               kExitConfig);
    }
    if (!devices->has_value()) {
      rt_.exiter.CriticalError(l, flush, "Error validating info: (no device found)", kExitConfig);
    }
    if ((*devices)->empty()) {
      rt_.exiter.CriticalError(
          l, flush, "Error validating info: (no device found, add a device before launching agent)",
          kExitConfig);
    }
    l.Log(LogLevel::kInfo, "API checked: " + std::to_string((*devices)->size()) + " devices found");
    ::zyproxy::ZyproxyForwarder& fwdr = p->fwdr();
    bootstrapper = ::zyproxy::bootstrap::Bootstrap(
        c_.bootstrap_devices, **devices,
        [&fwdr](const std::string& ip, std::vector<uint8_t> datagram) {
          auto addr = ::zyproxy::IpAddr::Parse(ip);
          if (!addr) return;
          fwdr.Forward(*addr, proxy::flow::SharedBytes::From(std::move(datagram)));
        },
        [&fwdr](int64_t device_id) { return fwdr.GetHostPortForDeviceId(device_id); },
        c_.http_udr == "auto" ? flow_addr : std::string(), zl);
  }

  std::stop_source& run_ctx = run.ctx;
  std::vector<std::string> all_args = args_;
  tasks.emplace_back(
      [p, &run_ctx] { p->StartHCLogTicker(run_ctx.get_token(), std::chrono::hours(1)); });
  tasks.emplace_back([p, &run_ctx, all_args] {
    p->StartProcessLogTicker(run_ctx.get_token(), all_args, ::zyproxy::DefaultRedactFlags(),
                             std::chrono::hours(24));
  });

  SignalInbox inbox(1);
  // The capability server; stopped on the way out, or by its own stop token when this function
  // is left another way.
  std::jthread capability_server;
  if (capability_) {
    capability_server = std::jthread([&inbox, &l, zl, manager, env = rt_.env](std::stop_token st) {
      ::zyproxy::capability::RunServer(
          st, [&inbox, &l](const std::string& reason) { TriggerShutdown(inbox, l, reason); },
          manager, zl, {}, [env](const char* name) { return env->Get(name); });
    });
    std::chrono::nanoseconds interval = std::chrono::seconds(60);
    if (auto text = rt_.env->Get("TARVEX_SCRAPE_METRICS_INTERVAL"); !text.empty()) {
      if (auto d = platform::gotext::ParseDuration(text)) interval = *d;
    }
    tasks.emplace_back([p, &run_ctx, interval] {
      p->fwdr().RunFPSUpdater(run_ctx.get_token(), "127.0.0.1", interval);
    });
    tasks.emplace_back([p, &run_ctx] {
      p->fwdr().RunDeviceCountUpdater(run_ctx.get_token(), std::chrono::seconds(97));
    });
  }

  if (!capability_) {
    ::zyproxy::hostmetrics::SetOutput(c_.servers, c_.client_id);
    ::zyproxy::hostmetrics::SetUserId(c_.api_email, c_.api_pass);
    ::zyproxy::hostmetrics::SetProxy(c_.local_proxy);
    tasks.push_back(::zyproxy::hostmetrics::StartTask(zl));
  }

  SignalRouter router({SIGQUIT, SIGINT, SIGTERM}, inbox);
  RunProxySignalLoop(inbox, l);
  // The proxy's stop, from the signal to the exit, takes at most the budget (30 s) whatever its
  // peers do. Its own waits are bounded (a lookup in flight is cancelled, the config poll's
  // requests end, the clients get at most 7.5 s to end before they are killed and reaped), and
  // should one still run long, the process exits at five sixths of the budget with the code of an
  // orderly stop, leaving the rest to the end of its last writes.
  std::chrono::milliseconds budget = zyproxy_client::kShutdownBudget;
  if (auto ms = EnvMillis(*rt_.env, kTestShutdownBudgetEnv)) budget = *ms;
  const std::chrono::milliseconds shutdown_limit = budget * 5 / 6;
  // Ends the process should the stop below outlast its limit.
  std::jthread shutdown_watch([this, &l, shutdown_limit](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, st, shutdown_limit, [] { return false; }) || st.stop_requested()) return;
    l.LogAlways(LogLevel::kError, "proxy shutdown took longer than " +
                                      platform::gotext::FormatDuration(shutdown_limit) +
                                      ", exiting now");
    rt_.exiter.Exit(kExitOk);
  });
  p->Close();
  // The logs go out before the pause, so that they are shipped however the process ends.
  flush();
  // The capability server answers until the end (a reload that follows the one that asked for
  // the shutdown still learns that one is on its way), then stops gracefully within its own
  // limit and takes its socket file with it.
  rt_.sleep(std::chrono::seconds(1), {});
  if (capability_server.joinable()) {
    capability_server.request_stop();
    capability_server.join();
  }
  shutdown_watch.request_stop();
  shutdown_watch.join();
  rt_.exiter.Exit(kExitOk);
}

void Startup::RunClient(util::LogSink& l, const kit::v1::logger::Logger& zl,
                        Clock::time_point start, const std::function<void()>& flush) {
  if (c_.custom_cols.empty()) {
    rt_.exiter.CriticalError(l, flush, "coding error: empty custom columns", kExitCredentials);
  }
  c_.servers = Trim(c_.servers);
  // From here a signal is noticed instead of ending the process: during the sleep and the
  // construction it makes start-up end with code 51, construction's waits on the web API ending
  // at once.
  SignalInbox inbox(0);
  SignalRouter router({SIGQUIT, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}, inbox);
  if (c_.sleep > 0) {
    rt_.new_session();
    l.Log(LogLevel::kInfo, "Sleeping " + std::to_string(c_.sleep) + " ms before continuing");
    rt_.sleep(std::chrono::milliseconds(c_.sleep), inbox.Signalled());
  }
  l.Log(LogLevel::kInfo, "Setting tags: " + Bracketed(ClientMetricTags(c_, capability_)));
  bool local_proxy_parsed = false;
  if (!c_.local_proxy.empty()) {
    if (auto parsed = common::tx::http::ParseProxyURL(c_.local_proxy); parsed) {
      local_proxy_parsed = true;
      l.Log(LogLevel::kInfo, "Using local proxy: " + util::RedactUrlPassword(c_.local_proxy));
    } else {
      l.Log(LogLevel::kError, "Unable to parse local proxy to url. No local proxy will be used.",
            {{"error", parsed.error().What()},
             {"local_proxy_str", util::RedactUrlPassword(c_.local_proxy)}});
    }
  }

  // Capability mode: the reliable host map, and agent HTTP clients for the metrics exporter and
  // for the web-API writes.
  std::shared_ptr<common::tx::http::RoundTripper> agent_metrics_http, agent_api_http;
  if (capability_) {
    l.Log(LogLevel::kInfo, "Running as capability, using agent HTTP client for metrics");
    zyagent_capability::SetupGlobalReliableHostMap(zl);
    agent_metrics_http = zyagent_capability::NewTarvexHTTPClient();
    agent_api_http = zyagent_capability::NewTarvexHTTPClient();
  }
  metrics_exporter_ = common::metrics::SetConf(c_.metrics, ClientMetricTags(c_, capability_), zl,
                                               &c_.api_email, &c_.api_pass, agent_metrics_http);

  zyproxy_client::ClientConfig cc = MakeClientConfig(c_, zl);
  cc.apiHttpClient = agent_api_http;
  if (!local_proxy_parsed) cc.localProxyURL.clear();
  // The process's own figures in the Prometheus text format, at "/metrics" of the HTTP listener;
  // the client's own families join them in the global view.
  auto prom_manager = kit::v1::metrics::Manager::New({kit::v1::metrics::WithLogger(zl)});
  cc.metricsHandler = MetricsRoute(*prom_manager);
  cc.metricsRegisterer = prom_manager->GlobalRegisterer();
  // Test hooks: a shorter silence before the low-traffic exit, a shorter wait before the health
  // port opens.
  if (auto ms = EnvMillis(*rt_.env, kTestIdleLimitEnv)) {
    cc.lowTrafficDuration = *ms;
    cc.lowTrafficCheck = std::max<std::chrono::nanoseconds>(*ms / 4, std::chrono::milliseconds(10));
  }
  const ClientStopPlan stop_plan = ClientStop(*rt_.env);
  cc.uploadGrace = stop_plan.upload_grace;
  cc.onLowTraffic = [&inbox] { inbox.TryPutExit(kExitLowTraffic); };
  cc.stop = inbox.Signalled();
  auto client = zyproxy_client::NewZyproxyClient(std::move(cc));
  if (inbox.PendingSignals() > 0 ||
      (!client && client.error().Is(zyproxy_client::ErrorStartStopped))) {
    rt_.exiter.ShutdownEarly(l, flush, "Signaled during startup after " + Since(start),
                             kExitSignaledDuringStartup);
  }
  if (!client) {
    std::string msg = "Cannot start client after " + Since(start) + ": " + client.error().What();
    if (zyproxy_client::IsAddressInUse(client.error())) {
      rt_.exiter.ShutdownEarly(l, flush, msg, kExitAddressInUse);
    }
    rt_.exiter.CriticalError(l, flush, msg, kExitConfig);
  }
  l.LogAlways(LogLevel::kInfo, "Ready to go. Listening for " + c_.type + " on " + c_.host + ":" +
                                   std::to_string(c_.port) + "; startup took " + Since(start));
  if (auto st = (*client)->Run(); !st) {
    rt_.exiter.CriticalError(l, flush,
                             "Cannot run client after " + Since(start) + ": " + st.error().What(),
                             kExitCredentials);
  }
  // Started: the code of start-up need not stay mapped.
  platform::codepages::DropCodePages();

  std::jthread health;
  if (c_.healthcheck.empty() || c_.healthcheck == "off") {
    l.Log(LogLevel::kInfo, "Turning off healthcheck");
  } else {
    std::chrono::nanoseconds wait = kit::legacy::healthcheck::INIT_TIME;
    if (auto ms = EnvMillis(*rt_.env, kTestHealthWaitEnv)) wait = *ms;
    std::string addr = c_.healthcheck + ":" + std::to_string(c_.port + 1);
    zyproxy_client::Client* cl = client->get();
    health = std::jthread([this, &l, flush, addr, wait, cl, zl] {
      auto wrapped = kit::legacy::logging::Wrap(zl);
      kit::legacy::healthcheck::RunWithContextListener(
          std::stop_token(), wait, kit::legacy::common::reuse::ReusableListener, addr,
          [cl] { return cl->GetStatus(); },
          [cl](std::string_view cmd) { return cl->HandleCmd(cmd); }, *wrapped);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      rt_.exiter.CriticalError(l, flush, "Cannot run client -- healthcheck failed", kExitConfig);
    });
  }

  common::prof::Profiling profiling(common::prof::NewGperfCpuProfiler(), {});
  common::prof::Switch profiling_switch(profiling, c_.client_id, l);
  int code = RunClientSignalLoop(inbox, l, [&] { profiling_switch.Toggle(); });

  // Every way out (a stop signal, SIGUSR1, the low-traffic exit) stops in order within the one
  // budget whatever the ingest and the other peers do: Close (whose senders give up queued
  // batches at the upload grace) is waited for up to its limit and otherwise left behind, the last
  // line names what was lost, the log shipping gets what is left, and the process ends.
  const auto stop_start = Clock::now();
  std::promise<void> closed;
  std::future<void> close_done = closed.get_future();
  std::jthread closer([&] {
    (*client)->Close();
    closed.set_value();
  });
  const bool in_time =
      close_done.wait_until(stop_start + stop_plan.close_limit) == std::future_status::ready;
  const zyproxy_client::Client::Dropped dropped = (*client)->DroppedAtClose();
  // The counts go out as numbers, as in the client's own close summary.
  const auto last_line = [&zl, dropped](platform::zlog::Level level, const std::string& message) {
    zl.Always()
        .WithLevel(level)
        .Int("batches_dropped", dropped.batches)
        .Int("records_dropped", dropped.records)
        .Int("batches_in_flight", dropped.batches_in_flight)
        .Int("records_in_flight", dropped.records_in_flight)
        .Msg(message);
  };
  if (!in_time) {
    last_line(platform::zlog::Level::kError,
              "Client did not close within " +
                  platform::gotext::FormatDuration(stop_plan.close_limit) +
                  ", exiting anyway; queued items lost: " +
                  std::to_string((*client)->Backlogs().Total()));
  }
  // Counts of lines held back that no line has told of yet go out before the last line.
  platform::zlog::WriteHeldLines(zl, true);
  if (code == kExitLowTraffic) {
    last_line(platform::zlog::Level::kWarn,
              "Low traffic shutdown complete, using code " + std::to_string(code));
  } else {
    last_line(platform::zlog::Level::kInfo,
              "Graceful shutdown complete, using code " + std::to_string(code));
  }
  std::promise<void> flushed;
  std::future<void> flush_done = flushed.get_future();
  std::jthread flusher([&] {
    flush();
    flushed.set_value();
  });
  flush_done.wait_until(stop_start + stop_plan.budget);
  rt_.exiter.Exit(code);
}

void Startup::Run() {
  ParseCommandLine();
  if (c_.v) {
    PrintVersion();
    rt_.exiter.Exit(kExitOk);
  }
  auto level = platform::zlog::ParseLevel(c_.log_level);
  if (!level) {
    rt_.exiter.LogAndDie(
        [&] {
          std::fprintf(rt_.out, "Invalid log level: %s\n", level.error().What().c_str());
          std::fflush(rt_.out);
        },
        kExitConfig);
  }
  util::ZlogSink base(platform::zlog::Logger(FileWriter(c_.stdout_ ? rt_.out : rt_.err), *level));
  capability_ = IsCapability(*rt_.env);

  ValidationDeps deps;
  deps.env = rt_.env;
  deps.file_exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  deps.fetch_proxy_client_id = [this, &base](const Config& c) {
    return rt_.fetch_proxy_client_id(c, base);
  };
  deps.ensure_tagging = [&base](const Config& c) {
    return ::zyproxy::tagger::SettleTagging(
        {c.tag_url, c.api_email, c.api_pass, c.my_network, c.dns, c.region, c.local_proxy},
        base.logger());
  };
  auto err = SetOrValidateFlagVars(c_, capability_, base, deps);
  if (!err) err = PrepLogMultiWriter(base);
  if (err)
    rt_.exiter.CriticalError(
        base, [] {}, err->message, err->code);

  auto id = common::util::ParseDeviceId(c_.client_id);
  if (!id) {
    // An unusable client id is a configuration failure, not a normal end.
    rt_.exiter.CriticalError(base, chain_.flush_shipping,
                             "Unable to parse company id from client: " + c_.client_id,
                             kExitConfig);
  }
  if (c_.test_snmp) RunSnmpTest(base, id->company_id);

  Clock::time_point start = Clock::now();
  kit::v1::logger::Options options;
  auto final_level = platform::zlog::ParseLevel(c_.log_level);
  options.level = final_level ? *final_level : *level;
  options.writer = platform::zlog::NewMultiWriter(chain_.writers);
  options.caller = true;
  options.json_kvs = true;
  auto built = kit::v1::logger::NewLoggerWithOptions(options);
  kit::v1::logger::Logger final_zl =
      built.logger.With()
          .Int("company_id", id->company_id)
          .Int("device_id", id->device_id)
          .Str("device_name", id->device_name)
          .Str("name", c_.IsProxy() ? "zyproxy-proxy" : "zyproxy-client")
          .Str("binary_name", args_.empty() ? "" : args_[0])
          .Int("pid", rt_.pid)
          .Logger();
  final_zl_ = final_zl;
  if (const auto& fd = rt_.fd_limit) {
    final_zl.Info()
        .Int("before", fd->before)
        .Int("after", fd->after)
        .Int("hard", fd->hard)
        .Msg("Open files limit (RLIMIT_NOFILE)");
  }
  util::ZlogSink final_log(final_zl);
  std::function<void()> flush = [this, final_zl, final_flush = built.flush] {
    platform::zlog::WriteHeldLines(final_zl, true);
    final_flush();
    chain_.flush_shipping();
  };
  if (c_.IsProxy()) {
    RunProxy(final_log, final_zl, flush);
  }
  RunClient(final_log, final_zl, start, flush);
}

}  // namespace

bool IsCapability(const Env& env) {
  return !env.Get("TARVEX_AGENT_ID").empty() && !env.Get("TARVEX_API_EMAIL").empty() &&
         !env.Get("TARVEX_API_TOKEN").empty();
}

std::vector<std::string> ProxyMetricTags(const Config& c, bool capability) {
  std::vector<std::string> tags = {
      "ver=" + ::version::VersionTag(),
      std::string("proxyid=") + (capability ? "flowrelay" : "zyproxy")};
  std::vector<std::string> parts;
  std::stringstream ss(c.client_id);
  for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
  if (!c.client_id.empty() && c.client_id.back() == ':') parts.emplace_back();
  tags.push_back("zyproxydid=" + (parts.size() == 3 ? parts[2] : std::string()));
  return tags;
}

std::vector<std::string> ClientMetricTags(const Config& c, bool capability) {
  return {"ver=" + ::version::VersionTag(), "ft=" + c.type,
          std::string("dt=") + (capability ? "flowrelay" : "agent"), "level=primary"};
}

Runtime ProcessRuntime() {
  static ProcessEnv env;
  Runtime rt;
  rt.env = &env;
  rt.pid = static_cast<int>(getpid());
  if (auto ms = EnvMillis(env, kTestFatalWaitEnv)) {
    Exiter::Hooks hooks;
    hooks.fatal_wait = *ms;
    rt.exiter = Exiter(std::move(hooks));
  }
  rt.sleep = [](std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
  };
  rt.new_session = [] { (void)setsid(); };
  rt.start_schemas = [] { return schemas::Start(); };
  rt.fetch_proxy_client_id = [](const Config& c, util::LogSink& log) {
    auto identity =
        ::zyproxy::lookup::ProcessIdentity(c.api_email, c.api_pass, ::version::GetUserAgentBase());
    return ::zyproxy::lookup::GetZyproxyProxyCID(c.api, identity, c.local_proxy,
                                                 common::tx::http::API_TIMEOUT(), log);
  };
  return rt;
}

void Main(const std::vector<std::string>& args, Runtime& rt) {
  // Schema start-up comes before everything else. A failure (a REST path pattern that does not
  // compile: "Pattern initialization failed: ...") is printed and ends the process at once with
  // 1, without the fatal wait.
  if (rt.start_schemas) {
    if (platform::Status st = rt.start_schemas(); !st) {
      std::fprintf(rt.err, "%s\n", st.error().What().c_str());
      std::fflush(rt.err);
      rt.exiter.Exit(1);
    }
  }
  Startup s(args, rt);
  s.Run();
}

}  // namespace cmd::zyproxy
