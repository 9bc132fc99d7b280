#include "pkg/zyproxy/proxy.h"

#include "pkg/common/metrics/named.h"
#include "pkg/common/util/client_id.h"
#include "pkg/update/update.h"
#include "pkg/zyproxy/device_sender.h"

namespace zyproxy {

ZyproxyProxy::ZyproxyProxy(Logger l) : l_(l), sink_(l) {}

ZyproxyProxy::~ZyproxyProxy() {
  // A proxy whose construction failed is only taken apart, without the close lines.
  if (built_) Close();
  ctx_.request_stop();
}

platform::Result<std::unique_ptr<ZyproxyProxy>> NewZyproxyProxy(Logger l, ProxySettings settings,
                                                                ProxyDeps deps) {
  std::unique_ptr<ZyproxyProxy> p(new ZyproxyProxy(l));
  if (!deps.new_sender) {
    auto launcher = launcher::Launcher::NewLauncher(settings.proxyIP, settings.basePort, l);
    if (!launcher) return platform::Fail(launcher.error());
    p->launcher_ = std::move(*launcher);
    deps.new_sender = LauncherSenderFactory(*p->launcher_);
  }
  p->metrics_ = common::metrics::NewProxyMetrics(false);

  settings.lookup.agent.rpki = settings.rpkiCache;
  auto registry = lookup::NewAgentLookup(p->sink_, settings.lookup, std::move(deps.lookup_deps));
  if (!registry) return platform::Fail(registry.error());
  p->agentLookup_ = std::move(*registry);

  if (!settings.rpkiCache.empty() && !settings.rpkiBind.empty()) {
    // Returns at once: the first load runs on the cache's own refresh task.
    auto cache = rpki::NewCache(l, settings.rpkiCache, settings.rpkiLocalCache, settings.rpkiBind);
    if (!cache) return platform::Fail(cache.error());
    p->rpki_ = std::move(*cache);
  }

  DeviceLookup find = deps.lookup;
  if (!find) {
    lookup::AgentLookup* reg = p->agentLookup_.get();
    find = [reg](
               const std::string& address,
               std::stop_token stop) -> platform::Result<std::shared_ptr<const util::DeviceInfo>> {
      auto d = reg->GetDeviceByIP(address, std::move(stop));
      if (!d) return platform::Fail(d.error());
      return std::shared_ptr<const util::DeviceInfo>(*d);
    };
  }
  ZyproxyForwarder::Deps fdeps;
  fdeps.lookup = std::move(find);
  fdeps.new_sender = std::move(deps.new_sender);
  fdeps.prom_manager = settings.promManager;
  SenderConfig sc{settings.sampleInterval, settings.defaultSenderChannelLength};
  p->fwdr_ = std::make_unique<ZyproxyForwarder>(p->ctx_.get_token(), l, *p->metrics_, sc,
                                                std::move(fdeps));

  ZyproxyProxy* raw = p.get();
  p->poll_ = std::jthread([raw](std::stop_token own) {
    std::stop_source either;
    std::stop_callback on_ctx(raw->ctx_.get_token(), [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    raw->agentLookup_->PollConfig(
        either.get_token(), [raw] { return raw->fwdr_->GetDeviceIDs(); },
        [raw](const common::util::IDable& device) {
          common::util::DecorateWithDeviceInfo(device, raw->l_)
              .Info()
              .Msg("Closing sender due to device config change/removal");
          if (auto st = raw->fwdr_->CloseSender(device.DeviceID()); !st) {
            raw->l_.Error().Err(st.error()).Msg("Error closing sender for device");
          }
        });
  });

  p->listener_ = std::make_unique<ZyproxyListener>(*p->fwdr_, settings.useSflowAgentAddress, l);

  if (!settings.proxyHttp.empty()) {
    p->forwardProxy_ = forwardproxy::StartForwardProxy(
        settings.proxyHttp, settings.proxyHttpAllow, settings.lookup.agent.local_proxy, l);
  }
  if (settings.autoUpdate) {
    update::AutoUpdateOptions options;
    if (deps.exit) options.exit = deps.exit;
    p->update_ = std::jthread([l, options](std::stop_token stop) {
      update::RunAutoUpdate(l, stop, options);
    });
  }
  l.Debug().Msg("BVF Proxy online via API");
  p->built_ = true;
  return p;
}

void ZyproxyProxy::Close() {
  bool expected = false;
  if (!closeCalled_.compare_exchange_strong(expected, true)) {
    l_.Info().Msg("Proxy.Close() already called");
    return;
  }
  l_.Always().Info().Msg("Running Proxy.Close()");
  forwardproxy::Shutdown(forwardProxy_.get());
  ctx_.request_stop();
  // Senders still starting their clients end without waiting for their turn.
  if (launcher_) launcher_->StopStarting();
  if (poll_.joinable()) poll_.join();
  if (listener_) listener_->Close();
  // The senders have ended and asked their clients to stop: none of them may outlive the proxy,
  // whatever state it is in (stopped, hung). Bounded well inside the proxy's stop budget.
  if (launcher_) launcher_->StopClients();
  if (metrics_) metrics_->Unregister();
  if (agentLookup_) agentLookup_->Unregister();
}

}  // namespace zyproxy
