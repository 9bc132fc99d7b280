/*
 * Declares the command line and its defaults as one table of FlagSet calls, and can also produce
 * those defaults without a command line. The table gives the FlagSet the address of each Config
 * field, so start-up registers first, parses second and from then on reads plain fields. The
 * Config must therefore stay at the same address until parsing is done. A few defaults are put
 * together from the US region endpoints at registration, before an argument has been seen.
 * DefaultConfig runs the same table over a throwaway FlagSet, so its values cannot drift from the
 * real ones.
 */
#include "cmd/zyproxy/config.h"

#include "cmd/zyproxy/region.h"

namespace cmd::zyproxy {

// Config has no member initializers, so its bool and number fields are indeterminate until this
// function has run. A field added to Config needs a line here, or an initializer, before it may be
// read or copied. The call has to match the field's type: Int takes int64_t, Uint uint64_t and
// Float double.
void RegisterFlags(platform::flag::FlagSet& fs, Config& c) {
  const RegionEndpoints& us = UsEndpoints();
  constexpr char kObsolete[] = "Obsolete";

  // Looked at straight after parsing: the version is printed and the process exits before the log
  // level is parsed or the settings are validated.
  fs.Bool(&c.v, "v", false, "Version");
  fs.String(&c.host, "host", "0.0.0.0", "Host to listen for flow on");
  // The health check uses the next port up, so the default 9995 puts it on 9996 and both must be
  // free.
  fs.Int(&c.port, "port", 9995, "Port to listen for flow on");
  fs.String(&c.http, "http", "off", "HTTP port to bind on");
  fs.String(&c.servers, "servers", kDefaultServers,
            "Single destination to send zyflow to (" + us.ingest + ")");
  fs.Bool(&c.snmp_low, "snmp_low", false,
          "Poll for SNMP at a low rate. Turn off SNMP counter polling.");
  fs.String(&c.snmp_community, "snmp_community", "", "SNMP community");
  fs.String(&c.snmp_v3, "snmp_v3", "", "SNMP V3 Info");
  fs.String(&c.snmp_ip, "snmp_ip", "", "IP Address to poll for SNMP data");
  fs.Int(&c.snmp_max_repetitions, "snmp_max_repetitions", 50,
         "the max repetitions for snmp polling");
  fs.Int(&c.snmp_timeout_seconds, "snmp_timeout_seconds", 5,
         "the timeout seconds settings for snmp polling");
  fs.Int(&c.snmp_retries, "snmp_retries", 0, "the retries setting for snmp polling");
  fs.String(&c.metrics, "metrics", "",
            "Metrics Configuration. none|syslog|stderr|graphite:127.0.0.1:2003");
  fs.Int(&c.snmp_max_cycle, "snmp_max_cycle", 500,
         "Number of device interfaces we import from SNMP, sorted by traffic");
  // Parsed before validation, where an unknown name ends the process with kExitConfig. It is
  // parsed again afterwards for the final logger, which falls back to the first result if the
  // second parse fails.
  fs.String(&c.log_level, "log_level", "info",
            "Logging Level: debug|info|warn|error|panic|disabled");
  // Has to parse as a device id, or the process stops with kExitConfig. The proxy's metric tags
  // split it at the colons and use the third part only when there are exactly three:
  // 100:default:110 gives zyproxydid=110, while 100:default gives an empty value.
  fs.String(&c.client_id, "client_id", kDefaultClientId,
            "Client ID (company_id:device_name:device_id)");
  // Only the exact value "proxy" selects proxy mode. Any other text that gets through validation
  // runs as a client.
  fs.String(&c.type, "type", kProxyType, "Client Type: sflow|ipfix|v5|v9|proxy|zyflow|snmp_check");
  fs.String(&c.device_subtype, "device_subtype", "", "Client Device Subtype");
  // The US endpoint is only the starting value here. The path holds the literal words COMPANY_ID
  // and DEVICE_ID, so the default is a template and not yet the address of one device's tags.
  fs.String(&c.tag_url, "tag_url", us.web_api + kTagUrlPath, "URL to pull tags from");
  fs.String(&c.geo, "geo", "/usr/share/brenvault/country.csv", "GEO File Location");
  fs.Uint(&c.sample_rate, "sample_rate", 0,
          "sample rate - default of 0 means we'll get it from the server");
  fs.Int(&c.num_http_send, "num_http_send", 5, "Number of HTTP sending threads");
  // Works together with -stdout. With neither flag the log goes to standard output, with -syslog
  // alone it goes only to syslog, and with both it goes to the two of them.
  fs.Bool(&c.syslog, "syslog", false, "Log using syslog");
  // The field ends in an underscore because stdout is a macro in the C library's stdio header; the
  // flag itself is plain -stdout. It also moves the early start-up log from standard error to
  // standard output.
  fs.Bool(&c.stdout_, "stdout", false, "Log using stdout");
  // The test for DISABLE ignores case and looks only at the start of the value, so "disabled"
  // turns shipping off too. Empty does not: the log writer is then still created, with an empty
  // server setting.
  fs.String(&c.logstash, "logstash", "", "logstash endpoint (zyproxy only), 'DISABLE' to disable");
  fs.Int(&c.max, "max", 4000, "Max FPS");
  fs.Bool(&c.geo_small, "geo_small", false, "Use small geo file");
  fs.Int(&c.dump, "dump", 1000, "Dump Every MS");
  // Read in client mode only. A value above 0 also starts a new session before the wait, and a
  // stop signal cuts the wait short and makes start-up end with kExitSignaledDuringStartup.
  fs.Int(&c.sleep, "sleep", 0, "Sleep this long (MS) before proceeding to init Client");
  fs.String(&c.healthcheck, "healthcheck", kDefaultHealthcheck,
            "Bind to this interface to allow healthchecks (127.0.0.1)");
  fs.String(&c.forked_pprof_host, "forked_pprof_host", "",
            "Bind PPROF for forked clients to this interface and the healthcheck port (optional)");
  fs.Int(&c.base_port, "base_port", 40010,
         "Port to begin sending flow to as more devices export flow");
  fs.String(&c.api, "api", us.web_api + kApiPath, "Api to use");
  fs.String(&c.api_email, "api_email", "", "Email to use when connecting to the BV API");
  fs.String(&c.api_pass, "api_pass", "", "Password to use when connecting to the BV API");
  fs.String(&c.api_token, "api_token", "", "Password to use when connecting to the BV API");
  fs.String(&c.snmp_file, "snmp_file", "", "File to use to look up SNMP data while in agent mode");
  fs.String(&c.remap_file, "remap_file", "", "File to use to remap IPs while in agent mode");
  // A client that cannot parse this URL logs an error and carries on without a proxy instead of
  // stopping.
  fs.String(&c.local_proxy, "local_proxy", "", "Route HTTP via this proxy");
  fs.String(&c.proxy_host, "proxy_host", "",
            "Interface to use for proxied clients. Defaults to -host value if not set");
  // The fallback is applied when the proxy builds its settings, not here, so an empty field still
  // means "not set" to code that reads Config directly.
  fs.String(&c.proxy_snmp, "proxy_snmp", "",
            "Interface to use for proxied clients on SNMP polling. Defaults to -host value if not "
            "set");
  fs.Bool(&c.exit_low_traffic, "exit_low_traffic", false, "Exit if traffic is 0 for 15 min");
  // The empty default suits proxy mode. A client whose value is still empty after validation stops
  // with kExitCredentials.
  fs.String(&c.custom_cols, "custom_cols", "", "Map of custom column names to ids for this device");
  fs.String(&c.extensible_cols, "extensible_cols", "",
            "Map of extensible column names to ids for this device");
  // The flag is spelled in camel case although the field is not. The string is what users type, so
  // renaming the field is free but changing the string breaks existing command lines.
  fs.Int(&c.sample_interval, "sampleInterval", 15000,
         "Number of milliseconds across which any flow downsampling should occur, when running in "
         "proxy mode");
  // Only a value above 0 is handed to the listener; 0 or less passes no size at all.
  fs.Int(&c.rcvbuf_size, "rcvbuf_size", 0,
         "number of bytes to give to the main UDP rcv buffer if in proxy mode");
  fs.String(&c.mask_file, "mask_file", "",
            "Truncates results of IP matches to the corresponding subnet based on netmask in CIDR "
            "format. List must contain netmask for v4,v6 and may contain  CIDR blocks that are "
            "outside of default mask. Format is: first line: v4,v6 cidrs, After list of cidrs");
  fs.String(&c.proxy_http, "proxy-http", "", "Set up forward HTTP proxy at the port");
  // The default is the US domain with a dot in front, so a domain of example.com would give
  // .example.com.
  fs.String(&c.proxy_http_allow, "proxy-http-allow", "." + us.domain,
            "if running a forward proxy, a single domain to which proxying should be allowed");
  fs.String(&c.tls_cert_file, "tls_cert_file", "", "x509 cert file to use");
  fs.String(&c.tls_key_file, "tls_key_file", "", "x509 cert key file to use");
  fs.String(&c.tls_ca_file, "tls_ca_file", "", "x509 CA file to use");
  fs.String(&c.dns, "dns", "", "try to resolve flow addresses against this host:port (UDP only)");
  fs.Bool(&c.juniper_observation_domain_scoped_samplers,
          "juniper_observation_domain_scoped_samplers", false,
          "if set, this device uses juniper observation-domain scoped samplers");
  // Parsing this sets only the region field. The US defaults of -tag_url, -api and
  // -proxy-http-allow are already stored by then, so values for another region have to be applied
  // after Parse.
  fs.String(&c.region, "region", "", "Way to set common flags for a given region");
  fs.Bool(&c.test_snmp, "test_snmp", false,
          "Run using the passed in config to check SNMP and then exit.");
  fs.String(&c.rpki_cache, "rpki_cache", "", "URL of the cached RPKI JSON data (default off)");
  fs.String(&c.rpki_local_cache, "rpki_local_cache", "/data/blob-storage/rpki/local.cache",
            "Local place to cache rpki data");
  fs.String(&c.rpki_bind, "rpki_bind", "", "Run RPKI server at this address (default off)");
  fs.Int(&c.site_id, "site_id", 0, "ID of Tarvex site to look devices up in");
  fs.String(&c.st_v1, "st_v1", "", "STv1 info (JSON)");
  fs.Bool(&c.auto_update, "auto_update", false, "Try to auto-update this package");
  fs.String(&c.st_dialout_listener, "st_dialout_listener", "",
            "Process dialout ST.  Supported types: junos|ios|auto");
  fs.String(&c.st_tcp_bind, "st_tcp_bind", "",
            "Run TCP ST dialout server at this address (default off)");
  fs.String(&c.st_udp_bind, "st_udp_bind", "",
            "Run UDP ST dialout server at this address (default off)");
  // In proxy mode the value "auto" has a special meaning: the device bootstrapper is given the
  // proxy's own flow address, -host and -port joined. For other values it gets an empty string.
  fs.String(&c.http_udr, "http_udr", "",
            "Run an HTTP server here, listening for UDR metrics passed in. Write these into flow "
            "and send along.");
  fs.String(&c.tsdb_udr, "tsdb_udr", "",
            "TSDB listener host:port to collect UDR metrics in TSDB format");
  fs.Int(&c.sample_metric, "sample_metric", 1, "Sample Rate to use for metrics like SNMP counters");
  fs.String(&c.my_network, "my_network", "",
            "Comma sperated list of cidrs to treat as internal (10.10.0.0/16,23.1.3.0/24)");
  fs.Bool(&c.sflow_drop_egress, "sflow_drop_egress", false,
          "if an sflow device, drop packet-samples that we know to be egress packets (datasource "
          "== dst-interface)");
  fs.Bool(&c.use_ue_from_flow, "use_ue_from_flow", false,
          "if set, use ue from flow instead of doing UE enrichment");
  fs.Bool(&c.sflow_agent_address, "sflow_agent_address", false,
          "if set, use the agent address for sending ip (zyproxy only)");
  fs.Bool(&c.copy_interface_metadata_logical, "copy_interface_metadata_logical", false,
          "if set, copy interface metadata from logical");
  fs.Bool(&c.force_huawei_16bit_fix, "force_huawei_16bit_fix", false,
          "use 16-bit Huawei mapping logic fix on this device");
  fs.String(&c.interface_metadata_comparison, "interface_metadata_comparison", "",
            "interface metadata comparison type");
  fs.Bool(&c.auto_create_devices, "auto_create_devices", false,
          "Automatically create devices in Tarvex when flow is received from an unknown IP");
  fs.Int(&c.auto_create_plan_id, "auto_create_plan_id", 0,
         "Plan ID to use when auto-creating devices (required when -auto_create_devices is set)");
  fs.Int(&c.auto_create_sample_rate, "auto_create_sample_rate", 0,
         "Sample rate to assign to auto-created devices (used when -auto_create_devices is set)");
  fs.String(&c.auto_create_dns, "auto_create_dns", "",
            "DNS resolver host:port for reverse lookups when auto-creating devices (uses system "
            "resolver if empty)");
  // Read in proxy mode. Empty skips the device lookup; otherwise a failed lookup or an empty
  // result ends start-up with kExitConfig, so a wrong list stops the whole proxy.
  fs.String(&c.bootstrap_devices, "bootstrap_devices", "",
            "Spin up a pre-sent client for these devices. Comma separated list of device ids "
            "(12002,1221)");
  fs.Int(&c.max_flows_per_batch, "max_flows_per_batch", 4000,
         "Maximum flows that will be sent in a single batch to ingest");

  // These flags stay registered so that their names and value types are still known to Parse,
  // whose failure would end the process with kExitUsage.
  fs.Bool(&c.just_active, "just_active", false, "Only perform active measurements");
  fs.String(&c.active_servers, "active_servers", "",
            "Active measurement servers to connect to. Host and port, comma separated. "
            "(127.0.0.1:8080,127.0.02:8080)");
  fs.Float(&c.active_max_speed, "active_max_speed", 0,
           "Cap active measurement at this rate (bytes/sec). 0 is uncapped.");
  fs.String(&c.active_protocol, "active_protocol", "tcp",
            "Active measurement protocol. (udp|tcp|icmp|http|synag)");
  fs.String(&c.active_listen, "active_listen", "",
            "Run Active measurement server on this host:port combo (0.0.0.0:8080)");

  // Keep the names from here on as they are, for the same reason. Several resemble live flags and
  // are easy to mix up: -snmp_max has no effect while -snmp_max_cycle does, and the same goes for
  // -hostname beside -host and -device_type beside -type.
  fs.Bool(&c.as_capability, "as_capability", false, kObsolete);
  fs.Int(&c.pcap_flow_period, "pcap_flow_period", 0, kObsolete);
  fs.Int(&c.pcap_transmit_period, "pcap_transmit_period", 0, kObsolete);
  fs.Bool(&c.proxy_pcap, "proxy_pcap", false, kObsolete);
  fs.Uint(&c.rate_limit, "rateLimit", 12000, kObsolete);
  fs.String(&c.snmp, "snmp", "", kObsolete);
  fs.String(&c.listen, "listen", "", kObsolete);
  fs.String(&c.hostname, "hostname", "", kObsolete);
  fs.Bool(&c.force_bgp, "force_bgp", false, kObsolete);
  fs.Int(&c.tag_update, "tag_update", 1200, kObsolete);
  fs.Bool(&c.verbose, "verbose", false, kObsolete);
  fs.Bool(&c.update_on_restart, "update_on_restart", false, kObsolete);
  fs.Bool(&c.realtime, "realtime", true, kObsolete);
  fs.String(&c.device_stat, "device_stat", "", kObsolete);
  fs.String(&c.device_stat_ssl_url, "device_stat_ssl_url", "", kObsolete);
  fs.Int(&c.snmp_max, "snmp_max", 750, kObsolete);
  fs.String(&c.alert_fwd, "alert_fwd", "", kObsolete);
  fs.Int(&c.shard_num, "shard_num", 0, kObsolete);
  fs.Int(&c.total_shards, "total_shards", 0, kObsolete);
  fs.Bool(&c.fg, "fg", false, kObsolete);
  fs.String(&c.syslog_conf, "syslog_conf", "", kObsolete);
  fs.String(&c.sql_proxy_listen, "sql_proxy_listen", "127.0.0.1:20017", kObsolete);
  fs.String(&c.cloud_map, "cloud_map", "", kObsolete);
  fs.String(&c.leader_id, "leader_id", "", kObsolete);
  fs.String(&c.tee_zyproxy, "tee_zyproxy", "", kObsolete);
  fs.String(&c.dnstagd, "dnstagd", "", kObsolete);
  fs.Bool(&c.port_based_ott, "port_based_ott", false, kObsolete);
  fs.Int(&c.max_big, "max_big", 30, kObsolete);
  fs.String(&c.device_type, "device_type", "", kObsolete);
  fs.Int(&c.max_http_send, "max_http_send", 1000, kObsolete);
  fs.Bool(&c.use_asn_from_flow, "use_asn_from_flow", false, kObsolete);
  fs.Int(&c.bgp_neighbor_asn, "bgp_neighbor_asn", 0, kObsolete);
  fs.String(&c.bgp_neighbor_ip, "bgp_neighbor_ip", "", kObsolete);
  fs.String(&c.bgp_neighbor_ip6, "bgp_neighbor_ip6", "", kObsolete);
  fs.String(&c.bgp_proxy, "bgp_proxy", "", kObsolete);
  fs.String(&c.bgp_proxy6, "bgp_proxy6", "", kObsolete);
  fs.String(&c.bgp_lookup_strategy, "bgp_lookup_strategy", "", kObsolete);
}

// Nothing is parsed or validated here, so the result is the raw table, for instance port 9995 and
// an empty custom_cols. The FlagSet holds pointers into the local Config, which is harmless
// because it is not used again after registration and is destroyed before the Config.
Config DefaultConfig() {
  Config c;
  platform::flag::FlagSet fs("defaults");
  RegisterFlags(fs, c);
  return c;
}

}  // namespace cmd::zyproxy
