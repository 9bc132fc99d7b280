/*
 * Classifies a datagram by its leading bytes. DetectFlowType switches on the first 16-bit word and
 * hands what no case claims to DetectText, which looks at the first and last byte. GetFlowType
 * turns a miss into an error, while IsSFlow reduces the same answer to a bool. SflowAgentAddress
 * and QuickIpfixLenCheck stand apart and read header fields directly, each after its own size
 * check.
 */
#include "pkg/proxy/flow/detect.h"

#include <fmt/format.h>

#include "pkg/proxy/flow/bytes.h"

namespace proxy::flow {
namespace {

using common::proxyclient::kProxyInternal;
using common::proxyclient::kProxyIpfix;
using common::proxyclient::kProxyNetflowV5;
using common::proxyclient::kProxyNetflowV9;
using common::proxyclient::kProxySflow;

// Step 3 of detection: texts that are not flow.
Detection DetectText(std::span<const uint8_t> d) {
  // Needs a non-empty span, which the size check in DetectFlowType guarantees.
  const uint8_t first = d.front();
  const uint8_t last = d.back();
  if (first == '0') return {kProbablySnmp, false};
  if ((first == '{' && last == '}') || (first == '[' && last == ']')) return {kJson, true};
  return {kUnknown, false};
}

}  // namespace

Detection DetectFlowType(const Logger& log, std::span<const uint8_t> d) {
  if (d.size() <= 4) return {kUnknown, false};
  const uint16_t w0 = ReadU16(d.data());
  const uint16_t w1 = ReadU16(d.data() + 2);
  switch (w0) {
    case 0:
      // The sFlow version is a 32-bit number, so its upper half is the zero in w0 and the version
      // itself lands in w1. NetFlow and IPFIX versions are 16 bits wide and sit in w0.
      if (w1 == 5) return {kProxySflow, true};
      if (w1 >= 1 && w1 <= 4 && log.Enabled(platform::zlog::Level::kInfo)) {
        log.Info().Msg(
            fmt::format("Unexpected flow type, but probably sflow v{}: {}", w1, FormatBytes(d)));
      }
      // The first byte is 0 here, so this yields kUnknown.
      return DetectText(d);
    case 5:
      return {kProxyNetflowV5, true};
    case 9:
      return {kProxyNetflowV9, true};
    case 10:
      return {kProxyIpfix, true};
    case 21:
      return {kProxyInternal, true};
    default:
      return DetectText(d);
  }
}

platform::Result<ProxyFlowType> GetFlowType(const Logger& log, std::span<const uint8_t> datagram,
                                            bool http) {
  if (http) return common::proxyclient::kProxyZyflow;
  Detection d = DetectFlowType(log, datagram);
  if (d.recognised) return d.type;
  return platform::Fail(fmt::format("unrecognized flow type for auto-detect device: {}, {}",
                                    d.type.String(), FormatBytes(datagram)));
}

bool IsSFlow(std::span<const uint8_t> datagram) {
  static const Logger nop_logger;  // writes nothing
  Detection d = DetectFlowType(nop_logger, datagram);
  return d.recognised && d.type == kProxySflow;
}

platform::Result<std::span<const uint8_t>> SflowAgentAddress(std::span<const uint8_t> d) {
  // 24 bytes cover the larger case, 4 version + 4 type + 16 IPv6, so both subspans below stay in
  // bounds without a further check.
  if (d.size() < 24) {
    return platform::Fail(fmt::format("invalid sflow: header size ({}) too small", d.size()));
  }
  const uint32_t version = ReadU32(d.data());
  if (version != 5) {
    return platform::Fail(fmt::format("invalid sflow: expected version {} but got {}", 5, version));
  }
  const uint32_t address_type = ReadU32(d.data() + 4);
  switch (address_type) {
    case 1:
      return d.subspan(8, 4);
    case 2:
      return d.subspan(8, 16);
    default:
      return platform::Fail(fmt::format("invalid sflow: unknown address type: {}", address_type));
  }
}

void QuickIpfixLenCheck(std::string_view source, std::span<const uint8_t> d, const Logger& log,
                        std::string_view location, platform::zlog::Throttle* throttle) {
  // More than 12 bytes makes the sequence number at bytes 8 to 11 readable.
  if (d.size() <= 12 || ReadU16(d.data()) != 10) return;
  const uint16_t length = ReadU16(d.data() + 2);
  if (length == d.size() || length <= 20) return;
  // Formatting waits in a lambda so that a line the throttle holds back costs no string.
  auto text = [&] {
    return fmt::format(
        "ipfix packet from {} with inconsistent length at point {}: in-msg length is {}, packet "
        "length is {}, sequence-id is {}",
        source, location, length, d.size(), ReadU32(d.data() + 8));
  };
  if (throttle == nullptr) {
    log.Info().Msg(text());
  } else if (auto e = throttle->At(log, platform::zlog::Level::kInfo)) {
    e->Msg(text());
  }
}

}  // namespace proxy::flow
