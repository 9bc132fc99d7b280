/*
 * Wraps the process logger for the legacy exporter setup, starts the exporter on the default
 * registry, and ties the wrapper's lifetime to the handle it returns.
 */
#include "pkg/common/metrics/set_conf.h"

#include "kit/legacy/logging/logging.h"
#include "kit/legacy/metrics/registry.h"

namespace common::metrics {

std::unique_ptr<kit::legacy::cmetrics::Exporter> SetConf(
    const std::string& dest, const std::vector<std::string>& extra_tags,
    const platform::zlog::Logger& logger, const std::string* api_email,
    const std::string* api_password, std::shared_ptr<common::tx::http::RoundTripper> client,
    const kit::legacy::cmetrics::Hooks& hooks) {
  std::shared_ptr<kit::legacy::logging::Logger> l = kit::legacy::logging::Wrap(logger);
  auto exp = kit::legacy::cmetrics::SetConfWithRegistryAndClient(
      dest, *l, "[BVF] ", "bvf", {}, extra_tags, api_email, api_password,
      kit::legacy::metrics::DefaultRegistry(), std::move(client), hooks);
  // The setup receives *l rather than the shared pointer, so the handle takes a share to keep the
  // wrapper alive. exp is null when nothing was started.
  if (exp) exp->keep_log = l;
  return exp;
}

}  // namespace common::metrics
