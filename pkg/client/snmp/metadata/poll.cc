// The metadata poller: comparison modes, the cycle, the diff against the web API's interfaces.
#include "pkg/client/snmp/metadata/poll.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <mutex>
#include <random>

#include "pkg/client/snmp/metadata/text.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/quote.h"

namespace client::snmp::metadata {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// The generator and its mutex sit behind shared pointers, so copies of the returned function draw
// from one sequence and may be called from several threads.
kit::legacy::tick::RandomSource DefaultRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu](int64_t n) {
    std::lock_guard lock(*mu);
    // Both bounds of the distribution are inclusive, hence n - 1. The caller must pass n of at
    // least 1, which pollJitter ensures by returning early when its bounds are equal.
    return std::uniform_int_distribution<int64_t>(0, n - 1)(*gen);
  };
}

// The pattern is compiled once, on the first call, and the matches are deleted from a copy, so the
// argument stays as it was.
std::string RemoveNonAz09(const std::string& s) {
  static const RE2 re(nonAz09Chars);
  std::string out = s;
  RE2::GlobalReplace(&out, re, "");
  return out;
}

// Bridges a Status to the helper that takes an error pointer, where null stands for success. The
// pointer refers into `st`, so it is valid just for this call.
void EndSpan(platform::trace::Span& span, const platform::Status& st) {
  util::EndSpan(span, st ? nullptr : &st.error());
}

}  // namespace

std::string ComparisonString(ComparisonMode m) {
  switch (m) {
    case MatcherAZ09Only:
      return "az09_only";
    case MatcherNoSpaces:
      return "no_spaces";
    case MatcherFull:
      return "full";
    default:
      return std::to_string(m);
  }
}

ComparisonMode parseComparison(std::string_view text, const Logger& log) {
  if (text.empty() || text == "az09_only") return MatcherAZ09Only;
  if (text == "no_spaces") return MatcherNoSpaces;
  if (text == "full") return MatcherFull;
  log.Warn().Msgf("Unrecognized comparison type {}, defaulting to {}", text,
                  ComparisonString(MatcherAZ09Only));
  return MatcherAZ09Only;
}

std::string stripSpacesHtmlUnescape(std::string_view s) {
  std::string noSpaces;
  noSpaces.reserve(s.size());
  // Spaces go before the references are decoded, so "A &amp; B" becomes "A&B", while a space
  // written as "&#32;" is decoded afterwards and stays. Tabs and other white space are kept.
  for (char c : s) {
    if (c != ' ') noSpaces += c;
  }
  return HtmlUnescape(noSpaces);
}

// Compares the walked text with both the uploaded and the initial one; a match with either is
// enough at each level. The levels nest: full implies noSpaces, and noSpaces implies az09Only.
// With New "core A&B" and old "core A&amp;B", full is false and the other two are true.
IsEquals getIsEquals(const noi& n) {
  IsEquals e;
  e.full = n.New == n.old || n.New == n.initial;
  // Equal texts stay equal under both reductions.
  if (e.full) return {true, true, true};
  const std::string New = stripSpacesHtmlUnescape(n.New);
  const std::string old = stripSpacesHtmlUnescape(n.old);
  const std::string initial = stripSpacesHtmlUnescape(n.initial);
  e.noSpaces = New == old || New == initial;
  if (e.noSpaces) {
    e.az09Only = true;
    return e;
  }
  // The reduction starts from the decoded texts. Otherwise the letters of a reference such as
  // "&amp;" would count as part of the description.
  const std::string newAz = RemoveNonAz09(New);
  e.az09Only = newAz == RemoveNonAz09(old) || newAz == RemoveNonAz09(initial);
  return e;
}

// ---- the system group ----

Result<std::optional<api::DeviceMetricsMetadata>> GetDeviceMetadata(mibwire::MibSession& session,
                                                                    const Logger& log) {
  // All fields go into a single request, and a failed request fails the call. A single missing or
  // unknown field is passed over below, and its member keeps its default.
  std::vector<std::string> oids;
  for (const auto& o : SNMP_device_metadata_oids) oids.push_back(o.oid);
  auto got = session.Get(oids);
  if (!got) return Fail(got.error());
  api::DeviceMetricsMetadata md;
  // The level is read once, so that the values are not turned into text for lines that would be
  // dropped.
  const bool debug = log.Enabled(platform::zlog::Level::kDebug);
  for (const mibwire::SnmpPDU& pdu : got->Variables) {
    if (debug) {
      log.Debug().Msgf("pdu: {{Name:{} Type:{} Value:{}}}", pdu.Name, mibwire::String(pdu.Type),
                       mibwire::Plain(pdu.Value));
    }
    // These types carry no value: the device has no such object or instance. They are skipped
    // before the name lookup, so they cause no error line.
    switch (pdu.Type) {
      case mibwire::Asn1BER::Null:
      case mibwire::Asn1BER::NoSuchObject:
      case mibwire::Asn1BER::NoSuchInstance:
      case mibwire::Asn1BER::EndOfMibView:
        continue;
      default:
        break;
    }
    std::string name;
    for (const auto& o : SNMP_device_metadata_oids) {
      // The table's OIDs start with a dot, and the name in an answer may come with or without it,
      // so both spellings are accepted.
      if (o.oid == pdu.Name || o.oid.substr(1) == pdu.Name) name = o.name;
    }
    if (name.empty()) {
      log.Error().Msgf("SNMP Device Metadata: Unknown oid retrieved: {}", pdu.Name);
      continue;
    }
    // Null when the value is not an octet string. The text fields below are then left alone.
    const auto* bytes = std::get_if<mibwire::Bytes>(&pdu.Value);
    const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    if (name == SNMP_sysServices) {
      // The integer may arrive as any of several variant members, signed or unsigned and of
      // different widths. Each is brought to int64_t, and a value of another kind counts as 0.
      md.SysServices = std::visit(
          [](const auto& v) -> int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, mibwire::Int>) {
              return v.v;
            } else if constexpr (std::is_same_v<T, mibwire::Uint>) {
              return static_cast<int64_t>(v.v);
            } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t> ||
                                 std::is_same_v<T, uint8_t>) {
              return static_cast<int64_t>(v);
            } else {
              return 0;
            }
          },
          pdu.Value);
    } else if (name == SNMP_sysObjectID) {
      // An object identifier is held as a std::string in the variant, not as Bytes, so it needs a
      // branch of its own.
      if (const auto* s = std::get_if<std::string>(&pdu.Value)) md.SysObjectID = *s;
    } else if (bytes) {
      if (name == SNMP_sysDescr) md.SysDescr = text;
      if (name == SNMP_sysContact) md.SysContact = text;
      if (name == SNMP_sysName) md.SysName = text;
      if (name == SNMP_sysLocation) md.SysLocation = text;
    }
  }
  // A device that answers with just empty texts and a zero sysServices looks the same as one that
  // gave nothing. The caller then uploads no system group and asks again in the next cycle.
  if (md == api::DeviceMetricsMetadata{}) {
    log.Info().Msg("SNMP Device Metadata: No data received");
    return std::optional<api::DeviceMetricsMetadata>();
  }
  using platform::gotext::Quote;
  log.Info().Msgf(
      "SNMP Device Metadata: Data received: &api.DeviceMetricsMetadata{{SysName:{}, "
      "SysObjectID:{}, SysDescr:{}, SysLocation:{}, SysContact:{}, SysServices:{}}}",
      Quote(md.SysName), Quote(md.SysObjectID), Quote(md.SysDescr), Quote(md.SysLocation),
      Quote(md.SysContact), md.SysServices);
  return std::optional<api::DeviceMetricsMetadata>(std::move(md));
}

// ---- the ticker ----

Result<std::chrono::nanoseconds> pollJitter(std::chrono::nanoseconds min,
                                            std::chrono::nanoseconds max,
                                            const kit::legacy::tick::RandomSource& random) {
  if (max < min) return Fail("max delay is less than min delay for PollTicker");
  // Equal bounds must not reach the random source: it would be asked for a number below 0 + 0, an
  // empty range.
  if (max == min) return min;
  // The source gets the width in nanoseconds. For 800 ms to 1200 ms that is 400,000,000, and a
  // draw of 100,000,000 gives 900 ms. Since a draw lies below the width, max itself is not
  // reached.
  return min + std::chrono::nanoseconds(random((max - min).count()));
}

// Both delays are drawn and all bounds checked before the task starts, so a refused argument
// leaves no thread behind. `random` is used during this call alone, but the task keeps a reference
// to `clock`, which must outlive the ticker.
Result<std::unique_ptr<PollTicker>> NewPollTicker(std::chrono::nanoseconds interval,
                                                  std::chrono::nanoseconds firstMin,
                                                  std::chrono::nanoseconds firstMax,
                                                  std::chrono::nanoseconds secondMin,
                                                  std::chrono::nanoseconds secondMax, Clock& clock,
                                                  const kit::legacy::tick::RandomSource& random) {
  auto first = pollJitter(firstMin, firstMax, random);
  if (!first) return Fail(first.error());
  auto second = pollJitter(secondMin, secondMax, random);
  if (!second) return Fail(second.error());
  if (interval <= std::chrono::nanoseconds::zero()) return Fail("non-positive interval");
  // The constructor is private and open to this friend, so std::make_unique could not call it.
  std::unique_ptr<PollTicker> t(new PollTicker());
  t->first_ = *first;
  t->second_ = *second;
  // The task holds the address of C. That address stays valid when the unique_ptr is moved,
  // because the ticker itself remains where it is on the heap.
  t->task_ = std::jthread(
      [c = &t->C, &clock, interval, first = *first, second = *second](std::stop_token stop) {
        auto at = clock.Now() + std::chrono::duration_cast<Clock::duration>(first);
        // Either call returns false when the task is to end, so a stop during the first wait or a
        // blocked send skips the second tick as well.
        if (!clock.SleepUntil(at, stop) || !c->Send(clock.Now(), stop)) return;
        at = clock.Now() + std::chrono::duration_cast<Clock::duration>(second);
        while (clock.SleepUntil(at, stop) && c->Send(clock.Now(), stop)) {
          // The next tick is counted from the end of the send, not from the previous due time. If
          // C was full and the send waited an hour, the following tick is a whole interval after
          // that, and missed ticks do not pile up.
          at = clock.Now() + std::chrono::duration_cast<Clock::duration>(interval);
        }
      });
  return t;
}

// After the join no send can be under way, so C may be destroyed. The joinable test lets the
// destructor call this again after an explicit Stop.
void PollTicker::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

// ---- the poller ----

Poller::Poller(int64_t companyId, bool isCopyInterfaceMetadataFromLogical,
               bool isForceHuawei16BitFix, std::shared_ptr<L2SapTaggerHook> l2SapTagger,
               const std::string& comparison, mibwire::MibSession* server,
               interface_limiter::InterfaceTracker* tracker, InterfaceSource ifSource,
               const Logger& log, api::APIQueue* apiChan, bool snmpLow,
               common::metrics::ClientSnmpMetrics metrics, platform::trace::Tracer tracer,
               PollerSeams seams)
    : log_(log.With().Str("snmp_component", "interface-metadata").Logger()),
      server_(server),
      tracker_(tracker),
      ifSource_(std::move(ifSource)),
      apiChan_(apiChan),
      interfaceMetadata_(log_, companyId, isCopyInterfaceMetadataFromLogical, isForceHuawei16BitFix,
                         std::move(l2SapTagger)),
      snmpLow_(snmpLow),
      metrics_(std::move(metrics)),
      tracer_(std::move(tracer)),
      clock_(seams.clock ? seams.clock : &kit::legacy::tick::SystemClock()),
      random_(seams.random ? std::move(seams.random) : DefaultRandom()) {
  // Parsed before the company check below, so an unknown text is warned about even for the company
  // whose mode is fixed.
  interfaceMetadataComparison_ = parseComparison(comparison, log_);
  if (companyId == LegacyQuellixCID) {
    log_.Info().Msgf("LegacyQuellixCID hardcoded comparison {}", ComparisonString(MatcherNoSpaces));
    interfaceMetadataComparison_ = MatcherNoSpaces;
  }
  if (isForceHuawei16BitFix) {
    log_.Info().Msgf("new Poller with comparison {} and forced Huawei 16-bit fix",
                     ComparisonString(interfaceMetadataComparison_));
  } else {
    log_.Info().Msgf("new Poller with comparison {}",
                     ComparisonString(interfaceMetadataComparison_));
  }
  // The walk gets the same clock as the ticker, so a test that supplies one controls the waits of
  // both.
  interfaceMetadata_.SetSeams({clock_, nullptr});
  deadlineLog_ = std::make_unique<platform::zlog::Throttle>(
      platform::zlog::Throttle::kDefaultInterval, util::ThrottleNow(*clock_));
}

std::unique_ptr<Poller> NewPoller(
    int64_t companyId, bool isCopyInterfaceMetadataFromLogical, bool isForceHuawei16BitFix,
    std::shared_ptr<L2SapTaggerHook> l2SapTagger, const std::string& comparison,
    mibwire::MibSession* server, interface_limiter::InterfaceTracker* tracker,
    InterfaceSource ifSource, const Logger& log, api::APIQueue* apiChan, bool snmpLow,
    common::metrics::ClientSnmpMetrics metrics, platform::trace::Tracer tracer, PollerSeams seams) {
  return std::make_unique<Poller>(companyId, isCopyInterfaceMetadataFromLogical,
                                  isForceHuawei16BitFix, std::move(l2SapTagger), comparison, server,
                                  tracker, std::move(ifSource), log, apiChan, snmpLow,
                                  std::move(metrics), std::move(tracer), std::move(seams));
}

// Without a session there is no target to name, and the span starts without attributes.
platform::trace::Span Poller::startSpan(const std::string& name) const {
  std::vector<platform::trace::Attr> attrs;
  if (server_) attrs = {{"target", server_->Target}, {"port", int64_t{server_->Port}}};
  return tracer_.Start(name, std::move(attrs));
}

// Runs on the caller's thread until stopped. With bounds from the header, the first poll comes
// about a second after the start and the second between one hour and a full interval later, which
// spreads the regular polls of clients started together.
void Poller::StartLoop(std::stop_token ctx) {
  const std::chrono::nanoseconds interval = snmpLow_ ? pollIntervalLowFrequency : pollInterval;
  auto ticker = NewPollTicker(interval, kFirstPollMin, kFirstPollMax, kSecondPollMin, interval,
                              *clock_, random_);
  if (!ticker) {
    log_.Error().Err(ticker.error()).Msg("cannot start the metadata poll ticker");
    return;
  }
  using platform::gotext::FormatDuration;
  log_.Info().Msgf("starting SNMP poll with initial {}-{} and {}-{} delay, then every {}",
                   FormatDuration(kFirstPollMin), FormatDuration(kFirstPollMax),
                   FormatDuration(kSecondPollMin), FormatDuration(interval),
                   FormatDuration(interval));
  while (!ctx.stop_requested()) {
    // False means the stop was requested while waiting. A tick that falls due during a long poll
    // waits in C, which holds one.
    if (!(*ticker)->C.Receive(ctx)) break;
    auto span = startSpan("metadata.Poller.pollInterfaces");
    // A failed cycle is recorded in the span and does not end the loop; the next tick tries again.
    Status st = pollInterfaces(ctx);
    EndSpan(span, st);
  }
  (*ticker)->Stop();
}

// The three stages run in order, and a failure in one ends the cycle before the next. Each stage
// has its own span, which must be ended on the early returns too.
Status Poller::pollInterfaces(std::stop_token ctx) {
  std::optional<api::DeviceData> current;
  {
    auto span = startSpan("InterfaceSource.GetCurrentInterfaces");
    // Without a source `current` stays empty, and the poll then uploads every interface it kept
    // instead of a diff.
    if (ifSource_) {
      auto got = ifSource_(ctx);
      // A failed download must end the cycle. Going on with no base to compare with would treat
      // the whole walk as new and could report no deletions.
      if (!got) {
        log_.Error().Msgf("Issue getting SNMP getting old interfaces -- {}", got.error().What());
        EndSpan(span, Fail(got.error()));
        return Fail(got.error());
      }
      current = std::move(*got);
    }
    span.End();
  }

  log_.Info().Msg("start polling");
  std::shared_ptr<api::DeviceData> upload;
  {
    auto span = startSpan("PollSNMPMetadata");
    auto got = PollSNMPMetadata(current ? &*current : nullptr, ctx);
    if (!got) {
      if (metrics_.SnmpErrors) metrics_.SnmpErrors->Mark(1);
      // A poll stopped at its deadline has written its own line.
      if (!got.error().Is(mibwire::kDeadlineExceeded)) {
        log_.Warn().Msgf("poll failure: {}", got.error().What());
      }
      EndSpan(span, Fail(got.error()));
      return Fail(got.error());
    }
    upload = std::move(*got);
    span.End();
  }

  auto span = startSpan("api.SendInterfaceData");
  // Without a queue the poll has still run and updated the metrics; its result is dropped.
  if (!apiChan_) {
    span.End();
    return Ok();
  }
  // The system group counts as delivered only once the web API took the upload that carried it;
  // until then every cycle reads and sends it again.
  std::function<void(bool)> uploaded;
  if (upload->DeviceMetricsMetadata) {
    // The handler holds its own reference to the flag and not to the poller, so it may run after
    // the poller is gone. A false answer leaves the flag alone.
    uploaded = [got = gotDeviceMetadata_](bool ok) {
      if (ok) got->store(true);
    };
  }
  Status st = api::SendInterfaceData("SNMP", upload, *apiChan_, log_, std::move(uploaded), ctx);
  if (!st) log_.Warn().Msgf("failed to send interface metadata: {}", st.error().What());
  EndSpan(span, st);
  return st;
}

Result<std::shared_ptr<api::DeviceData>> Poller::PollSNMPMetadata(const api::DeviceData* lastUpload,
                                                                  std::stop_token ctx) {
  if (!server_) return Fail("no SNMP session");
  // The same choice of interval as in StartLoop, so the limit of a poll matches the time to the
  // next tick.
  const std::chrono::nanoseconds within = snmpLow_ ? pollIntervalLowFrequency : pollInterval;
  const auto own = server_->Now() + within;
  // A deadline the caller set on the session stays when it comes first, and is the session's
  // again afterwards.
  const auto caller = server_->Context.deadline;
  // The earlier deadline wins. With an interval of three hours and a caller's deadline in ten
  // minutes, the ten minutes hold; with one in five hours, the poll's own three do.
  const bool callers = caller && *caller < own;
  const auto deadline = callers ? *caller : own;
  server_->Context.deadline = deadline;
  auto got = pollWithinDeadline(lastUpload, ctx);
  // Put back before any of the returns below, whatever the outcome. If the caller had set none,
  // this clears the session's deadline again.
  server_->Context.deadline = caller;
  // Past the deadline every request failed, including those whose failure a poll passes over, so
  // what was gathered is not the device's whole state.
  if ((!got && got.error().Is(mibwire::kDeadlineExceeded)) || server_->Now() >= deadline) {
    // The caller names its own deadline.
    if (callers) return platform::Fail(mibwire::kDeadlineExceeded);
    const std::string text = fmt::format("SNMP metadata poll stopped at its deadline of {}",
                                         platform::gotext::FormatDuration(within));
    // The throttle may hold the line back; the error is returned either way.
    if (auto e = deadlineLog_->At(log_, platform::zlog::Level::kWarn)) e->Msg(text);
    // The wrapping keeps kDeadlineExceeded recognisable, which pollInterfaces relies on to avoid a
    // second warning for the same stop.
    return platform::Wrap(text, platform::Error(mibwire::kDeadlineExceeded));
  }
  return got;
}

// Walks the device, limits the interfaces, re-keys them where needed, diffs them and last adds the
// system group. It sets no deadline itself; PollSNMPMetadata puts one on the session first and
// judges the result afterwards.
Result<std::shared_ptr<api::DeviceData>> Poller::pollWithinDeadline(
    const api::DeviceData* lastUpload, std::stop_token ctx) {
  auto polled = interfaceMetadata_.Poll(*server_, ctx);
  if (!polled) return Fail(polled.error());
  // An empty walk has to be an error. As a result it would make the diff report every interface
  // the web API holds as deleted.
  if (polled->interfaces.empty()) {
    log_.Error().Msgf("SNMP: Error polling metadata: {}", "zero interfaces found");
    return Fail("zero interfaces found");
  }
  const size_t walked = polled->interfaces.size();

  interface_limiter::InterfaceTracker::Filtered kept;
  if (tracker_) {
    kept = tracker_->FilterInterfaceData(polled->interfaces);
  } else {
    // Copied and not moved, because the churn count below still looks up ids among all walked
    // interfaces.
    kept.filtered = polled->interfaces;
  }
  log_.Info().Msgf(
      "poll - found {} interfaces; filtered out {}, {} of which had traffic; resulting count: {}",
      walked, kept.discarded, kept.discardedWithTraffic, kept.filtered.size());
  if (!kept.unknown.empty()) {
    log_.Warn().Msgf("discarded metrics for unknown interfaces: '{}'",
                     Join(kept.unknown, 0, kept.unknown.size(), "','"));
  }

  // NewDeviceData has to supply the InterfaceData map, as the kept interfaces are moved into it.
  auto pollRecord = std::make_shared<api::DeviceData>(api::NewDeviceData());
  pollRecord->Manufacturer = polled->manufacturer;
  *pollRecord->InterfaceData = std::move(kept.filtered);

  // The Huawei re-keying comes before the diff: the web API holds the 16-bit keys, so a diff of
  // the 32-bit ones would delete and re-add every interface each cycle.
  const bool forced = interfaceMetadata_.ForceHuawei16BitFix();
  const bool required = isHuawei16BitFixRequired(polled->manufacturer);
  if (forced || required) {
    // A failure here gives up the whole poll, so no diff is made with keys that were not
    // converted.
    if (auto st = interfaceMetadata_.UpdateHuaweiMetadataTo16Bit(*server_, *pollRecord); !st) {
      return Fail(fmt::format("error applying huawei 16-bit fix (forced:{}, required:{}): {}",
                              forced, required, st.error().What()));
    }
  }

  // When there is no last upload this is pollRecord itself and not a copy.
  std::shared_ptr<api::DeviceData> upload = filterDeviceData(pollRecord, lastUpload);

  const size_t changed = upload->InterfaceData ? upload->InterfaceData->size() : 0;
  const size_t deleted = upload->InterfaceDataDeleted ? upload->InterfaceDataDeleted->size() : 0;
  // Counts deleted interfaces that the walk did find, so they left through the limiter and not
  // from the device. If the walk finds 1, 2 and 3, the limiter keeps 1 and 2, and the web API
  // holds 2, 3 and 4, then 3 and 4 are deleted and the churn is 1, for interface 3.
  size_t churn = 0;
  if (upload->InterfaceDataDeleted) {
    for (const auto& [id, _] : *upload->InterfaceDataDeleted) {
      churn += polled->interfaces.count(id);
    }
  }
  // Each metric may be absent. The total is the number kept after limiting, whereas the log line
  // below starts from the number walked.
  if (metrics_.SnmpIntTotal) {
    metrics_.SnmpIntTotal->Update(static_cast<int64_t>(pollRecord->InterfaceData->size()));
  }
  if (metrics_.SnmpIntChanged) metrics_.SnmpIntChanged->Update(static_cast<int64_t>(changed));
  if (metrics_.SnmpIntDeleted) metrics_.SnmpIntDeleted->Update(static_cast<int64_t>(deleted));
  if (metrics_.SnmpIntChurn) metrics_.SnmpIntChurn->Update(static_cast<int64_t>(churn));
  log_.Info().Msgf(
      "Interface Filter -- reduced {} to {} interfaces new/changed, {} deleted, {} of those from "
      "limit-related churn",
      walked, changed, deleted, churn);

  // Added after the diff, since filterDeviceData does not carry the group over. A failed request
  // fails the poll and drops the diff with it; the next cycle computes both afresh.
  if (!gotDeviceMetadata_->load()) {
    auto md = GetDeviceMetadata(*server_, log_);
    if (!md) return Fail(md.error());
    if (*md) upload->DeviceMetricsMetadata = std::move(**md);
  }
  return upload;
}

// Sorts ids into two maps: new or changed ones with their new data, and vanished ones with their
// old data. An unchanged interface appears in neither, and a changed one is not listed as deleted.
std::shared_ptr<api::DeviceData> Poller::filterDeviceData(std::shared_ptr<api::DeviceData> New,
                                                          const api::DeviceData* old) const {
  if (!New || !old) return New;
  auto out = std::make_shared<api::DeviceData>(api::NewDeviceData());
  out->Manufacturer = New->Manufacturer;
  // Stands in for an absent map, so that the references below have something to bind to without a
  // copy.
  static const api::InterfaceMap kNone;
  const api::InterfaceMap& newIfs = New->InterfaceData ? *New->InterfaceData : kNone;
  const api::InterfaceMap& oldIfs = old->InterfaceData ? *old->InterfaceData : kNone;
  for (const auto& [id, n] : newIfs) {
    auto it = oldIfs.find(id);
    if (it == oldIfs.end() || !InterfacesAreEqual(n, it->second)) {
      out->InterfaceData->emplace(id, n);
    }
  }
  for (const auto& [id, o] : oldIfs) {
    if (!newIfs.count(id)) out->InterfaceDataDeleted->emplace(id, o);
  }
  return out;
}

// An interface counts as changed at the first difference. The texts come last, as that comparison
// is the costly one and may write a warning.
bool Poller::InterfacesAreEqual(const api::InterfaceData& New,
                                const api::InterfaceData& old) const {
  static const std::vector<api::IPAddr> kNoAddrs;
  const auto& na = New.AliasAddr ? *New.AliasAddr : kNoAddrs;
  const auto& oa = old.AliasAddr ? *old.AliasAddr : kNoAddrs;
  // An absent list equals an empty one. Addresses are compared by position, so the same addresses
  // in another order count as a change.
  if (na.size() != oa.size()) return false;
  for (size_t i = 0; i < na.size(); ++i) {
    if (na[i].Address != oa[i].Address || na[i].Netmask != oa[i].Netmask) return false;
  }
  // The comparison goes by New's keys. A key that old lacks is read as an empty text and so equals
  // an empty new value, and a key found in old alone makes no difference.
  if (New.ExtraInfo) {
    for (const auto& [k, v] : *New.ExtraInfo) {
      std::string_view ov;
      if (old.ExtraInfo) {
        auto it = old.ExtraInfo->find(k);
        if (it != old.ExtraInfo->end()) ov = it->second;
      }
      if (v != ov) return false;
    }
  }
  if (New.Address != old.Address || New.Netmask != old.Netmask || New.Index != old.Index) {
    return false;
  }
  if (New.VrfExtRD != old.VrfExtRD || New.Type != old.Type) return false;
  // A speed that matches the initial one is no change either. With old 1000 and initial 10000, a
  // walked 10000 is equal.
  if (New.Speed != old.Speed && New.Speed != old.InitialSpeed) return false;
  return descriptionAndAliasMatch(old, New);
}

// The parameters are the other way round from InterfacesAreEqual. Both have the same type, so the
// compiler accepts a swap, but the initial texts must come from the uploaded side.
bool Poller::descriptionAndAliasMatch(const api::InterfaceData& old,
                                      const api::InterfaceData& New) const {
  // The entries are views into the two arguments, which outlive the loop, so no text is copied.
  const noi fields[] = {{"Description", New.Description, old.Description, old.InitialDesc},
                        {"Alias", New.Alias, old.Alias, old.InitialAlias}};
  for (const noi& n : fields) {
    const IsEquals e = getIsEquals(n);
    // True when the three levels disagree, meaning that the configured mode decides the outcome.
    // The line is written whether or not the field then counts as equal, so a difference the mode
    // ignores can still be found in the log.
    if (!(e.az09Only == e.noSpaces && e.noSpaces == e.full)) {
      log_.Warn().Msgf(
          "discrepancy in {{name:{} new:{} old:{} initial:{}}}, isEqualAz09Only:{} "
          "isEqualNoSpaces:{} isEqualFull:{} interfaceMetadataComparison:{}",
          n.name, n.New, n.old, n.initial, e.az09Only, e.noSpaces, e.full,
          ComparisonString(interfaceMetadataComparison_));
    }
    bool match = true;
    switch (interfaceMetadataComparison_) {
      case MatcherAZ09Only:
        match = e.az09Only;
        break;
      case MatcherNoSpaces:
        match = e.noSpaces;
        break;
      case MatcherFull:
        match = e.full;
        break;
      // An unknown mode would count as a match. The constructor sets one of the three named modes,
      // so this branch is not reached in practice.
      default:
        break;
    }
    // A differing description settles it, and the alias is then neither compared nor logged.
    if (!match) return false;
  }
  return true;
}

}  // namespace client::snmp::metadata
