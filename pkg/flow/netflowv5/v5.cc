#include "pkg/flow/netflowv5/v5.h"

#include <array>
#include <chrono>
#include <utility>

#include "kit/legacy/apps/apps.h"
#include "pkg/common/common.h"

namespace flow::netflowv5 {
namespace {

using netflowv5::BadPacket;
using netflowv5::FtrecV5;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The network prefix of `addr` with `mask` leading bits; prefix and length stay 0 for a mask
// above 32.
std::pair<uint32_t, uint8_t> RoutePrefix(uint32_t addr, uint8_t mask) {
  if (mask > 32) return {0, 0};
  if (mask == 0) return {0, 0};
  return {addr & (~uint32_t{0} << (32 - mask)), mask};
}

constexpr std::array<std::string_view, 5> kColumnNames = {
    "dscp", "flow_start_timestamp", "flow_end_timestamp", "flow_duration", "device_sample_rate"};

}  // namespace

FlowTimes ComputeFlowTimes(uint32_t first, uint32_t last, uint32_t sys_uptime, uint32_t unix_secs) {
  if (first == 0 || last == 0) return {};
  // How long before the export the flow started, as a signed 32-bit difference of uptimes, so
  // that an uptime that wrapped between the flow's start and the export still gives a small
  // age, and a start a few milliseconds after the header's uptime a small negative one.
  const auto age_ms = static_cast<int32_t>(sys_uptime - first);
  FlowTimes t;
  t.start = uint64_t{unix_secs} * 1'000'000 - static_cast<uint64_t>(int64_t{age_ms} * 1'000);
  t.duration = uint64_t{static_cast<uint32_t>(last - first)} * 1'000;
  t.end = t.start + t.duration;
  return t;
}

Sampling SplitSampling(uint16_t samp) {
  Sampling s;
  s.mode = samp >> 14;
  s.interval = samp & 0x3FFF;
  s.rate = s.interval != 0 ? s.interval : (s.mode == 0 ? 1 : 0);
  return s;
}

V5::V5(Config config) : config_(std::move(config)) {
  if (!config_.now) config_.now = SystemNow;
  if (config_.custom_cols != nullptr) {
    for (size_t i = 0; i < kColumnNames.size(); ++i) {
      column_ids_[i] = config_.custom_cols->LookupColumn(kColumnNames[i]);
    }
  }
  unknown_custom_ = NewLogOnce(kMeterUnknownCustoms);
  zero_rates_ = NewLogOnce(kMeterZeroSampleRates);
  short_datagrams_ = NewLogOnce(kMeterShortDatagrams);
  invalid_versions_ = NewLogOnce(kMeterInvalidVersions);
  invalid_counts_ = NewLogOnce(kMeterInvalidCounts);
  length_mismatches_ = NewLogOnce(kMeterLengthMismatches);
}

V5::~V5() = default;

std::shared_ptr<V5::LogOnce> V5::NewLogOnce(std::string_view base) const {
  return common::metrics::NewLogOnceLogger("client_", std::string(base) + config_.metric_tags,
                                           config_.log, common::metrics::LogLevel::kError);
}

class V5::Datagram final : public netflowv5::Callbacks {
 public:
  Datagram(V5& v5, common::flowadaptor::RecordGroup& out)
      : v5_(v5), out_(out), mark_(out.size()), now_(v5.config_.now()) {}

  // Decodes `datagram` into the group; false when it failed a check (its records are taken
  // back out).
  bool Run(std::span<const uint8_t> datagram) {
    netflowv5::Decode(datagram, *this);
    if (zero_rate_records_ > 0) {
      // The sampling field is the header's, so the records of a datagram all have a zero rate
      // or none has: one log-once call, and the meter counts the rest in one step.
      const Sampling s = SplitSampling(zero_rate_samp_);
      v5_.zero_rates_->LogOnceAndUpdateMetric("zero-valued sample rate {} (mode {}, rate {})",
                                              zero_rate_samp_, s.mode, 0);
      if (zero_rate_records_ > 1) v5_.zero_rates_->GetDeferredMeter().Mark(zero_rate_records_ - 1);
    }
    if (!ok_) out_.Truncate(mark_);
    return ok_;
  }

 private:
  void Sample(const FtrecV5& rec, uint16_t samp, uint32_t sys_uptime, uint32_t unix_secs) override {
    const Sampling s = SplitSampling(samp);
    if (s.interval == 0) {
      ++zero_rate_records_;
      zero_rate_samp_ = samp;
    }
    if (s.mode == 0 && s.rate > 1 && !v5_.logged_header_error_.load(std::memory_order_relaxed) &&
        !v5_.logged_header_error_.exchange(true)) {
      v5_.config_.log.Info().Msgf("Unlikely v5 sampling-rate value: 0x{:04x}, {} {}", samp, 0,
                                  s.rate);
    }
    v5_.SetV5ToBVF(out_.Add(), rec, s.rate, sys_uptime, unix_secs, now_);
  }

  void Bad(const BadPacket& fault) override {
    LogOnce* once = nullptr;
    switch (fault.kind) {
      case BadPacket::Kind::kShort:
        once = v5_.short_datagrams_.get();
        break;
      case BadPacket::Kind::kVersion:
        once = v5_.invalid_versions_.get();
        break;
      case BadPacket::Kind::kCount:
        once = v5_.invalid_counts_.get();
        break;
      case BadPacket::Kind::kLength:
        once = v5_.length_mismatches_.get();
        break;
    }
    once->LogOnceAndUpdateMetric("{}", fault.Message());
    ok_ = false;
  }

  V5& v5_;
  common::flowadaptor::RecordGroup& out_;
  const size_t mark_;
  const int64_t now_;  // one reading for the datagram's records
  bool ok_ = true;
  int64_t zero_rate_records_ = 0;  // records of a zero sample rate, and that sampling field
  uint16_t zero_rate_samp_ = 0;
};

bool V5::Decode(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out) {
  return Datagram(*this, out).Run(datagram);
}

void V5::SetV5ToBVF(zyflow::BVF bvf, const FtrecV5& rec, uint32_t rate, uint32_t sys_uptime,
                    uint32_t unix_secs, int64_t now) {
  bvf.SetTimestampNano(now);
  bvf.SetProtocol(rec.prot);
  bvf.SetTos(rec.tos);
  bvf.SetTcpFlags(rec.tcp_flags);
  bvf.SetIpv4SrcAddr(rec.srcaddr);
  bvf.SetIpv4DstAddr(rec.dstaddr);
  bvf.SetL4SrcPort(rec.srcport);
  bvf.SetL4DstPort(rec.dstport);
  bvf.SetInBytes(rec.octets);
  bvf.SetInPkts(rec.pkts);
  bvf.SetInputPort(rec.input);
  bvf.SetOutputPort(rec.output);
  bvf.SetIpv4NextHop(rec.nexthop);
  bvf.SetSrcAs(rec.srcas);
  bvf.SetDstAs(rec.dstas);
  bvf.SetSampleRate(rate);
  bvf.SetAppProtocol(common::AppProtocolNone);
  // ICMP carries type and code in the destination port; both ports get them.
  if (bvf.Protocol() == 1) bvf.SetL4SrcPort(rec.dstport);
  const auto [src_prefix, src_len] = RoutePrefix(rec.srcaddr, rec.src_mask);
  bvf.SetSrcRoutePrefix(src_prefix);
  bvf.SetSrcRouteLength(src_len);
  const auto [dst_prefix, dst_len] = RoutePrefix(rec.dstaddr, rec.dst_mask);
  bvf.SetDstRoutePrefix(dst_prefix);
  bvf.SetDstRouteLength(dst_len);

  const FlowTimes t = ComputeFlowTimes(rec.first, rec.last, sys_uptime, unix_secs);
  const uint32_t dscp = kit::legacy::apps::TOS_TO_DSCP.Lookup(rec.tos).value_or(0);
  std::array<NamedValue, 5> values{{
      {kColumnNames[0], false, dscp, 0},
      {kColumnNames[1], true, t.start, 1},
      {kColumnNames[2], true, t.end, 2},
      {kColumnNames[3], true, t.duration, 3},
      {kColumnNames[4], false, rate, 4},
  }};
  // No "dscp" value for best effort.
  std::span<const NamedValue> wanted(values);
  if (dscp == 0) wanted = wanted.subspan(1);
  UpdateCustoms(bvf, wanted);
}

void V5::UpdateCustoms(zyflow::BVF& record, std::span<const NamedValue> values) {
  if (config_.custom_cols == nullptr) return;
  // Two passes over the few values, the first to size the list: a table of the found ones would
  // be zeroed for every record, which costs more than the second pass.
  int n = 0;
  for (const NamedValue& v : values) {
    if (column_ids_[v.column]) {
      ++n;
    } else {
      unknown_custom_->LogOnceAndUpdateMetric("missing custom column {}", v.name);
    }
  }
  zyflow::Custom_List list = record.InitCustom(n);
  int at = 0;
  for (const NamedValue& v : values) {
    const std::optional<uint32_t>& id = column_ids_[v.column];
    if (!id) continue;
    if (v.wide) {
      list.SetUint64At(at++, *id, v.value);
    } else {
      list.SetUint32At(at++, *id, static_cast<uint32_t>(v.value));
    }
  }
}

}  // namespace flow::netflowv5
