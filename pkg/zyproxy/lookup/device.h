// The device record of the web API, the proxy settings every client inherits, and the device as
// the registry hands it out, with the launch spec of its client and that spec's fingerprint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/proxy/lookup/snmp/snmp.h"
#include "pkg/util/device_info.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace zyproxy::lookup {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// SNMP v3 settings ("device_snmp_v3_conf").
struct V3SNMPConfig {
  std::string UserName;
  std::string AuthenticationProtocol;
  std::string AuthenticationPassphrase;
  std::string PrivacyProtocol;
  std::string PrivacyPassphrase;
  std::string ContextEngineID;
  std::string ContextName;
  // The keys in this order, the two context keys left out when empty.
  std::string ToJSON() const;
};

// A device record as the web API sends it. A missing key (or null) leaves a field empty.
struct DeviceRecord {
  int64_t company_id = 0;       // from company_id_base (SetIds)
  std::string company_id_base;  // "company_id"
  std::string agent_type;       // "device_agent_type"
  std::string device_name;      // "device_name"
  std::string device_sample_rate;
  std::string snmp_community;           // "device_snmp_community"
  std::string snmp_ip;                  // "device_snmp_ip"
  bool snmp_low = false;                // "minimize_snmp"
  std::optional<V3SNMPConfig> snmp_v3;  // "device_snmp_v3_conf"
  std::string snmp_max_repetitions;
  std::string snmp_timeout_seconds;
  std::string snmp_retries;
  int64_t device_id = 0;                 // from device_id_base (SetIds)
  std::string device_id_base;            // "id"
  int64_t plan_max_fps = 0;              // "max_flow_rate"
  int64_t plan_max_big_fps = 0;          // "max_big_flow_rate"
  std::optional<TimePoint> last_update;  // "updated_date"
  std::string custom_columns;
  std::vector<std::string> device_ips;  // "sending_ips"
  // The raw JSON text of "extensible_columns" ("null" for null); none without the key.
  std::optional<std::string> extensible_columns;
  std::string sflow_drop_egress;
  std::string interface_metadata_comparison;
  std::string copy_interface_metadata_logical;
  std::string force_huawei_16bit_fix;
  int64_t plan_id = 0;  // "plan": {"id": n}
  int64_t max_interface_check = 0;
  std::string downsampling_method;
  std::string max_flows_per_batch;
  std::string device_subtype;

  // Fills device_id and company_id from their texts when they are 0; text that is not a
  // decimal integer gives 0.
  void SetIds();
};

// Parsers of the web API's answers. A value of the wrong JSON type anywhere fails the whole
// answer; keys not listed are ignored.
platform::Result<DeviceRecord> ParseDeviceRecord(std::string_view json_text);
// {"device": record}
platform::Result<DeviceRecord> ParseOneDeviceWrapper(std::string_view json_text);
// {"devices": [records]}
platform::Result<std::vector<DeviceRecord>> ParseDeviceInfoWrapper(std::string_view json_text);

// The proxy settings every client launch spec copies. Written once, then only read.
struct AgentConfig {
  std::string geo;
  std::string servers;
  std::string metrics;
  std::string log_level;
  std::string tag_url;
  std::string orig_api;
  std::string email;
  std::string pass;  // the API token
  std::string healthcheck;
  std::string local_proxy;
  int64_t num_http_send = 0;
  bool small_geo = false;
  bool stdout_ = false;
  bool syslog = false;
  // The SNMP settings file, when configured.
  std::shared_ptr<const proxy::lookup::snmp::SNMPWatcher> watcher;
  std::string proxy_snmp;  // -proxy_snmp, or -host when unset
  std::string forked_pprof_host;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_file;
  std::string ip_mask_file;
  std::string dns_resolv;
  std::string rpki;
  bool auto_create_devices = false;
  int64_t auto_create_plan_id = 0;
  int64_t auto_create_sample_rate = 0;
  std::string auto_create_dns;
  std::string dialout_server;
  std::string http_udr;
  std::string tsdb_udr;
  int64_t sample_rate_metric = 0;
  std::string my_network;
  std::string logstash;

  // The program the proxy runs as (its first command-line word); clients run the same.
  std::string program;
  // The proxy's own environment, "NAME=value" in order; the process's when empty.
  std::function<std::vector<std::string>()> environment;
};

// The proxy's own environment, in order.
std::vector<std::string> ProcessEnvironment();

// Where a launched client finds the user information ("user:password") of its -servers URLs:
// the command line carries the URLs without it, as it carries no other secret.
inline constexpr char kServersUserinfoEnv[] = "BV_SERVERS_USERINFO";

// The -servers value (one URL or several, comma-separated) split for a client's command line:
// every URL without its user information ("https://user:pass@host" -> "https://host"), and the
// user information of the first URL that had one (empty when none had).
struct ServersSplit {
  std::string servers;
  std::string userinfo;
};
ServersSplit SplitServersUserinfo(std::string_view servers);
// The client's side: `userinfo` put back into every URL of `servers` that has none; `servers`
// as it is when `userinfo` is empty (a client started by hand with the whole URL).
std::string JoinServersUserinfo(std::string_view servers, std::string_view userinfo);

// The name a device's client id carries: its name with ':' and control characters turned into
// '_', so that no name can change the fields of "company:name:device" around it nor end a
// command-line argument early.
std::string ClientIdName(std::string_view device_name);

// One device as the registry hands it out.
class AgentDevice final : public util::DeviceInfo {
 public:
  AgentDevice(DeviceRecord record, std::shared_ptr<const AgentConfig> config, std::string sending)
      : record_(std::move(record)), config_(std::move(config)), sending_(std::move(sending)) {}

  platform::Result<util::ClientCmdspec> Cmdline(
      std::string_view host, uint32_t port, std::string_view unused,
      const common::proxyclient::ProxyFlowType& flow_type) const override;
  int64_t CompanyID() const override { return record_.company_id; }
  int64_t DeviceID() const override { return record_.device_id; }
  // The name as the client id carries it (ClientIdName).
  std::string DeviceName() const override { return ClientIdName(record_.device_name); }
  std::string DownsamplingMethod() const override { return record_.downsampling_method; }
  bool IsSharedFPSPlan() const override { return false; }
  int64_t MaxFps() const override { return record_.plan_max_fps; }
  uint64_t PlanID() const override { return static_cast<uint64_t>(record_.plan_id); }
  int64_t SamplingInterval() const override { return -1; }

  // Cleans the record: drops a "max_flows_per_batch" that is not an integer of at least 1 (with
  // a warning); fails for a record without custom columns and for one whose sample rate is not
  // a whole number above 0 (which the client would refuse at start).
  platform::Status Normalize(util::LogSink& log);
  // Fills the ids from their texts (DeviceRecord::SetIds).
  void SetIds() { record_.SetIds(); }
  // SHA-256 over the arguments and the sorted environment of the command line built for a fixed
  // host, port 0 and "netflow.v9": 64 lower-case hex digits.
  platform::Result<std::string> LaunchSpecHash() const;

  const DeviceRecord& record() const { return record_; }
  const std::string& sending() const { return sending_; }

 private:
  DeviceRecord record_;
  std::shared_ptr<const AgentConfig> config_;
  std::string sending_;
};

}  // namespace zyproxy::lookup
