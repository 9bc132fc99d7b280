// The device registry: which registered device sends from an address (creating it in the web API
// when allowed), the devices handed out with the fingerprints of their launch specs, and the
// poller that stops the clients of changed or removed devices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "pkg/common/metrics/named.h"
#include "pkg/common/tx/http/http.h"
#include "pkg/proxy/lookup/remap/remap.h"
#include "pkg/util/log_sink.h"
#include "pkg/zyproxy/lookup/api.h"
#include "pkg/zyproxy/lookup/device.h"
#include "pkg/zyproxy/lookup/resolver.h"
#include "platform/rate/token_bucket.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"

namespace zyproxy::lookup {

// The budget of new-source lookups, in web-API requests: 20 a second, 200 at once. Every
// datagram of a source the proxy does not know yet may ask the web API, and a stream of spoofed
// sources would ask it once for each of them. Each request a lookup makes spends one (a source
// the web API does not know costs two: its 404 is asked twice; a creation adds its POST). A
// lookup that finds the budget spent asks nothing and is deferred; the forwarder keeps the source
// pending and asks again shortly. 200 at once and 20 a second let a restart with a thousand
// devices know them all within about 45 seconds, while a flood costs the web API at most 200
// requests at once and 20 a second.
inline constexpr double kLookupRate = 20;
inline constexpr int kLookupBurst = 200;
// Devices auto-created over the process's life (creation attempts, counted before the request).
// Auto-creation is for the exporters of a site as they first send: tens or hundreds of them.
// Each creation is a permanent record in the portal and a client process on this host, so the
// 1 a second of the creation limiter alone would let a stream of spoofed sources make 86,400 a
// day for as long as the process runs. A thousand is well above any site's onboarding and still a
// number of records and processes a host and an operator can clean up; a restart grants it anew.
inline constexpr int64_t kMaxAutoCreatedDevices = 1000;

// The settings the registry is built from.
struct LookupSettings {
  std::string api_url;  // -api
  std::string api_email;
  std::string api_password;  // -api_pass, the API token
  std::string snmp_file;
  std::string remap_file;
  int64_t site_id = 0;
  std::string user_agent_base;
  std::chrono::milliseconds api_timeout{30000};
  // The budget of new-source lookups and the bound of auto-created devices.
  double lookup_rate = kLookupRate;
  int lookup_burst = kLookupBurst;
  int64_t max_auto_created = kMaxAutoCreatedDevices;
  // Everything a client inherits; `watcher` is filled from snmp_file, `local_proxy` also serves
  // the registry's own requests.
  AgentConfig agent;
};

// What tests replace; every member left empty gets the program's choice.
struct LookupDeps {
  std::shared_ptr<common::tx::http::RoundTripper> http;  // built for agent.local_proxy
  std::optional<ApiIdentity> identity;                   // host name and TARVEX_AGENT_ID
  std::unique_ptr<AddrResolver> resolver;                // from agent.auto_create_dns
  kit::legacy::tick::Clock* clock = nullptr;             // file checks, poll ticks, poll budget
  kit::legacy::tick::RandomSource random;                // first-poll jitter
  platform::rate::TokenBucket::Now limiter_now;  // the creation limiter's and lookup budget's time
  platform::zlog::Throttle::Now log_now;         // the clock of the throttled lines
};

// What the registry remembers of a device it handed out.
struct StoredDevice final : common::util::IDable {
  int64_t device_id = 0;
  std::string device_name;
  int64_t company_id = 0;
  std::optional<TimePoint> edate;  // the record's "updated_date"
  std::string lookup_address;      // after remapping
  std::string launch_spec_hash;    // empty when hashing failed
  int64_t CompanyID() const override { return company_id; }
  int64_t DeviceID() const override { return device_id; }
  std::string DeviceName() const override { return device_name; }
};

// The answer to the changed-devices request.
struct ChangedDevices {
  std::map<std::string, TimePoint> updated;  // device id text -> time of its change
  std::vector<std::string> notfound;
};
struct ChangeQuery {
  std::optional<ChangedDevices> answer;  // none after an authentication refusal
  bool auth_refused = false;
};

// The decimal ids of the devices that currently have a sender.
using RunningIds = std::function<std::vector<std::string>()>;
// Stops the sender (and so the client) of a device; the sender side implements it.
using StopDevice = std::function<void(const common::util::IDable&)>;

// The time of the first changed-devices request.
TimePoint InitialSince();
// The "since" text: UTC, up to three fraction digits without trailing zeros, "Z".
std::string FormatSince(TimePoint t);

class AgentLookup {
 public:
  static constexpr std::chrono::minutes kPollPeriod{20};
  static constexpr std::chrono::seconds kPollBudget{300};
  static constexpr std::chrono::seconds kFileCheckInterval{60};

  ~AgentLookup();
  AgentLookup(const AgentLookup&) = delete;
  AgentLookup& operator=(const AgentLookup&) = delete;

  // The device that sends from `address` (after remapping), created first when auto-creation is
  // on and the web API does not know it. A 404 comes back as an error of kind kNotFound; a lookup
  // beyond the budget of new-source lookups asks nothing and comes back as kLookupDeferred; every
  // request spends one of the budget. A stop requested on `stop` ends a request in flight.
  platform::Result<std::shared_ptr<AgentDevice>> GetDeviceByIP(const std::string& address,
                                                               std::stop_token stop = {});
  // The same with a device id as key.
  platform::Result<std::shared_ptr<AgentDevice>> GetDeviceByID(const std::string& id);
  // Registers a device for `address` in the web API and returns its record.
  platform::Result<DeviceRecord> CreateDevice(const std::string& address,
                                              const CallOptions& options = {});

  // Every kPollPeriod (first after 25 % to 100 % of it) asks which running devices changed and
  // stops the removed ones and those whose launch spec changed; a 401 or 403 stops them all.
  // Runs until `stop` is requested.
  void PollConfig(std::stop_token stop, const RunningIds& running, const StopDevice& stop_device);

  // Takes the registry's meters out of the meter registry.
  void Unregister();

  void StoreDevice(const AgentDevice& device);
  // The stored entry, or an empty one.
  StoredDevice RetrieveDevice(const std::string& id) const;
  // One fresh read by a stored lookup address: no remapping, creation or storing.
  platform::Result<std::shared_ptr<AgentDevice>> RefetchDevice(const std::string& address,
                                                               std::stop_token stop = {});

  // The steps of a poll, for the poll loop and tests.
  // A stop requested on `stop` ends their requests in flight (the poll's end at shutdown).
  platform::Result<ChangeQuery> QueryChangedDevices(const std::vector<std::string>& ids,
                                                    TimePoint since, std::stop_token stop = {});
  // Returns the latest change time seen, if any.
  std::optional<TimePoint> ProcessChangedDevices(std::stop_token stop, const ChangeQuery& query,
                                                 const RunningIds& running,
                                                 const StopDevice& stop_device);
  // The ids among `candidates` whose launch spec proved unchanged within kPollBudget.
  std::vector<std::string> UnchangedDevices(std::stop_token stop,
                                            const std::map<std::string, StoredDevice>& candidates);
  bool ClientConfigUnchanged(const StoredDevice& entry, std::stop_token stop = {});

  const AgentConfig& config() const { return *config_; }
  common::metrics::NamedMeter* auto_create_rate_limited() const {
    return auto_create_rate_limited_.get();
  }
  // Creations refused because kMaxAutoCreatedDevices were made; null without auto-creation.
  common::metrics::NamedMeter* auto_create_limit_reached() const {
    return auto_create_limit_reached_.get();
  }
  // Lookups of new sources deferred because the budget was spent before their first request.
  common::metrics::NamedMeter& lookups_deferred() const { return *lookups_deferred_; }
  common::metrics::NamedMeter& config_change_restart() const { return *config_change_restart_; }
  common::metrics::NamedMeter& config_change_suppressed() const {
    return *config_change_suppressed_;
  }

 private:
  friend platform::Result<std::unique_ptr<AgentLookup>> NewAgentLookup(util::LogSink&,
                                                                       LookupSettings, LookupDeps);
  AgentLookup(util::LogSink& log, Api api, const platform::zlog::Throttle::Now& log_now)
      : log_(log),
        api_(std::move(api)),
        unknown_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        read_error_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        unmarshal_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        rate_limited_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        limit_reached_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        creating_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        create_failed_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        created_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        resolved_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        fallback_log_(platform::zlog::Throttle::kDefaultInterval, log_now),
        deferred_log_(platform::zlog::Throttle::kDefaultInterval, log_now) {}

  platform::Result<std::shared_ptr<AgentDevice>> GetOneDevice(const std::string& key,
                                                              const CallOptions& options = {});
  platform::Result<DeviceRecord> ReadDevice(const std::string& key,
                                            const CallOptions& options = {});
  platform::Result<std::shared_ptr<AgentDevice>> NewAgentDevice(DeviceRecord record,
                                                                const std::string& address);
  std::string ResolveDeviceName(const std::string& address);

  util::LogSink& log_;
  std::stop_source stop_;  // ends the remap watcher and reverse lookups
  std::string base_url_;
  Api api_;
  int64_t site_id_ = 0;
  std::shared_ptr<const AgentConfig> config_;
  std::unique_ptr<proxy::lookup::remap::Remapper> remapper_;
  std::unique_ptr<AddrResolver> resolver_;
  std::unordered_map<std::string, StoredDevice> store_;
  mutable std::mutex store_mux_;
  std::unique_ptr<platform::rate::TokenBucket> create_limiter_;
  std::unique_ptr<platform::rate::TokenBucket> lookup_budget_;  // in requests
  int64_t max_auto_created_ = kMaxAutoCreatedDevices;
  std::atomic<int64_t> auto_created_{0};  // creation attempts so far
  std::shared_ptr<common::metrics::NamedMeter> auto_create_rate_limited_;
  std::shared_ptr<common::metrics::NamedMeter> auto_create_limit_reached_;
  std::shared_ptr<common::metrics::NamedMeter> lookups_deferred_;
  // Every line a source the web API does not know can set off, one of a kind an interval.
  platform::zlog::Throttle unknown_log_, read_error_log_, unmarshal_log_, rate_limited_log_,
      limit_reached_log_, creating_log_, create_failed_log_, created_log_, resolved_log_,
      fallback_log_, deferred_log_;
  std::shared_ptr<common::metrics::NamedMeter> config_change_restart_;
  std::shared_ptr<common::metrics::NamedMeter> config_change_suppressed_;
  kit::legacy::tick::Clock* clock_ = nullptr;
  kit::legacy::tick::RandomSource random_;
  std::shared_ptr<proxy::lookup::snmp::SNMPWatcher> snmp_watcher_;
  std::jthread remap_task_;
};

// Builds the registry: the SNMP-file watcher and the remap watcher (each checking every 60 s),
// the HTTP client ("failed to get Tarvex API client: ..."), the budget of new-source lookups, and
// with auto-creation the reverse resolver, the creation limiter (1 a second, burst 60) and the
// bound of devices created over the process's life.
platform::Result<std::unique_ptr<AgentLookup>> NewAgentLookup(util::LogSink& log,
                                                              LookupSettings settings,
                                                              LookupDeps deps = {});

// The records of the devices in `asked_devices` (comma-separated ids) for the client bootstrap:
// all devices for ten ids or more or the single id "0", else each id in turn (404s skipped).
// None for an empty all-devices list, and when none of the listed ids is known.
platform::Result<std::optional<std::vector<DeviceRecord>>> GetAllDevicesInfo(
    Api& api, const std::string& base_url, const std::string& asked_devices, int64_t site_id,
    util::LogSink& log);
platform::Result<std::optional<std::vector<DeviceRecord>>> GetAllDevicesInfo(
    const std::string& base_url, const ApiIdentity& identity, const std::string& local_proxy,
    std::chrono::milliseconds timeout, const std::string& asked_devices, int64_t site_id,
    util::LogSink& log);

}  // namespace zyproxy::lookup
