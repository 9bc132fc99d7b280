// The text exposition format, and the reply of an HTTP endpoint that serves a gatherer in it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prometheus/metrics.h"
#include "platform/prometheus/registry.h"

namespace platform::prometheus {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The families in the text format. Help texts are escaped here (backslash and line feed), which
// prometheus-cpp's serializer leaves as they are.
std::string TextFormat(std::vector<MetricFamily> families);

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Serves a gatherer: every request gathers afresh. A gathering failure is answered 500 with the
// error, written to `error_log` and counted in "promhttp_metric_handler_errors_total"
// {cause="gathering"}, a counter that the handler registers in `errors_registerer` when one is
// given (an equal counter already there is shared).
class Handler {
 public:
  using ErrorLog = std::function<void(const std::string&)>;
  Handler(GathererPtr gatherer, ErrorLog error_log, RegistererPtr errors_registerer);

  HttpReply Serve() const;

 private:
  GathererPtr gatherer_;
  ErrorLog error_log_;
  std::shared_ptr<CounterVec> errors_;
};

}  // namespace platform::prometheus
