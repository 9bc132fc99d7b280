// The NetFlow v5 decoder: one BVF record per flow record of a datagram.
//
// Settings (logger, custom-column index, metric tags, clock) are fixed when the decoder is made.
// Decodes may run at once on several tasks: what a decode needs of its datagram lives on the
// decoding task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/flowadaptor/flow_adaptor.h"
#include "pkg/common/metrics/named.h"
#include "pkg/flow/netflowv5/netflowv5/netflowv5.h"
#include "zyflow/zyflow.h"

namespace flow::netflowv5 {

// Unix time in nanoseconds.
using NowFunc = std::function<int64_t()>;

struct Config {
  kit::v1::logger::Logger log;
  // The device's custom-column index; null: records get no custom values.
  std::shared_ptr<const customs::CustomColumn> custom_cols;
  // The device's metric tag text ("^key=value..."), appended to every meter name.
  std::string metric_tags;
  // The clock of the records' timestamps; null: the system clock.
  NowFunc now;
};

// Meter base names, each followed by the metric tags. Every fault is logged once per decoder
// and counted every time.
inline constexpr std::string_view kMeterUnknownCustoms = "Netflow5UnknownCustoms";
inline constexpr std::string_view kMeterZeroSampleRates = "Netflow5ZeroSampleRates";
inline constexpr std::string_view kMeterShortDatagrams = "Netflow5ShortDatagrams";
inline constexpr std::string_view kMeterInvalidVersions = "Netflow5InvalidVersions";
inline constexpr std::string_view kMeterInvalidCounts = "Netflow5InvalidCounts";
inline constexpr std::string_view kMeterLengthMismatches = "Netflow5LengthMismatches";

// Flow times in microseconds derived from 32-bit exporter uptimes.
struct FlowTimes {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t duration = 0;
};
// Zero when `first` or `last` is 0. The duration is last - first modulo 2^32 (the uptime
// counter wraps after about 49.7 days), so end = start + duration.
FlowTimes ComputeFlowTimes(uint32_t first, uint32_t last, uint32_t sys_uptime, uint32_t unix_secs);

// The sampling field split into the record's rate: mode 0 with interval 0 gives 1; any other
// mode with interval 0 gives 0; otherwise the interval.
struct Sampling {
  uint32_t mode = 0;
  uint32_t interval = 0;
  uint32_t rate = 0;
};
Sampling SplitSampling(uint16_t samp);

class V5 final : public common::flowadaptor::FlowAdaptor {
 public:
  explicit V5(Config config);
  ~V5() override;

  // Every flow record of a valid datagram becomes one record appended to `out`; a datagram that
  // fails a header check adds no records and is not accepted.
  bool Decode(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out) override;

  // Fills `record` from one flow record (fields, route prefixes, flow times, custom values),
  // stamped with the arrival time `now` (Unix nanoseconds).
  void SetV5ToBVF(zyflow::BVF record, const netflowv5::FtrecV5& rec, uint32_t rate,
                  uint32_t sys_uptime, uint32_t unix_secs, int64_t now);

 private:
  // One datagram's decode: the reader's callbacks, with where the records go.
  class Datagram;

  struct NamedValue {
    std::string_view name;
    bool wide;  // uint64Val, else uint32Val
    uint64_t value;
    size_t column;  // index into column_ids_
  };
  void UpdateCustoms(zyflow::BVF& record, std::span<const NamedValue> values);

  using LogOnce = common::metrics::LogOnceLogger;
  std::shared_ptr<LogOnce> NewLogOnce(std::string_view base) const;

  Config config_;
  // The column ids of the five custom values a record may carry (dscp, flow start, flow end,
  // flow duration, device sample rate), looked up once: the index is fixed with the decoder.
  std::array<std::optional<uint32_t>, 5> column_ids_;
  std::shared_ptr<LogOnce> unknown_custom_;
  std::shared_ptr<LogOnce> zero_rates_;
  std::shared_ptr<LogOnce> short_datagrams_;
  std::shared_ptr<LogOnce> invalid_versions_;
  std::shared_ptr<LogOnce> invalid_counts_;
  std::shared_ptr<LogOnce> length_mismatches_;
  std::atomic<bool> logged_header_error_{false};
};

}  // namespace flow::netflowv5
