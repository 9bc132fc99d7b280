// The sFlow and upload-batch message processors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/common/metrics/named.h"
#include "pkg/proxy/flow/message.h"

namespace proxy::flow {

// sFlow v5: each flow sample is one flow; counter samples are not flows. A datagram of counter
// samples only carries no flows.
class SFlowMessageProcessor final : public MessageProcessor {
 public:
  SFlowMessageProcessor(const Logger& log, std::string_view metrics_tags);
  void ProcessMessage(const SharedBytes& datagram, SubMessages& out) override;

 private:
  std::shared_ptr<common::metrics::LogOnceLogger> badCount_;
  std::shared_ptr<common::metrics::LogOnceLogger> badDeepCount_;
};

// Passes at most `burst` log lines per period; the rest are dropped.
class BurstLimitedLogger {
 public:
  BurstLimitedLogger(Logger log, int burst, std::chrono::nanoseconds period)
      : log_(std::move(log)), burst_(burst), period_(period) {}
  // The logger when a line may pass now (and counts it), else nothing.
  const Logger* Allow(std::chrono::steady_clock::time_point now);

 private:
  Logger log_;
  int burst_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point window_start_{};
  int used_ = 0;
  bool started_ = false;
};

// An upload batch (a packed PackedBVF message without its 80-byte prefix) weighs its record
// count. The fast count is tried first; when it fails the batch is decoded in full, and a
// disagreement between the two counts makes the next batch start without a remembered element
// size.
class ZyflowMessageProcessor final : public MessageProcessor {
 public:
  explicit ZyflowMessageProcessor(const Logger& log);
  void ProcessMessage(const SharedBytes& datagram, SubMessages& out) override;

  int64_t assumedElementSize() const { return assumedElementSize_; }

 private:
  BurstLimitedLogger l_;
  int64_t assumedElementSize_ = 0;
};

}  // namespace proxy::flow
