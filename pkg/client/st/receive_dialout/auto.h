// The automatic choice of a dial-out decoder: the first payload that names a kind (Juniper or
// Cisco) builds that decoder, which then runs for the life of the client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "pkg/client/st/receive_dialout/dialout.h"

namespace client::st::receive_dialout {

// "junos" for a TelemetryStream (required fields included) whose enterprise part carries the
// Juniper extension, else "ios" for a payload that decodes as a Cisco Telemetry message, else
// "unknown".
std::string getType(std::span<const uint8_t> raw);

class Auto : public DialoutServer {
 public:
  explicit Auto(Inputs in)
      : in_(std::move(in)),
        invalidTypeLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now) {}

  // Waits for payloads until one builds a decoder (the others are dropped, logged and counted),
  // puts that payload back (or, when the queue is full, decodes it first) and runs the decoder
  // until it is closed.
  void Run() override;
  // Ends a waiting Run and closes the chosen decoder.
  void Close() override;

 private:
  Inputs in_;
  // Lines about payloads of no known kind, which whoever reaches the port can send.
  platform::zlog::Throttle invalidTypeLog_;
  std::stop_source done_;
  std::mutex mu_;
  std::unique_ptr<DialoutServer> do_;
};

std::unique_ptr<Auto> NewAuto(Inputs in);

}  // namespace client::st::receive_dialout
