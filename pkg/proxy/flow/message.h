// Flow inspection for the rate limiter: a MessageProcessor, chosen by flow type, turns each
// datagram into one or two sub-messages, each with a flow count and a rule for sending it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/v1/logger/logger.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/proxy/flow/bytes.h"

namespace proxy::flow {

using Logger = kit::v1::logger::Logger;

// How the limiter treats a sub-message.
enum class WhenToSend : int {
  INVALID = 0,       // not a valid datagram of the flow type: counted, never sent
  IGNORE = 1,        // carries no flows; the latest one stands in when nothing else is sent
  AS_PERMITTED = 2,  // a sampling candidate weighted by its flow count
  ALWAYS = 3,        // sent whatever the budget (template sets)
};

std::string_view WhenToSendName(WhenToSend rule);

struct SubMessage {
  uint64_t FlowCount = 0;
  WhenToSend SendRule = WhenToSend::INVALID;
  // The datagram itself, shared, or a message built from its sets.
  SharedBytes Data;
};

// The one or two sub-messages of a datagram, held inline so that inspection allocates nothing
// for them. Reuse one across datagrams.
class SubMessages {
 public:
  static constexpr size_t kCapacity = 2;

  void clear() {
    for (size_t i = 0; i < n_; ++i) items_[i].Data = {};
    n_ = 0;
  }
  void push_back(SubMessage m) {
    if (n_ < kCapacity) items_[n_++] = std::move(m);
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const SubMessage& operator[](size_t i) const { return items_[i]; }
  const SubMessage* begin() const { return items_.data(); }
  const SubMessage* end() const { return items_.data() + n_; }

 private:
  std::array<SubMessage, kCapacity> items_;
  size_t n_ = 0;
};

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  // Replaces the contents of `out` with the sub-messages of `datagram`: one, or for a NetFlow v9
  // or IPFIX datagram that carries both template and data sets, the template message and then
  // the data message. Used by one task at a time.
  virtual void ProcessMessage(const SharedBytes& datagram, SubMessages& out) = 0;
};

// Every datagram is one sub-message of 0 flows, sent as permitted.
class NullMessageProcessor final : public MessageProcessor {
 public:
  void ProcessMessage(const SharedBytes& datagram, SubMessages& out) override;
};

// NetFlow v5: the header's record count, 1 to 30; anything else is invalid.
class V5MessageProcessor final : public MessageProcessor {
 public:
  void ProcessMessage(const SharedBytes& datagram, SubMessages& out) override;
};

// The processor for a flow type: IPFIX and NetFlow v9, sFlow, zyflow (upload batches) and
// NetFlow v5 have their own; any other type gets the null processor. `metrics_tags` is appended
// to the meter names of the processor's log-once loggers.
std::unique_ptr<MessageProcessor> NewMessageProcessor(
    const common::proxyclient::ProxyFlowType& flow_type, const Logger& log,
    std::string_view metrics_tags);

}  // namespace proxy::flow
