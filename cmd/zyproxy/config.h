// The program's one flag set: the settings of the proxy and of every per-device client.
//
// Config holds every flag value. RegisterFlags binds a Config to a FlagSet in the fixed order
// (flags that are read, then the accepted active-measurement flags, then the obsolete ones).
// After validation the values are read-only for the rest of the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/flag/flag.h"

namespace cmd::zyproxy {

inline constexpr char kDefaultServers[] = "tcp://127.0.0.1:9996";
inline constexpr char kDefaultClientId[] = "100:default:110";
inline constexpr char kDefaultHealthcheck[] = "127.0.0.1";
inline constexpr char kProxyType[] = "proxy";
inline constexpr char kTagUrlPath[] = "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
inline constexpr char kApiPath[] = "/api/internal";
inline constexpr char kMetricsPath[] = "/agents/v202204/metrics";

struct Config {
  // Read by the program.
  bool v;
  std::string host;
  int64_t port;
  std::string http;
  std::string servers;
  bool snmp_low;
  std::string snmp_community;
  std::string snmp_v3;
  std::string snmp_ip;
  int64_t snmp_max_repetitions;
  int64_t snmp_timeout_seconds;
  int64_t snmp_retries;
  std::string metrics;
  int64_t snmp_max_cycle;
  std::string log_level;
  std::string client_id;
  std::string type;
  std::string device_subtype;
  std::string tag_url;
  std::string geo;
  uint64_t sample_rate;
  int64_t num_http_send;
  bool syslog;
  bool stdout_;
  std::string logstash;
  int64_t max;
  bool geo_small;
  int64_t dump;
  int64_t sleep;
  std::string healthcheck;
  std::string forked_pprof_host;
  int64_t base_port;
  std::string api;
  std::string api_email;
  std::string api_pass;
  std::string api_token;
  std::string snmp_file;
  std::string remap_file;
  std::string local_proxy;
  std::string proxy_host;
  std::string proxy_snmp;
  bool exit_low_traffic;
  std::string custom_cols;
  std::string extensible_cols;
  int64_t sample_interval;
  int64_t rcvbuf_size;
  std::string mask_file;
  std::string proxy_http;
  std::string proxy_http_allow;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_ca_file;
  std::string dns;
  bool juniper_observation_domain_scoped_samplers;
  std::string region;
  bool test_snmp;
  std::string rpki_cache;
  std::string rpki_local_cache;
  std::string rpki_bind;
  int64_t site_id;
  std::string st_v1;
  bool auto_update;
  std::string st_dialout_listener;
  std::string st_tcp_bind;
  std::string st_udp_bind;
  std::string http_udr;
  std::string tsdb_udr;
  int64_t sample_metric;
  std::string my_network;
  bool sflow_drop_egress;
  bool use_ue_from_flow;
  bool sflow_agent_address;
  bool copy_interface_metadata_logical;
  bool force_huawei_16bit_fix;
  std::string interface_metadata_comparison;
  bool auto_create_devices;
  int64_t auto_create_plan_id;
  int64_t auto_create_sample_rate;
  std::string auto_create_dns;
  std::string bootstrap_devices;
  int64_t max_flows_per_batch;

  // Active measurement: accepted, never read.
  bool just_active;
  std::string active_servers;
  double active_max_speed;
  std::string active_protocol;
  std::string active_listen;

  // Obsolete: accepted, never read.
  bool as_capability;
  int64_t pcap_flow_period;
  int64_t pcap_transmit_period;
  bool proxy_pcap;
  uint64_t rate_limit;
  std::string snmp;
  std::string listen;
  std::string hostname;
  bool force_bgp;
  int64_t tag_update;
  bool verbose;
  bool update_on_restart;
  bool realtime;
  std::string device_stat;
  std::string device_stat_ssl_url;
  int64_t snmp_max;
  std::string alert_fwd;
  int64_t shard_num;
  int64_t total_shards;
  bool fg;
  std::string syslog_conf;
  std::string sql_proxy_listen;
  std::string cloud_map;
  std::string leader_id;
  std::string tee_zyproxy;
  std::string dnstagd;
  bool port_based_ott;
  int64_t max_big;
  std::string device_type;
  int64_t max_http_send;
  bool use_asn_from_flow;
  int64_t bgp_neighbor_asn;
  std::string bgp_neighbor_ip;
  std::string bgp_neighbor_ip6;
  std::string bgp_proxy;
  std::string bgp_proxy6;
  std::string bgp_lookup_strategy;

  bool IsProxy() const { return type == kProxyType; }
};

// Binds every flag to its field of `c` and stores the defaults there.
void RegisterFlags(platform::flag::FlagSet& fs, Config& c);

// A Config holding the defaults, for tests and tools.
Config DefaultConfig();

}  // namespace cmd::zyproxy
