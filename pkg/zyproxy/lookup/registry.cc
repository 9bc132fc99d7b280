/*
 * Turns a sender address or device id into a ready device by asking the web API, and keeps a
 * record of each device handed out. GetOneDevice carries the main path: remap the key, read the
 * record, create it after a 404 when allowed, normalize the device, store its launch-spec hash.
 * GetDeviceByIP wraps that path in a request budget. NewAgentLookup must fill in the settings,
 * limiters and meters before any lookup runs, since the methods use them without checks. The two
 * GetAllDevicesInfo functions stand apart and touch no registry state.
 */
#include "pkg/zyproxy/lookup/registry.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/util/redact.h"

namespace zyproxy::lookup {
namespace {

using platform::Result;
using util::LogLevel;

// Upper bound handed to the resolver for one rDNS query. The query runs inside the lookup that
// creates a device, so this time adds to how long that lookup can take.
constexpr std::chrono::seconds kReverseLookupLimit{5};
// Attempts of a device read: the second follows at once after any failure of the first.
constexpr int kReadAttempts = 2;

// Used for log lines only; requests go out with the full URL, so any user part in it still reaches
// the HTTP client.
std::string SafeUrl(const std::string& url) { return util::HideUrlUserinfo(url); }

// A reverse-DNS name fit to name a device: printable, no blanks, no colons.
bool UsableName(std::string_view name) {
  // An empty name is refused here because the loop below would accept it without looking at a
  // character.
  if (name.empty()) return false;
  for (char c : name) {
    // Plain char may be signed, so the cast makes bytes of 0x80 and up compare as large values,
    // and the upper bound refuses them. What passes is 0x21 to 0x7e except the colon.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

// The remap thread holds a raw pointer to the remapper and a reference to the clock, so it is
// joined here while both are still in place. It listens to the jthread's own stop token, not to
// stop_, hence the second request. stop_ is the token reverse lookups run under.
AgentLookup::~AgentLookup() {
  stop_.request_stop();
  if (remap_task_.joinable()) {
    remap_task_.request_stop();
    remap_task_.join();
  }
}

Result<std::unique_ptr<AgentLookup>> NewAgentLookup(util::LogSink& log, LookupSettings settings,
                                                    LookupDeps deps) {
  // The registry and the remap thread keep this clock by address, so a clock passed in deps must
  // outlive the registry.
  kit::legacy::tick::Clock& clock =
      deps.clock != nullptr ? *deps.clock : kit::legacy::tick::SystemClock();
  std::shared_ptr<proxy::lookup::snmp::SNMPWatcher> watcher;
  if (!settings.snmp_file.empty()) {
    watcher = proxy::lookup::snmp::NewSNMPWatcher(settings.snmp_file,
                                                  AgentLookup::kFileCheckInterval, log, clock);
    // Has to happen before settings.agent is moved into config_ near the end, because the config
    // is const from then on.
    settings.agent.watcher = watcher;
  }
  std::unique_ptr<proxy::lookup::remap::Remapper> remapper;
  if (!settings.remap_file.empty()) {
    remapper = std::make_unique<proxy::lookup::remap::Remapper>(log);
    // Loaded once before the thread starts, so the first lookups already see the mappings instead
    // of waiting for a file check.
    remapper->Load(settings.remap_file);
  }
  std::shared_ptr<common::tx::http::RoundTripper> http = deps.http;
  // An HTTP client is built only when none was supplied. A failure returns here, before the remap
  // thread has been started.
  if (!http) {
    auto client = NewHttpClient(settings.agent.local_proxy, settings.api_timeout, log);
    if (!client) return platform::Wrap("failed to get Tarvex API client", client.error());
    http = *client;
  }
  ApiIdentity identity = deps.identity ? *deps.identity
                                       : ProcessIdentity(settings.api_email, settings.api_password,
                                                         settings.user_agent_base);
  // The constructor is private and open to this function as a friend, which std::make_unique could
  // not use.
  std::unique_ptr<AgentLookup> l(
      new AgentLookup(log, Api(http, std::move(identity), log, deps.log_now), deps.log_now));
  l->base_url_ = settings.api_url;
  l->site_id_ = settings.site_id;
  l->clock_ = &clock;
  l->random_ = deps.random;
  l->snmp_watcher_ = watcher;
  if (remapper) {
    l->remapper_ = std::move(remapper);
    auto* r = l->remapper_.get();
    // The thread captures the remapper's address, not the unique_ptr. The path is copied, since
    // settings ends with this function while the thread runs on.
    l->remap_task_ = std::jthread([r, path = settings.remap_file, &clock](std::stop_token stop) {
      r->Watch(stop, path, AgentLookup::kFileCheckInterval, clock);
    });
  }
  l->lookup_budget_ = std::make_unique<platform::rate::TokenBucket>(
      settings.lookup_rate, settings.lookup_burst, deps.limiter_now);
  l->lookups_deferred_ = common::metrics::RegisterMeter("LookupsDeferred");
  // Without auto-creation the resolver, the creation limiter and its two meters stay null.
  // GetOneDevice tests auto_create_devices before it touches them, and that order must be kept.
  if (settings.agent.auto_create_devices) {
    l->resolver_ = std::move(deps.resolver);
    if (!settings.agent.auto_create_dns.empty()) {
      const std::string server = ResolverHostPort(settings.agent.auto_create_dns);
      // A resolver supplied in deps wins over the configured server. If none can be built,
      // resolver_ stays null and ResolveDeviceName goes straight to its fallback name.
      if (!l->resolver_) {
        auto r = NewServerResolver(server);
        if (!r) {
          // The fallback name serves until the server can be found at the next start.
          log.Log(LogLevel::kError, "auto-create: DNS resolver unusable, names fall back",
                  {{"resolver", server}, {"error", r.error().What()}});
        } else {
          l->resolver_ = std::move(*r);
        }
      }
      log.Log(LogLevel::kInfo, "auto-create: using custom DNS resolver for rDNS",
              {{"resolver", server}});
    } else {
      if (!l->resolver_) l->resolver_ = NewSystemResolver();
      log.Log(LogLevel::kInfo, "auto-create: using system DNS resolver for rDNS");
    }
    // One creation a second with 60 at once: 100 unknown sources arriving together get about 60
    // creations, and the rest are refused until tokens return.
    l->create_limiter_ = std::make_unique<platform::rate::TokenBucket>(1, 60, deps.limiter_now);
    l->auto_create_rate_limited_ = common::metrics::RegisterMeter("AutoCreateRateLimited");
    l->max_auto_created_ = settings.max_auto_created;
    l->auto_create_limit_reached_ = common::metrics::RegisterMeter("AutoCreateLimitReached");
    log.Log(LogLevel::kInfo, "auto-create: rate limiter initialized",
            {{"rate", "1"},
             {"burst", "60"},
             {"max_devices", std::to_string(settings.max_auto_created)}});
  }
  l->config_change_restart_ = common::metrics::RegisterMeter("ConfigChangeRestart");
  l->config_change_suppressed_ = common::metrics::RegisterMeter("ConfigChangeSuppressed");
  // Moves the agent settings away, so everything above that reads settings.agent must stay above.
  // Devices share this one const object.
  l->config_ = std::make_shared<const AgentConfig>(std::move(settings.agent));
  log.Log(LogLevel::kInfo, "New AgentLookup online, targeting " + SafeUrl(l->base_url_));
  return l;
}

void AgentLookup::Unregister() {
  common::metrics::Unregister(auto_create_rate_limited_, auto_create_limit_reached_,
                              lookups_deferred_, config_change_restart_, config_change_suppressed_);
}

// Builds the URL from the base, an optional site part and the key: site 7 and key 42 give
// "/site/7/device/42", site 0 gives "/device/42". Errors go back unwrapped because GetOneDevice
// and GetDeviceByIP decide by their kind.
Result<DeviceRecord> AgentLookup::ReadDevice(const std::string& key, const CallOptions& options) {
  std::string url = base_url_;
  if (site_id_ > 0) url += "/site/" + std::to_string(site_id_);
  url += "/device/" + key;
  auto body = api_.Get(url, key, kReadAttempts, options);
  if (!body) {
    // Not logged here: GetDeviceByIP logs and counts deferrals, and can tell them from a lookup
    // its caller stopped.
    if (body.error().Is(kLookupDeferred)) return tl::unexpected(body.error());
    if (body.error().Is(kNotFound)) {
      LogThrottled(log_, unknown_log_, LogLevel::kWarn,
                   "AgentLookup: unknown (or misconfigured?) device",
                   {kPrefixField, {"url", SafeUrl(url)}});
    } else {
      LogThrottled(log_, read_error_log_, LogLevel::kError,
                   "AgentLookup: Error getting device info",
                   {kPrefixField, {"error", body.error().What()}, {"url", SafeUrl(url)}});
    }
    return tl::unexpected(body.error());
  }
  auto record = ParseOneDeviceWrapper(*body);
  if (!record) {
    LogThrottled(log_, unmarshal_log_, LogLevel::kError, "failed unmarshalling response",
                 {kPrefixField, {"error", record.error().What()}, {"url", SafeUrl(url)}});
    return tl::unexpected(record.error());
  }
  return record;
}

Result<std::shared_ptr<AgentDevice>> AgentLookup::NewAgentDevice(DeviceRecord record,
                                                                 const std::string& address) {
  auto device = std::make_shared<AgentDevice>(std::move(record), config_, address);
  if (auto ok = device->Normalize(log_); !ok) {
    return platform::Wrap("failed to normalize sending device " + address, ok.error());
  }
  device->SetIds();
  return device;
}

// Only a 404 leads to creation; a read that failed in another way says nothing about whether the
// device exists. When creation is refused or fails, the caller gets the original 404 back, so the
// source still counts as unknown.
Result<std::shared_ptr<AgentDevice>> AgentLookup::GetOneDevice(const std::string& key_in,
                                                               const CallOptions& options) {
  // Remapping happens once, here. The read, the creation and the stored lookup address all use the
  // remapped key, which is why RefetchDevice can skip this step.
  const std::string key = remapper_ ? remapper_->GetNewVal(key_in) : key_in;
  auto record = ReadDevice(key, options);
  if (!record && record.error().Is(kNotFound) && config_->auto_create_devices) {
    // Tested before the limiter, so a refusal at the bound spends no creation token. A bound of 0
    // turns creation off, as 0 >= 0 holds at once.
    if (auto_created_.load() >= max_auto_created_) {
      LogThrottled(log_, limit_reached_log_, LogLevel::kWarn,
                   "auto-create: device limit reached, no more devices are created",
                   {{"ip", key}, {"max_devices", std::to_string(max_auto_created_)}});
      auto_create_limit_reached_->Mark(1);
      return tl::unexpected(record.error());
    }
    if (!create_limiter_->Allow()) {
      LogThrottled(log_, rate_limited_log_, LogLevel::kWarn,
                   "auto-create rate limited, deferring to failer", {{"ip", key}});
      auto_create_rate_limited_->Mark(1);
      return tl::unexpected(record.error());
    }
    // Counted before the request: an attempt whose answer is lost may still have made a record.
    auto_created_.fetch_add(1);
    LogThrottled(log_, creating_log_, LogLevel::kInfo, "device not found, attempting auto-creation",
                 {{"ip", key}});
    auto created = CreateDevice(key, options);
    if (!created) {
      // Asked nothing: the source stays unknown rather than failed, and is asked about again.
      if (created.error().Is(kLookupDeferred)) {
        auto_created_.fetch_sub(1);
        return tl::unexpected(created.error());
      }
      LogThrottled(log_, create_failed_log_, LogLevel::kError, "auto-create device failed",
                   {{"error", created.error().What()}, {"ip", key}});
      return tl::unexpected(record.error());
    }
    record = std::move(created);
  }
  // Reached with an error after a failed read that was no 404, or after a 404 with auto-creation
  // off.
  if (!record) return tl::unexpected(record.error());
  auto device = NewAgentDevice(std::move(*record), key);
  if (!device) return device;
  // Stored only after normalizing succeeded, so the store holds no device that was not handed out.
  StoreDevice(**device);
  return device;
}

Result<std::shared_ptr<AgentDevice>> AgentLookup::GetDeviceByIP(const std::string& address,
                                                                std::stop_token stop) {
  CallOptions options;
  options.stop = std::move(stop);
  platform::rate::TokenBucket* budget = lookup_budget_.get();
  // The first request takes the budget of both attempts of the read, and what they did not use
  // goes back after: lookups running at once then never leave each other's second attempt without
  // budget, which would end a lookup with its first answer (a 404 asked once, a passing failure
  // taken as the source's). Requests after the read (a creation) take one each.
  int spare = 0;
  bool first = true;
  // Worked through: a source known at once takes 2, leaves spare at 1 and gets 1 back, so it costs
  // 1. An unknown one takes 2, uses the spare for its second 404, and a creation then takes 1
  // more, 3 in all. The callback refers to local variables, so the options must not be kept beyond
  // this call.
  options.admit = [budget, &spare, &first] {
    if (first) {
      first = false;
      if (!budget->AllowN(kReadAttempts)) return false;
      spare = kReadAttempts - 1;
      return true;
    }
    if (spare > 0) {
      --spare;
      return true;
    }
    return budget->Allow();
  };
  auto device = GetOneDevice(address, options);
  // After a refused first request spare is still 0, so nothing is returned that was not taken.
  if (spare > 0) budget->Return(spare);
  // A lookup its caller stopped asks nothing more either, but was not put off by the budget.
  if (!device && device.error().Is(kLookupDeferred) && !options.stop.stop_requested()) {
    LogThrottled(log_, deferred_log_, LogLevel::kWarn,
                 "AgentLookup: too many new sources at once, lookup deferred", {{"ip", address}});
    lookups_deferred_->Mark(1);
  }
  return device;
}

// Sets neither an admit callback nor a stop token, so these lookups draw nothing from the
// new-source budget.
Result<std::shared_ptr<AgentDevice>> AgentLookup::GetDeviceByID(const std::string& id) {
  return GetOneDevice(id);
}

// Uses the first name returned, lowercased and without one trailing dot: "Edge-1.Lan." becomes
// "edge-1.lan". A missing resolver, a failed query, an empty answer or an unusable name all end in
// the fallback, so creation always has a name.
std::string AgentLookup::ResolveDeviceName(const std::string& address) {
  if (resolver_) {
    auto names = resolver_->LookupAddr(stop_.get_token(), address, kReverseLookupLimit);
    if (names && !names->empty()) {
      std::string name = (*names)[0];
      // The lambda takes unsigned char because std::tolower is undefined for negative values other
      // than EOF.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!name.empty() && name.back() == '.') name.pop_back();
      if (UsableName(name)) {
        LogThrottled(log_, resolved_log_, LogLevel::kInfo, "resolved device name via rDNS",
                     {{"ip", address}, {"name", name}});
        return name;
      }
    }
  }
  std::string name = "zyproxy-auto-" + address;
  LogThrottled(log_, fallback_log_, LogLevel::kInfo, "rDNS failed, using fallback device name",
               {{"ip", address}, {"name", name}});
  return name;
}

Result<DeviceRecord> AgentLookup::CreateDevice(const std::string& address,
                                               const CallOptions& options) {
  const std::string name = ResolveDeviceName(address);
  nlohmann::ordered_json device = {
      {"device_name", name},
      {"device_subtype", "router"},
      {"device_description", "Auto-created by zyproxy for " + address},
  };
  // The site goes into the body as text; unlike the read, the creation URL has no site part.
  if (site_id_ != 0) device["site_id"] = std::to_string(site_id_);
  device["plan_id"] = config_->auto_create_plan_id;
  device["device_sample_rate"] = std::to_string(config_->auto_create_sample_rate);
  // The braces make a JSON array with one string, not a plain string.
  device["sending_ips"] = {address};
  device["minimize_snmp"] = false;
  device["device_bgp_type"] = "none";
  // Texts from outside (a resolved name) may hold invalid UTF-8; replaced, never thrown.
  const std::string body = nlohmann::ordered_json{{"device", device}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = api_.Post(
      base_url_ + "/device", "create-device/" + address, [&body] { return body; }, 2, options);
  // Passed on unwrapped so that GetOneDevice recognizes the kind and takes back its count of
  // creation attempts.
  if (!answer && answer.error().Is(kLookupDeferred)) return tl::unexpected(answer.error());
  if (!answer) return platform::Wrap("create device for " + address, answer.error());
  auto record = ParseOneDeviceWrapper(*answer);
  if (!record) {
    return platform::Wrap("unmarshal create-device response for " + address, record.error());
  }
  LogThrottled(log_, created_log_, LogLevel::kInfo, "auto-created device",
               {kPrefixField, {"ip", address}, {"name", name}});
  return record;
}

void AgentLookup::StoreDevice(const AgentDevice& device) {
  // Hashing and filling the entry happen before the lock, which then covers just the map write.
  auto hash = device.LaunchSpecHash();
  std::string hash_text;
  if (!hash) {
    log_.Log(LogLevel::kWarn,
             "could not hash device launch spec; its client will restart on any device update",
             {{"error", hash.error().What()},
              kPrefixField,
              {"device_id", std::to_string(device.DeviceID())}});
  } else {
    hash_text = *hash;
  }
  StoredDevice entry;
  entry.device_id = device.DeviceID();
  entry.device_name = device.DeviceName();
  entry.company_id = device.CompanyID();
  entry.edate = device.record().last_update;
  entry.lookup_address = device.sending();
  entry.launch_spec_hash = std::move(hash_text);
  std::lock_guard lock(store_mux_);
  // A device handed out again replaces its earlier entry, hash included.
  store_[device.record().device_id_base] = std::move(entry);
}

// Returns a copy made under the lock, so the caller can use it while other threads store. An
// unknown id gives device_id 0 and an empty hash.
StoredDevice AgentLookup::RetrieveDevice(const std::string& id) const {
  std::lock_guard lock(store_mux_);
  auto it = store_.find(id);
  return it == store_.end() ? StoredDevice{} : it->second;
}

// Leaves the store alone, so the saved hash stays that of the device last handed out and can be
// compared with the fresh one.
Result<std::shared_ptr<AgentDevice>> AgentLookup::RefetchDevice(const std::string& address,
                                                                std::stop_token stop) {
  CallOptions options;
  options.stop = std::move(stop);
  auto record = ReadDevice(address, options);
  if (!record) return tl::unexpected(record.error());
  return NewAgentDevice(std::move(*record), address);
}

Result<std::optional<std::vector<DeviceRecord>>> GetAllDevicesInfo(Api& api,
                                                                   const std::string& base_url,
                                                                   const std::string& asked_devices,
                                                                   int64_t site_id,
                                                                   util::LogSink& log) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t comma = asked_devices.find(',', start);
    // Without a further comma, the count computed from npos runs past the end and substr cuts it
    // to the rest. Text without commas gives one piece.
    pieces.push_back(asked_devices.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Nine ids cost nine separate reads, ten cost a single list request. The list is returned whole,
  // not narrowed to the ids asked for.
  if (pieces.size() >= 10 || (pieces.size() == 1 && pieces[0] == "0")) {
    const std::string url = base_url + "/devices";
    auto body = api.Get(url, "/devices", 1);
    if (!body) {
      log.Log(LogLevel::kError, "Launcher: Error getting device info",
              {kPrefixField, {"url", SafeUrl(url)}});
      return tl::unexpected(body.error());
    }
    auto list = ParseDeviceInfoWrapper(*body);
    if (!list) {
      log.Log(LogLevel::kError, "Launcher: Error unmarshalling response",
              {kPrefixField, {"url", SafeUrl(url)}});
      return tl::unexpected(list.error());
    }
    if (list->empty()) return std::nullopt;
    return std::move(*list);
  }
  std::vector<DeviceRecord> out;
  for (const auto& id : pieces) {
    std::string url = base_url;
    if (site_id > 0) url += "/site/" + std::to_string(site_id);
    url += "/device/" + id;
    auto body = api.Get(url, id, 2);
    if (!body && body.error().Is(kNotFound)) {
      log.Log(LogLevel::kWarn,
              "skipping unknown device ID (check for ID typo and existence in portal)",
              {kPrefixField, {"device_id", id}});
      continue;
    }
    // Any failure but a 404 ends the whole call and drops the records gathered so far, so a caller
    // never takes a partial list for a full one.
    if (!body) return tl::unexpected(body.error());
    auto record = ParseOneDeviceWrapper(*body);
    if (!record) return tl::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  // None of the listed devices is known: no list, as when the company has none.
  if (out.empty()) return std::nullopt;
  return out;
}

// For callers without a registry: builds a client and an Api that serve this one call, then hands
// over to the overload above.
Result<std::optional<std::vector<DeviceRecord>>> GetAllDevicesInfo(
    const std::string& base_url, const ApiIdentity& identity, const std::string& local_proxy,
    std::chrono::milliseconds timeout, const std::string& asked_devices, int64_t site_id,
    util::LogSink& log) {
  auto client = NewHttpClient(local_proxy, timeout, log);
  if (!client) return platform::Wrap("failed to get Tarvex API client", client.error());
  Api api(*client, identity, log);
  return GetAllDevicesInfo(api, base_url, asked_devices, site_id, log);
}

}  // namespace zyproxy::lookup
