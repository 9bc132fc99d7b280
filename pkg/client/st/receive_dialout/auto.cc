#include "pkg/client/st/receive_dialout/auto.h"

#include "pkg/client/st/receive_dialout/cisco.h"
#include "pkg/client/st/receive_dialout/jti.h"
#include "telemetry.pb.h"
#include "telemetry_top.pb.h"

namespace client::st::receive_dialout {

std::string getType(std::span<const uint8_t> raw) {
  {
    TelemetryStream t;
    // Parsed in part and checked after, so that a missing required field is no library log line.
    if (t.ParsePartialFromArray(raw.data(), static_cast<int>(raw.size())) && t.IsInitialized() &&
        t.enterprise().HasExtension(juniperNetworks)) {
      return "junos";
    }
  }
  ::telemetry::Telemetry c;
  if (c.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) return "ios";
  return "unknown";
}

std::unique_ptr<Auto> NewAuto(Inputs in) { return std::make_unique<Auto>(std::move(in)); }

void Auto::Run() {
  std::stop_token stop = done_.get_token();
  for (;;) {
    std::optional<std::vector<uint8_t>> payload = in_.raw->Receive(stop);
    if (!payload) return;
    const std::string type = getType(*payload);
    std::unique_ptr<DialoutServer> chosen;
    std::function<void(std::span<const uint8_t>)> handle;
    if (type == "junos") {
      auto j = NewJTimon(in_);
      if (!j) {
        in_.l.Error().Msg("Cannot init junos: " + j.error().What());
      } else {
        in_.l.Info().Msg("Running as Junos Dialout ST Listener");
        handle = [d = j->get()](std::span<const uint8_t> p) { d->handlePayload(p); };
        chosen = std::move(*j);
      }
    } else if (type == "ios") {
      auto c = NewCiscoTelemetryMDT(in_);
      if (!c) {
        in_.l.Error().Msg("Cannot init cisco: " + c.error().What());
      } else {
        in_.l.Info().Msg("Running as Cisco ST Listener");
        handle = [d = c->get()](std::span<const uint8_t> p) { d->handleTelemetry(p); };
        chosen = std::move(*c);
      }
    } else {
      if (auto e = invalidTypeLog_.At(in_.l, kit::v1::logger::Level::kWarn)) {
        e->Msg("Invalid proto type: " + type);
      }
    }
    if (!chosen) {
      if (in_.met && in_.met->STErrors) in_.met->STErrors->Mark(1);
      continue;
    }
    DialoutServer* d = chosen.get();
    {
      std::lock_guard lock(mu_);
      do_ = std::move(chosen);
      if (stop.stop_requested()) d->Close();  // a Close that came while it was built
    }
    // Put the first payload back behind those that came meanwhile; nothing reads the queue until
    // the decoder runs, so a full queue gets it decoded first instead.
    if (in_.raw->TrySend(std::move(*payload)) != platform::SendStatus::kOk) handle(*payload);
    d->Run();
    return;
  }
}

void Auto::Close() {
  done_.request_stop();
  std::lock_guard lock(mu_);
  if (do_) do_->Close();
}

}  // namespace client::st::receive_dialout
