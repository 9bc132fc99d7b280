// The dial-out decoder of Juniper native telemetry (JTI): each payload is one TelemetryStream
// whose enterprise part carries one Juniper sensor. Physical- and logical-interface statistics
// become interface counter records keyed by the entry's own snmp_if_index; queue monitoring is
// accepted and not used. The decoder also collects interface metadata (name, description, speed,
// kind, the device's address) for the three-hourly upload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/client/st/receive_dialout/dialout.h"

namespace client::st::receive_dialout {

class JTimon : public DialoutServer {
 public:
  ~JTimon() override;

  void Run() override;
  void Close() override;

  // Decodes one payload into its records, or fails: the payload does not decode (or lacks a
  // required field), carries no Juniper part, or none of the three sensors. The sensor identity
  // is taken from a decoded message even when it then fails.
  platform::Result<std::vector<zyflow::Record>> parseProto(std::span<const uint8_t> ser);

  // What Run does with one payload: parseProto, then the records onto the record queue (a full
  // queue waits, but never past Close). A failure is logged and counted. Returns the records
  // sent.
  int handlePayload(std::span<const uint8_t> ser);

  // The collected metadata and the device identity, for tests.
  std::optional<client::api::InterfaceMap> interfaceData();
  std::string sensorName();
  std::optional<std::string> sensorIP();
  // The tables the device's indexes and names key, for tests. Not to be called while a payload
  // is decoded on another thread.
  struct TableStats {
    platform::bounded::Stats counters, interfaces, unindexed;
  };
  TableStats tableStats();

 private:
  friend platform::Result<std::unique_ptr<JTimon>> NewJTimon(Inputs in);
  struct Scratch;
  explicit JTimon(Inputs in);

  // parseQueueMonitor, parsePortMonitor and parseLogicalPortMonitor, which take the generated
  // (global) sensor types and so live in the .cc file only.
  struct Sensors;
  int64_t now() const;
  // Whether an entry carries an ifIndex (0 included); without one it is skipped, logged once per
  // name (names the throttle held back are logged when they come again).
  bool hasIndex(bool has, const std::string& name);
  void record(uint32_t if_index, client::api::InterfaceData data);

  Inputs in_;
  ColumnIds ids_;
  CounterState counterSet_;
  InterfaceUploader uploader_;  // its mux also guards sensorIP_
  std::optional<std::string> sensorIP_;
  platform::bounded::BoundedMap<std::string, bool> unindexedLogged_;
  std::unique_ptr<Scratch> scratch_;
  // Lines about entries without an ifIndex, whose names a peer picks.
  platform::zlog::Throttle unindexedLog_;
  // Lines about messages that do not decode, which whoever reaches the port can send.
  platform::zlog::Throttle unparsedLog_;
  // Lines naming the extensions of a payload that no sensor decodes.
  platform::zlog::Throttle missingProtoLog_;
  std::stop_source done_;
};

// Fails with "APP_PROTOCOL not set" when the column table lacks it.
platform::Result<std::unique_ptr<JTimon>> NewJTimon(Inputs in);

}  // namespace client::st::receive_dialout
