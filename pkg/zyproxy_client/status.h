// The client's answers on its health port: the status text (queues, the device's rates, when its
// traffic was last seen, its enrichment status) and the reply to commands, "total_flows_out"
// being the one the proxy asks.
//
// The client fills a ClientStatus from what its pipeline keeps and renders it:
//   ClientStatus s{.Destination = url, .Buffers = {udp_raw->Size(), ...},
//                  .Devices = {DeviceStatusFromMeters(info, *metrics, last_seen, now, enrich)},
//                  .System = CurrentSystemInfo(), .Version = version::ServiceVersion("BVF
//                  Client")};
//   std::string text = statusToString(s);
// and serves the health port with StatusReply / CommandReply, which catch faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/dto/dto.h"
#include "pkg/common/metrics/client_metrics.h"

namespace zyproxy_client {

struct DeviceInfo {
  int64_t CompanyId = 0;
  int64_t DeviceId = 0;
  std::string Name;
};

// Rates per second.
struct MetricRates {
  double Rate1M = 0;
  double PktsRate1M = 0;
  double Rate15M = 0;
  double PktsRate15M = 0;
};

struct PacketRates {
  double PktsRate1M = 0;
  double PktsRate15M = 0;
};

struct OutputRates {
  double Rate1M = 0;
  double Rate15M = 0;
};

struct DeviceStatus {
  DeviceInfo Device{};
  MetricRates UDPMetrics{};
  MetricRates HTTPMetrics{};
  PacketRates OtherPacketMetrics{};
  OutputRates OutputMetrics{};
  common::dto::JSONTime LastSeenTime{};
  common::dto::JSONDuration LastSeenDuration{};  // kept for the record; the text leaves it out
  std::string EnrichmentStatus{};                // printed as it is, line ends included
};

// Current queue lengths.
struct PipelineBuffers {
  int64_t UdpRaw = 0;
  int64_t Parsed = 0;
  int64_t Packer = 0;
  int64_t HTTP = 0;
};

struct SystemInfo {
  std::string PprofBindAddr;
  std::string MemoryMB;
};

struct ClientStatus {
  bool Connected = true;
  std::string Destination;
  PipelineBuffers Buffers;
  // Datagrams of the flow socket lost before the client read them.
  int64_t UdpDrops = 0;
  // Pauses of the flow socket's reader, and the datagrams the kernel dropped during them (of
  // UdpDrops): drops of a pause told apart from those of a reader that fell behind.
  int64_t UdpReadPauses = 0;
  int64_t UdpDropsDuringPauses = 0;
  // Upload batches dropped, oldest first, to keep the upload queue within its bytes.
  int64_t HttpBytesDrops = 0;
  std::vector<DeviceStatus> Devices;
  // Metric families the "/expo" receiver dropped, by reason (none without a receiver).
  struct ExpoDropCounts {
    int64_t QueueFull = 0;
    int64_t OverBudget = 0;
  };
  std::optional<ExpoDropCounts> ExpoDrops;
  SystemInfo System;
  std::string Version;
};

// `t` with the offset of the host's zone at that moment, as the status text shows times.
common::dto::JSONTime LocalJSONTime(std::chrono::system_clock::time_point t);

// A device's rates from its meters: UDP and HTTP from the Total (records) and Pkts (datagrams)
// meters, other packets from OtherPkts, output from the total of TotalFlowsOut. Missing meters
// read as 0. LastSeenDuration is now - last_seen rounded to the millisecond.
DeviceStatus DeviceStatusFromMeters(DeviceInfo device,
                                    const common::metrics::ClientDeviceMetrics& metrics,
                                    std::chrono::system_clock::time_point last_seen,
                                    std::chrono::system_clock::time_point now,
                                    std::string enrichment_status);

// PPROF_BIND_ADDR (empty when unset) and the process's memory statistics.
SystemInfo CurrentSystemInfo();

// The status text.
std::string statusToString(const ClientStatus& status);

// What the health port answers for "status": the text of the status `build` gives, or
// "HC: recover from panic: <fault>\n" when building it fails.
std::string StatusReply(const std::function<ClientStatus()>& build);

// What the health port answers for any other line: {"flowsOut":n} (n from `flows_out`) when the
// first word, split on single spaces, is exactly "total_flows_out"; otherwise
// "Unknown command: <command in double quotes, escaped>\n"; a fault gives
// "HC: recover from panic: <fault>\n".
std::string CommandReply(std::string_view command, const std::function<int64_t()>& flows_out);

}  // namespace zyproxy_client
