// The proxy object: builds, in a fixed order, the device registry, the forwarder and the
// listener, starts the poll for changed devices, and takes them down in a fixed order. It also
// reports its state: the status text of the health port and the periodic health and process
// logs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/metrics/proxy_metrics.h"
#include "pkg/rpki/rpki.h"
#include "pkg/util/logged_wg/logged_wg.h"
#include "pkg/util/zlog_sink.h"
#include "pkg/zyproxy/forwarder.h"
#include "pkg/zyproxy/forwardproxy/forwardproxy.h"
#include "pkg/zyproxy/launcher/launcher.h"
#include "pkg/zyproxy/listener.h"
#include "pkg/zyproxy/lookup/registry.h"
#include "platform/result/result.h"

namespace zyproxy {

// What the proxy is built from: the proxy's flags.
struct ProxySettings {
  std::string proxyIP;  // the address clients listen on (-proxy_host, else -host)
  int64_t basePort = 0;
  std::chrono::milliseconds sampleInterval{15000};
  size_t defaultSenderChannelLength = 10000;
  bool useSflowAgentAddress = false;
  std::string rpkiCache, rpkiLocalCache, rpkiBind;
  std::string proxyHttp, proxyHttpAllow;
  bool autoUpdate = false;
  // The registry's settings; its `agent` member carries what every client inherits.
  lookup::LookupSettings lookup;
  // Where the forwarder and the senders register their Prometheus collectors (none: nowhere).
  std::shared_ptr<kit::v1::metrics::Manager> promManager;
};

// Collaborators the caller provides.
struct ProxyDeps {
  // Makes a device's sender; empty: senders over the proxy's own client launcher.
  SenderFactory new_sender;
  // Replaces the registry's address lookup (tests); empty: the registry built here.
  DeviceLookup lookup;
  lookup::LookupDeps lookup_deps;
  // Ends the process after a self-upgrade; empty: at once, with the upgrade's exit code.
  std::function<void(int)> exit;
};

class ZyproxyProxy {
 public:
  ~ZyproxyProxy();
  ZyproxyProxy(const ZyproxyProxy&) = delete;
  ZyproxyProxy& operator=(const ZyproxyProxy&) = delete;

  // Stops the proxy: the proxy context, the listener (which ends with closing every sender),
  // the client processes (ended within the launcher's bound, killed when they do not end), then
  // the meters. A second call only logs.
  void Close();

  // The health port's status text: the connected devices and the unregistered sources
  // (StatusText), then "<n> Datagrams Dropped At The Flow Socket" (the kernel's drops).
  std::string GetStatus() const;
  // Logs the two lists at once and then at every tick, until `ctx` ends.
  void StartHCLogTicker(std::stop_token ctx, std::chrono::nanoseconds period,
                        util::logged_wg::TickWait tick = {});
  // Logs the masked command line, the build line and the uptime at once and at every tick.
  void StartProcessLogTicker(std::stop_token ctx, const std::vector<std::string>& cliArgs,
                             const std::vector<std::string>& redactFlags,
                             std::chrono::nanoseconds period, util::logged_wg::TickWait tick = {});

  ZyproxyListener& listener() { return *listener_; }
  ZyproxyForwarder& fwdr() { return *fwdr_; }
  // The RPKI cache and the forward proxy when their flags started them, else null.
  const rpki::Cache* rpkiCache() const { return rpki_.get(); }
  const forwardproxy::ForwardProxy* forwardProxy() const { return forwardProxy_.get(); }

 private:
  friend platform::Result<std::unique_ptr<ZyproxyProxy>> NewZyproxyProxy(Logger l,
                                                                         ProxySettings settings,
                                                                         ProxyDeps deps);
  explicit ZyproxyProxy(Logger l);

  Logger l_;
  util::ZlogSink sink_;
  std::unique_ptr<launcher::Launcher> launcher_;  // outlives the senders
  std::unique_ptr<rpki::Cache> rpki_;  // its RTR server serves routers while the proxy runs
  std::unique_ptr<forwardproxy::ForwardProxy> forwardProxy_;
  std::unique_ptr<common::metrics::ProxyMetrics> metrics_;
  std::stop_source ctx_;  // the proxy context
  std::unique_ptr<lookup::AgentLookup> agentLookup_;
  std::unique_ptr<ZyproxyForwarder> fwdr_;
  std::unique_ptr<ZyproxyListener> listener_;
  std::jthread poll_;
  // The daily self-upgrade, with -auto_update only.
  std::jthread update_;
  std::atomic<bool> closeCalled_{false};
  bool built_ = false;  // construction finished
};

platform::Result<std::unique_ptr<ZyproxyProxy>> NewZyproxyProxy(Logger l, ProxySettings settings,
                                                                ProxyDeps deps);

// Entries of each list that the status answer and the hourly listing show at most (the failed
// sources alone may number 20,000); their counts are always whole.
inline constexpr size_t kStatusListMax = 100;

// A list as the status shows it: at most kStatusListMax entries and the whole count.
struct StatusList {
  std::vector<std::string> entries;
  size_t total = 0;
};

// The connected senders and the most recent unregistered sources, kStatusListMax of each at most.
StatusList ConnectedList(const ZyproxyForwarder& fwdr);
StatusList UnregisteredList(const ZyproxyForwarder& fwdr);

// Writes the connected and the unregistered lists once, in one record with the prefix "[HC]":
// the message "<n> connected, <m> unregistered", each count followed by "(<k> not listed)" when
// its list was cut short; the counts again as the fields "connected" and "unregistered", and the
// entries joined by "; " as "connected_list" and "unregistered_list".
void logStatuses(const ZyproxyForwarder& fwdr, const Logger& l);
void logStatusLists(const StatusList& connected, const StatusList& unregistered, const Logger& l);

// The status text of the lists: each count, its entries one a line, and
// "... <k> more not listed" after a list cut short.
std::string StatusText(const StatusList& connected, const StatusList& unregistered);
// "N Datagrams Dropped At Full Sender Queues", then a line "* <client id>: <count>" for each of
// the devices that lost the most (kStatusListMax at most, largest first) and how many more.
std::string QueueDropsText(const ZyproxyForwarder& fwdr);

// The command line as the daily log shows it: an argument that sets a listed flag
// ("-name=value", the match anywhere in the argument) becomes "-name=*****"; the argument after
// a bare "-name" or "--name" becomes "*****"; URL user information is hidden in every other
// argument.
std::vector<std::string> sanitize(const std::vector<std::string>& cliArgs,
                                  const std::vector<std::string>& redactFlags);

// The flags the process log masks: util::SecretFlags, the API credentials and the SNMP and
// telemetry secrets.
std::vector<std::string> DefaultRedactFlags();

}  // namespace zyproxy
