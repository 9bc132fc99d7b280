/*
 * Builds each device's sender over the client launcher: the factory completes a copy of its
 * options from the device's SenderParams, then wraps the sender as a DeviceSender, or returns null
 * if none was made.
 */
#include "pkg/zyproxy/device_sender.h"

#include <charconv>

namespace zyproxy {

uint32_t LaunchedSender::ClientPort() const {
  const std::string hp = s_->HostPort();
  // The last colon, so colons inside the host do no harm: "[::1]:42000" gives 42000.
  const auto colon = hp.rfind(':');
  if (colon == std::string::npos) return 0;
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(hp.data() + colon + 1, hp.data() + hp.size(), port);
  // The whole rest must be digits: "42x", an empty port or one overflowing 32 bits gives 0.
  return ec == std::errc() && end == hp.data() + hp.size() ? port : 0;
}

SenderFactory LauncherSenderFactory(launcher::Launcher& launcher, sender::SenderOptions options) {
  // One restart table for all the senders the factory makes, so that a device's pause outlives
  // a sender that gave up.
  if (!options.restarts) options.restarts = sender::NewRestartBackoff(options.connect);
  return [&launcher, options](SenderParams p) -> std::shared_ptr<DeviceSender> {
    sender::Config config{p.config.SamplingInterval, p.config.BufferedChannelCapacity};
    sender::ClientFlowCounters counters;
    counters.flows = p.flows;
    // Copied per call, since the books filled in and the move below must not touch the options
    // later senders start from.
    sender::SenderOptions o = options;
    if (!o.dropLines) o.dropLines = p.queue_drops;
    if (!o.restartLines) o.restartLines = p.restart_lines;
    auto s = sender::Sender::NewZyproxySender(
        config, p.source, p.device,
        [&launcher](const util::DeviceInfo& d, const sender::ProxyFlowType& ft) {
          return launcher.StartClient(d, ft);
        },
        p.metrics, p.prom, p.l, counters, std::move(o));
    if (!s) return nullptr;
    return std::make_shared<LaunchedSender>(std::move(*s));
  };
}

}  // namespace zyproxy
