// The forwarder's view of the per-device sender, and the factory that makes senders over the
// client launcher.
#pragma once

#include "pkg/zyproxy/forwarder.h"
#include "pkg/zyproxy/launcher/launcher.h"
#include "pkg/zyproxy/sender/sender.h"

namespace zyproxy {

// A sender::Sender as the forwarder uses it.
class LaunchedSender final : public DeviceSender {
 public:
  explicit LaunchedSender(std::shared_ptr<sender::Sender> s) : s_(std::move(s)) {}
  void SendUDP(SharedBytes data) override { s_->SendUDP(std::move(data)); }
  void SendUDPMany(std::span<SharedBytes> data) override { s_->SendUDPMany(data); }
  bool Forward(std::stop_token ctx) override { return s_->Forward(ctx); }
  void NewSource(const std::string& address) override { s_->NewSource(address); }
  std::string HostPort() const override { return s_->HostPort(); }
  uint32_t ClientPort() const override;
  std::string GetClientInfo() const override { return s_->GetClientInfo(); }
  void Close() override { s_->Close(); }

  sender::Sender& get() { return *s_; }

 private:
  std::shared_ptr<sender::Sender> s_;
};

// New senders start their clients through `launcher`, which must outlive them. They share one
// restart table (options.restarts, or one made here), kept as long as the factory or a sender,
// and the forwarder's books of lines (SenderParams), unless `options` gives others.
SenderFactory LauncherSenderFactory(launcher::Launcher& launcher,
                                    sender::SenderOptions options = {});

}  // namespace zyproxy
