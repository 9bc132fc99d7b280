#include "pkg/flow/sflow/notices.h"

#include <atomic>
#include <cstdio>

namespace flow::sflow {
namespace {

class DefaultNotices : public Notices {
 public:
  void UndefinedHeaderProtocol(uint32_t protocol) override {
    undefined_header_protocol_.fetch_add(1, std::memory_order_relaxed);
    if (!undefined_header_protocol_logged_.exchange(true, std::memory_order_relaxed)) {
      std::fprintf(stderr, "undefined headerProtocol = %u\n", protocol);
    }
  }
  uint64_t undefined_header_protocol() const {
    return undefined_header_protocol_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> undefined_header_protocol_{0};
  std::atomic<bool> undefined_header_protocol_logged_{false};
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
