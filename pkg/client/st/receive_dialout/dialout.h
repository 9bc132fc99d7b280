// The dial-out telemetry server of a client: it takes the payloads that the client's UDP
// listener reassembles from raw frames of type 0, decodes them, turns the per-interface counters
// they carry into interface counter records on the client's telemetry record queue and, when
// asked to, uploads the interface metadata it learnt every three hours.
//
//   auto s = receive_dialout::NewDialoutServer("ios", false, pkts, st_bvf, api_chan, cols,
//                                             lookup, meters, log, sample_metric);
//   std::jthread task([&] { (*s)->Run(); });
//   ... (*s)->Close(); task.join();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "kit/v1/logger/logger.h"
#include "pkg/client/api/interface.h"
#include "pkg/client/api/writer.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/bounded/bounded_map.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"
#include "zyflow/zyflow.h"

namespace client::st::receive_dialout {

using Logger = kit::v1::logger::Logger;
// One complete encoded telemetry message per element.
using PayloadQueue = platform::Chan<std::vector<uint8_t>>;
using RecordQueue = platform::Chan<zyflow::Record>;
// The device's interfaces from the web API; the stop token ends a download in progress.
using InterfaceLookup = std::function<platform::Result<client::api::DeviceData>(std::stop_token)>;

inline constexpr std::string_view kGenerateInterfacesPrefix = "generateInterfaces:";
// The interface upload and the Cisco interface refresh: every three hours, the first tick after
// a random 25 to 100 % of the period.
inline constexpr std::chrono::hours INTERFACE_CHECK_DURATION{3};
inline constexpr uint32_t CHECK_JITTER_WIN_START = 25;
inline constexpr uint32_t CHECK_JITTER_WIN_END = 100;
// The app protocol of dial-out records.
inline constexpr uint32_t APP_PROTO_DIALOUT = 6;
inline constexpr uint32_t kRecordProtocol = 30;

// The counters the decoders know, in the order of ST_APP_COLS.
enum Counter : int {
  kInOctets,
  kInUnicastPkts,
  kOutOctets,
  kOutUnicastPkts,
  kInErrors,
  kOutErrors,
  kInDiscards,
  kOutDiscards,
  kOutMulticastPkts,
  kOutBroadcastPkts,
  kInMulticastPkts,
  kInBroadcastPkts,
  kNumCounters,
};

struct AppCol {
  std::string_view counter;  // "in-octets"
  std::string_view column;   // "INT64_00"
  bool uint32;               // written as the low 32 bits of the delta
};
// The twelve counter names and the generic custom columns that carry them.
extern const std::array<AppCol, kNumCounters> ST_APP_COLS;

// The per-counter deltas of one interface sample.
using Deltas = std::array<uint64_t, kNumCounters>;

// Column ids the decoders write: "APP_PROTOCOL" and those counters whose column the device's
// table has.
struct ColumnIds {
  uint32_t tidAppProto = 0;
  std::array<std::optional<uint32_t>, kNumCounters> tids{};
};
// Fails with "APP_PROTOCOL not set" when the table lacks that column.
platform::Result<ColumnIds> ResolveColumns(const customs::CustomColumn* cols);

// The bounds of each per-interface table of a decoder, which the device's indexes key. A large
// router has a few thousand interfaces, a broadband gateway tens of thousands of logical units:
// 65,536 entries hold them, and 16 MiB a table bounds what a peer that sends ever new indexes
// (or huge names and descriptions) costs. The counter rows (about 200 bytes each) stop at the
// entry bound, the interface metadata (about 1 KiB each) at the byte bound, some 15,000 entries.
inline constexpr platform::bounded::Limits kInterfaceTableLimits{.max_entries = 65536,
                                                                 .max_bytes = size_t{16} << 20};

// The counter state of a decoder: the last raw value of each counter of each interface, by
// ifIndex, bounded by kInterfaceTableLimits (an interface pushed out starts again as new).
class CounterState {
 public:
  // For each counter in `present`: current - previous when a previous value exists and current
  // is not below it, else 0; the current value is stored in every case. The others give 0 and
  // keep what is stored.
  Deltas Apply(uint32_t if_index, const Deltas& current, uint32_t present);
  platform::bounded::Stats stats() const { return rows_.stats(); }

 private:
  struct Row {
    Deltas values{};
    uint32_t seen = 0;  // bit i: values[i] holds a sample
  };
  platform::bounded::BoundedMap<uint32_t, Row> rows_{kInterfaceTableLimits};
};

// Builds the interface counter record of one interface: ports = ifIndex, the four byte and
// packet fields from their deltas, sampleRate 1, sampleAdj, protocol 30, appProtocol 6, the
// custom "APP_PROTOCOL" = 6 and one custom per counter in `fills` whose column exists. The
// counters in `multiply` have their customs (not the record fields) multiplied by
// `sample_rate`.
zyflow::Record BuildInterfaceRecord(int64_t timestamp_nano, uint32_t if_index, const Deltas& deltas,
                                    const ColumnIds& ids, uint32_t fills_mask,
                                    uint32_t multiply_mask, uint64_t sample_rate);
inline constexpr uint32_t kAllCounters = (1u << kNumCounters) - 1;
inline constexpr uint32_t kByteAndPacketCounters =
    (1u << kInOctets) | (1u << kInUnicastPkts) | (1u << kOutOctets) | (1u << kOutUnicastPkts);

// What the client holds.
class DialoutServer {
 public:
  virtual ~DialoutServer() = default;
  // Decodes until Close; called once, on a task of its own.
  virtual void Run() = 0;
  // Stops Run (also before Run or a payload). Further calls do nothing.
  virtual void Close() = 0;
};

// Test seams: the clock and random source of the jitter tickers, the time of the records.
struct Options {
  kit::legacy::tick::Clock* clock = nullptr;  // null: the system clock
  kit::legacy::tick::RandomSource random;     // empty: the ticker's own
  std::function<int64_t()> now_nano;          // empty: the system clock
  // The clock of the lines a malformed message sets off, each kind at most once an interval;
  // empty: the steady clock.
  platform::zlog::Throttle::Now log_now;
};

// A jitter ticker of INTERFACE_CHECK_DURATION over the CHECK_JITTER window, on the clock and random
// source of `options` where they are set.
platform::Result<std::unique_ptr<kit::legacy::tick::JitterTicker>> NewInterfaceCheckTicker(
    const Options& options);

// Every decoder's inputs.
struct Inputs {
  std::shared_ptr<PayloadQueue> raw;
  bool generateInterfaces = false;
  std::shared_ptr<RecordQueue> bvfChan;
  std::shared_ptr<client::api::APIQueue> snmpChan;
  std::shared_ptr<const customs::CustomColumn> customCols;
  InterfaceLookup interfaceLookupFunc;
  std::shared_ptr<common::metrics::ClientDeviceMetrics> met;
  Logger l;
  uint64_t sampleRate = 1;
  Options options;
};

// The target is an optional "generateInterfaces:" (which turns interface generation on) and
// then exactly "auto", "junos" or "ios". Anything else fails with "Invalid dialout target: %s.
// supported ones: junos|ios|auto". "auto" builds an Auto (which cannot fail), "junos" a JTimon and
// "ios" a CiscoTelemetryMDT, whose construction errors are returned unchanged.
platform::Result<std::unique_ptr<DialoutServer>> NewDialoutServer(
    std::string_view ptype, bool generateInterfaces, std::shared_ptr<PayloadQueue> raw,
    std::shared_ptr<RecordQueue> bvfChan, std::shared_ptr<client::api::APIQueue> snmpChan,
    std::shared_ptr<const customs::CustomColumn> customCols, InterfaceLookup interfaceLookupFunc,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> met, Logger l, uint64_t sampleRateMetric,
    Options options = {});

// The interface upload task of a decoder (runSendInterfaceData), shared by the decoders.
class InterfaceUploader {
 public:
  InterfaceUploader(const Inputs& in, std::string label, std::string running_line)
      : in_(in), label_(std::move(label)), running_line_(std::move(running_line)) {}
  // Runs until `stop`: every tick of a jitter ticker of INTERFACE_CHECK_DURATION, uploads the
  // collected interfaces (when interface generation is on) and starts a new collection.
  void Run(std::stop_token stop);

  // The collection, for the decoders that fill it, by decimal ifIndex; emptied by each upload.
  // Bounded by kInterfaceTableLimits whether or not uploads are on. An upload carries an
  // interface map once `collecting` is set: by the decoders that fill it, or by the first upload.
  std::mutex mux;
  std::string sensorName;
  bool collecting = false;
  platform::bounded::BoundedMap<std::string, client::api::InterfaceData> interfaceData{
      kInterfaceTableLimits, [](const client::api::InterfaceData& d) { return d.HeapBytes(); }};

 private:
  const Inputs& in_;
  std::string label_;
  std::string running_line_;
};

}  // namespace client::st::receive_dialout
