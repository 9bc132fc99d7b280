/*
 * Gathers metric families and turns them into an HTTP reply. Serve passes what it gathered to
 * TextFormat, or answers 500 and counts the failure. That counter is set up once in the
 * constructor, and handlers given the same registerer can share it.
 */
#include "platform/prometheus/exposition.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace platform::prometheus {

std::string TextFormat(std::vector<MetricFamily> families) {
  for (auto& f : families) {
    std::string help;
    help.reserve(f.help.size());
    for (char c : f.help) {
      if (c == '\\') {
        help += "\\\\";
      } else if (c == '\n') {
        // A raw line feed would end the HELP line early in the text format.
        help += "\\n";
      } else {
        help += c;
      }
    }
    f.help = std::move(help);
  }
  std::ostringstream out;
  ::prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

Handler::Handler(GathererPtr gatherer, ErrorLog error_log, RegistererPtr errors_registerer)
    : gatherer_(std::move(gatherer)), error_log_(std::move(error_log)) {
  errors_ = std::make_shared<CounterVec>(
      Opts{"promhttp_metric_handler_errors_total",
           "Total number of internal errors encountered by the promhttp metric handler.",
           {}},
      std::vector<std::string>{"cause"});
  if (errors_registerer) {
    auto st = errors_registerer->Register(errors_);
    // When registration meets an existing collector of the same type, this handler counts into
    // that one; otherwise it keeps the counter made above, which can be incremented unregistered
    // too.
    if (!st && st.error().existing) {
      if (auto shared = std::dynamic_pointer_cast<CounterVec>(st.error().existing)) {
        errors_ = shared;
      }
    }
  }
}

HttpReply Handler::Serve() const {
  // A null gatherer takes the same path as a failed gathering.
  auto families = gatherer_ ? gatherer_->Gather() : Fail("no gatherer");
  if (!families) {
    std::string text = "error gathering metrics: " + families.error().What();
    if (error_log_) error_log_(text);
    if (auto c = errors_->GetMetricWith({{"cause", "gathering"}}); c) (*c)->Increment();
    return {500, "text/plain; charset=utf-8",
            "An error has occurred while serving metrics:\n\n" + text + "\n"};
  }
  return {200, std::string(kTextContentType), TextFormat(std::move(*families))};
}

}  // namespace platform::prometheus
