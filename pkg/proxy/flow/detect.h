// What the proxy tells from the first bytes of a datagram: the export protocol it carries, the
// agent address of an sFlow datagram, and whether an IPFIX message's length field agrees with
// the datagram. None of these keeps state; all run on any task at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "kit/v1/logger/logger.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"

namespace proxy::flow {

using Logger = kit::v1::logger::Logger;
using common::proxyclient::ProxyFlowType;

// Texts detection gives for datagrams of no flow type.
inline const ProxyFlowType kUnknown{"unknown"};
inline const ProxyFlowType kProbablySnmp{"probably snmp"};
inline const ProxyFlowType kJson{"json"};

struct Detection {
  ProxyFlowType type;
  bool recognised;
};

// The flow type the datagram's first word names; json texts are recognised too. Reads only the
// first four bytes and the last one. A datagram that looks like sFlow v1 to v4 is logged at info
// ("Unexpected flow type, but probably sflow v%d: %v").
Detection DetectFlowType(const Logger& log, std::span<const uint8_t> datagram);

// "zyflow" for a datagram that came over HTTP; otherwise the detected type when it is
// recognised, or "unrecognized flow type for auto-detect device: <type>, [<bytes>]".
platform::Result<ProxyFlowType> GetFlowType(const Logger& log, std::span<const uint8_t> datagram,
                                            bool http);

// True when detection recognises the datagram as sFlow (version 5); logs nothing.
bool IsSFlow(std::span<const uint8_t> datagram);

// The agent address of an sFlow v5 datagram: 4 bytes (IPv4) or 16 (IPv6), pointing into
// `datagram`.
platform::Result<std::span<const uint8_t>> SflowAgentAddress(std::span<const uint8_t> datagram);

// Logs at info an IPFIX datagram whose length field is above 20 and differs from its size; never
// drops anything. `source` is the sender's address as text, `location` where the check runs.
// With `throttle`, the line goes through it (a stream of such datagrams costs a line an
// interval).
void QuickIpfixLenCheck(std::string_view source, std::span<const uint8_t> datagram,
                        const Logger& log, std::string_view location,
                        platform::zlog::Throttle* throttle = nullptr);

}  // namespace proxy::flow
