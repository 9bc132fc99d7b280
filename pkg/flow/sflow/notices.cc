#include "pkg/flow/sflow/notices.h"

#include <atomic>
#include <memory>

#include "kit/v1/logger/logger.h"
#include "pkg/common/metrics/named.h"

namespace flow::sflow {
namespace {

// Logs the first notice of each kind through the process's logger and counts every one on a
// process-wide meter. Made on the first notice, after start-up has set the process's logger.
class DefaultNotices : public Notices {
 public:
  DefaultNotices()
      : undefined_header_protocol_(common::metrics::NewLogOnceLogger(
            "client_", "SflowUndefinedHeaderProtocol", *kit::v1::logger::Default(),
            kit::v1::logger::Level::kWarn)) {}

  void UndefinedHeaderProtocol(uint32_t protocol) override {
    undefined_header_protocol_->LogOnceAndUpdateMetric("undefined headerProtocol = {}", protocol);
  }
  uint64_t undefined_header_protocol() const {
    return undefined_header_protocol_->GetDeferredMeter().Count();
  }

 private:
  std::shared_ptr<common::metrics::LogOnceLogger> undefined_header_protocol_;
};

DefaultNotices& Default() {
  static DefaultNotices notices;
  return notices;
}

std::atomic<Notices*> installed{nullptr};

}  // namespace

void SetNotices(Notices* notices) { installed.store(notices, std::memory_order_release); }

Notices& CurrentNotices() {
  Notices* n = installed.load(std::memory_order_acquire);
  return n != nullptr ? *n : Default();
}

uint64_t DefaultUndefinedHeaderProtocolCount() { return Default().undefined_header_protocol(); }

}  // namespace flow::sflow
