/*
 * Ties the decoding libraries' process-wide fault hooks to one client's logger and tagged meters
 * for as long as a DecoderHooks object lives. The constructor builds its loggers first and then
 * installs them. The destructor resets a hook only where it still finds its own object in place,
 * so a client that has been superseded leaves its successor's hooks alone.
 */
#include "pkg/zyproxy_client/decoder_hooks.h"

#include "kit/legacy/metrics/registry.h"
#include "netflow/ipfix/log.h"
#include "netflow/netflow1/netflow1.h"
#include "pkg/flow/sflow/notices.h"

namespace zyproxy_client {

namespace metrics = common::metrics;

class DecoderHooks::SflowNotices final : public flow::sflow::Notices {
 public:
  SflowNotices(const kit::v1::logger::Logger& l, const std::string& tags)
      : undefined_header_protocol_(metrics::NewLogOnceLogger(
            "client_", "SflowUndefinedHeaderProtocol" + tags, l, metrics::LogLevel::kWarn)) {}

  void UndefinedHeaderProtocol(uint32_t protocol) override {
    undefined_header_protocol_->LogOnceAndUpdateMetric("undefined headerProtocol = {}", protocol);
  }

 private:
  std::shared_ptr<metrics::LogOnceLogger> undefined_header_protocol_;
};

DecoderHooks::DecoderHooks(const kit::v1::logger::Logger& l, const std::string& tags)
    : netflow1_header_(
          metrics::NewLogOnceLogger("client_", std::string(netflow::netflow1::kHeaderMeter) + tags,
                                    l, metrics::LogLevel::kNoLevel)),
      sflow_notices_(std::make_unique<SflowNotices>(l, tags)) {
  netflow::netflow1::SetHeaderLog(netflow1_header_);
  // The hook receives a raw pointer while sflow_notices_ keeps ownership, so the destructor has to
  // unhook it before the member is destroyed.
  flow::sflow::SetNotices(sflow_notices_.get());
  using kit::legacy::metrics::GetOrRegisterMeter;
  netflow::ipfix::SetAlwaysLineMeters({
      .entries = GetOrRegisterMeter("client_IpfixSubTemplateEntries" + tags),
      .found = GetOrRegisterMeter("client_IpfixSubTemplateFound" + tags),
      .failed = GetOrRegisterMeter("client_IpfixSubTemplateFailed" + tags),
      .replaced = GetOrRegisterMeter("client_IpfixSubTemplateReplaced" + tags),
      .held_back = GetOrRegisterMeter("client_IpfixSubTemplateLinesHeldBack" + tags),
  });
}

DecoderHooks::~DecoderHooks() {
  // The decoder has stopped by now; a later client may already have put in hooks of its own.
  if (netflow::netflow1::HeaderLog() == netflow1_header_) {
    netflow::netflow1::SetHeaderLog(nullptr);
    // These meters are not compared themselves. The constructor installs them together with the
    // NetFlow v1 logger, so that logger's identity decides for both.
    netflow::ipfix::SetAlwaysLineMeters({});
  }
  if (&flow::sflow::CurrentNotices() == sflow_notices_.get()) flow::sflow::SetNotices(nullptr);
}

}  // namespace zyproxy_client
