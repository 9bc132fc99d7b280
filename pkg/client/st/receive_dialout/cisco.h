// The dial-out decoder of Cisco IOS-XR model-driven telemetry: each payload is one
// telemetry.Telemetry message of the generic interface-counters sensor path, in compact rows
// (data_gpb) or self-describing key-value trees (data_gpbkv) or both. Interfaces are found by
// name (without regard to case) in the device's interface list from the web API, refreshed
// every three hours; each known interface gives one interface counter record.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/client/st/receive_dialout/dialout.h"

namespace telemetry {
class TelemetryField;
}  // namespace telemetry

namespace client::st::receive_dialout {

class CiscoTelemetryMDT : public DialoutServer {
 public:
  ~CiscoTelemetryMDT() override;

  void Run() override;
  void Close() override;

  // Decodes one payload and sends its records; returns how many were sent.
  int handleTelemetry(std::span<const uint8_t> data);

  // The interface table in use (null until a download succeeded).
  std::shared_ptr<const client::api::DeviceData> currentData() const;

 private:
  friend platform::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(Inputs in);
  struct Scratch;
  explicit CiscoTelemetryMDT(Inputs in);

  // Downloads the interfaces (until `stop`); on success they replace the table in use.
  platform::Status refresh(std::stop_token stop);
  void runRefresh(std::stop_token stop);
  bool send(zyflow::Record record, const std::string& name);
  // The record of one interface from the current raw values of the counters in `present`
  // (the others count as absent: delta 0, stored value kept), or none when the table does not
  // know the name. `fields` are the content fields of a key-value row (null for a compact row),
  // shown in the debug line.
  std::optional<zyflow::Record> convertToBVF(
      const std::string& ifcName, const Deltas& current, uint32_t present,
      const google::protobuf::RepeatedPtrField<::telemetry::TelemetryField>* fields);

  Inputs in_;
  ColumnIds ids_;
  CounterState counterSet_;
  InterfaceUploader uploader_;
  std::unique_ptr<Scratch> scratch_;
  mutable std::mutex dataMu_;
  std::shared_ptr<const client::api::DeviceData> currentData_;
  // Lines about messages that do not decode, which whoever reaches the port can send.
  platform::zlog::Throttle undecodedLog_, unknownPathLog_, badRowLog_;
  std::stop_source done_;
};

// Fails with "APP_PROTOCOL not set" when the column table lacks it, or with the interface
// download's error.
platform::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(Inputs in);

}  // namespace client::st::receive_dialout
