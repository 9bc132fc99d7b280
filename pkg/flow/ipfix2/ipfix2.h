// The IPFIX and NetFlow v9 decoder of the client types "ipfix" and "v9": one BVF record per data
// record of a datagram, with options data (samplers, application names, SD-WAN paths) applied
// and new or changed templates logged.
//
//   auto ipfix = NewIPFix(log, device.metricsTags(), {cols, ext, rate, juniper});
//   if (!ipfix) fail start-up;
//   bool accepted = (*ipfix)->Decode(datagram, group);
//
// Datagrams that carry templates, options templates or options data go through the decoding
// library and must be decoded alone (no other Decode in flight). Data-only datagrams may be
// decoded on several tasks at once: they are read straight from the wire against a decode plan
// made once per template (the field offsets and what each field does to the record), so that a
// record costs a bounds check and a run over its plan.
//
// Each record is built in place in the caller's record group through the record's setters; a
// record the assembly drops after starting it is taken back with RecordGroup::Truncate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "netflow/decoder.h"
#include "netflow/ipfix/ipfix.h"
#include "netflow/netflow9/netflow9.h"
#include "netflow/session/session.h"
#include "netflow/translate/value.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/flowadaptor/flow_adaptor.h"
#include "pkg/common/metrics/named.h"
#include "pkg/common/util/extensible_columns.h"
#include "pkg/flow/ipfix2/custom.h"
#include "pkg/flow/ipfix2/stores.h"
#include "platform/result/result.h"
#include "platform/zlog/throttle.h"
#include "zyflow/zyflow.h"

namespace flow::ipfix2 {

// Unix time in nanoseconds.
using NowFunc = std::function<int64_t()>;

struct Config {
  std::shared_ptr<const customs::CustomColumn> CustomCols;                  // may be null
  std::shared_ptr<const common::util::ExtensibleColumnSet> ExtensibleCols;  // may be null
  uint32_t ConfiguredSampleRate = 0;  // must be greater than 0
  bool JuniperODScopedSamplers = false;
  // Bounds of the per-device state an exporter can grow.
  size_t MaxOptionsEntries = 4096;     // per map of the options store
  size_t MaxTrackedTemplates = 32768;  // template descriptions
  size_t MaxTrackedTemplateBytes = TemplateTracker::kDefaultMaxBytes;  // and their bytes
  // The clock of the throttled lines (see Lines below); empty: the steady clock.
  platform::zlog::Throttle::Now LogNow;
  // The clock of the records' timestamps; null: the system clock.
  NowFunc Now;
  // False: every datagram goes through the decoding library (for comparisons and benchmarks).
  bool DecodePlans = true;
};

// Meter base names; each meter is "client_" + base + the metric tags.
inline constexpr std::string_view kMeterParseFailed = "IpfixParseFailed";
inline constexpr std::string_view kMeterBadMessageType = "IpfixBadMessageType";
inline constexpr std::string_view kMeterBadFieldType = "IpfixBadFieldType";
inline constexpr std::string_view kMeterBadMask = "IpfixBadMask";
inline constexpr std::string_view kMeterMissingBytes = "IpfixMissingBytes";
inline constexpr std::string_view kMeterSampleRateMismatch = "IpfixSampleRateMismatch";
inline constexpr std::string_view kMeter315ParseFailed = "Ipfix315ParseFailed";
inline constexpr std::string_view kMeterMissingAddress = "IpfixMissingAddress";
inline constexpr std::string_view kMeterOptionsEvictions = "IpfixOptionsEvictions";
inline constexpr std::string_view kMeterTemplateTrackerEvictions = "IpfixTemplateTrackerEvictions";
inline constexpr std::string_view kMeterTemplateTrackerDrops = "IpfixTemplateTrackerDrops";

// Flow times in Unix microseconds.
struct FlowTimes {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t duration = 0;
};

// The IPFIX flow-time elements of one record.
struct FlowTimers {
  uint32_t flowEndSysUpTimeMilliseconds = 0;
  uint32_t flowStartSysUpTimeMilliseconds = 0;
  bool flowStartSysUpTimeSet = false;
  int64_t systemInitTimeMilliseconds = 0;
  bool systemInitTimeMillisecondsSet = false;
  int64_t flowEndMicroseconds = 0;
  int64_t flowStartMicroseconds = 0;
  bool flowStartMicrosecondsSet = false;
};

FlowTimes CalcFlowTimesIPFIX(uint32_t export_time, const FlowTimers& t);
// Zero when `first` or `last` is 0. The uptime counter wraps after about 49.7 days; differences
// of uptimes are taken modulo 2^32, so a flow across the wrap keeps its short duration.
FlowTimes CalcFlowTimesV9(uint32_t sys_uptime, uint32_t unix_secs, uint32_t first, uint32_t last);

// The state of one record's assembly, local to it.
struct RecordState {
  bool srcAddrSet = false;
  bool dstAddrSet = false;
  bool inBytesSet = false;
  bool inputPortSet = false;
  bool outputPortSet = false;
  bool customFieldSet = false;
  int flowDir = 0;
  uint16_t icmpTypeCode = 0;
  Customs customs;
  uint32_t samplerInterval = 0;
  bool samplerIntervalSet = false;
  FlowTimers timers;  // NetFlow v9 keeps first and last switched in the sys-uptime pair

  void Reset();
};

// Frame parsing of element 315 (dataLinkFrameSection). Writes what it reads into `record`; an
// error text when the frame cannot be read.
class IPFix;
enum class Direct : uint8_t;  // internal.h

class IPFix final : public common::flowadaptor::FlowAdaptor {
 public:
  ~IPFix() override;

  // Appends one datagram's records to `out`. Not accepted (and nothing appended) when the library
  // cannot read it or it is neither IPFIX nor NetFlow v9.
  bool Decode(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out) override;

  // The template session the decoder uses.
  const std::shared_ptr<netflow::session::Session>& GetSession() const { return templates_; }

  // Maps one field onto the record: false when the record must be dropped. `value` is null for
  // a field the dictionary does not know.
  bool SetBVFField(zyflow::BVF& record, uint16_t element, const netflow::translate::Value* value,
                   RecordState& state, std::span<const uint8_t> datagram, uint32_t enterprise);

  // Reads the Ethernet frame of element 315 into the record; an error text on failure.
  std::optional<std::string> ParseEthernetHeader(zyflow::BVF& record,
                                                 std::span<const uint8_t> frame,
                                                 RecordState& state);

  const OptionsTracker& options() const { return options_; }
  const TemplateTracker& template_tracker() const { return tracker_; }

  // Implementation types, public for the source files of the adaptor.
  struct Step;
  struct Plan;
  class Assembly;

 private:
  friend platform::Result<std::shared_ptr<IPFix>> NewIPFix(const kit::v1::logger::Logger& log,
                                                           std::string_view metric_tags,
                                                           Config config);
  IPFix(const kit::v1::logger::Logger& log, std::string_view metric_tags, Config config);

  using LogOnce = common::metrics::LogOnceLogger;
  std::shared_ptr<LogOnce> NewLogOnce(std::string_view base, common::metrics::LogLevel level) const;

  // Library path: every datagram with templates or options data, and whatever the fast path
  // does not take.
  // Whether the datagram was accepted.
  bool DecodeWithLibrary(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out);
  // What the fast path made of a datagram: decoded; left to the library (nothing appended); or
  // refused as the library would refuse it (nothing appended, the library's failure logged).
  enum class Fast : uint8_t { kDecoded, kLibrary, kRefused };
  // Fast path over data-only datagrams.
  Fast DecodeFast(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out);
  Fast DecodeFastIpfix(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out);
  Fast DecodeFastV9(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out);

  void DecodeIpfix(const netflow::ipfix::Message& m, std::span<const uint8_t> datagram,
                   common::flowadaptor::RecordGroup& out);
  void DecodeV9(const netflow::netflow9::Packet& p, std::span<const uint8_t> datagram,
                common::flowadaptor::RecordGroup& out);

  // The plan of a template, made on first use and kept while the session holds the template.
  std::shared_ptr<const Plan> PlanFor(const netflow::session::TemplatePtr& tmpl, bool v9);
  Step MakeStep(uint32_t enterprise, uint16_t element, bool v9) const;

  // A plan step's direct action over the field's bytes; false when the case is not one it
  // takes, and the field goes the general way.
  bool ApplyDirect(Assembly& a, Direct direct, std::span<const uint8_t> bytes);
  // Runs one field's flow-time and sampler handling, then the mapping.
  bool ApplyField(Assembly& a, const Step& step, const netflow::translate::Value* value);
  // After the last field: the keep rules, flow times, sample rate, fix-ups and the custom list.
  bool FinishRecord(Assembly& a);
  // The plan's first n steps over a record's raw fields, then FinishRecord; false when a field or
  // the keep rules drop the record.
  bool RunPlan(Assembly& a, const Plan& plan, std::span<const std::span<const uint8_t>> fields,
               size_t n);

  // Template tracker.
  void AddTemplate(uint32_t source_id, uint16_t template_id, std::string_view kind,
                   std::string description);
  void AddIpfixTemplate(uint32_t source_id, const netflow::ipfix::TemplateRecord& t);
  void AddIpfixOptionsTemplate(uint32_t source_id, const netflow::ipfix::OptionsTemplateRecord& t);
  void AddV9Template(uint32_t source_id, const netflow::netflow9::TemplateRecord& t);
  void AddV9OptionsTemplate(uint32_t source_id, const netflow::netflow9::OptionsTemplateRecord& t);

  // Options data.
  void SaveIpfixOptionsData(uint32_t observation_domain,
                            const netflow::ipfix::OptionsDataRecord& record);
  void SaveV9OptionsData(const netflow::netflow9::OptionsDataRecord& record);
  bool RetrieveIpfixOptionsData(uint32_t enterprise, uint16_t element,
                                const netflow::translate::Value& value, Customs& customs);
  std::optional<uint32_t> ConvertSamplerId(const netflow::translate::Value* value);
  std::optional<std::string> ConvertAppID(const netflow::translate::Value* value);
  std::optional<uint64_t> ConvertPath(const netflow::translate::Value* value);
  std::string GetStringValue(const netflow::translate::Value* value, std::string_view name);
  void CountOptionsEvictions(uint64_t before);

  // Mapping helpers.
  bool MapField(zyflow::BVF& record, const Step& step, const netflow::translate::Value* value,
                RecordState& state, std::span<const uint8_t> datagram);
  void UpdateCustoms(Customs& customs, const std::optional<uint32_t>& column, std::string_view name,
                     const netflow::translate::Value& value, std::span<const uint8_t> datagram);
  std::optional<Custom> ValToCustom(const netflow::translate::Value* value, std::string_view name,
                                    uint32_t enterprise, uint16_t element,
                                    std::span<const uint8_t> datagram);
  void UpdateSrSidPath(Customs& customs, const netflow::translate::Value* value);
  bool UpdateExtensibleColumns(const std::vector<common::util::ExtensibleColumn>* columns,
                               Customs& customs, const netflow::translate::Value* value,
                               std::span<const uint8_t> datagram, uint16_t element,
                               uint32_t enterprise, bool& customFieldSet);
  const std::vector<common::util::ExtensibleColumn>* Columns(uint32_t enterprise,
                                                             uint16_t element) const;
  bool ProcessDataLinkFrameSection(zyflow::BVF& record, const netflow::translate::Value* value,
                                   RecordState& state, std::span<const uint8_t> datagram);
  void Fixup(zyflow::BVF& record, RecordState& state);

  kit::v1::logger::Logger l_;
  std::shared_ptr<netflow::session::Session> templates_;
  netflow::Decoder decoder_;
  std::shared_ptr<const customs::CustomColumn> customCols_;
  std::shared_ptr<const common::util::ExtensibleColumnSet> extensibleCols_;
  TemplateTracker tracker_;
  OptionsTracker options_;
  uint32_t configuredSampleRate_ = 0;
  bool juniperODScopedSamplers_ = false;
  bool decodePlans_ = true;
  NowFunc now_;

  std::shared_ptr<LogOnce> parseFailed_;
  std::shared_ptr<LogOnce> badMessageType_;
  std::shared_ptr<LogOnce> badFieldType_;
  std::shared_ptr<LogOnce> badMask_;
  std::shared_ptr<LogOnce> missingBytes_;
  std::shared_ptr<LogOnce> sampleRateMismatch_;
  std::shared_ptr<LogOnce> missingField312_;
  std::shared_ptr<LogOnce> parseFailed315_;
  std::shared_ptr<LogOnce> missingAddress_;
  std::shared_ptr<common::metrics::DeferredMeter> optionsEvictions_;
  std::shared_ptr<common::metrics::DeferredMeter> trackerEvictions_;
  std::shared_ptr<common::metrics::DeferredMeter> trackerDrops_;

  // The lines that one datagram can set off many times (one per template or options record),
  // one throttle per kind: at most one line of a kind per interval, the next one telling how many
  // were held back.
  struct Lines {
    explicit Lines(const platform::zlog::Throttle::Now& now)
        : newTemplate(platform::zlog::Throttle::kDefaultInterval, now),
          modifiedTemplate(platform::zlog::Throttle::kDefaultInterval, now),
          templateNotTracked(platform::zlog::Throttle::kDefaultInterval, now),
          samplerToDomainScope(platform::zlog::Throttle::kDefaultInterval, now),
          samplerToIdScope(platform::zlog::Throttle::kDefaultInterval, now) {}
    platform::zlog::Throttle newTemplate;
    platform::zlog::Throttle modifiedTemplate;
    platform::zlog::Throttle templateNotTracked;
    platform::zlog::Throttle samplerToDomainScope;  // a sampler id's entry taken by a domain's
    platform::zlog::Throttle samplerToIdScope;      // a domain's entry taken by a sampler id's
  } lines_;

  // Column ids of the named custom columns, looked up once.
  struct Named {
    std::optional<uint32_t> dscp, flowLabel, srSidPath, fragments, retransmittedIn,
        retransmittedOut, outOfOrderIn, outOfOrderOut, clientLatency, serverLatency, appLatency,
        flowStart, flowEnd, flowDuration, deviceSampleRate;
  } named_;

  mutable std::shared_mutex plans_mu_;
  std::unordered_map<const netflow::session::Template*, std::shared_ptr<const Plan>> plans_;
};

// Fails with "configured sample rate must be greater than zero, but got 0" for a rate of 0.
platform::Result<std::shared_ptr<IPFix>> NewIPFix(const kit::v1::logger::Logger& log,
                                                  std::string_view metric_tags, Config config);

}  // namespace flow::ipfix2
