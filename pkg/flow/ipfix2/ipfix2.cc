// Construction, Decode, the walk over a message and the assembly of one record.
#include "pkg/flow/ipfix2/ipfix2.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "netflow/translate/convert.h"
#include "netflow/translate/dictionary.h"
#include "pkg/common/common.h"
#include "pkg/flow/ipfix2/internal.h"

namespace flow::ipfix2 {

using common::flowadaptor::RecordGroup;
using common::metrics::LogLevel;
namespace ipfix = netflow::ipfix;
namespace nf9 = netflow::netflow9;
namespace tr = netflow::translate;

namespace {

constexpr int64_t kSecToMicro = 1'000'000;
constexpr int64_t kMilliToMicro = 1'000;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Pre PreOf(uint32_t enterprise, uint16_t element, bool v9) {
  if (enterprise != 0) return Pre::kNone;
  switch (element) {
    case 21:
      return Pre::kUpTimeEnd;
    case 22:
      return Pre::kUpTimeStart;
    case 48:
      return Pre::kSampler;
    default:
      break;
  }
  if (v9) return Pre::kNone;
  switch (element) {
    case 150:
    case 152:
    case 154:
    case 156:
      return Pre::kAbsStart;
    case 151:
    case 153:
    case 155:
    case 157:
      return Pre::kAbsEnd;
    case 158:
      return Pre::kDeltaStart;
    case 159:
      return Pre::kDeltaEnd;
    case 160:
      return Pre::kSysInit;
    default:
      return Pre::kNone;
  }
}

// The step's direct action (see Direct): its typed value would be of the kind the element table
// wants, and the table would do nothing else with it.
Direct DirectOf(const IPFix::Step& s) {
  using tr::FieldType;
  if (s.enterprise != 0 || !s.known || s.variable) return Direct::kNone;
  const size_t n = s.length;
  // The reduced-size encoding: an unsigned integer of 1 up to its own width in bytes.
  const bool u8 = s.type == FieldType::kUint8 && n >= 1;  // more bytes: the first one counts
  const bool u16 = s.type == FieldType::kUint16 && n >= 1 && n <= 2;
  const bool u32 = s.type == FieldType::kUint32 && n >= 1 && n <= 4;
  const bool u64 = s.type == FieldType::kUint64 && n >= 1 && n <= 8;
  const bool ip4 = s.type == FieldType::kIpv4Address && n >= 4;  // the first four bytes count
  const bool ip6 = s.type == FieldType::kIpv6Address && n == 16;
  const bool mac = s.type == FieldType::kMacAddress && n >= 6;
  auto when = [](bool ok, Direct d) { return ok ? d : Direct::kNone; };
  switch (s.element) {
    case 1:
      return when(u64, Direct::kInBytes);
    case 2:
      return when(u64, Direct::kInPkts);
    case 4:
      return when(u8, Direct::kProtocol);
    case 5:
      return when(u8, Direct::kTos);
    case 6:
      return when(u16, Direct::kTcpFlags);
    case 7:
      return when(u16, Direct::kSrcPort);
    case 8:
      return when(ip4, Direct::kSrcAddr4);
    case 9:
      return when(u8, Direct::kSrcMask4);
    case 10:
      return when(u32, Direct::kInputPort);
    case 11:
      return when(u16, Direct::kDstPort);
    case 12:
      return when(ip4, Direct::kDstAddr4);
    case 13:
      return when(u8, Direct::kDstMask4);
    case 14:
      return when(u32, Direct::kOutputPort);
    case 15:
      return when(ip4, Direct::kNextHop4);
    case 16:
      return when(u32, Direct::kSrcAs);
    case 17:
      return when(u32, Direct::kDstAs);
    // The uptimes only feed the flow times, unless extensible columns take them too.
    case 21:
      return when(u32 && s.columns == nullptr, Direct::kUpTimeEnd);
    case 22:
      return when(u32 && s.columns == nullptr, Direct::kUpTimeStart);
    case 27:
      return when(ip6, Direct::kSrcAddr6);
    case 28:
      return when(ip6, Direct::kDstAddr6);
    case 32:
    case 139:
      return when(u16, Direct::kIcmpTypeCode);
    case 56:
      return when(mac, Direct::kSrcMac);
    case 58:
      return when(u16, Direct::kVlanIn);
    case 59:
      return when(u16, Direct::kVlanOut);
    case 61:
      return when(u8, Direct::kFlowDir);
    case 80:
      return when(mac, Direct::kDstMac);
    default:
      return Direct::kNone;
  }
}

// The time point's Unix microseconds (finer digits dropped).
int64_t Micros(const tr::TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time.time_since_epoch()).count();
}

std::string_view MessageKind(uint16_t version) {
  switch (version) {
    case 1:
      return "netflow1.Packet";
    case 5:
      return "netflow5.Packet";
    case 6:
      return "netflow6.Packet";
    case 7:
      return "netflow7.Packet";
    default:
      return "netflow.Message";
  }
}

}  // namespace

std::string AsciiOnly(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 128) out.push_back(c);
  }
  return out;
}

void RecordState::Reset() {
  srcAddrSet = dstAddrSet = inBytesSet = inputPortSet = outputPortSet = customFieldSet = false;
  flowDir = 0;
  icmpTypeCode = 0;
  customs.Clear();
  samplerInterval = 0;
  samplerIntervalSet = false;
  timers = FlowTimers{};
}

void Customs::WriteTo(zyflow::BVF& record) const {
  if (size_ == 0) return;
  zyflow::Custom_List list = record.InitCustom(static_cast<int>(size_));
  for (size_t i = 0; i < size_; ++i) {
    const auto& [id, c] = entries_[i];
    const int at = static_cast<int>(i);
    switch (c.type) {
      case CustomType::kUint64:
        list.SetUint64At(at, id, c.u64);
        break;
      case CustomType::kUint32:
        list.SetUint32At(at, id, c.u32);
        break;
      case CustomType::kUint16:
        list.SetUint16At(at, id, c.u16);
        break;
      case CustomType::kUint8:
        list.SetUint8At(at, id, c.u8);
        break;
      case CustomType::kStr: {
        zyflow::Custom out = list.At(at);
        out.SetId(id);
        out.Value().SetStrVal(c.str);
        break;
      }
      case CustomType::kAddr: {
        zyflow::Custom out = list.At(at);
        out.SetId(id);
        out.Value().SetAddrVal(c.addr);
        break;
      }
    }
  }
}

// ---- flow times ----

FlowTimes CalcFlowTimesIPFIX(uint32_t export_time, const FlowTimers& t) {
  FlowTimes out;
  int64_t start = 0;
  int64_t end = 0;
  if (t.flowStartSysUpTimeSet && t.flowStartSysUpTimeMilliseconds != 0 &&
      t.flowEndSysUpTimeMilliseconds != 0) {
    if (t.systemInitTimeMillisecondsSet) {
      const int64_t base = t.systemInitTimeMilliseconds * kMilliToMicro;
      start = base + int64_t{t.flowStartSysUpTimeMilliseconds} * kMilliToMicro;
      end = base + int64_t{t.flowEndSysUpTimeMilliseconds} * kMilliToMicro;
    } else {
      end = int64_t{export_time} * kSecToMicro;
      const uint32_t d = t.flowEndSysUpTimeMilliseconds - t.flowStartSysUpTimeMilliseconds;
      start = end - int64_t{d} * kMilliToMicro;
    }
  } else if (t.flowStartMicrosecondsSet) {
    start = t.flowStartMicroseconds;
    end = t.flowEndMicroseconds;
  }
  out.start = static_cast<uint64_t>(start);
  out.end = static_cast<uint64_t>(end);
  out.duration = static_cast<uint64_t>(end - start);
  return out;
}

FlowTimes CalcFlowTimesV9(uint32_t sys_uptime, uint32_t unix_secs, uint32_t first, uint32_t last) {
  if (first == 0 || last == 0) return {};
  // How long before the export the flow started, as a signed 32-bit difference of uptimes: an
  // uptime that wrapped between the flow's start and the export still gives a small age.
  const auto age_ms = static_cast<int32_t>(sys_uptime - first);
  FlowTimes t;
  t.start = uint64_t{unix_secs} * kSecToMicro - static_cast<uint64_t>(int64_t{age_ms} * 1000);
  t.duration = uint64_t{static_cast<uint32_t>(last - first)} * 1000;
  t.end = t.start + t.duration;
  return t;
}

// ---- construction ----

IPFix::IPFix(const kit::v1::logger::Logger& log, std::string_view metric_tags, Config config)
    : l_(log),
      templates_(netflow::session::New()),
      decoder_(templates_),
      customCols_(std::move(config.CustomCols)),
      extensibleCols_(std::move(config.ExtensibleCols)),
      tracker_(config.MaxTrackedTemplates, config.MaxTrackedTemplateBytes),
      options_(config.MaxOptionsEntries),
      configuredSampleRate_(config.ConfiguredSampleRate),
      juniperODScopedSamplers_(config.JuniperODScopedSamplers),
      decodePlans_(config.DecodePlans),
      now_(config.Now ? std::move(config.Now) : NowFunc(SystemNow)),
      lines_(config.LogNow) {
  const std::string tags(metric_tags);
  auto once = [&](std::string_view base, LogLevel level) {
    return common::metrics::NewLogOnceLogger("client_", std::string(base) + tags, l_, level);
  };
  parseFailed_ = once(kMeterParseFailed, LogLevel::kError);
  badMessageType_ = once(kMeterBadMessageType, LogLevel::kWarn);
  badFieldType_ = once(kMeterBadFieldType, LogLevel::kError);
  badMask_ = once(kMeterBadMask, LogLevel::kError);
  missingBytes_ = once(kMeterMissingBytes, LogLevel::kWarn);
  sampleRateMismatch_ = once(kMeterSampleRateMismatch, LogLevel::kWarn);
  missingField312_ = once(kMeterMissingBytes, LogLevel::kWarn);
  parseFailed315_ = once(kMeter315ParseFailed, LogLevel::kError);
  // Counted always, written only to a debug log: a record without addresses is common for
  // exporters that send layer-2 records.
  missingAddress_ = once(kMeterMissingAddress, LogLevel::kDebug);
  optionsEvictions_ = std::make_shared<common::metrics::DeferredMeter>(
      "client_" + std::string(kMeterOptionsEvictions) + tags);
  trackerEvictions_ = std::make_shared<common::metrics::DeferredMeter>(
      "client_" + std::string(kMeterTemplateTrackerEvictions) + tags);
  trackerDrops_ = std::make_shared<common::metrics::DeferredMeter>(
      "client_" + std::string(kMeterTemplateTrackerDrops) + tags);

  if (customCols_ != nullptr) {
    auto id = [&](std::string_view name) { return customCols_->LookupColumn(name); };
    named_.dscp = id("dscp");
    named_.flowLabel = id("ipv6_flow_label");
    named_.srSidPath = id("DST_SR_SIDPATH");
    named_.fragments = id("FRAGMENTS");
    named_.retransmittedIn = id("RETRANSMITTED_IN_PKTS");
    named_.retransmittedOut = id("RETRANSMITTED_OUT_PKTS");
    named_.outOfOrderIn = id("OOORDER_IN_PKTS");
    named_.outOfOrderOut = id("OOORDER_OUT_PKTS");
    named_.clientLatency = id("CLIENT_NW_LATENCY_MS");
    named_.serverLatency = id("SERVER_NW_LATENCY_MS");
    named_.appLatency = id("APPL_LATENCY_MS");
    named_.flowStart = id("flow_start_timestamp");
    named_.flowEnd = id("flow_end_timestamp");
    named_.flowDuration = id("flow_duration");
    named_.deviceSampleRate = id("device_sample_rate");
  }
}

IPFix::~IPFix() = default;

platform::Result<std::shared_ptr<IPFix>> NewIPFix(const kit::v1::logger::Logger& log,
                                                  std::string_view metric_tags, Config config) {
  if (config.ConfiguredSampleRate == 0) {
    return platform::Fail(
        fmt::format("configured sample rate must be greater than zero, but got {}",
                    config.ConfiguredSampleRate));
  }
  return std::shared_ptr<IPFix>(new IPFix(log, metric_tags, std::move(config)));
}

// ---- Decode ----

namespace {

// The number of flow sets of a NetFlow v9 packet when they fill it exactly, each of more than its
// four header bytes; none otherwise.
std::optional<size_t> V9FlowSetsPresent(std::span<const uint8_t> datagram) {
  size_t n = 0;
  size_t at = nf9::PacketHeader::Len();
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) return std::nullopt;
    const size_t length = Be16(datagram.data() + at + 2);
    if (length <= 4 || length > datagram.size() - at) return std::nullopt;
    at += length;
    ++n;
  }
  return n;
}

}  // namespace

bool IPFix::Decode(std::span<const uint8_t> datagram, RecordGroup& out) {
  // Some exporters (softflowd among them) put the number of data records into a NetFlow v9
  // header's Count, which the reader takes as the number of flow sets: a packet of templates and
  // data would lose its data sets. When the flow sets fill the packet exactly and outnumber
  // Count, Count is raised to their number.
  std::vector<uint8_t> patched;
  if (datagram.size() >= nf9::PacketHeader::Len() && Be16(datagram.data()) == nf9::kVersion) {
    const uint16_t count = Be16(datagram.data() + 2);
    if (count != 0) {
      if (auto present = V9FlowSetsPresent(datagram); present && *present > count) {
        const auto n = static_cast<uint16_t>(std::min<size_t>(*present, 0xFFFF));
        patched.assign(datagram.begin(), datagram.end());
        patched[2] = static_cast<uint8_t>(n >> 8);
        patched[3] = static_cast<uint8_t>(n);
        datagram = patched;
      }
    }
  }
  const size_t mark = out.size();
  const Fast fast = decodePlans_ ? DecodeFast(datagram, out) : Fast::kLibrary;
  if (fast == Fast::kDecoded) return true;
  out.Truncate(mark);
  if (fast == Fast::kRefused) return false;
  if (DecodeWithLibrary(datagram, out)) return true;
  out.Truncate(mark);
  return false;
}

bool IPFix::DecodeWithLibrary(std::span<const uint8_t> datagram, RecordGroup& out) {
  netflow::ReadResult r = decoder_.Read(datagram);
  if (!r.ok()) {
    parseFailed_->LogOnceAndUpdateMetric("ipfix parser failed to decode a message: {}: {}",
                                         r.error->What(), ByteList{datagram});
    return false;
  }
  if (const auto* m = r.As<ipfix::Message>()) {
    DecodeIpfix(*m, datagram, out);
    return true;
  }
  if (const auto* p = r.As<nf9::Packet>()) {
    DecodeV9(*p, datagram, out);
    return true;
  }
  badMessageType_->LogOnceAndUpdateMetric("ipfix parser found an unexpected message of type {}: {}",
                                          MessageKind(r.message ? r.message->Version() : 0),
                                          ByteList{datagram});
  return false;
}

void IPFix::DecodeIpfix(const ipfix::Message& m, std::span<const uint8_t> datagram,
                        RecordGroup& out) {
  const uint32_t odid = m.header.observation_domain_id;
  for (const auto& set : m.template_sets) {
    for (const auto& t : set.records) AddIpfixTemplate(odid, *t);
  }
  for (const auto& set : m.options_template_sets) {
    for (const auto& t : set.records) AddIpfixOptionsTemplate(odid, *t);
  }
  for (const auto& set : m.options_data_sets) {
    for (const auto& record : set.records) SaveIpfixOptionsData(odid, record);
  }
  RecordState state;
  const int64_t now = now_();  // one reading for the datagram's records
  for (const auto& set : m.data_sets) {
    for (const auto& dr : set.records) {
      const size_t at = out.size();
      zyflow::BVF record = out.Add();
      state.Reset();
      Assembly a(record, state, datagram, false);
      a.export_time = m.header.export_time;
      a.now = now;
      if (juniperODScopedSamplers_) {
        if (auto interval = options_.RetrieveSamplerInterval(dr.observation_domain_id)) {
          state.samplerInterval = *interval;
          state.samplerIntervalSet = true;
        }
      }
      bool keep = true;
      for (const auto& field : dr.fields) {
        if (!field.translated) continue;
        const auto& t = *field.translated;
        Step step = MakeStep(t.enterprise_number, t.information_element_id, false);
        if (!ApplyField(a, step, t.value ? &*t.value : nullptr)) {
          keep = false;
          break;
        }
      }
      if (!keep || !FinishRecord(a)) out.Truncate(at);
    }
  }
}

void IPFix::DecodeV9(const nf9::Packet& p, std::span<const uint8_t> datagram, RecordGroup& out) {
  const uint32_t source = p.header.source_id;
  for (const auto& set : p.template_flow_sets) {
    for (const auto& t : set.records) AddV9Template(source, t);
  }
  for (const auto& set : p.options_template_flow_sets) {
    for (const auto& t : set.records) AddV9OptionsTemplate(source, t);
  }
  for (const auto& set : p.options_data_flow_sets) {
    for (const auto& record : set.records) SaveV9OptionsData(record);
  }
  RecordState state;
  const int64_t now = now_();  // one reading for the datagram's records
  for (const auto& set : p.data_flow_sets) {
    for (const auto& dr : set.records) {
      const size_t at = out.size();
      zyflow::BVF record = out.Add();
      state.Reset();
      Assembly a(record, state, datagram, true);
      a.sys_uptime = p.header.sys_uptime;
      a.now = now;
      a.unix_secs = p.header.unix_secs;
      bool keep = true;
      for (const auto& field : dr.fields) {
        if (!field.translated) continue;
        const auto& t = *field.translated;
        Step step = MakeStep(0, t.type, true);
        if (!ApplyField(a, step, t.value ? &*t.value : nullptr)) {
          keep = false;
          break;
        }
      }
      if (!keep || !FinishRecord(a)) out.Truncate(at);
    }
  }
}

// ---- plans ----

IPFix::Step IPFix::MakeStep(uint32_t enterprise, uint16_t element, bool v9) const {
  Step s;
  s.enterprise = enterprise;
  s.element = element;
  s.pre = PreOf(enterprise, element, v9);
  if (auto entry = tr::Builtin().Find(tr::Key{enterprise, element})) {
    s.known = true;
    s.type = entry->type;
  }
  s.columns = Columns(enterprise, element);
  return s;
}

std::shared_ptr<const IPFix::Plan> IPFix::PlanFor(const netflow::session::TemplatePtr& tmpl,
                                                  bool v9) {
  {
    std::shared_lock lock(plans_mu_);
    auto it = plans_.find(tmpl.get());
    if (it != plans_.end()) return it->second;
  }
  auto plan = std::make_shared<Plan>();
  plan->tmpl = tmpl;
  auto add = [&](Step s, uint16_t length, bool variable) {
    s.length = length;
    s.variable = variable;
    s.direct = DirectOf(s);
    if (variable) plan->fixed = false;
    plan->offsets.push_back(static_cast<uint32_t>(plan->record_size));
    if (!variable) plan->record_size += length;
    plan->steps.push_back(s);
  };
  if (v9) {
    const auto& t = static_cast<const nf9::TemplateRecord&>(*tmpl);
    for (const auto& f : t.fields) add(MakeStep(0, f.type, true), f.length, false);
  } else {
    const auto& t = static_cast<const ipfix::TemplateRecord&>(*tmpl);
    for (const auto& f : t.fields) {
      // The library expands a subTemplateMultiList into text; leave such templates to it.
      if (f.enterprise_number == 0 && f.information_element_id == 293) plan->usable = false;
      add(MakeStep(f.enterprise_number, f.information_element_id, false), f.length,
          f.IsVariableLength());
    }
  }
  if (v9) plan->v9_whole_fields = plan->V9FieldsIn(plan->record_size);
  std::unique_lock lock(plans_mu_);
  // Plans of templates the session replaced or evicted are dropped wholesale now and then; the
  // live ones are remade on their next use.
  if (plans_.size() >= 4096) plans_.clear();
  auto [it, inserted] = plans_.emplace(tmpl.get(), std::move(plan));
  return it->second;
}

size_t IPFix::Plan::V9FieldsIn(size_t bytes) const {
  // The offsets never decrease: the steps that begin before `bytes` are the ones that make a
  // field, the last of them possibly cut short.
  return static_cast<size_t>(std::lower_bound(offsets.begin(), offsets.end(), bytes) -
                             offsets.begin());
}

// ---- fast path ----

namespace {

// What the walk over one data set found.
enum class Walk { kOk, kFallback };

// A data set of a datagram and the plan of its template.
struct FastSet {
  std::shared_ptr<const IPFix::Plan> plan;
  std::span<const uint8_t> body;
};

// What the fast path works in, kept per task from one datagram to the next so that a datagram
// allocates nothing once its task has seen a few: the sets found, the fields of a record and
// the state of the record being assembled (whose custom values keep their room). Decodes run
// on several tasks at once, hence one per task.
struct FastScratch {
  std::vector<FastSet> sets;
  std::vector<std::span<const uint8_t>> fields;
  RecordState state;
};
FastScratch& TaskScratch() {
  thread_local FastScratch scratch;
  return scratch;
}
// Empties the sets when a datagram is done, however it ends: a plan is not held past it.
struct SetsCleared {
  std::vector<FastSet>& sets;
  ~SetsCleared() { sets.clear(); }
};

// Calls `record(fields)` for every record of `body` cut by `plan` as the IPFIX reader cuts it:
// `fields` holds each step's bytes. A record cut short where a value was to begin is padding.
// kFallback for anything the library reports as an error.
// `attempts` counts the records begun, the cut-short one included, as the reader's bound on the
// fields of a message counts them.
template <typename F>
Walk WalkIpfixRecords(const IPFix::Plan& plan, std::span<const uint8_t> body,
                      std::vector<std::span<const uint8_t>>& fields, size_t& attempts, F&& record) {
  const size_t n = plan.steps.size();
  fields.resize(n);
  attempts = 0;
  if (plan.fixed) {
    if (body.empty()) return Walk::kOk;
    if (plan.record_size == 0) {  // a record of no bytes ends the set
      attempts = 1;
      return Walk::kOk;
    }
    size_t at = 0;
    for (; body.size() - at >= plan.record_size; at += plan.record_size) {
      const uint8_t* base = body.data() + at;
      for (size_t i = 0; i < n; ++i) fields[i] = {base + plan.offsets[i], plan.steps[i].length};
      ++attempts;
      record(fields);
    }
    if (at < body.size()) ++attempts;
    return Walk::kOk;
  }
  size_t at = 0;
  while (at < body.size()) {
    ++attempts;
    const size_t start = at;
    for (size_t i = 0; i < n; ++i) {
      size_t length = plan.steps[i].length;
      if (plan.steps[i].variable) {
        if (at >= body.size()) return Walk::kOk;
        length = body[at++];
        if (length == 255) {
          if (at == body.size()) return Walk::kOk;
          if (body.size() - at < 2) return Walk::kFallback;
          length = Be16(body.data() + at);
          at += 2;
        }
      }
      if (body.size() - at < length) return Walk::kOk;
      fields[i] = body.subspan(at, length);
      at += length;
    }
    if (at == start) return Walk::kOk;
    record(fields);
  }
  return Walk::kOk;
}

// The number of fields the decoding library makes of a NetFlow v9 data flow set body, as its
// per-packet bound on fields counts them: every piece of the template's size, and a short last
// piece up to the field it finds cut short.
size_t V9FieldsOfSet(const IPFix::Plan& plan, size_t body) {
  const size_t size = plan.record_size;
  if (size == 0) return 0;
  const size_t left = body % size;
  return body / size * plan.v9_whole_fields + (left == 0 ? 0 : plan.V9FieldsIn(left));
}

// The NetFlow v9 cut: pieces of the template's size; a short last piece is a record of the
// fields it holds whole when it ends at a field boundary, and is dropped otherwise. As the
// library, a record has no field for a zero-length step after its last byte.
template <typename F>
void WalkV9Records(const IPFix::Plan& plan, std::span<const uint8_t> body,
                   std::vector<std::span<const uint8_t>>& fields, F&& record) {
  const size_t size = plan.record_size;
  if (size == 0) return;
  const size_t whole = plan.v9_whole_fields;
  fields.resize(plan.steps.size());
  size_t at = 0;
  for (; body.size() - at >= size; at += size) {
    const uint8_t* base = body.data() + at;
    for (size_t i = 0; i < whole; ++i) fields[i] = {base + plan.offsets[i], plan.steps[i].length};
    record(fields, whole);
  }
  if (at == body.size()) return;
  const size_t left = body.size() - at;
  const size_t k = plan.V9FieldsIn(left);
  if (plan.offsets[k - 1] + plan.steps[k - 1].length > left) return;  // a field cut short
  for (size_t i = 0; i < k; ++i) {
    fields[i] = body.subspan(at + plan.offsets[i], plan.steps[i].length);
  }
  record(fields, k);
}

}  // namespace

IPFix::Fast IPFix::DecodeFast(std::span<const uint8_t> datagram, RecordGroup& out) {
  if (datagram.size() < 2) return Fast::kLibrary;
  const uint16_t version = Be16(datagram.data());
  if (version == ipfix::kVersion) return DecodeFastIpfix(datagram, out);
  if (version == nf9::kVersion) return DecodeFastV9(datagram, out);
  return Fast::kLibrary;
}

IPFix::Fast IPFix::DecodeFastIpfix(std::span<const uint8_t> datagram, RecordGroup& out) {
  if (datagram.size() < ipfix::MessageHeader::Len()) return Fast::kLibrary;
  const uint8_t* h = datagram.data();
  const size_t length = Be16(h + 2);
  if (length <= ipfix::MessageHeader::Len() || length > datagram.size()) return Fast::kLibrary;
  const uint32_t export_time = Be32(h + 4);
  const uint32_t odid = Be32(h + 12);
  const std::span<const uint8_t> body = datagram.subspan(16, length - 16);

  // First pass: the sets, their plans and the number of records, with every check the library
  // makes; anything it would refuse, and any set that is not plain data, goes to the library.
  FastScratch& scratch = TaskScratch();
  const SetsCleared cleared{scratch.sets};
  std::vector<FastSet>& sets = scratch.sets;
  std::vector<std::span<const uint8_t>>& fields = scratch.fields;
  size_t fields_total = 0;
  for (size_t at = 0; at < body.size();) {
    if (body.size() - at < 4) return Fast::kLibrary;
    const uint16_t id = Be16(body.data() + at);
    const uint16_t set_length = Be16(body.data() + at + 2);
    if (set_length <= 4 || body.size() - at - 4 < size_t{set_length} - 4) return Fast::kLibrary;
    const auto set_body = body.subspan(at + 4, set_length - 4);
    at += set_length;
    if (id <= ipfix::kOptionsTemplateSetID) return Fast::kLibrary;
    if (id < ipfix::kMinDataSetID) continue;
    netflow::session::TemplatePtr tmpl = templates_->GetTemplate(odid, id);
    if (tmpl == nullptr) continue;
    if (dynamic_cast<const ipfix::TemplateRecord*>(tmpl.get()) == nullptr) return Fast::kLibrary;
    std::shared_ptr<const Plan> plan = PlanFor(tmpl, false);
    if (!plan->usable) return Fast::kLibrary;
    size_t attempts = 0;
    if (WalkIpfixRecords(*plan, set_body, fields, attempts, [](auto&) {}) == Walk::kFallback) {
      return Fast::kLibrary;
    }
    fields_total += attempts * plan->steps.size();
    if (fields_total > ipfix::kMaxFieldsPerMessage) {
      // The library fails the message in this set, once it has decoded that many fields; a
      // data-only message has no templates to register on the way, so that is all it would do.
      parseFailed_->LogOnceAndUpdateMetric("ipfix parser failed to decode a message: {}: {}",
                                           ipfix::kTooManyFields.name, ByteList{datagram});
      return Fast::kRefused;
    }
    sets.push_back({std::move(plan), set_body});
  }

  RecordState& state = scratch.state;
  const int64_t now = now_();  // one reading for the datagram's records
  for (const FastSet& set : sets) {
    const Plan& plan = *set.plan;
    size_t attempts = 0;
    WalkIpfixRecords(plan, set.body, fields, attempts,
                     [&](std::vector<std::span<const uint8_t>>& f) {
                       const size_t at = out.size();
                       zyflow::BVF record = out.Add();
                       state.Reset();
                       Assembly a(record, state, datagram, false);
                       a.export_time = export_time;
                       a.now = now;
                       if (juniperODScopedSamplers_) {
                         if (auto interval = options_.RetrieveSamplerInterval(odid)) {
                           state.samplerInterval = *interval;
                           state.samplerIntervalSet = true;
                         }
                       }
                       if (!RunPlan(a, plan, f, plan.steps.size())) out.Truncate(at);
                     });
  }
  return Fast::kDecoded;
}

IPFix::Fast IPFix::DecodeFastV9(std::span<const uint8_t> datagram, RecordGroup& out) {
  if (datagram.size() < nf9::PacketHeader::Len()) return Fast::kLibrary;
  const uint8_t* h = datagram.data();
  const uint16_t count = Be16(h + 2);
  const uint32_t sys_uptime = Be32(h + 4);
  const uint32_t unix_secs = Be32(h + 8);
  const uint32_t source = Be32(h + 16);
  const std::span<const uint8_t> body = datagram.subspan(nf9::PacketHeader::Len());
  if (count == 0) return Fast::kDecoded;
  if (body.empty()) return Fast::kLibrary;

  FastScratch& scratch = TaskScratch();
  const SetsCleared cleared{scratch.sets};
  std::vector<FastSet>& sets = scratch.sets;
  size_t fields_total = 0;
  size_t at = 0;
  for (uint16_t i = 0; i < count && at < body.size(); ++i) {
    if (body.size() - at < 4) return Fast::kLibrary;
    const uint16_t id = Be16(body.data() + at);
    const uint16_t set_length = Be16(body.data() + at + 2);
    if (set_length <= 4 || body.size() - at - 4 < size_t{set_length} - 4) return Fast::kLibrary;
    const auto set_body = body.subspan(at + 4, set_length - 4);
    at += set_length;
    if (id <= nf9::kOptionsTemplateFlowSetID) return Fast::kLibrary;
    netflow::session::TemplatePtr tmpl = templates_->GetTemplate(source, id);
    if (tmpl == nullptr) continue;
    if (dynamic_cast<const nf9::TemplateRecord*>(tmpl.get()) == nullptr) return Fast::kLibrary;
    std::shared_ptr<const Plan> plan = PlanFor(tmpl, true);
    fields_total += V9FieldsOfSet(*plan, set_body.size());
    if (fields_total > nf9::kMaxFieldsPerPacket) {
      // The library fails the packet at this flow set, once it has decoded that many fields; a
      // data-only packet has no templates to register on the way, so that is all it would do.
      parseFailed_->LogOnceAndUpdateMetric(
          "ipfix parser failed to decode a message: netflow9 DataFlowSet {} with source-id {}, "
          "template-id {}: netflow9 packet decodes into more than {} fields: {}",
          i, source, id, nf9::kMaxFieldsPerPacket, ByteList{datagram});
      return Fast::kRefused;
    }
    sets.push_back({std::move(plan), set_body});
  }

  std::vector<std::span<const uint8_t>>& fields = scratch.fields;
  RecordState& state = scratch.state;
  const int64_t now = now_();  // one reading for the datagram's records
  for (const FastSet& set : sets) {
    const Plan& plan = *set.plan;
    WalkV9Records(plan, set.body, fields, [&](std::vector<std::span<const uint8_t>>& f, size_t n) {
      const size_t at = out.size();
      zyflow::BVF record = out.Add();
      state.Reset();
      Assembly a(record, state, datagram, true);
      a.sys_uptime = sys_uptime;
      a.now = now;
      a.unix_secs = unix_secs;
      if (!RunPlan(a, plan, f, n)) out.Truncate(at);
    });
  }
  return Fast::kDecoded;
}

// ---- one record ----

namespace {

// The flow-time value of a field, or 0 (and a log line) when it is of another kind.
template <typename T>
const T* Expect(const tr::Value* v) {
  return v == nullptr ? nullptr : std::get_if<T>(v);
}

}  // namespace

bool IPFix::ApplyField(Assembly& a, const Step& s, const tr::Value* v) {
  RecordState& st = a.state;
  auto bad = [&](std::string_view name, std::string_view kind) {
    badFieldType_->LogOnceAndUpdateMetric(
        "ipfix parser returned unexpected type for field {}: expected {}, but got {} ({}): {}",
        name, kind, KindText{v}, ValueText{v}, ByteList{a.datagram});
  };
  switch (s.pre) {
    case Pre::kNone:
      break;
    case Pre::kUpTimeEnd: {
      const auto* u = Expect<uint32_t>(v);
      if (u == nullptr) bad("flowEndSysUpTimeID", "uint32");
      st.timers.flowEndSysUpTimeMilliseconds = u ? *u : 0;
      break;
    }
    case Pre::kUpTimeStart: {
      const auto* u = Expect<uint32_t>(v);
      if (u == nullptr) bad("flowStartSysUpTimeID", "uint32");
      st.timers.flowStartSysUpTimeMilliseconds = u ? *u : 0;
      st.timers.flowStartSysUpTimeSet = true;
      break;
    }
    case Pre::kAbsStart: {
      const auto* t = Expect<tr::TimePoint>(v);
      if (t == nullptr) bad("flowStart", "Time");
      st.timers.flowStartMicroseconds = t ? Micros(*t) : 0;
      st.timers.flowStartMicrosecondsSet = true;
      break;
    }
    case Pre::kAbsEnd: {
      const auto* t = Expect<tr::TimePoint>(v);
      if (t == nullptr) bad("flowEnd", "Time");
      st.timers.flowEndMicroseconds = t ? Micros(*t) : 0;
      break;
    }
    case Pre::kDeltaStart: {
      const auto* u = Expect<uint32_t>(v);
      if (u == nullptr) bad("flowStartDeltaMicrosecondsID", "uint32");
      st.timers.flowStartMicroseconds = int64_t{a.export_time} * kSecToMicro - (u ? *u : 0);
      st.timers.flowStartMicrosecondsSet = true;
      break;
    }
    case Pre::kDeltaEnd: {
      const auto* u = Expect<uint32_t>(v);
      if (u == nullptr) bad("flowEndDeltaMicrosecondsID", "uint32");
      st.timers.flowEndMicroseconds = int64_t{a.export_time} * kSecToMicro - (u ? *u : 0);
      break;
    }
    case Pre::kSysInit: {
      const auto* t = Expect<tr::TimePoint>(v);
      if (t == nullptr) bad("systemInitTimeMillisecondsID", "Time");
      st.timers.systemInitTimeMilliseconds =
          t ? std::chrono::duration_cast<std::chrono::milliseconds>(t->time.time_since_epoch())
                  .count()
            : 0;
      st.timers.systemInitTimeMillisecondsSet = true;
      break;
    }
    case Pre::kSampler:
      if (auto id = ConvertSamplerId(v)) {
        auto interval = options_.RetrieveSamplerInterval(*id);
        st.samplerInterval = interval.value_or(0);
        st.samplerIntervalSet = interval.has_value();
      }
      break;
  }
  return MapField(a.record, s, v, st, a.datagram);
}

bool IPFix::FinishRecord(Assembly& a) {
  zyflow::BVF& r = a.record;
  RecordState& st = a.state;
  if (!st.srcAddrSet || !st.dstAddrSet) {
    missingAddress_->LogOnceAndUpdateMetric(
        "ipfix parser received a flow record without a source or destination address: {}",
        ByteList{a.datagram});
    return false;
  }
  if (!st.inBytesSet && !st.customFieldSet) {
    missingBytes_->LogOnceAndUpdateMetric(
        "ipfix parser received a flow record without octetDeltaCountID set, and without a custom "
        "field set: {}",
        ByteList{a.datagram});
    return false;
  }
  r.SetTimestampNano(a.now);
  r.SetAppProtocol(common::AppProtocolNone);
  const FlowTimes t =
      a.v9 ? CalcFlowTimesV9(a.sys_uptime, a.unix_secs, st.timers.flowStartSysUpTimeMilliseconds,
                             st.timers.flowEndSysUpTimeMilliseconds)
           : CalcFlowTimesIPFIX(a.export_time, st.timers);
  if (named_.flowStart) st.customs.PutUint64(*named_.flowStart, t.start);
  if (named_.flowEnd) st.customs.PutUint64(*named_.flowEnd, t.end);
  if (named_.flowDuration) st.customs.PutUint64(*named_.flowDuration, t.duration);

  r.SetSampleRate(0);
  if (st.samplerIntervalSet) {
    r.SetSampleRate(st.samplerInterval);
    if (named_.deviceSampleRate) st.customs.PutUint32(*named_.deviceSampleRate, st.samplerInterval);
    if (st.samplerInterval != configuredSampleRate_) {
      sampleRateMismatch_->LogOnceAndUpdateMetric(
          "ipfix parser received an options sample rate ({}) for a flow record that does not "
          "match the configured sample rate ({})",
          st.samplerInterval, configuredSampleRate_);
    }
  }
  Fixup(r, st);
  st.customs.WriteTo(r);
  return true;
}

void IPFix::Fixup(zyflow::BVF& r, RecordState& st) {
  const uint32_t protocol = r.Protocol();
  if ((protocol == 1 || protocol == 58) && st.icmpTypeCode != 0) {
    r.SetL4SrcPort(st.icmpTypeCode);
    r.SetL4DstPort(st.icmpTypeCode);
  }
  auto from = [&](uint32_t enterprise, uint16_t element, auto apply) {
    const auto* columns = Columns(enterprise, element);
    if (columns == nullptr) return;
    for (const auto& col : *columns) {
      if (const Custom* c = st.customs.Find(col.ColumnId)) apply(*c);
    }
  };
  if (!st.inBytesSet) {
    auto bytes = [&](const Custom& c) { r.SetInBytes(c.u64); };
    from(0, 231, bytes);
    from(9, 12346, bytes);
    from(0, 85, bytes);
    from(0, 86, [&](const Custom& c) { r.SetInPkts(c.u64); });
  }
  if (!st.inputPortSet) from(0, 252, [&](const Custom& c) { r.SetInputPort(c.u32); });
  if (!st.outputPortSet) from(0, 253, [&](const Custom& c) { r.SetOutputPort(c.u32); });
  if (st.flowDir == 1) {
    r.SetOutPkts(r.InPkts());
    r.SetInPkts(0);
    r.SetOutBytes(r.InBytes());
    r.SetInBytes(0);
  }
}

// ---- template tracker ----

void IPFix::AddTemplate(uint32_t source_id, uint16_t template_id, std::string_view kind,
                        std::string description) {
  const size_t bytes = description.size();
  TemplateTracker::Added added = tracker_.AddTemplate(source_id, template_id, description);
  if (added.evicted) trackerEvictions_->Mark(1);
  if (added.dropped) {
    trackerDrops_->Mark(1);
    if (auto e = lines_.templateNotTracked.At(l_, kit::v1::logger::Level::kWarn)) {
      e->Str("template_kind", kind)
          .Int("observation_domain_id", source_id)
          .Int("template_id", template_id)
          .Int("template_bytes", bytes)
          .Int("tracked_bytes", tracker_.Bytes())
          .Msg("template tracker is full: template not tracked");
    }
    return;
  }
  if (added.previous == description) return;
  const bool is_new = added.previous.empty();
  auto& throttle = is_new ? lines_.newTemplate : lines_.modifiedTemplate;
  if (auto e = throttle.At(l_, kit::v1::logger::Level::kInfo)) {
    e->Str("template_kind", kind)
        .Int("observation_domain_id", source_id)
        .Int("template_id", template_id)
        .Str("template_details", description)
        .Msg(is_new ? "received new template" : "received modified template");
  }
}

namespace {

void DescribeIpfix(std::string& out, const ipfix::FieldSpecifiers& fields) {
  for (const auto& f : fields) {
    fmt::format_to(std::back_inserter(out), "{}:{} ({}), ", f.enterprise_number,
                   f.information_element_id, f.length);
  }
}

void DescribeV9(std::string& out, const nf9::FieldSpecifiers& fields) {
  for (const auto& f : fields)
    fmt::format_to(std::back_inserter(out), "{} ({}), ", f.type, f.length);
}

}  // namespace

void IPFix::AddIpfixTemplate(uint32_t source_id, const ipfix::TemplateRecord& t) {
  std::string d;
  DescribeIpfix(d, t.fields);
  AddTemplate(source_id, t.template_id, "ipfix", std::move(d));
}

void IPFix::AddIpfixOptionsTemplate(uint32_t source_id, const ipfix::OptionsTemplateRecord& t) {
  std::string d = "options scope: ";
  DescribeIpfix(d, t.scope_fields);
  d += "data: ";
  DescribeIpfix(d, t.fields);
  AddTemplate(source_id, t.template_id, "ipfix options", std::move(d));
}

void IPFix::AddV9Template(uint32_t source_id, const nf9::TemplateRecord& t) {
  std::string d;
  DescribeV9(d, t.fields);
  AddTemplate(source_id, t.template_id, "v9", std::move(d));
}

void IPFix::AddV9OptionsTemplate(uint32_t source_id, const nf9::OptionsTemplateRecord& t) {
  std::string d = "options scope: ";
  DescribeV9(d, t.scope_fields);
  d += "data: ";
  DescribeV9(d, t.fields);
  AddTemplate(source_id, t.template_id, "v9 options", std::move(d));
}

}  // namespace flow::ipfix2
