/*
 * Builds a client from its configuration, with the parsers and small factories that the build
 * uses. The configured id becomes a device, whose columns, tags and metrics later steps read.
 * Queues come next, then the sources that fill them (SNMP, gNMI, dialout, time-series and HTTP
 * listeners), then the UDP listener with its decoder, and last the packer. The order matters,
 * since a step reads what earlier ones stored in the client and its device. A failed or stopped
 * start requests the client's stop source, which the tagger and the SNMP polls watch.
 */
#include "pkg/zyproxy_client/client.h"

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kit/v1/encoding/json/codec.h"
#include "pkg/client/enrichment/bgp_step.h"
#include "pkg/client/enrichment/ultimate_exit.h"
#include "pkg/client/expo/expo.h"
#include "pkg/client/interfaces/interfaces.h"
#include "pkg/client/ipmask/ipmask.h"
#include "pkg/client/listen/udp_listen.h"
#include "pkg/client/snmp/metadata/nokial2sap.h"
#include "pkg/common/metrics/names.h"
#include "pkg/common/util/client_id.h"
#include "pkg/flow/ipfix2/ipfix2.h"
#include "pkg/flow/netflowv5/v5.h"
#include "pkg/flow/noop/noop.h"
#include "pkg/flow/sflow/adaptor.h"
#include "pkg/zyproxy/tagger/tagger.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/strings.h"

namespace zyproxy_client {
namespace {

using kit::v1::logger::Logger;
using platform::gotext::Split;
namespace metrics = common::metrics;

// The MPLS columns that replace an old-form set mapping element 70.
constexpr char kMplsColumns[] = R"([
 {"enterprise_id":0,"element_id":46,"custom_column":"INT00","dimension_label":"MPLS Forwarding Type","original_type":"unsigned8","metadata":{}},
 {"enterprise_id":0,"element_id":47,"custom_column":"INET_00","dimension_label":"MPLS Forwarding Address","original_type":"ipv4Address","metadata":{}},
 {"enterprise_id":0,"element_id":91,"custom_column":"INT01","dimension_label":"MPLS Forwarding Address Prefix Length","original_type":"unsigned8","metadata":{}},
 {"enterprise_id":0,"element_id":70,"custom_column":"INT03","dimension_label":"MPLS Label 1","original_type":"octetArray","metadata":{"bitfield":"0:20"}},
 {"enterprise_id":0,"element_id":70,"custom_column":"INT04","dimension_label":"MPLS Label 1 EXP","original_type":"octetArray","metadata":{"bitfield":"20:23"}},
 {"enterprise_id":0,"element_id":71,"custom_column":"INT05","dimension_label":"MPLS Label 2","original_type":"octetArray","metadata":{"bitfield":"0:20"}},
 {"enterprise_id":0,"element_id":71,"custom_column":"INT06","dimension_label":"MPLS Label 2 EXP","original_type":"octetArray","metadata":{"bitfield":"20:23"}},
 {"enterprise_id":0,"element_id":89,"custom_column":"INT02","dimension_label":"Forwarding Status","original_type":"unsigned8","metadata":{}}
])";

// Puts a backslash before quotes and backslashes only, so a"b comes out as "a\"b"; control
// characters pass unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Maps a flow type to its listener: zyflow gets a UdpNoop, the types in the set a real listener on
// host and port, and any other type fails before UdpListen::New is called. newStreamingDecoder
// chooses by the same string on its own, so a new type has to be added in both places.
platform::Result<std::unique_ptr<client::listen::UdpListener>> newListener(
    const Logger& l, const std::string& flow_type, const std::string& host, int port,
    const std::string& tags, std::shared_ptr<client::listen::PayloadQueue> dialout,
    int receive_buffer, platform::zlog::Throttle::Now reader_now, int judged_receive_buffer) {
  using common::proxyclient::kClientZyflow;
  static const std::set<std::string> kUdpTypes = {"v5", "v9", "ipfix", "sflow", "internal"};
  if (flow_type == kClientZyflow.String()) {
    return std::unique_ptr<client::listen::UdpListener>(
        std::make_unique<client::listen::UdpNoop>());
  }
  if (!kUdpTypes.contains(flow_type)) return platform::Fail(ErrorUnknownFlowType);
  auto u = client::listen::UdpListen::New(host, port, std::move(dialout), tags, l, receive_buffer,
                                          std::move(reader_now), judged_receive_buffer);
  if (!u) return tl::unexpected(u.error());
  return std::unique_ptr<client::listen::UdpListener>(std::move(*u));
}

// The device's interfaces from the web API; either token ends the download.
platform::Result<client::api::DeviceData> DownloadInterfaces(
    const client::api::InterfaceSource& source, std::stop_token a, std::stop_token b) {
  // Declared before the two callbacks so that it is destroyed after them; a callback's destructor
  // waits for a run in progress on another thread, so none can touch a dead source. If a token is
  // already stopped, its callback runs during construction and the download begins with a stopped
  // token.
  std::stop_source either;
  std::stop_callback on_a(a, [&either] { either.request_stop(); });
  std::stop_callback on_b(b, [&either] { either.request_stop(); });
  return source.GetCurrentInterfaces(either.get_token());
}

// Picks the decoder by flow type and passes it the shared group pool. Columns, tags and sample
// rate are read from the device at this moment, so the device's custom and extensible columns must
// be set before the call; a set assigned later would not reach the decoder.
platform::Result<std::unique_ptr<StreamingDecoder>> newStreamingDecoder(
    const Logger& l, Device& device, const std::string& flow_type, bool sflow_drop_egress,
    std::shared_ptr<GroupPool> pool) {
  if (flow_type == "v5") {
    flow::netflowv5::Config c;
    c.log = l;
    c.custom_cols = device.customColumns();
    c.metric_tags = device.metricsTags();
    return NewStreamingFlowAdaptor(std::make_shared<flow::netflowv5::V5>(std::move(c)),
                                   std::move(pool), /*concurrent=*/true);
  }
  // The internal type has a real UDP listener, yet shares the no-op decoder with zyflow.
  if (flow_type == "zyflow" || flow_type == "internal") {
    return NewStreamingFlowAdaptor(std::make_shared<flow::noop::NoOp>(), std::move(pool));
  }
  if (flow_type == "sflow") {
    flow::sflow::Config c;
    c.log = l;
    c.client_id = device.baseID();
    c.metric_tags = device.metricsTags();
    c.custom_cols = device.customColumns();
    c.extensible_cols = device.extensibleColumns();
    c.drop_egress = sflow_drop_egress;
    return NewStreamingFlowAdaptor(flow::sflow::NewSflow(std::move(c)), std::move(pool));
  }
  if (flow_type == "v9" || flow_type == "ipfix") {
    flow::ipfix2::Config c;
    c.CustomCols = device.customColumns();
    c.ExtensibleCols = device.extensibleColumns();
    c.ConfiguredSampleRate = device.sampleRate();
    c.JuniperODScopedSamplers = device.juniperODScopedSamplers();
    auto ipfix = flow::ipfix2::NewIPFix(l, device.metricsTags(), std::move(c));
    if (!ipfix) return tl::unexpected(ipfix.error());
    // Fetched in a statement of its own, because the call below moves the decoder away and the
    // evaluation order of its arguments is not fixed.
    std::shared_ptr<const netflow::session::Session> session = (*ipfix)->GetSession();
    // One decode task per processor.
    return NewIPFIXStreamingAdaptor(std::move(*ipfix), std::move(session), 0, l, std::move(pool));
  }
  return platform::Fail(ErrorUnknownFlowType);
}

}  // namespace

bool SameListenAddress(const std::string& address, const std::string& host, int port) {
  auto hp = client::expo::SplitHostPort(address);
  if (!hp || hp->second != port || port == 0) return false;
  auto wildcard = [](const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; };
  return hp->first == host || wildcard(hp->first) || wildcard(host);
}

// The error is recognised by its text, so this works only while the code that reports and wraps a
// bind failure keeps the strerror wording in What().
bool IsAddressInUse(const platform::Error& error) {
  return error.What().find(std::strerror(EADDRINUSE)) != std::string::npos;
}

std::string ApiBase(const std::string& tag_url) {
  auto pieces = Split(tag_url, '/');
  if (pieces.size() > 4) return pieces[0] + "/" + pieces[1] + "/" + pieces[2];
  return tag_url;
}

// Reads the ST settings from a flat JSON object of strings. Empty text or "{}" means that nothing
// is configured and yields blank credentials, not an error, so callers have to look at dest and
// dialoutServer. Without a dialoutServer the login and certificate settings are required; with one
// they are passed on as found, and no certificate file is read.
platform::Result<STCredentials> getSTCredentials(const std::string& text) {
  STCredentials out;
  if (text.empty() || text == "{}") return out;
  std::map<std::string, std::string> kv;
  // The text holds the password: a syntax error names its place only.
  auto j = kit::v1::encoding::json::Parse(text);
  if (!j) return platform::Wrap("ST config", j.error());
  if (!j->is_object()) return platform::Fail("ST config is not a JSON object");
  for (auto& [k, v] : j->items()) {
    // The message names the key and leaves out the value, which may be a secret.
    if (!v.is_string()) return platform::Fail("ST config value of " + k + " is not a string");
    kv[k] = v.get<std::string>();
  }
  // A missing key and a blank value look the same through this helper, so the checks below refuse
  // both.
  auto get = [&](const std::string& k) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  if (get("dialoutServer").empty()) {
    // Six is the least that can pass the checks below: dest, username and password, plus one entry
    // for each of the three certificate items. Only the number is tested here; the loops find out
    // which keys are absent.
    if (kv.size() < 6) {
      return platform::Fail("expected at least 6 key/values; got " + std::to_string(kv.size()));
    }
    for (const char* k : {"dest", "username", "password"}) {
      if (get(k).empty()) return platform::Fail(std::string("key ") + k + " in ST config is blank");
    }
    for (const char* k : {"caCert", "clientCert", "clientKey"}) {
      // Each item may come inline or as a path under the same key with "File" added, so caCert
      // pairs with caCertFile. When both are given, the file's content replaces the inline value.
      std::string file = get(std::string(k) + "File");
      if (get(k).empty() && file.empty()) {
        return platform::Fail(std::string("key ") + k + "/" + k + "File in ST config is blank");
      }
      if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return platform::Fail("open " + file + ": " + std::strerror(errno));
        std::stringstream ss;
        ss << in.rdbuf();
        kv[k] = ss.str();
      }
    }
  }
  out.dest = get("dest");
  out.caCert = get("caCert");
  out.clientCert = get("clientCert");
  out.clientKey = get("clientKey");
  out.username = get("username");
  out.password = get("password");
  out.dialoutServer = get("dialoutServer");
  // Only the exact text "true" turns this on; "True" or "1" leaves it off.
  out.generateInterfaces = get("generateInterfaces") == "true";
  return out;
}

// Parses "name=id" pairs separated by commas. "A=5,B=6" gives two columns and the listing " A:5
// B:6", whose leading space follows the colon of the caller's log line. Pieces without "=" are
// skipped, but one bad number fails the whole text. A repeated name keeps its last id in the map
// and appears twice in the listing.
platform::Result<ParsedCustomColumns> ParseCustomColumns(const std::string& text) {
  ParsedCustomColumns out;
  for (const std::string& piece : Split(text, ',')) {
    auto parts = Split(piece, '=');
    if (parts.size() < 2) continue;
    // Any decimal integer (a sign allowed) is taken; the column id is its low 32 bits.
    auto number = platform::gotext::Atoi(parts[1]);
    if (!number) return tl::unexpected(number.error());
    // The cast wraps, so "-1" becomes 4294967295.
    const auto id = static_cast<uint32_t>(*number);
    out.columns[parts[0]] = id;
    out.listing += " " + parts[0] + ":" + std::to_string(id);
  }
  // Empty text ends here too, so a caller for whom custom columns are optional has to test for
  // that first, as NewZyproxyClient does.
  if (out.columns.empty()) {
    return platform::Fail("coding error: zero custom columns from proxy: " + Quote(text));
  }
  return out;
}

// Builds the extensible set against the custom columns already parsed. Null stands both for no
// text and for text that does not parse; the second case is logged, and the start goes on without
// the set.
std::shared_ptr<const common::util::ExtensibleColumnSet> ParseExtensibleColumns(
    const std::string& text, const customs::ColumnMap& columns, const Logger& log) {
  if (text.empty()) return nullptr;
  common::util::CustomColumnMap map(columns.begin(), columns.end());
  auto old = common::util::ExtensibleColumnSetFromOldJson(text, map, log);
  if (!old) {
    log.Error().Err(old.error()).Msg("Invalid extensible columns: " + text);
    return nullptr;
  }
  // A set without element 70 of enterprise 0 is used as it was given.
  if ((*old)->ColumnsByField(0, 70).empty()) return *old;
  // The fixed MPLS set takes the place of the whole old set; the two are not merged. Its bitfields
  // split a label entry into the 20-bit label ("0:20") and the three EXP bits ("20:23"). If it
  // cannot be built with this column map, the old set stays in use.
  auto mpls = common::util::NewExtensibleColumnSetFromJson(kMplsColumns, map, log);
  return mpls ? *mpls : *old;
}

// ---- Device ----------------------------------------------------------------------------------

platform::Result<std::unique_ptr<Device>> Device::New(
    const Logger& l, int64_t company_id, std::string device_name, uint32_t device_id,
    std::string device_subtype, uint32_t sample_rate, bool juniper_od_scoped_samplers,
    int max_flows_per_message, int min_messages_per_batch, const std::string& flow_type,
    const metrics::ClientLeaderMetrics& leader) {
  // A zero sample rate is an error, whereas the two batch limits below fall back to defaults when
  // they are zero or negative.
  if (sample_rate == 0) return platform::Fail("invalid sample rate: 0");
  if (max_flows_per_message <= 0) {
    max_flows_per_message = kDefaultMaxFlowsPerBatch;
    l.Info().Int("count", max_flows_per_message).Msg("Creating device with max flows per batch");
  }
  if (min_messages_per_batch <= 0) {
    min_messages_per_batch = 1;
    l.Info()
        .Int("count", min_messages_per_batch)
        .Msg("Creating device with min messages per batch");
  }
  std::unique_ptr<Device> d(new Device());
  d->l_ = l;
  d->companyId_ = company_id;
  d->deviceName_ = std::move(device_name);
  d->deviceId_ = device_id;
  d->deviceSubtype_ = std::move(device_subtype);
  d->sampleRate_ = sample_rate;
  d->juniperODScopedSamplers_ = juniper_od_scoped_samplers;
  d->maxFlowsPerMessage_ = max_flows_per_message;
  d->minMessagesPerBatch_ = min_messages_per_batch;
  // Built before the metrics and the two log-once loggers, which all take these tags to tell one
  // device's figures from another's.
  d->metricsTags_ = metrics::AsTagString({{"cid", std::to_string(company_id)},
                                          {"did", std::to_string(device_id)},
                                          {"device_subtype", d->deviceSubtype_}});
  // Company, name and device id joined by colons, such as "12:edge1:34". The sFlow decoder and the
  // packer use this as the client id.
  d->baseID_ = std::to_string(company_id) + ":" + d->deviceName_ + ":" + std::to_string(device_id);
  d->metrics_ = metrics::NewClientDeviceMetrics(l, d->metricsTags_, flow_type, leader);
  d->crazyValues_ = metrics::NewLogOnceLogger("client_", "OverMaxValueDrops" + d->metricsTags_, l,
                                              metrics::LogLevel::kWarn);
  d->senderFullDroppingFlow_ = metrics::NewLogOnceLogger(
      "client_", "HttpSenderMessagesDropped" + d->metricsTags_, l, metrics::LogLevel::kError);
  // Starts at the present moment instead of zero, which would read as a last packet in 1970. The
  // value counts system_clock's own ticks, so code that updates or compares it must use the same
  // clock and unit.
  d->lastPacketTimestamp_ = std::chrono::system_clock::now().time_since_epoch().count();
  return d;
}

Device::~Device() = default;

// Takes the device's metrics and both log-once loggers out of their registries. The defaulted
// destructor does not call this, so it has to be called before the device is dropped for that to
// happen here.
void Device::cleanup() {
  if (metrics_) metrics_->Unregister();
  if (crazyValues_) crazyValues_->Unregister();
  if (senderFullDroppingFlow_) senderFullDroppingFlow_->Unregister();
}

// Returns true at the first counter above kMaxCounterValue; a value equal to the limit passes.
// Later fields are then not looked at, so a record is reported once even if several counters are
// extreme. The record itself is left alone: dropping it is up to the caller.
bool Device::checkForCrazyValues(const zyflow::BVF& r) {
  struct Field {
    const char* name;
    uint64_t value;
  };
  const Field fields[] = {{"InBytes", r.InBytes()},
                          {"OutBytes", r.OutBytes()},
                          {"InPkts", r.InPkts()},
                          {"OutPkts", r.OutPkts()}};
  for (const Field& f : fields) {
    if (f.value > kMaxCounterValue) {
      crazyValues_->LogOnceAndUpdateMetric("dropping flow with an extreme {} value {}", f.name,
                                           f.value);
      return true;
    }
  }
  return false;
}

// Stamps the record with this device's id. The exception is a zymetrics device, whose records may
// already name another device: a nonzero id is kept there, and zero is still filled in.
void Device::maybeSetDeviceId(zyflow::BVF& record) const {
  if (deviceSubtype_ == "zymetrics" && record.DeviceId() != 0) return;
  record.SetDeviceId(deviceId_);
}

// ---- Construction ----------------------------------------------------------------------------

platform::Result<std::unique_ptr<Client>> NewZyproxyClient(ClientConfig cfg) {
  // A client process runs a dozen tasks that allocate; one malloc arena per task keeps each
  // task's freed memory from the others and grows the resident set for nothing.
  mallopt(M_ARENA_MAX, kMallocArenas);
  std::unique_ptr<Client> c(new Client());
  const Logger& l = cfg.l;
  // Every failure cancels the client's context before it is returned.
  auto fail = [&c](platform::Error e) -> platform::Result<std::unique_ptr<Client>> {
    // The tagger and L2 SAP tasks watch this source and not the one built into their jthread, so
    // it has to be requested before they are joined, or the join would wait for tasks that were
    // never told to end.
    c->stop_.request_stop();
    return tl::unexpected(std::move(e));
  };
  // A stop of the start cancels the client's context, which every wait of construction on the
  // web API honours; the steps that may wait are followed by a look at it. The callback is gone
  // before the client is handed over or destroyed.
  std::stop_callback start_stopped(cfg.stop, [client = c.get()] { client->stop_.request_stop(); });
  auto stopped = [&cfg] { return cfg.stop.stop_requested(); };
  auto fail_stopped = [&fail] { return fail(platform::Error(ErrorStartStopped)); };
  const std::chrono::milliseconds api_timeout =
      cfg.apiTimeout.count() > 0 ? cfg.apiTimeout
                                 : std::chrono::milliseconds(common::tx::http::API_TIMEOUT());

  auto id = common::util::ParseDeviceId(cfg.clientID);
  if (!id) {
    return fail(
        platform::Error("parse client id failed: " + cfg.clientID + ", " + id.error().What()));
  }

  // Made ahead of the device, because Device::New registers the device's metrics with reference to
  // these.
  c->metrics_ = std::make_shared<metrics::ClientLeaderMetrics>();
  auto device =
      Device::New(l, id->company_id, id->device_name, id->device_id, cfg.deviceSubtype,
                  cfg.sampleRate, cfg.enableJuniperODScopedSamplers, cfg.maxFlowsPerMessage,
                  cfg.minMessagesPerBatch, cfg.flowType, *c->metrics_);
  if (!device) return fail(platform::Error::Wrap("could not make initial device", device.error()));
  c->device_ = std::move(*device);
  Device& d = *c->device_;
  // Stored as a bare count, so the unit is that of the configuration field's type.
  d.lowTrafficDuration_ = cfg.lowTrafficDuration.count();
  l.Info().Msg("Agent sample rate using server value of: " + std::to_string(cfg.sampleRate) +
               ". Metric Sample Rate Set to " + std::to_string(cfg.sampleRateMetric) + ".");

  c->l_ = l;
  c->flowType_ = cfg.flowType;
  // The queues exist before any source is started, because the sources below receive them at
  // construction.
  c->packer_ = std::make_shared<PackerQueue>(kPackerQueueLen);
  c->httpReqs_ = std::make_shared<HttpQueue>(kHttpQueueLen);
  c->snmpBVF_ = std::make_shared<RecordQueue>(kSnmpBVFLen);
  c->stBVF_ = std::make_shared<RecordQueue>(kStBVFLen);
  c->apiChan_ = std::make_shared<ApiQueue>(kApiChanLen);
  c->tagURL_ = cfg.tagURL;
  c->destinationURL_ = cfg.destinationURL + "/bvf";
  c->exitLowTraffic_ = cfg.exitLowTraffic;
  c->lowTrafficCheck_ = cfg.lowTrafficCheck;
  c->onLowTraffic_ = cfg.onLowTraffic;
  c->metricsHandler_ = cfg.metricsHandler;

  // A mask file that does not load stops the start: running without it would upload the
  // addresses the device's owner asked to hide.
  std::shared_ptr<const client::ipmask::Masker> masker;
  if (!cfg.ipMaskFile.empty()) {
    auto m = client::ipmask::NewMasker(cfg.ipMaskFile, l.With().Str("prefix", "masker").Logger());
    if (!m) {
      return fail(
          platform::Error("create IP Masker failed: " + cfg.ipMaskFile + ", " + m.error().What()));
    }
    masker = std::move(*m);
  }
  {
    // A client supplied in the configuration wins, and localProxyURL then has no effect on the API
    // writer; the packer's transport still gets it.
    auto http =
        cfg.apiHttpClient ? cfg.apiHttpClient : client::api::NewDefaultClient(cfg.localProxyURL);
    client::api::WriterOptions wo;
    wo.requestTimeout = api_timeout;
    auto w = client::api::NewZyproxyClientWriter(l, id->company_id, id->device_id, cfg.apiEmail,
                                                 cfg.apiPassword, std::move(http), wo);
    if (!w) return fail(platform::Error("error constructing an apiWriter: " + w.error().What()));
    c->apiWriter_ = std::move(*w);
  }
  if (!cfg.resolvIP.empty()) {
    zyproxy::tagger::TaggerConfig tc;
    tc.apiRoot = zyproxy::tagger::ApiRootFromTagURL(cfg.tagURL);
    tc.email = cfg.apiEmail;
    tc.token = cfg.apiPassword;
    tc.customizedResolver = cfg.resolvIP;
    tc.cid = d.companyId_;
    tc.deviceName = d.deviceName_;
    tc.myNetwork = cfg.myNetwork;
    tc.log = l;
    tc.checkPeriod = cfg.dnsCheckPeriod;
    auto t = zyproxy::tagger::NewTagger(std::move(tc));
    if (!t) return fail(platform::Error::Wrap("couldn't create resolver", t.error()));
    c->tagger_ = std::move(*t);
    // The task holds its own reference to the tagger, so the object lives at least as long as the
    // loop that uses it. It ends through the client's stop source.
    c->taggerTask_ =
        std::jthread([t = c->tagger_, stop = c->stop_.get_token()] { t->ReadAndShip(stop); });
  }

  // Has to precede the enrichment, SNMP, listener and decoder steps, which all read the device's
  // column sets. With no custom columns configured both sets stay null. A bad column list stops
  // the start, while bad extensible columns are only logged.
  if (!cfg.customCols.empty()) {
    auto cols = ParseCustomColumns(cfg.customCols);
    if (!cols) return fail(cols.error());
    l.Info().Msg("adding " + std::to_string(cols->columns.size()) +
                 " custom columns: " + cols->listing);
    d.customColumns_ = customs::NewCustomColumn(cols->columns);
    d.extensibleColumns_ = ParseExtensibleColumns(cfg.extensibleColStr, cols->columns, l);
  }

  client::enrichment::FlowEnrichmentOptions fo;
  fo.device_subtype = d.deviceSubtype_;
  fo.extensible_cols = d.extensibleColumns_;
  fo.custom_columns = d.customColumns_;
  // One null resolver serves the enrichment, BGP and ultimate-exit steps alike. It is set, along
  // with the columns and metric tags, before the BGP step is made, since that step is built from
  // these fields.
  fo.ifc_resolver = std::make_shared<client::interfaces::NullLookup>();
  fo.sample_rate = d.sampleRate_;
  fo.is_zyflow = cfg.flowType == common::proxyclient::kClientZyflow.String();
  fo.logger = l;
  fo.metrics = d.metrics_;
  fo.metrics_tags = metrics::MkCidDidTags(d.companyId_, d.deviceId_);
  fo.is_agent = true;
  client::enrichment::BGPConfig bgp;
  bgp.IsAgent = true;
  // A bare pointer into the device's metrics, which therefore must outlive the BGP step.
  bgp.Metrics = &d.metrics_->BGPEnrichment;
  bgp.MetricsTags = fo.metrics_tags;
  fo.bgp = client::enrichment::NewBGP(l, fo.custom_columns, fo.ifc_resolver, std::move(bgp));
  fo.ultimate_exit =
      std::make_shared<client::enrichment::UltimateExit>(client::enrichment::UltimateExitConfig{
          d.metrics_->UEEnrichment.EnrichedFlows, fo.ifc_resolver, cfg.useUEFromFlow, nullptr});
  auto fe = client::enrichment::NewFlowEnrichment(std::move(fo));
  if (!fe) return fail(fe.error());
  d.flowEnrichment_ = std::move(*fe);

  // Polling needs an address to poll and is left out for zyflow, even when an address is
  // configured.
  if (!cfg.snmpConfig.IP.empty() && cfg.flowType != common::proxyclient::kClientZyflow.String()) {
    namespace snmp = client::snmp;
    // Stays null for subtypes other than nokialayer2; the polls below receive it either way.
    std::shared_ptr<snmp::metadata::L2SapTagger> sap;
    if (cfg.deviceSubtype == "nokialayer2") {
      auto t = snmp::metadata::NewL2SapTagger(cfg.clientID, ApiBase(cfg.tagURL), cfg.apiEmail,
                                              cfg.apiPassword, l);
      if (!t) return fail(platform::Error::Wrap("couldn't create L2 SAP tagger", t.error()));
      sap = std::move(*t);
      // This may wait on the web API for up to api_timeout, hence the look at the stop straight
      // after it.
      auto ensured = sap->pellum().EnsureDimensions(c->stop_.get_token(), sap->apiRoot(),
                                                    snmp::metadata::displayNameByCD, api_timeout);
      if (stopped()) return fail_stopped();
      // The error member is itself a result, so false here means that the call failed. The start
      // continues in that case.
      if (!ensured.error) {
        l.Error()
            .Err(ensured.error.error())
            .Msg("couldn't ensure L2 SAP dimensions, but continuing regardless");
      }
      c->sapTaggerTask_ =
          std::jthread([sap, stop = c->stop_.get_token()] { sap->ReadAndSend(stop); });
    } else {
      l.Info().Msg("Not starting L2 SAP tagger isAgent:true subtype:" + cfg.deviceSubtype);
    }
    snmp::PollingConfig pc{cfg.snmpConfig.IP,
                           cfg.snmpConfig.Community,
                           cfg.snmpConfig.V3,
                           cfg.snmpConfig.MaxRepetitions,
                           cfg.snmpConfig.TimeoutSeconds,
                           cfg.snmpConfig.Retries};
    snmp::PollDeps deps;
    deps.tagger = sap;
    deps.comparison = cfg.interfaceMetadataComparison;
    // The polls get bare pointers to these two queues, unlike the gNMI and dialout sources, which
    // are passed the shared pointers. The queues must therefore stay alive until the polls have
    // ended.
    deps.snmpBVF = c->snmpBVF_.get();
    deps.apiChan = c->apiChan_.get();
    deps.ifSource = [source = c->apiWriter_->NewInterfaceSource(cfg.tagURL)](
                        std::stop_token stop) { return source.GetCurrentInterfaces(stop); };
    deps.rateMultiplier = static_cast<uint64_t>(cfg.sampleRateMetric);
    deps.companyId = d.companyId_;
    deps.customColumns = d.customColumns_;
    deps.isDebugLogging = l.Enabled(platform::zlog::Level::kDebug);
    deps.metrics = d.metrics_->ClientSnmpMetrics;
    deps.metadataSeams = cfg.snmpMetadataSeams;
    deps.counterSeams = cfg.snmpCounterSeams;
    auto polls = snmp::StartSNMPPolls(c->stop_.get_token(), l, cfg.snmpLow, pc, cfg.snmpMaxCycle,
                                      cfg.isCopyInterfaceMetadataFromLogical,
                                      cfg.isForceHuawei16BitFix, std::move(deps));
    // A failure to start polling costs the SNMP data only; the client still starts and handles
    // flow.
    if (!polls) {
      l.Error().Err(polls.error()).Msg("SNMP disabled");
    } else {
      c->snmpPolls_ = std::move(*polls);
      // One start can reach this call from SNMP, gNMI and dialout in turn, so
      // StartInterfaceUploads has to tolerate being called again.
      c->StartInterfaceUploads();
    }
  }
  std::string dialout = cfg.dialoutServer;
  // A bad ST configuration is logged and skipped. A dialout server named directly in the
  // configuration still starts then, which is why later uses test st first.
  auto st = getSTCredentials(cfg.stV1);
  if (!st) {
    l.Error().Err(st.error()).Msg("STv1: Error parsing ST configuration");
  } else {
    // The directly configured address takes precedence over the one in the ST settings.
    if (dialout.empty()) dialout = st->dialoutServer;
  }
  if (st && !st->dest.empty()) {
    // The OpenConfig subscriber runs on its own tasks until it gives up or the client object
    // goes; Close leaves it running.
    client::st::gnmi::Settings gs;
    gs.deviceId = cfg.clientID;
    gs.server = st->dest;
    gs.caCert = st->caCert;
    gs.clientCert = st->clientCert;
    gs.clientKey = st->clientKey;
    gs.username = st->username;
    gs.password = st->password;
    gs.generateInterfaces = st->generateInterfaces;
    if (gs.generateInterfaces) c->StartInterfaceUploads();
    c->gnmi_ = client::st::gnmi::RunST(gs, c->stBVF_, c->apiChan_, d.customColumns_, d.metrics_,
                                       l.With().Str("component", "ST").Logger(), cfg.gnmiOptions);
  }
  if (!dialout.empty()) {
    // Made only when there is a dialout server, and before newListener is called below: the server
    // and the UDP listener must be given the same queue. Without dialout the listener receives a
    // null pointer.
    c->dialoutPkts_ = std::make_shared<client::listen::PayloadQueue>(kDialoutPktsLen);
    client::api::InterfaceSource source = c->apiWriter_->NewInterfaceSource(cfg.tagURL);
    auto server = client::st::receive_dialout::NewDialoutServer(
        dialout, st && st->generateInterfaces, c->dialoutPkts_, c->stBVF_, c->apiChan_,
        d.customColumns_,
        [source, client_stop = c->stop_.get_token()](std::stop_token stop) {
          return DownloadInterfaces(source, stop, client_stop);
        },
        d.metrics_, l.With().Str("component", "dialout").Logger(),
        static_cast<uint64_t>(cfg.sampleRateMetric), cfg.dialoutOptions);
    // Tested before the server's own result, so that a failure caused by the stop is reported as a
    // stopped start and not as a dialout fault.
    if (stopped()) return fail_stopped();
    if (!server) {
      return fail(platform::Error("couldn't create dialout server: " + server.error().What()));
    }
    c->do_ = std::move(*server);
    // The task runs on a bare pointer, so do_ must not be reset or replaced until doTask_ has
    // finished.
    c->doTask_ = std::jthread([s = c->do_.get()] { s->Run(); });
    l.Info().Msg("Running ST dialout server on " + dialout);
    c->StartInterfaceUploads();
  }
  if (!cfg.tsdbUDR.empty()) {
    client::api::InterfaceSource source = c->apiWriter_->NewInterfaceSource(cfg.tagURL);
    auto t = client::tsdb::NewTSDBListener(
        cfg.tsdbUDR, c->stBVF_, d.customColumns_, d.metrics_,
        static_cast<uint64_t>(cfg.sampleRateMetric), cfg.snmpConfig.IP,
        l.With().Str("component", "tsdb").Logger(),
        [source, stop = c->stop_.get_token()] { return source.GetCurrentInterfaces(stop); },
        cfg.tsdbOptions);
    // As with dialout, the stop is looked at first, because building the listener may wait on the
    // interface download.
    if (stopped()) return fail_stopped();
    if (!t) return fail(platform::Error::Wrap("failed setting up tsdb listener", t.error()));
    c->tsdb_ = std::move(*t);
  }

  // A request in progress at the stop gets a second, as on the "/expo" listener: a peer that
  // starts one and sends no more holds no stop for the read limit.
  client::listen::HttpListen::Options http_options;
  http_options.shutdown_timeout = kListenerStopGrace;
  // The UDP listener below uses the same host and port number; TCP and UDP ports are separate, so
  // the two do not collide.
  auto http = client::listen::HttpListen::New(cfg.host, cfg.port, l, http_options);
  if (!http) {
    l.Error().Err(http.error()).Msg("Couldn't start HTTP listener");
    return fail(platform::Error::Wrap("couldn't start HTTP listener", http.error()));
  }
  l.Info().Msg("Started HTTP listener on " + cfg.host + ":" + std::to_string(cfg.port));
  c->httpListener_ = std::move(*http);

  if (!cfg.httpUDR.empty()) {
    // On the client's own address "/expo" joins the routes of the client's listener: a second
    // reuse-port socket there would take a random share of the connections, "/hc" included.
    const bool shared = SameListenAddress(cfg.httpUDR, cfg.host, cfg.port);
    client::expo::HttpListen::Params p{cfg.httpUDR,
                                       c->snmpBVF_,
                                       d.customColumns_,
                                       d.metrics_,
                                       static_cast<uint64_t>(cfg.sampleRateMetric),
                                       l};
    p.registerer = cfg.metricsRegisterer;
    auto e = client::expo::HttpListen::Build(std::move(p), /*own_listener=*/!shared);
    if (!e) return fail(platform::Error::Wrap("failed setting up expo http listener", e.error()));
    c->expos_ = std::move(*e);
    // Kept so that later code can tell routes that joined the client's listener from an expo
    // listener with a socket of its own.
    c->exposShared_ = shared;
  }

  c->influxSet_ = client::metrics_ingest::influx::NewPopulatedSet(l);
  // The device's columns are null when none are configured, and the mapper then gets an empty map.
  auto mapper = client::metrics_ingest::mapper::NewPopulatedMapper(
      d.deviceId_, d.customColumns_ ? d.customColumns_->Dump() : customs::ColumnMap{}, l);
  if (!mapper) return fail(platform::Error::Wrap("failed setting up mapper", mapper.error()));
  d.influxMapper_ = std::move(*mapper);

  // Comes after the dialout block, which may have created the queue passed here. An unknown flow
  // type is refused at this point, before any decoder is made.
  auto udp = newListener(l, cfg.flowType, cfg.host, cfg.port,
                         metrics::MkCidDidTags(d.companyId_, d.deviceId_), c->dialoutPkts_,
                         cfg.udpReceiveBuffer, cfg.udpReaderNow, cfg.udpJudgedReceiveBuffer);
  if (!udp) {
    l.Error().Err(udp.error()).Msg("Couldn't start UDP listener");
    return fail(platform::Error::Wrap("couldn't start UDP listener", udp.error()));
  }
  c->udpListener_ = std::move(*udp);

  c->decoderHooks_ = std::make_unique<DecoderHooks>(l, d.metricsTags_);
  // Made before the decoder, which is given a share in the pool.
  c->groups_ = GroupPool::New(kGroupPoolKeep);
  auto dec = newStreamingDecoder(l, d, cfg.flowType, cfg.sflowDropEgress, c->groups_);
  if (!dec) {
    l.Error().Err(dec.error()).Msg("Couldn't start UDP streaming adaptor");
    return fail(platform::Error::Wrap("couldn't start UDP streaming adaptor", dec.error()));
  }
  c->udpStreamingFlowAdaptor_ = std::move(*dec);
  // Without a receive buffer, as reported by the listener, no hand-off room is made and
  // handedReads_ stays unset.
  if (const int buffer = c->udpListener_->ReceiveBuffer(); buffer > 0) {
    // Where the listener cannot pause, a burst is handed on from its first reads: the room it
    // goes to is made resident now (and the decode tasks start with the client), so that the
    // reading task then waits for neither.
    const bool small = client::listen::LongestReadPause(buffer).count() == 0;
    auto reads = HandedReads::New(kHandOffChunks, kHandOffChunkBytes, kHandOffChunkItems, small);
    if (!reads) {
      l.Error().Err(reads.error()).Msg("Couldn't make room for handed reads");
      return fail(reads.error());
    }
    c->handedReads_ = std::move(*reads);
    // Memory that could not be made resident is still usable, so this is a warning, while failing
    // to get the room at all ends the start.
    if (small && !c->handedReads_->Resident()) {
      l.Warn()
          .Int("bytes", static_cast<int64_t>(c->handedReads_->Bytes()))
          .Msg(
              "Couldn't make the room for handed reads resident: a burst's first reads may wait "
              "for memory");
    }
  }

  // A reference into the client, so the options filled in here stay with it after the packer has
  // been made.
  PackerOptions& po = c->packerOptions_;
  po.max_fps = cfg.max;
  po.dump_interval = std::chrono::milliseconds(cfg.dumpInt);
  po.num_http_senders = cfg.numHttpSenders;
  po.max_flows_per_batch = d.maxFlowsPerMessage_;
  po.destination_url = c->destinationURL_;
  po.client_id = d.baseID_;
  po.email = cfg.apiEmail;
  po.token = cfg.apiPassword;
  po.company_id = d.companyId_;
  po.device_id = d.deviceId_;
  po.metrics_tags = d.metricsTags_;
  po.transport = cfg.transport;
  // Set after the transport is copied, so localProxyURL replaces any proxy already in
  // cfg.transport, even when it is empty.
  po.transport.proxy_url = cfg.localProxyURL;
  // Assigned only when supplied, so that an empty function does not overwrite the default maker.
  if (cfg.makeRoundTripper) po.make_round_tripper = cfg.makeRoundTripper;
  po.sender.stop = c->stop_.get_token();  // a close ends the senders' pauses
  po.sender.close_grace = cfg.uploadGrace;
  if (c->tagger_) {
    po.dns_tagger = [t = c->tagger_](std::span<zyflow::BVF> records) { t->Set(records); };
  }
  // The lambda shares ownership of the masker, which the client stores nowhere else; without that
  // share the masker would be destroyed when this function returns. With no mask file the hook
  // stays unset.
  if (masker) {
    po.ip_masker = [masker](std::span<zyflow::BVF> records) { masker->Mask(records); };
  }
  // Made near the end because its options draw on the device, the tagger and the masker, all of
  // which have to be final by now.
  auto packer = Packer::New(po, c->packer_, c->httpReqs_, d.metrics(), l);
  if (!packer) return fail(platform::Error::Wrap("couldn't make packer", packer.error()));
  c->packerTask_ = std::move(*packer);

  // The last look at the stop: a start cancelled during the steps above returns an error here
  // instead of a client whose context is already cancelled.
  if (stopped()) return fail_stopped();
  l.Always().Info().Msg("Starting client as: " + cfg.flowType);
  // Overrides the exitLowTraffic setting copied earlier, so this has to stay after that
  // assignment.
  if (cfg.flowType == common::proxyclient::kClientInternal.String()) {
    l.Info().Msg("Turning off case of exiting on low traffic");
    c->exitLowTraffic_ = false;
  }
  l.Debug().Msg("BVF Client online");
  return c;
}

}  // namespace zyproxy_client
