// The meter sets of the proxy: the proxy-wide ProxyMetrics (bare names), the optional
// utilization gauges, and one ProxyDeviceMetrics per device sender.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/metrics/named.h"
#include "pkg/common/metrics/pairs.h"

namespace common::metrics {

struct ProxyUtilizationMetrics : Unregisterer {
  GaugePtr MemTotalMB, MemAvailMB, MemAvailMBAvg, CPUUsagePerc;
  void Unregister() override;
};

struct ProxyMetrics : Unregisterer {
  std::shared_ptr<NamedMeter> Total, Fails, Goods, Unknown;
  GaugePtr UnknownQueue;
  std::shared_ptr<NamedCounter> Clients;
  std::shared_ptr<NamedMeter> DroppedUDP, DroppedHTTP, DroppedUnk;
  std::shared_ptr<NamedCounter> SNMPApiError, TCPMessagesInV1, TCPMessagesInV2;
  std::unique_ptr<ProxyUtilizationMetrics> UtilizationMetrics;

  void MarkGood() {
    Goods->Mark(1);
    Total->Mark(1);
  }
  void MarkFail() {
    Fails->Mark(1);
    Total->Mark(1);
  }
  void AddClient() { Clients->Inc(1); }
  void Unregister() override;
};

// The twelve proxy-wide metrics, registered; with `with_utilization` also the four gauges.
std::unique_ptr<ProxyMetrics> NewProxyMetrics(bool with_utilization);
std::unique_ptr<ProxyUtilizationMetrics> NewProxyUtilizationMetrics();

struct ProxyDeviceMetrics : Unregisterer {
  std::shared_ptr<MeterPairByAppProtocol> InPackets;
  std::shared_ptr<MeterPair> OutPackets, DroppedMessages, ShutdownMessages, InFlows, OutFlows;
  GaugePtr MaxFPS;
  HistogramPtr SampleRateAdjustment;
  std::shared_ptr<MeterPair> DiscardPackets, OversizedPackets, DiscardFlows, InvalidMessages,
      IgnoredMessages;
  std::shared_ptr<DeferredMeter> FlowTypeFlaps;
  std::shared_ptr<MeterPair> Sampled, Unsampled;

  // Removes every name of the set (both names of each pair, the pairs of every app protocol,
  // the deferred meter) and takes their meters off the arbiter.
  void Unregister() override;
};

// The fixed tag text of the three per-device meters that keep the order cid, ft, did, planid.
std::string ProxyDeviceTags(int64_t cid, int64_t did, uint64_t plan_id,
                            std::string_view direct_transport);

// A device's set: registers 26 names; each app protocol of InPackets adds two on its first mark,
// FlowTypeFlaps one on its first mark.
std::unique_ptr<ProxyDeviceMetrics> NewProxyDeviceMetrics(int64_t cid, int64_t did,
                                                          uint64_t plan_id,
                                                          std::string_view direct_transport);

}  // namespace common::metrics
