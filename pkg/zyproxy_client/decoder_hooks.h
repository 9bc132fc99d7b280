// The decoding libraries report some faults through process-wide hooks rather than through a
// decoder object. A client installs them once, before its decoder runs, so that those faults are
// logged with the client's context and counted on meters named with its device's tags.
#pragma once

#include <memory>
#include <string>

#include "kit/v1/logger/logger.h"
#include "pkg/common/metrics/named.h"

namespace zyproxy_client {

class DecoderHooks {
 public:
  // Installs the hooks: NetFlow v1 header faults, the sFlow parser's notices and the meters of
  // the IPFIX subTemplateMultiList lines. `tags` is the device's meter-tag suffix.
  DecoderHooks(const kit::v1::logger::Logger& l, const std::string& tags);
  // Puts the defaults back, unless another client installed its own hooks since.
  ~DecoderHooks();
  DecoderHooks(const DecoderHooks&) = delete;
  DecoderHooks& operator=(const DecoderHooks&) = delete;

 private:
  class SflowNotices;
  std::shared_ptr<common::metrics::LogOnceLogger> netflow1_header_;
  std::unique_ptr<SflowNotices> sflow_notices_;
};

}  // namespace zyproxy_client
