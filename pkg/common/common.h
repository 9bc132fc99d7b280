// Identifiers, app-protocol kinds and named values shared by the proxy and the client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// A customer. Valid when greater than 0.
struct CompanyID {
  int64_t value = 0;
  bool IsValid() const { return value > 0; }
  std::string String() const { return std::to_string(value); }
  friend auto operator<=>(const CompanyID&, const CompanyID&) = default;
};

// A device. Valid when greater than 0.
struct DeviceID {
  int64_t value = 0;
  bool IsValid() const { return value > 0; }
  std::string String() const { return std::to_string(value); }
  friend auto operator<=>(const DeviceID&, const DeviceID&) = default;
};

// The kind of a flow record (its appProtocol field). Values without a name are allowed.
enum AppProtocolID : uint32_t {
  APP_PROTO_FLOW = 0,
  APP_PROTO_DNS = 1,
  APP_PROTO_HTTP = 2,
  APP_PROTO_TLS = 3,
  APP_PROTO_DHCP = 4,
  APP_PROTO_SNMP = 5,
  APP_PROTO_ST = 6,
  APP_PROTO_KV = 7,
  APP_PROTO_SYNTH = 8,
  APP_PROTO_RADIUS = 9,
  APP_PROTO_SYN_AG = 10,
  APP_PROTO_SYN_TR = 11,
  APP_PROTO_SNMP_DM = 12,
  APP_PROTO_RT_UPDATES = 13,
  APP_PROTO_HOST_CPU_METRICS = 14,
  APP_PROTO_HOST_MEM_METRICS = 15,
  APP_PROTO_ZYMETRICS = 16,
  APP_PROTO_EXPR_RT_METRICS = 17,
  APP_PROTO_SYNGEST = 18,
  APP_PROTO_CISCO_RAS_METRICS = 19,
  APP_PROTO_AWS_EC2_METRICS = 20,
  APP_PROTO_AWS_ELB_METRICS = 21,
  APP_PROTO_AWS_VPN_METRICS = 22,
  APP_PROTO_AWS_NAT_GATEWAY_METRICS = 23,
  APP_PROTO_AWS_TRANSIT_GATEWAY_METRICS = 24,
  APP_PROTO_BGP_METRICS = 25,
  APP_PROTO_DNS_ANALYTICS = 26,
  // What the appProtocol field of a record reads when no producer set it.
  AppProtocolNone = 0xFFFFFFFF,
};

constexpr uint32_t ToUint32(AppProtocolID id) { return id; }

// The kind read from a record's field: values with the top bit set (AppProtocolNone included)
// count as flow; every other value passes unchanged.
constexpr AppProtocolID AppProtocolFixup(uint32_t stored) {
  return (stored & 0x80000000u) != 0 ? APP_PROTO_FLOW : static_cast<AppProtocolID>(stored);
}

// The kind of a record (null: flow), without looking at its "APP_PROTOCOL" custom column.
// `Record` is the flow record view, read through its AppProtocol() accessor.
template <class Record>
AppProtocolID AppProtocolFromFlowWithoutCustoms(const Record* record) {
  return record == nullptr ? APP_PROTO_FLOW : AppProtocolFixup(record->AppProtocol());
}

// Whether records of this kind are sampled flow (their sample rate is scaled by the packer).
constexpr bool IsSampled(AppProtocolID id) {
  switch (id) {
    case APP_PROTO_FLOW:
    case APP_PROTO_DNS:
    case APP_PROTO_HTTP:
    case APP_PROTO_TLS:
    case APP_PROTO_DHCP:
    case APP_PROTO_RADIUS:
      return true;
    default:
      return false;
  }
}

// Metric names of interface counters and device metrics and the generic custom column each
// one is stored in; the record's kind tells the two sets apart.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 25> APP_COLS{{
    {"ifHCInOctets", "INT64_00"},
    {"ifHCInUcastPkts", "INT64_01"},
    {"ifHCOutOctets", "INT64_02"},
    {"ifHCOutUcastPkts", "INT64_03"},
    {"ifInErrors", "INT00"},
    {"ifOutErrors", "INT01"},
    {"ifInDiscards", "INT64_04"},
    {"ifOutDiscards", "INT64_05"},
    {"ifHCOutMulticastPkts", "INT64_06"},
    {"ifHCOutBroadcastPkts", "INT64_07"},
    {"ifHCInMulticastPkts", "INT64_08"},
    {"ifHCInBroadcastPkts", "INT64_09"},
    {"ifAdminStatus", "INT02"},
    {"ifOperStatus", "INT03"},
    {"ifHighSpeed", "INT04"},
    {"ifInUtilization", "INT05"},
    {"ifOutUtilization", "INT06"},
    {"DM_error", "STR00"},
    {"DM_component", "STR01"},
    {"DM_cpu", "INT64_00"},
    {"DM_memory_total", "INT64_01"},
    {"DM_memory_used", "INT64_02"},
    {"DM_memory_free", "INT64_03"},
    {"DM_memory_utilization", "INT64_04"},
    {"DM_uptime", "INT64_05"},
}};

// The generic column of a metric name, if it has one.
constexpr std::optional<std::string_view> AppColumn(std::string_view metric) {
  for (const auto& [name, column] : APP_COLS) {
    if (name == metric) return column;
  }
  return std::nullopt;
}

// "host:port" of the health and command port, one above the flow port.
std::string GetHealthCheckAddress(std::string_view host, int base_port);

inline constexpr int CHAN_SLACK = 10000;
inline constexpr int MSG_KEY_PREFIX = 80;
inline constexpr char ZYFLOW_VERSION_ONE = 49;  // '1'
inline constexpr int DEFAULT_MAX_FLOWS_PER_MESSAGE = 10000;
inline constexpr int DEFAULT_MIN_MESSAGES_PER_BATCH = 1;
inline constexpr std::chrono::seconds SHUTDOWN_TIMEOUT{30};
inline constexpr int ADDR_LEN = 17;
inline constexpr int ONLY_FULL_PROTO = 20;
inline constexpr int SET_BOTH_FULL_FAST_PROTO = 30;

// Process exit codes.
inline constexpr int BVF_NORMAL_EXIT = 0;
inline constexpr int INVALID_LOG = 10;
inline constexpr int INVALID_CONFIG = 20;
inline constexpr int INVALID_KEY_RETURN_CODE = 30;
inline constexpr int BVF_LOW_TRAFFIC = 50;
inline constexpr int BVF_SIGNALED = 51;
inline constexpr int BVF_PROXY_HALT = 60;
inline constexpr int BVF_INVALID_EXIT = 70;
inline constexpr int INVALID_HANDOFF = 80;
inline constexpr int INVALID_PROXY = 90;
inline constexpr int UPGRADE_PROXY = 95;
inline constexpr int INVALID_CLIENT = 100;

enum TCPRecVersion : int { TCPRecVersionUnknown = 0, TCPRecVersion1 = 1, TCPRecVersion2 = 2 };
inline constexpr std::chrono::seconds WriteTimeout{10};
inline constexpr std::chrono::seconds kDefaultShutdownGracePeriod{5};
inline constexpr int kDefaultMaxPayloadSize = 4096;
inline constexpr int kMinReceiverAddressLength = 7;
inline constexpr int kMaxReceiverAddressLength = 47;
inline constexpr int kPrefixLen = 4;

}  // namespace common
