// What the proxy and its client processes share beyond the flow datagrams: flow-type names, the
// control message of each sampling interval, and the flows-out query over the health port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result/result.h"

namespace common::proxyclient {

// Flow type the proxy's sender detects on a device's datagrams.
class ProxyFlowType {
 public:
  explicit ProxyFlowType(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const ProxyFlowType&, const ProxyFlowType&) = default;

 private:
  std::string name_;
};

// Flow type a client process is started as (its -type).
class ClientFlowType {
 public:
  explicit ClientFlowType(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const ClientFlowType&, const ClientFlowType&) = default;

 private:
  std::string name_;
};

inline const ProxyFlowType kProxyNetflowV5{"netflow.v5"};
inline const ProxyFlowType kProxyNetflowV9{"netflow.v9"};
inline const ProxyFlowType kProxyIpfix{"ipfix"};
inline const ProxyFlowType kProxySflow{"sflow"};
inline const ProxyFlowType kProxyZyflow{"zyflow"};
inline const ProxyFlowType kProxyInternal{"internal"};

inline const ClientFlowType kClientV5{"v5"};
inline const ClientFlowType kClientV9{"v9"};
inline const ClientFlowType kClientIpfix{"ipfix"};
inline const ClientFlowType kClientSflow{"sflow"};
inline const ClientFlowType kClientZyflow{"zyflow"};
inline const ClientFlowType kClientInternal{"internal"};

// The client type that handles a detected proxy type; "unsupported ProxyFlowType: <name>" for
// any other name.
platform::Result<ClientFlowType> ProxyFlowTypeToClientFlowType(const ProxyFlowType& t);

// The four bytes every control message begins with.
inline constexpr std::array<uint8_t, 4> prefix = {'T', 'R', 'V', 'X'};
inline constexpr uint32_t discardedFlowMsgId = 1;
inline constexpr size_t kControlMessageLen = 24;

// Flow counts of one sampling interval of the proxy's sender.
struct DiscardedFlowMessage {
  uint64_t Discarded = 0;  // flows the rate limiter dropped
  uint64_t Total = 0;      // flows received: the dropped ones plus the kept ones

  // Multiplier of the sample rate of the flows that were kept: Total / (Total - Discarded), or 1
  // when nothing was kept or the counts run backwards.
  double GetSampleRate() const;

  friend bool operator==(const DiscardedFlowMessage&, const DiscardedFlowMessage&) = default;
};

// The closed family of control messages.
using ControlMessage = std::variant<DiscardedFlowMessage>;

// The 24 bytes of a control message with these counts, big-endian.
std::array<uint8_t, kControlMessageLen> DiscardedFlowMsg(uint64_t discarded, uint64_t total);

// The control message in `datagram`, or nothing when it is not one (it then goes to the decoder
// like any other datagram).
std::optional<ControlMessage> ParseControlMessage(std::span<const uint8_t> datagram);

// The client's reply to "total_flows_out": {"flowsOut":n}.
struct ClientMetricsDTO {
  int64_t FlowsOut = 0;
  friend bool operator==(const ClientMetricsDTO&, const ClientMetricsDTO&) = default;
};

inline constexpr std::string_view kTotalFlowsOutCommand = "total_flows_out";

// The JSON text of `dto`, with no line end.
std::string MarshalClientMetrics(const ClientMetricsDTO& dto);
platform::Result<ClientMetricsDTO> UnmarshalClientMetrics(std::string_view json);

// The client's answer to a command on its health port, given its flows-out count: the JSON of
// ClientMetricsDTO when the first blank-separated word is exactly "total_flows_out", otherwise
// "Unknown command: <quoted command>\n".
std::string FlowsOutCommandReply(std::string_view command, int64_t flows_out);

// Asks the client whose health port is at `address` (host:port) for its flows-out count: connects
// within 1 s, writes "total_flows_out" and a line feed, reads until the client closes, all within `timeout`.
platform::Result<ClientMetricsDTO> QueryFlowsOut(const std::string& address,
                                                 std::chrono::milliseconds timeout);

}  // namespace common::proxyclient
