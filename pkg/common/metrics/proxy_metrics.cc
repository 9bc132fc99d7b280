/*
 * Builds the proxy's metric sets and takes them down again. Each New function fills a set by
 * registering its metrics under fixed names, and the set's Unregister passes the same members back
 * for removal, so a metric added to one must be added to the other. In the device set the meter
 * pairs are given the ids themselves, while three metrics append the text of ProxyDeviceTags to
 * their name.
 */
#include "pkg/common/metrics/proxy_metrics.h"

namespace common::metrics {

void ProxyUtilizationMetrics::Unregister() {
  // The qualifier is needed: inside a member function a bare Unregister would find the member,
  // which takes no arguments.
  metrics::Unregister(MemTotalMB, MemAvailMB, MemAvailMBAvg, CPUUsagePerc);
}

void ProxyMetrics::Unregister() {
  metrics::Unregister(Total, Fails, Goods, Unknown, UnknownQueue, Clients, DroppedUDP, DroppedHTTP,
                      DroppedUnk, SNMPApiError, TCPMessagesInV1, TCPMessagesInV2);
  // The pointer is null in a set built without utilization, and the call is made either way.
  metrics::Unregister(UtilizationMetrics);
}

std::unique_ptr<ProxyMetrics> NewProxyMetrics(bool with_utilization) {
  auto m = std::make_unique<ProxyMetrics>();
  // Exported names do not follow the field names exactly: Goods is registered as TotalGood and
  // DroppedUDP as DroppedUdp.
  m->Total = RegisterMeter("Total");
  m->Goods = RegisterMeter("TotalGood");
  m->Fails = RegisterMeter("TotalFail");
  m->Unknown = RegisterMeter("TotalUnknown");
  m->UnknownQueue = RegisterGauge("UnknownQueue");
  m->Clients = RegisterCounter("Clients");
  m->DroppedUDP = RegisterMeter("DroppedUdp");
  m->DroppedHTTP = RegisterMeter("DroppedHttp");
  m->DroppedUnk = RegisterMeter("DroppedUnk");
  m->SNMPApiError = RegisterCounter("SNMPApiError");
  // The part after '^' is a tag, so both counters share the base name TCPMessagesIn and differ
  // only in tcprec.
  m->TCPMessagesInV1 = RegisterCounter("TCPMessagesIn^tcprec=1");
  m->TCPMessagesInV2 = RegisterCounter("TCPMessagesIn^tcprec=2");
  if (with_utilization) m->UtilizationMetrics = NewProxyUtilizationMetrics();
  return m;
}

std::unique_ptr<ProxyUtilizationMetrics> NewProxyUtilizationMetrics() {
  auto m = std::make_unique<ProxyUtilizationMetrics>();
  m->MemTotalMB = RegisterGauge("proxy_MemTotalMB");
  m->MemAvailMB = RegisterGauge("proxy_MemAvailMB");
  m->MemAvailMBAvg = RegisterGauge("proxy_MemAvailMBAvg");
  m->CPUUsagePerc = RegisterGauge("proxy_CpuUsagePerc");
  return m;
}

void ProxyDeviceMetrics::Unregister() {
  metrics::Unregister(InPackets, OutPackets, DroppedMessages, ShutdownMessages, InFlows, OutFlows,
                      MaxFPS, SampleRateAdjustment, DiscardPackets, OversizedPackets, DiscardFlows,
                      InvalidMessages, IgnoredMessages, FlowTypeFlaps, Sampled, Unsampled);
}

std::string ProxyDeviceTags(int64_t cid, int64_t did, uint64_t plan_id,
                            std::string_view direct_transport) {
  // For 1001, 2002, 7 and UDP the result is ^cid=1001^ft=UDP^did=2002^planid=7. The text becomes
  // part of the registered name, so a change of order renames the metrics.
  std::string d = "^cid=" + std::to_string(cid);
  d += "^ft=";
  d += direct_transport;
  d += "^did=" + std::to_string(did);
  d += "^planid=" + std::to_string(plan_id);
  return d;
}

std::unique_ptr<ProxyDeviceMetrics> NewProxyDeviceMetrics(int64_t cid, int64_t did,
                                                          uint64_t plan_id,
                                                          std::string_view transport) {
  const std::string d = ProxyDeviceTags(cid, did, plan_id, transport);
  // Each call registers two names, one with the direct transport as ft and one with HTTP/zyflow.
  // The twelve pairs made here give 24 names, and the gauge and the histogram bring them to 26.
  auto pair = [&](std::string_view name) {
    return NewMeterPair(name, cid, did, plan_id, transport);
  };
  auto m = std::make_unique<ProxyDeviceMetrics>();
  m->InPackets = NewMeterPairByAppProtocol("proxy_MessagesIn", cid, did, plan_id, transport);
  m->OutPackets = pair("proxy_MessagesOut");
  m->DroppedMessages = pair("proxy_MessagesDropped");
  m->ShutdownMessages = pair("proxy_MessagesDroppedAtShutdown");
  m->InFlows = pair("proxy_FlowsIn");
  m->OutFlows = pair("proxy_FlowsOut");
  m->MaxFPS = RegisterGauge("proxy_MaxFPS" + d);
  m->SampleRateAdjustment = RegisterHistogram("proxy_SampleRateAdjustment" + d);
  m->DiscardPackets = pair("proxy_MessagesDiscard");
  m->OversizedPackets = pair("proxy_MessagesOversized");
  m->DiscardFlows = pair("proxy_FlowsDiscard");
  m->InvalidMessages = pair("proxy_MessagesInvalid");
  m->IgnoredMessages = pair("proxy_MessagesIgnored");
  m->Sampled = pair("proxy_Sampled");
  m->Unsampled = pair("proxy_Unsampled");
  m->FlowTypeFlaps = std::make_shared<DeferredMeter>("proxy_FlowTypeFlaps" + d);
  return m;
}

}  // namespace common::metrics
