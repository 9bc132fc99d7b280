/*
 * Receives metric families over HTTP on "/expo" and converts them to flow records for a record
 * queue. Request threads parse a body and put its families into a bounded queue without waiting.
 * One dispatcher thread takes them out and, by the upper-cased family name, chooses the UDR, SNMP
 * or default conversion, which sends the finished records on. The column ids used by the
 * conversions are looked up once in Build. An object goes from Build to Start to Stop; after Stop
 * it cannot be started again.
 */
#include "pkg/client/expo/expo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "pkg/client/expo/tables.h"
#include "pkg/common/common.h"

namespace client::expo {
namespace {

using io::prometheus::client::MetricType;
using io::prometheus::client::MetricType_Name;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lets names that differ only in '_' versus ' ' compare equal.
std::string UnderscoresAsBlanks(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// The server's own start and stop lines would name the client's listener; this receiver writes
// its own, and the server keeps only its warnings and errors.
kit::v1::logger::Logger ServerLog(const kit::v1::logger::Logger& log) {
  // The maximum raises a chattier level to kWarn and leaves a stricter one as it is.
  return log.AtLevel(std::max(log.GetLevel(), kit::v1::logger::Level::kWarn));
}

std::string TypeName(const MetricFamily& f) { return MetricType_Name(f.type()); }

// Bytes of a name, a label or a value from a family that a debug line shows.
constexpr size_t kLoggedBytes = 64;

// A text from a family as a log line shows it: whole up to kLoggedBytes, else its first
// kLoggedBytes followed by "... [<size> bytes]".
std::string Excerpt(std::string_view s) {
  // The length counts bytes. A text of 64 bytes stays whole; one of 65 is cut to 64 and ends in
  // "... [65 bytes]".
  if (s.size() <= kLoggedBytes) return std::string(s);
  return std::string(s.substr(0, kLoggedBytes)) + "... [" + std::to_string(s.size()) + " bytes]";
}

// Values collected for one record, one per column id and kind; a later value for the same
// column replaces the earlier one in its place.
template <typename V>
class Collection {
 public:
  // Searches linearly and keeps first-seen order: putting ids 5, 9, 5 leaves two entries, 5 with
  // the later value and then 9.
  void Put(uint32_t id, V value) {
    for (auto& [k, v] : items_) {
      if (k == id) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(id, std::move(value));
  }
  const std::vector<std::pair<uint32_t, V>>& items() const { return items_; }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<uint32_t, V>> items_;
};

using AddrBytes = std::array<uint8_t, 17>;

// Writes the collections into the record's custom list, in the order the writer calls.
class CustomWriter {
 public:
  // The list gets its length here, so n must cover all later calls of Next. Callers pass the sum
  // of their collection sizes.
  CustomWriter(zyflow::Record& record, size_t n)
      : list_(zyflow::NewCustomList(record, static_cast<int>(n))) {}
  // Hands out the next slot with its id set; the caller still has to set the value.
  zyflow::Custom Next(uint32_t id) {
    zyflow::Custom c = list_.At(at_++);
    c.SetId(id);
    return c;
  }
  const zyflow::Custom_List& list() const { return list_; }

 private:
  zyflow::Custom_List list_;
  int at_ = 0;
};

// Sets a record field named by a UDR label; false when the name is none of them.
bool SetRecordField(zyflow::BVF& r, std::string_view name, std::string_view value) {
  using Setter32 = void (zyflow::BVF::*)(uint32_t);
  // The names are matched exactly, so the caller must pass the label in upper case. Values are
  // narrowed to 32 bits, which keeps the low bits.
  static const std::pair<std::string_view, Setter32> k32[] = {
      {"TOS", &zyflow::BVF::SetTos},
      {"DST_AS", &zyflow::BVF::SetDstAs},
      {"SRC_AS", &zyflow::BVF::SetSrcAs},
      {"DST_GEO", &zyflow::BVF::SetDstGeo},
      {"SRC_GEO", &zyflow::BVF::SetSrcGeo},
      {"DST_MAC", &zyflow::BVF::SetDstMac},
      {"SRC_MAC", &zyflow::BVF::SetSrcMac},
      {"VLAN_IN", &zyflow::BVF::SetVlanIn},
      {"VLAN_OUT", &zyflow::BVF::SetVlanOut},
      {"PROTOCOL", &zyflow::BVF::SetProtocol},
      {"TCP_FLAGS", &zyflow::BVF::SetTcpFlags},
      {"TCP_RETRANSMIT", &zyflow::BVF::SetTcpRetransmit},
      {"INPUT_PORT", &zyflow::BVF::SetInputPort},
      {"OUTPUT_PORT", &zyflow::BVF::SetOutputPort},
      {"L4_SRC_PORT", &zyflow::BVF::SetL4SrcPort},
      {"L4_DST_PORT", &zyflow::BVF::SetL4DstPort},
      {"SAMPLE_RATE", &zyflow::BVF::SetSampleRate},
  };
  using Setter64 = void (zyflow::BVF::*)(uint64_t);
  static const std::pair<std::string_view, Setter64> k64[] = {
      {"IN_BYTES", &zyflow::BVF::SetInBytes},
      {"IN_PKTS", &zyflow::BVF::SetInPkts},
      {"OUT_BYTES", &zyflow::BVF::SetOutBytes},
      {"OUT_PKTS", &zyflow::BVF::SetOutPkts},
  };
  for (const auto& [n, set] : k32) {
    if (n == name) {
      (r.*set)(static_cast<uint32_t>(ParseIntText(value)));
      return true;
    }
  }
  for (const auto& [n, set] : k64) {
    if (n == name) {
      (r.*set)(static_cast<uint64_t>(ParseIntText(value)));
      return true;
    }
  }
  if (name == "CTIMESTAMP") {
    // Overwrites the seconds that SetTimestamps took from the metric; the nanosecond field is left
    // alone.
    r.SetTimestamp(ParseIntText(value));
    return true;
  }
  // One flag serves both address labels and selects the source or destination setter below.
  const bool src = name == "INET_SRC_ADDR";
  if (src || name == "INET_DST_ADDR") {
    const std::string text(value);
    in_addr v4{};
    in6_addr v6{};
    uint32_t ipv4 = 0;
    std::vector<uint8_t> ipv6;
    bool is_v4 = false;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      ipv4 = ntohl(v4.s_addr);
      is_v4 = true;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        ipv4 = (uint32_t{v6.s6_addr[12]} << 24) | (uint32_t{v6.s6_addr[13]} << 16) |
               (uint32_t{v6.s6_addr[14]} << 8) | v6.s6_addr[15];
        is_v4 = true;
      } else {
        ipv6.assign(v6.s6_addr, v6.s6_addr + 16);
      }
    }
    if (is_v4) {
      src ? r.SetIpv4SrcAddr(ipv4) : r.SetIpv4DstAddr(ipv4);
    } else {
      // Not an address: a present but empty value.
      static const uint8_t kNone[1] = {0};
      // An empty vector may give a null data pointer, so the empty value is built from the address
      // of a real byte and length 0.
      zyflow::Bytes bytes = ipv6.empty() ? zyflow::Bytes(kNone, 0) : zyflow::Bytes(ipv6);
      src ? r.SetIpv6SrcAddr(bytes) : r.SetIpv6DstAddr(bytes);
    }
    // True even when the text was no address, because the return value tells whether the name was
    // recognized.
    return true;
  }
  return false;
}

void SetTimestamps(zyflow::BVF& r, int64_t ms) {
  r.SetTimestamp(ms / 1000);
  // Holds the full time in nanoseconds, not just the fraction: 1500 ms gives 1 second above and
  // 1500000000 here. Multiplying as unsigned makes an extreme timestamp wrap instead of causing
  // undefined signed overflow.
  r.SetTimestampNano(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1000000u));
}

// The counters an "SNMP" family carries; the first four are multiplied by the sample rate.
struct SnmpCounter {
  // Compared with the value of the "name" label and also used as the key for the column id.
  std::string_view name;
  bool multiplied;
};
constexpr SnmpCounter kSnmpCounters[] = {
    {"ifHCInOctets", true},          {"ifHCOutOctets", true},
    {"ifHCInUcastPkts", true},       {"ifHCOutUcastPkts", true},
    {"ifInErrors", false},           {"ifOutErrors", false},
    {"ifInDiscards", false},         {"ifOutDiscards", false},
    {"ifHCInBroadcastPkts", false},  {"ifHCInMulticastPkts", false},
    {"ifHCOutBroadcastPkts", false}, {"ifHCOutMulticastPkts", false},
};

}  // namespace

// Packs an address into 17 bytes: the family, 4 or 6, then the address in network order. An IPv4
// address fills bytes 1 to 4 and leaves the rest 0.
std::array<uint8_t, 17> AddrValue(std::string_view text) {
  AddrBytes out{};
  const std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[0] = 4;
    std::memcpy(&out[1], &v4, 4);
    return out;
  }
  // Set before parsing, so text that is no address at all comes out as 6 followed by sixteen zero
  // bytes.
  out[0] = 6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    // Mapped addresses are reduced to their last four bytes and marked as family 4, giving the
    // same value as the dotted form.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      out[0] = 4;
      std::memcpy(&out[1], &v6.s6_addr[12], 4);
      return out;
    }
    std::memcpy(&out[1], v6.s6_addr, 16);
  }
  return out;
}

// Splits at the last colon. "[::1]:8080" gives "::1" and 8080, and ":8080" gives an empty host. An
// IPv6 host needs brackets: "::1:8080" is refused, because the part before the last colon still
// contains colons.
platform::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return platform::Fail("address " + std::string(address) + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // Also refuses a lone "[", whose first and last character are the same, so the substr below
    // never gets a negative length.
    if (host.back() != ']') {
      return platform::Fail("address " + std::string(address) + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return platform::Fail("address " + std::string(address) + ": too many colons in address");
  }
  int p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // The comparison with the end refuses trailing characters such as "80a", which from_chars alone
  // would accept as 80. Port 0 is allowed.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 ||
      p > 65535) {
    return platform::Fail("address " + std::string(address) + ": invalid port");
  }
  return std::make_pair(std::string(host), p);
}

// ---- Construction ----------------------------------------------------------------------------

HttpListen::Throttles::Throttles(const platform::zlog::Throttle::Now& now)
    : overBudget(platform::zlog::Throttle::kDefaultInterval, now),
      queueFull(platform::zlog::Throttle::kDefaultInterval, now),
      parseError(platform::zlog::Throttle::kDefaultInterval, now),
      noPort(platform::zlog::Throttle::kDefaultInterval, now),
      snmpType(platform::zlog::Throttle::kDefaultInterval, now),
      udrType(platform::zlog::Throttle::kDefaultInterval, now),
      debugFamily(platform::zlog::Throttle::kDefaultInterval, now),
      debugLabel(platform::zlog::Throttle::kDefaultInterval, now),
      debugValue(platform::zlog::Throttle::kDefaultInterval, now) {}

// Takes Params by value and moves from it, so Build must copy out whatever it needs afterwards.
HttpListen::HttpListen(Params p)
    : log_(p.log),
      messages_(p.queueLen),
      messagesBytes_(p.queueBytes),
      logs_(p.logClock),
      bvfChan_(std::move(p.bvfChan)),
      metrics_(std::move(p.metrics)),
      registerer_(std::move(p.registerer)),
      sampleRate_(p.sampleRate),
      address_(std::move(p.address)) {}

// Stop joins the dispatcher before any member it uses is destroyed. The drop counts are
// unregistered only if Build managed to register them.
HttpListen::~HttpListen() {
  Stop();
  if (registerer_ && dropsFamily_) registerer_->Unregister(dropsFamily_);
}

// Checks the required parts before binding, then creates the object and resolves its columns. With
// own_listener false no socket is opened, and requests arrive through Handler() on a mux run by
// the caller.
platform::Result<std::unique_ptr<HttpListen>> HttpListen::Build(Params p, bool own_listener) {
  if (!p.customCols) return platform::Fail("custom columns are required");
  if (!p.bvfChan) return platform::Fail("a record queue is required");
  std::unique_ptr<client::listen::HttpListen> listener;
  if (own_listener) {
    // A bad address and a failed bind both end up in l, so they share one error path.
    auto hp = SplitHostPort(p.address);
    platform::Result<std::unique_ptr<client::listen::HttpListen>> l =
        hp ? client::listen::HttpListen::New(
                 hp->first, hp->second, ServerLog(p.log),
                 client::listen::HttpListen::Options{.shutdown_timeout = kShutdownTimeout})
           : tl::unexpected(hp.error());
    if (!l) {
      p.log.Error().Msg("Failed to listen on " + p.address + ": " + l.error().What());
      return tl::unexpected(l.error());
    }
    listener = std::move(*l);
  }
  p.log.Info().Msg("Expo CLIENT HTTP listener bound on " + p.address + "/expo");

  // Copied because the next line moves p away.
  std::shared_ptr<const customs::CustomColumn> cols = p.customCols;
  std::unique_ptr<HttpListen> h(new HttpListen(std::move(p)));
  h->listener_ = std::move(listener);
  // The name-to-id map is taken once; the conversions look names up in it from then on.
  h->customCols_ = cols->Dump();
  auto app = cols->LookupColumn("APP_PROTOCOL");
  // Returning here destroys h, and its destructor stops a listener that was already bound.
  if (!app) return platform::Fail("APP_PROTOCOL not set");
  h->tidAppProto_ = *app;
  for (const auto& [key, column] : EXPO_APP_COLS) {
    // A column that does not exist is left out, and the conversions then omit the matching value
    // instead of failing.
    if (auto id = cols->LookupColumn(column)) h->tids_[key] = *id;
  }
  for (const auto& [key, column] : common::APP_COLS) {
    // Runs after the loop above, so for a key in both tables this column wins.
    if (auto id = cols->LookupColumn(column)) h->tids_[std::string(key)] = *id;
  }
  if (h->registerer_ && h->metrics_) {
    auto family = common::metrics::NewExpoDropsFamily(h->metrics_->ExpoDrops);
    if (auto st = h->registerer_->Register(family); !st) {
      return platform::Wrap("register the /expo drop counts", st.error().error);
    }
    // Stored only after registration succeeded, because the destructor takes a non-null family as
    // registered.
    h->dropsFamily_ = std::move(family);
  }
  return h;
}

platform::Result<std::unique_ptr<HttpListen>> NewHttpListen(
    const std::string& address, std::shared_ptr<RecordQueue> bvfChan,
    std::shared_ptr<const customs::CustomColumn> customCols,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics, uint64_t sampleRate,
    const kit::v1::logger::Logger& log) {
  return HttpListen::Build(
      {address, std::move(bvfChan), std::move(customCols), std::move(metrics), sampleRate, log},
      true);
}

// Builds the object without its own listener. The caller has to route requests to Handler(), and
// still has to call Start, since that runs the dispatcher which empties the queue.
platform::Result<std::unique_ptr<HttpListen>> NewHttpListenOnMux(
    const std::string& address, std::shared_ptr<RecordQueue> bvfChan,
    std::shared_ptr<const customs::CustomColumn> customCols,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics, uint64_t sampleRate,
    const kit::v1::logger::Logger& log) {
  return HttpListen::Build(
      {address, std::move(bvfChan), std::move(customCols), std::move(metrics), sampleRate, log},
      false);
}

// ---- Lifecycle -------------------------------------------------------------------------------

client::listen::Handler HttpListen::Handler() {
  // The handler captures this, so it must not be called once the object is gone.
  return [this](const client::listen::HttpRequest& r, client::listen::HttpResponse& w) {
    Handle(r, w);
  };
}

// Works once: a second call does nothing, nor does a call after Stop.
void HttpListen::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  // Started before the listener, so that families are being taken out by the time requests come
  // in.
  dispatcher_ = std::jthread([this](std::stop_token stop) { expoToBVF(stop); });
  log_.Info().Msg("Expo Client HTTP listener polling");
  if (listener_) {
    auto mux = std::make_shared<client::listen::ServeMux>();
    mux->Handle("/expo", Handler());
    // The lambda holds the mux by shared pointer, which keeps it alive as long as the server keeps
    // the handler.
    auto st = listener_->StartWithHandler([mux](const client::listen::HttpRequest& r,
                                                client::listen::HttpResponse& w) { (*mux)(r, w); });
    // A server that fails to start is only logged. The dispatcher goes on running until Stop.
    if (!st) {
      log_.Error().Msg("HttpListen.Start: Could not start HTTP listener: " + st.error().What());
      log_.Info().Msg("Expo Client HTTP listener exiting");
    }
  }
}

// Can be called repeatedly. The lock is held to the end, so a second caller returns only after the
// first has finished shutting down.
void HttpListen::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!started_) {
    // Build has already bound the socket, so it must be released even if Start was never called.
    if (listener_) listener_->Stop();
    return;
  }
  log_.Info().Msg("Expo Client HTTP listener stopping");
  // The dispatcher first (also when it waits on a full record queue), then the server.
  dispatcher_.request_stop();
  if (listener_) {
    listener_->Stop();
    log_.Info().Msg("HttpListen.Start: HTTP listener server shut down");
  }
  log_.Info().Msg("Expo Client HTTP listener exiting");
  // Assigning an empty jthread joins the old one, so the dispatcher has ended when Stop returns.
  dispatcher_ = {};
}

void HttpListen::Handle(const client::listen::HttpRequest& request,
                        client::listen::HttpResponse& response) {
  // Runs on the listener's I/O threads, which also serve the client's other routes: it never
  // waits for room in the queue.
  Tally tally;
  // The tally is read before the status, because families can be dropped in a request that then
  // fails to parse.
  auto st = ParseRequest(request, messages_, &messagesBytes_, &tally);
  if (metrics_) {
    const auto mark = [](const std::shared_ptr<common::metrics::DeferredMeter>& m, size_t n) {
      if (m && n > 0) m->Mark(static_cast<int64_t>(n));
    };
    mark(metrics_->ExpoDrops.OverBudget, tally.overBudget);
    mark(metrics_->ExpoDrops.QueueFull, tally.queueFull);
  }
  if (tally.overBudget > 0) {
    // The throttle decides whether this line is due. The meters above are marked either way, so
    // they stay complete when the log does not.
    if (auto e = logs_.overBudget.At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("dropped", tally.overBudget)
          .Int("queued_bytes", messagesBytes_.held())
          .Msg("Dropped metric families: the queue holds its byte budget");
    }
  }
  if (tally.queueFull > 0) {
    // Relaxed order suffices for a plain count that no other data depends on.
    droppedQueueFull_.fetch_add(tally.queueFull, std::memory_order_relaxed);
    if (auto e = logs_.queueFull.At(log_, kit::v1::logger::Level::kWarn)) {
      e->Int("dropped", tally.queueFull)
          .Int("queued", messages_.Size())
          .Msg("Dropped metric families: the queue is full");
    }
  }
  if (!st) {
    if (auto e = logs_.parseError.At(log_, kit::v1::logger::Level::kError)) {
      e->Msg("Error parsing HTTP: " + st.error().What());
    }
    // The sender gets the parse error as plain text. Dropped families alone do not lead here: such
    // a request is still answered with 200 and "GOOD".
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body = st.error().What() + "\n";
    return;
  }
  // Counts requests that parsed, and not the families they contained.
  if (metrics_ && metrics_->HTTPPkts) metrics_->HTTPPkts->Mark(1);
  response.status = 200;
  response.body = "GOOD";
}

void HttpListen::expoToBVF(std::stop_token stop) {
  // Kept in a member so that Send, called deep inside the conversions, can give up on the same
  // stop request. It must be set before the first dispatch.
  dispatch_stop_ = stop;
  log_.Info().Msg("Expo Started");
  // The loop ends when Receive returns nothing, as it does after a stop request.
  while (auto queued = messages_.Receive(stop)) {
    // The bytes go back before the conversion, so the budget covers families still waiting and not
    // the one in progress.
    messagesBytes_.Give(queued->bytes);
    dispatch(queued->family);
  }
  log_.Info().Msg("Expo Halted");
}

void HttpListen::dispatch(const MetricFamily& family) {
  // Makes the choice independent of case: "udr" and "UDR" take the same path. The keys of the
  // subtype table are compared with the upper-cased name.
  const std::string name = Upper(family.name());
  if (name == "UDR") return processUDR(family, nullptr);
  if (name == "SNMP") return processSNMP(family);
  if (auto it = SUBTYPE_CUSTOM_COL_MAPPING.find(name); it != SUBTYPE_CUSTOM_COL_MAPPING.end()) {
    // A subtype is a UDR family whose labels are first renamed by its mapping.
    return processUDR(family, &it->second);
  }
  processDefault(family);
}

// Waits for room in the record queue, unlike Handle. Only the dispatcher is held up, and the stop
// token ends the wait.
void HttpListen::Send(zyflow::Record record) { bvfChan_->Send(std::move(record), dispatch_stop_); }

// ---- Conversions -----------------------------------------------------------------------------

void HttpListen::processUDR(const MetricFamily& family,
                            const std::map<std::string, std::string>* mapping) {
  // The level is tested before the throttle, and the message is put together only for a line that
  // will be written.
  if (auto e = log_.Enabled(kit::v1::logger::Level::kDebug)
                   ? logs_.debugFamily.At(log_, kit::v1::logger::Level::kDebug)
                   : std::nullopt) {
    e->Msg("New UDR METRIC: " + Excerpt(family.name()) + " -> " + TypeName(family));
  }
  // The type belongs to the family, so a mismatch drops all of its metrics.
  if (family.type() != io::prometheus::client::UNTYPED) {
    if (auto e = logs_.udrType.At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msg("Only allowing untyped metrics for UDR now");
    }
    return;
  }
  // The mapping's display names with underscores read as blanks.
  std::vector<std::pair<std::string, const std::string*>> display;
  if (mapping != nullptr) {
    // Done once for the family rather than again for each label. The pointers refer into the
    // mapping, which is not changed here.
    for (const auto& [k, v] : *mapping) display.emplace_back(UnderscoresAsBlanks(k), &v);
  }
  for (const auto& metric : family.metric()) {
    zyflow::Record record = zyflow::NewBVF();
    zyflow::BVF& r = *record;
    SetTimestamps(r, metric.timestamp_ms());
    Collection<uint32_t> u32;
    Collection<uint64_t> u64;
    Collection<std::string> texts;
    Collection<AddrBytes> addrs;
    for (const auto& label : metric.label()) {
      std::string name = Upper(label.name());
      if (mapping != nullptr) {
        // A label "http_url" becomes "HTTP URL" and matches a mapping key "HTTP_URL" or "HTTP
        // URL"; its name is then replaced by the mapped column. Unmatched labels keep their
        // upper-cased name.
        const std::string blanks = UnderscoresAsBlanks(name);
        for (const auto& [d, column] : display) {
          if (d == blanks) {
            name = *column;
            break;
          }
        }
      }
      // Custom columns are tried first, so a name that is also a record field goes to the column
      // and does not reach SetRecordField.
      if (auto it = customCols_.find(name); it != customCols_.end()) {
        const uint32_t id = it->second;
        std::string_view n = name;
        // The column's name prefix decides its value type. INT64 must be tested before INT, which
        // it also starts with; INET does not start with INT, so its place is free.
        if (n.starts_with("INT64")) {
          u64.Put(id, static_cast<uint64_t>(ParseIntText(label.value())));
        } else if (n.starts_with("INET")) {
          addrs.Put(id, AddrValue(label.value()));
        } else if (n.starts_with("INT") || n.starts_with("APP_PROTOCOL")) {
          u32.Put(id, static_cast<uint32_t>(ParseIntText(label.value())));
        } else {
          texts.Put(id, label.value());
        }
        continue;
      }
      // The result is ignored, so a label that is neither a custom column nor a record field is
      // dropped without a message.
      SetRecordField(r, name, label.value());
    }
    r.SetSampleAdj(true);
    // Must count all four collections, since the list is sized from it and filled by the four
    // loops below.
    const size_t n = u32.size() + u64.size() + texts.size() + addrs.size();
    if (n > 0) {
      CustomWriter w(record, n);
      for (const auto& [id, v] : u32.items()) w.Next(id).Value().SetUint32Val(v);
      for (const auto& [id, v] : u64.items()) w.Next(id).Value().SetUint64Val(v);
      for (const auto& [id, v] : texts.items()) w.Next(id).Value().SetStrVal(v);
      for (const auto& [id, v] : addrs.items()) w.Next(id).Value().SetAddrVal(zyflow::Bytes(v));
      r.SetCustom(w.list());
    }
    // Each metric gives one record, even when none of its labels were recognized.
    Send(std::move(record));
  }
}

// Collects the counters of the whole family by port first and sends one record per port
// afterwards, so metrics that each carry one counter of a port end up together.
void HttpListen::processSNMP(const MetricFamily& family) {
  if (auto e = log_.Enabled(kit::v1::logger::Level::kDebug)
                   ? logs_.debugFamily.At(log_, kit::v1::logger::Level::kDebug)
                   : std::nullopt) {
    e->Msg("New SNMP METRIC: " + Excerpt(family.name()) + " -> " + TypeName(family));
  }
  if (family.type() != io::prometheus::client::COUNTER) {
    if (auto e = logs_.snmpType.At(log_, kit::v1::logger::Level::kWarn)) {
      e->Msg("Only allowing counter metrics for snmp now");
    }
    return;
  }
  // Port to its values by column id, in the order ports and columns first appear.
  std::vector<std::pair<uint32_t, Collection<uint64_t>>> groups;
  // Finds the collection of a port or creates it with the protocol value already in. A later call
  // may grow the vector and invalidate the returned reference, so it must not be kept across
  // calls.
  auto group = [&](uint32_t port) -> Collection<uint64_t>& {
    for (auto& [p, g] : groups) {
      if (p == port) return g;
    }
    auto& g = groups.emplace_back(port, Collection<uint64_t>()).second;
    g.Put(tidAppProto_, common::APP_PROTO_SNMP);
    return g;
  };
  for (const auto& metric : family.metric()) {
    std::optional<uint32_t> port;
    for (const auto& label : metric.label()) {
      if (label.name() == "port") {
        // With several "port" labels the last one receives the values, but a group, and so a
        // record, arises for each.
        port = static_cast<uint32_t>(ParseIntText(label.value()));
        group(*port);
      }
    }
    if (!port) {
      if (auto e = logs_.noPort.At(log_, kit::v1::logger::Level::kWarn)) {
        e->Msg("No port found for metric");
      }
      continue;
    }
    // Looked up again once the labels are read, which gives a reference that stays good while the
    // values are put in.
    Collection<uint64_t>& g = group(*port);
    for (const auto& label : metric.label()) {
      if (label.name() != "name") continue;
      for (const SnmpCounter& c : kSnmpCounters) {
        if (c.name != label.value()) continue;
        auto tid = tids_.find(c.name);
        // The counter is known but has no column, so its value is left out.
        if (tid == tids_.end()) break;
        uint64_t v = FloatToUint64(metric.counter().value());
        // With a sample rate of 10, an ifHCInOctets of 100 is stored as 1000, while an ifInErrors
        // of 100 stays 100.
        if (c.multiplied) v *= sampleRate_;
        // If a counter appears twice for a port, the later metric replaces the earlier value.
        g.Put(tid->second, v);
        break;
      }
    }
  }
  auto tid_of = [&](std::string_view key) -> std::optional<uint32_t> {
    auto it = tids_.find(key);
    if (it == tids_.end()) return std::nullopt;
    return it->second;
  };
  // These are optionals. Comparing an id with an empty one is false, so a missing column simply
  // never matches below.
  const auto in_octets = tid_of("ifHCInOctets"), in_pkts = tid_of("ifHCInUcastPkts"),
             out_octets = tid_of("ifHCOutOctets"), out_pkts = tid_of("ifHCOutUcastPkts");
  for (const auto& [port, values] : groups) {
    zyflow::Record record = zyflow::NewBVF();
    zyflow::BVF& r = *record;
    CustomWriter w(record, values.size());
    for (const auto& [id, v] : values.items()) {
      if (id == tidAppProto_) {
        // Held as 64 bits with the counters but written as 32, which is why this id is treated
        // apart.
        w.Next(id).Value().SetUint32Val(static_cast<uint32_t>(v));
        continue;
      }
      w.Next(id).Value().SetUint64Val(v);
      // The four traffic counters are stored twice, as custom values and in the record's own byte
      // and packet fields.
      if (id == in_octets) {
        r.SetInBytes(v);
      } else if (id == in_pkts) {
        r.SetInPkts(v);
      } else if (id == out_octets) {
        r.SetOutBytes(v);
      } else if (id == out_pkts) {
        r.SetOutPkts(v);
      }
    }
    r.SetCustom(w.list());
    // The counters describe a single interface, so its port fills both directions.
    r.SetInputPort(port);
    r.SetOutputPort(port);
    // The traffic counters were already multiplied by the sample rate, so the record carries a
    // rate of 1.
    r.SetSampleRate(1);
    r.SetSampleAdj(true);
    r.SetProtocol(20);
    r.SetAppProtocol(common::APP_PROTO_SNMP);
    Send(std::move(record));
  }
}

// Turns any other family into key-value records, one per metric, with the family's name and type,
// up to three labels and a single number.
void HttpListen::processDefault(const MetricFamily& family) {
  if (auto e = log_.Enabled(kit::v1::logger::Level::kDebug)
                   ? logs_.debugFamily.At(log_, kit::v1::logger::Level::kDebug)
                   : std::nullopt) {
    e->Msg("New METRIC FAM: " + Excerpt(family.name()) + " -> " + TypeName(family));
  }
  auto tid_of = [&](std::string_view key) -> std::optional<uint32_t> {
    auto it = tids_.find(key);
    if (it == tids_.end()) return std::nullopt;
    return it->second;
  };
  static constexpr std::pair<std::string_view, std::string_view> kLabelKeys[] = {
      {"label_key_one", "label_val_one"},
      {"label_key_two", "label_val_two"},
      {"label_key_three", "label_val_three"}};
  // Read once, so that the loops over metrics and labels do not ask again.
  const bool debug = log_.Enabled(kit::v1::logger::Level::kDebug);
  for (const auto& metric : family.metric()) {
    zyflow::Record record = zyflow::NewBVF();
    zyflow::BVF& r = *record;
    SetTimestamps(r, metric.timestamp_ms());
    r.SetAppProtocol(common::APP_PROTO_KV);
    Collection<uint64_t> u64;
    Collection<uint32_t> u32;
    Collection<std::string> texts;
    u64.Put(tidAppProto_, common::APP_PROTO_KV);
    // The column gets the metric's milliseconds unchanged, unlike the record field set above,
    // which is in seconds. Each optional column is skipped when it has no id.
    if (auto id = tid_of("timestamp")) u64.Put(*id, static_cast<uint64_t>(metric.timestamp_ms()));
    if (auto id = tid_of("name")) texts.Put(*id, family.name());
    if (auto id = tid_of("type")) u32.Put(*id, static_cast<uint32_t>(family.type()));
    int i = 0;
    for (const auto& label : metric.label()) {
      if (debug) {
        if (auto e = logs_.debugLabel.At(log_, kit::v1::logger::Level::kDebug)) {
          e->Msg("Label: " + Excerpt(label.name()) + " -> " + Excerpt(label.value()));
        }
      }
      // Labels fill the three key and value column pairs by position. A fourth label is still
      // shown in the debug log but is not stored.
      if (i < 3) {
        if (auto id = tid_of(kLabelKeys[i].first)) texts.Put(*id, label.name());
        if (auto id = tid_of(kLabelKeys[i].second)) texts.Put(*id, label.value());
      }
      ++i;
    }
    // Takes the message itself, so the costly text form is made only when the line is really
    // written.
    auto debug_value = [&](const char* what, const google::protobuf::Message& m) {
      if (!debug) return;
      if (auto e = logs_.debugValue.At(log_, kit::v1::logger::Level::kDebug)) {
        e->Msg(what + Excerpt(m.ShortDebugString()));
      }
    };
    auto put_value = [&](double v) {
      // The double becomes an unsigned integer, so a fraction does not survive in the record.
      if (auto id = tid_of("value")) u64.Put(*id, FloatToUint64(v));
    };
    switch (family.type()) {
      case io::prometheus::client::COUNTER:
        debug_value("New METRIC Counter: ", metric.counter());
        put_value(metric.counter().value());
        break;
      case io::prometheus::client::GAUGE:
        debug_value("New METRIC Gauge: ", metric.gauge());
        put_value(metric.gauge().value());
        break;
      case io::prometheus::client::UNTYPED:
        debug_value("New METRIC Untyped: ", metric.untyped());
        put_value(metric.untyped().value());
        break;
      // A summary or histogram has no single number, so its record is sent with the name, type and
      // labels but without the value column.
      case io::prometheus::client::SUMMARY:
        debug_value("New METRIC Summary: ", metric.summary());
        break;
      case io::prometheus::client::HISTOGRAM:
        debug_value("New METRIC Histo: ", metric.histogram());
        break;
      // A family of another type is not refused; its records likewise go out without a value.
      default:
        break;
    }
    // The sizes are read after all values are in. A Put further down would not be covered by the
    // list.
    CustomWriter w(record, u64.size() + u32.size() + texts.size());
    for (const auto& [id, v] : u64.items()) w.Next(id).Value().SetUint64Val(v);
    for (const auto& [id, v] : u32.items()) w.Next(id).Value().SetUint32Val(v);
    for (const auto& [id, v] : texts.items()) w.Next(id).Value().SetStrVal(v);
    r.SetCustom(w.list());
    r.SetSampleRate(1);
    r.SetSampleAdj(true);
    r.SetProtocol(20);
    // Moves the record out, so r, which refers to it, must not be used past this point.
    Send(std::move(record));
  }
}

}  // namespace client::expo
