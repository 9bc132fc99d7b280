#include "cmd/zyproxy/client_config.h"

namespace cmd::zyproxy {

zyproxy_client::ClientConfig MakeClientConfig(const Config& c, const kit::v1::logger::Logger& l) {
  zyproxy_client::ClientConfig cc;
  cc.l = l;
  cc.flowType = c.type;
  cc.host = c.host;
  cc.port = static_cast<int>(c.port);
  cc.clientID = c.client_id;
  cc.tagURL = c.tag_url;
  cc.snmpLow = c.snmp_low;
  cc.snmpConfig.IP = c.snmp_ip;
  cc.snmpConfig.Community = c.snmp_community;
  cc.snmpConfig.V3 = c.snmp_v3;
  cc.snmpConfig.MaxRepetitions = c.snmp_max_repetitions;
  cc.snmpConfig.TimeoutSeconds = c.snmp_timeout_seconds;
  cc.snmpConfig.Retries = c.snmp_retries;
  cc.sampleRate = static_cast<uint32_t>(c.sample_rate);
  cc.numHttpSenders = static_cast<int>(c.num_http_send);
  cc.max = static_cast<int>(c.max);
  cc.dumpInt = c.dump;
  cc.localProxyURL = c.local_proxy;
  cc.destinationURL = c.servers;
  cc.exitLowTraffic = c.exit_low_traffic;
  cc.customCols = c.custom_cols;
  cc.extensibleColStr = c.extensible_cols;
  cc.apiEmail = c.api_email;
  cc.apiPassword = c.api_pass;
  cc.ipMaskFile = c.mask_file;
  cc.deviceSubtype = c.device_subtype;
  cc.resolvIP = c.dns;
  cc.snmpMaxCycle = c.snmp_max_cycle;
  cc.stV1 = c.st_v1;
  cc.dialoutServer = c.st_dialout_listener;
  cc.httpUDR = c.http_udr;
  cc.tsdbUDR = c.tsdb_udr;
  cc.sampleRateMetric = c.sample_metric;
  cc.myNetwork = c.my_network;
  cc.sflowDropEgress = c.sflow_drop_egress;
  cc.useUEFromFlow = c.use_ue_from_flow;
  cc.isCopyInterfaceMetadataFromLogical = c.copy_interface_metadata_logical;
  cc.isForceHuawei16BitFix = c.force_huawei_16bit_fix;
  cc.interfaceMetadataComparison = c.interface_metadata_comparison;
  cc.maxFlowsPerMessage = static_cast<int>(c.max_flows_per_batch);
  cc.minMessagesPerBatch = 1;
  cc.enableJuniperODScopedSamplers = c.juniper_observation_domain_scoped_samplers;
  cc.transport.ca_file = c.tls_ca_file;
  cc.transport.cert_file = c.tls_cert_file;
  cc.transport.key_file = c.tls_key_file;
  return cc;
}

client::listen::Handler MetricsRoute(const kit::v1::metrics::Manager& manager) {
  return [serve = manager.Handler()](const client::listen::HttpRequest&,
                                     client::listen::HttpResponse& w) {
    auto reply = serve();
    w.status = reply.status;
    w.headers.emplace_back("Content-Type", reply.content_type);
    w.body = std::move(reply.body);
  };
}

}  // namespace cmd::zyproxy
