/*
 * Turns a datagram into a flow count and a sending rule for the flow types other than IPFIX and
 * NetFlow v9, and picks the processor for a flow type. Each ProcessMessage here clears the output
 * and then adds exactly one sub-message holding the datagram itself. The NetFlow v5 and null
 * processors keep nothing between calls, whereas the zyflow one carries an element size from one
 * datagram to the next to speed up counting.
 */
#include "pkg/proxy/flow/processors.h"

#include <fmt/format.h>

#include <array>

#include "pkg/flow/sflow/count_flows.h"
#include "pkg/proxy/flow/fast_count.h"
#include "pkg/proxy/flow/ipfix_processor.h"
#include "zyflow/batch.h"

namespace proxy::flow {

namespace cm = common::metrics;
using platform::zlog::Level;

// The switch has no default, so compilers can warn when an enumerator is added without a name. The
// last return serves values outside the enumeration.
std::string_view WhenToSendName(WhenToSend rule) {
  switch (rule) {
    case WhenToSend::INVALID:
      return "INVALID";
    case WhenToSend::IGNORE:
      return "IGNORE";
    case WhenToSend::AS_PERMITTED:
      return "AS_PERMITTED";
    case WhenToSend::ALWAYS:
      return "ALWAYS";
  }
  return "UNKNOWN";
}

void NullMessageProcessor::ProcessMessage(const SharedBytes& datagram, SubMessages& out) {
  out.clear();
  out.push_back({0, WhenToSend::AS_PERMITTED, datagram});
}

void V5MessageProcessor::ProcessMessage(const SharedBytes& datagram, SubMessages& out) {
  out.clear();
  const auto& d = datagram.view;
  // Four bytes cover both reads, the version at offset 0 and the count at offset 2; the size test
  // must come first.
  if (d.size() >= 4 && ReadU16(d.data()) == 5) {
    const uint16_t count = ReadU16(d.data() + 2);
    if (count >= 1 && count <= 30) {
      out.push_back({count, WhenToSend::AS_PERMITTED, datagram});
      return;
    }
  }
  out.push_back({0, WhenToSend::INVALID, datagram});
}

// std::string has no operator+ for a string_view before C++26, so the tags are appended to a
// temporary with +=.
SFlowMessageProcessor::SFlowMessageProcessor(const Logger& log, std::string_view metrics_tags)
    : badCount_(cm::NewLogOnceLogger("proxy_", std::string("SflowCountTooHigh") += metrics_tags,
                                     log, Level::kError)),
      badDeepCount_(cm::NewLogOnceLogger(
          "proxy_", std::string("SflowCountMismatch") += metrics_tags, log, Level::kWarn)) {}

void SFlowMessageProcessor::ProcessMessage(const SharedBytes& datagram, SubMessages& out) {
  out.clear();
  namespace sf = ::flow::sflow;
  sf::FlowCount c = sf::CountFlows(datagram.view);
  if (c.error) {
    // A mismatch does not reject the datagram: it is logged, and control goes on to use c.flows
    // below. The other errors return with INVALID.
    if (c.error->Is(sf::ErrMismatchInCounting)) {
      badDeepCount_->LogOnceAndUpdateMetric(
          "mismatch in sflow counting, defaulting to sample count as flow count: {}",
          c.error->What());
    } else if (c.error->Is(sf::ErrDataTooLong)) {
      badCount_->LogOnceAndUpdateMetric(
          "sflow flow-counter received a packet with count {}: {}, {}", c.flows, c.error->What(),
          ByteList{datagram.view});
      out.push_back({0, WhenToSend::INVALID, datagram});
      return;
    } else {
      out.push_back({0, WhenToSend::INVALID, datagram});
      return;
    }
  }
  // Clamping comes before the cast, as a negative count would wrap to a huge unsigned number.
  const uint64_t flows = c.flows > 0 ? static_cast<uint64_t>(c.flows) : 0;
  out.push_back({flows, flows != 0 ? WhenToSend::AS_PERMITTED : WhenToSend::IGNORE, datagram});
}

// Hands out the logger at most burst_ times per window, then null. A window opens with the first
// call after the previous one ran out, not on a fixed grid: with a burst of 2 and 10 minutes,
// calls at minutes 0, 1 and 5 give logger, logger, null, and one at minute 10 opens a new window.
const Logger* BurstLimitedLogger::Allow(std::chrono::steady_clock::time_point now) {
  if (!started_ || now - window_start_ >= period_) {
    started_ = true;
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= burst_) return nullptr;
  ++used_;
  return &log_;
}

ZyflowMessageProcessor::ZyflowMessageProcessor(const Logger& log)
    : l_(log, 2, std::chrono::minutes(10)) {}

void ZyflowMessageProcessor::ProcessMessage(const SharedBytes& datagram, SubMessages& out) {
  out.clear();
  // The usual path: the element size learned earlier helps to count without reading the whole
  // batch. Only when this fails is the batch read in full.
  auto fast = ZyFlowFastCount(datagram.view, assumedElementSize_);
  if (fast) {
    assumedElementSize_ = fast->element_size;
    out.push_back({fast->count, WhenToSend::AS_PERMITTED, datagram});
    return;
  }
  auto batch = zyflow::ReadPackedBatch(datagram.view);
  if (!batch) {
    out.push_back({0, WhenToSend::INVALID, datagram});
    return;
  }
  const uint64_t count = static_cast<uint64_t>(batch->Msgs().Len());
  // Count the complete first segment again, to learn whether the fast count can be trusted.
  auto segment = batch->Reader().getSegment(0);
  // The segment's size is in 8-byte words, hence the factor. Passing 0 instead of the remembered
  // size keeps the recount independent of it.
  auto full = GetZyFlowRecordCountFromSegment(
      std::span(reinterpret_cast<const uint8_t*>(segment.begin()), segment.size() * 8), 0);
  if (!full || full->count != count) {
    if (const Logger* log = l_.Allow(std::chrono::steady_clock::now())) {
      auto ev = log->Warn();
      if (!full) ev.Err(full.error());
      ev.Int("count", count)
          .Int("fastCount", full ? full->count : 0)
          .Int("elementSize", full ? full->element_size : 0)
          .Msg("zyflow fast count with full buffer failed");
    }
    // Forgets the element size so that the next datagram does not start from one that gave a wrong
    // count. The count sent below is the batch's own in either case.
    assumedElementSize_ = 0;
  } else {
    assumedElementSize_ = full->element_size;
  }
  out.push_back({count, WhenToSend::AS_PERMITTED, datagram});
}

std::unique_ptr<MessageProcessor> NewMessageProcessor(
    const common::proxyclient::ProxyFlowType& flow_type, const Logger& log,
    std::string_view metrics_tags) {
  namespace pc = common::proxyclient;
  // One processor serves both types, since it tells the versions apart by the datagram's header.
  if (flow_type == pc::kProxyIpfix || flow_type == pc::kProxyNetflowV9) {
    return NewIpfixMessageProcessor(log, metrics_tags);
  }
  if (flow_type == pc::kProxySflow) {
    return std::make_unique<SFlowMessageProcessor>(log, metrics_tags);
  }
  // Takes no metrics tags because it logs through the burst-limited logger and has no meters to
  // name.
  if (flow_type == pc::kProxyZyflow) return std::make_unique<ZyflowMessageProcessor>(log);
  if (flow_type == pc::kProxyNetflowV5) return std::make_unique<V5MessageProcessor>();
  return std::make_unique<NullMessageProcessor>();
}

}  // namespace proxy::flow
