/*
 * Decodes Juniper telemetry payloads into interface counter records and collects metadata about
 * the interfaces they name. Run receives payloads and gives each to handlePayload, which has
 * parseProto decode it and then sends the resulting records on. parseProto picks one Sensors
 * parser by the extension present; the port parsers turn raw counters into deltas through the
 * shared counterSet_ and store metadata through record. A second task runs the uploader, so the
 * collection, the sensor name and sensorIP_ are accessed under uploader_.mux. The stop source
 * done_ ends both tasks.
 */
#include "pkg/client/st/receive_dialout/jti.h"

#include <arpa/inet.h>
#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <set>

#include "logical_port.pb.h"
#include "platform/gotext/quote.h"
#include "port.pb.h"
#include "qmon.pb.h"
#include "telemetry_top.pb.h"

namespace client::st::receive_dialout {

namespace {

// Interface names whose entries without an ifIndex were logged, so that each is logged once: as
// many as a large router has interfaces, each name at most 256 bytes (a longer one is not kept,
// and its lines only go through the throttle).
constexpr platform::bounded::Limits kUnindexedLimits{
    .max_entries = 10000, .max_bytes = size_t{4} << 20, .max_key_bytes = 256};

// The text of an IPv4 or IPv6 address, as written canonically; none for any other text.
std::optional<std::string> AddressText(const std::string& s) {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator, so one
  // buffer serves all the branches.
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6;
  // Text with a zone suffix after '%' counts as no address, since a zone has meaning only on the
  // host that wrote it.
  if (s.find('%') == std::string::npos && ::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    // An IPv4 address mapped into IPv6 is written in its plain IPv4 form, taken from the last four
    // of the sixteen bytes, so both spellings give the same text.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    } else {
      ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    }
    return std::string(out);
  }
  return std::nullopt;
}

const char* WireTypeName(google::protobuf::UnknownField::Type t) {
  switch (t) {
    case google::protobuf::UnknownField::TYPE_VARINT:
      return "varint";
    case google::protobuf::UnknownField::TYPE_FIXED32:
      return "fixed32";
    case google::protobuf::UnknownField::TYPE_FIXED64:
      return "fixed64";
    case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED:
      return "bytes";
    case google::protobuf::UnknownField::TYPE_GROUP:
      return "group";
  }
  // Reached for a value outside the enumerators above; the switch has no default, which lets a
  // compiler warn when an enumerator is not handled.
  return "unknown";
}

// ingress or egress packets less unicast less multicast; none when the two parts exceed the
// whole (a broken sample, not a count near 2^64).
template <typename Stats>
std::optional<uint64_t> Broadcast(const Stats& s) {
  const uint64_t all = s.if_packets(), uc = s.if_ucast_packets(), mc = s.if_mcast_packets();
  // The second test compares with what is left after unicast instead of adding the parts, as uc +
  // mc could wrap. For 100 packets with 70 unicast and 20 multicast the result is 10; with 40
  // multicast, 40 exceeds the remaining 30 and there is no result.
  if (uc > all || mc > all - uc) return std::nullopt;
  return all - uc - mc;
}

}  // namespace

// Messages reused from payload to payload, so that decoding reuses their storage.
struct JTimon::Scratch {
  TelemetryStream stream;
  std::string key;
};

// One parser per supported extension. Being nested in JTimon, the struct can use its private
// members, and the protobuf message types stay in this source file.
struct JTimon::Sensors {
  // Queue data is accepted but yields no records. The empty list is a success, so handlePayload
  // neither logs it as unparsed nor marks an error.
  static std::vector<zyflow::Record> parseQueueMonitor(JTimon& j, const QueueMonitor&) {
    if (auto ev = j.in_.l.Debug(); ev.Enabled()) ev.Msg("Parsing Queue");
    return {};
  }

  static std::vector<zyflow::Record> parsePortMonitor(JTimon& j, const Port& pm) {
    if (auto ev = j.in_.l.Debug(); ev.Enabled()) ev.Msg("Parsing Port");
    // Read once, so all records of a payload carry the same timestamp.
    const int64_t ts = j.now();
    std::vector<zyflow::Record> out;
    out.reserve(pm.interface_stats_size());
    // Copied once before the loop, which saves taking the lock again for each interface.
    const std::optional<std::string> address = j.sensorIP();
    for (const InterfaceInfos& e : pm.interface_stats()) {
      // The index keys both the counter state and the collection, so an entry without one is
      // skipped before it can touch either.
      if (!j.hasIndex(e.has_snmp_if_index(), e.if_name())) continue;
      const uint32_t if_index = e.snmp_if_index();
      std::string& key = j.scratch_->key;
      // Assigned to the scratch string, whose text is copied into d.Index below; it is overwritten
      // for the next interface.
      key = std::to_string(if_index);
      const InterfaceStats& in = e.ingress_stats();
      const InterfaceStats& eg = e.egress_stats();
      Deltas cur{};
      cur[kInUnicastPkts] = in.if_uc_pkts();
      cur[kInOctets] = in.if_octets();
      cur[kOutUnicastPkts] = eg.if_uc_pkts();
      cur[kOutOctets] = eg.if_octets();
      cur[kInErrors] = e.ingress_errors().if_errors();
      cur[kOutErrors] = e.egress_errors().if_errors();
      cur[kInDiscards] = e.ingress_errors().if_discards();
      cur[kOutDiscards] = e.egress_errors().if_discards();
      cur[kInMulticastPkts] = in.if_mc_pkts();
      cur[kOutMulticastPkts] = eg.if_mc_pkts();
      cur[kInBroadcastPkts] = in.if_bc_pkts();
      cur[kOutBroadcastPkts] = eg.if_bc_pkts();
      const Deltas deltas = j.counterSet_.Apply(if_index, cur, kAllCounters);
      // The multiply mask is 0, so the sample rate leaves the customs of port records unchanged.
      out.push_back(
          BuildInterfaceRecord(ts, if_index, deltas, j.ids_, kAllCounters, 0, j.in_.sampleRate));
      client::api::InterfaceData d;
      d.Description = e.if_name();
      d.Index = key;
      d.Speed = e.ifhighspeed();
      d.Alias = e.if_description();
      d.ExtraInfo = std::map<std::string, std::string>{{"ifConnectorPresent", "physical"}};
      // Stays empty until a payload has carried a system_id that is an IP address.
      d.Address = address.value_or("");
      j.record(if_index, std::move(d));
    }
    return out;
  }

  static std::vector<zyflow::Record> parseLogicalPortMonitor(JTimon& j, const LogicalPort& pm) {
    if (auto ev = j.in_.l.Debug(); ev.Enabled()) ev.Msg("Parsing Logical Port");
    const int64_t ts = j.now();
    std::vector<zyflow::Record> out;
    out.reserve(pm.interface_info_size());
    const std::optional<std::string> address = j.sensorIP();
    // Logical interfaces carry no error or discard counters.
    constexpr uint32_t kFills = kAllCounters & ~((1u << kInErrors) | (1u << kOutErrors) |
                                                 (1u << kInDiscards) | (1u << kOutDiscards));
    for (const LogicalInterfaceInfo& e : pm.interface_info()) {
      if (!j.hasIndex(e.has_snmp_if_index(), e.if_name())) continue;
      const uint32_t if_index = e.snmp_if_index();
      std::string& key = j.scratch_->key;
      key = std::to_string(if_index);
      const IngressInterfaceStats& in = e.ingress_stats();
      const EgressInterfaceStats& eg = e.egress_stats();
      Deltas cur{};
      // Starts from the counters a logical interface has; a broken broadcast sample then clears
      // its own bit. Error and discard bits are not set here, so Apply leaves those stored values
      // alone.
      uint32_t present = kFills;
      cur[kInUnicastPkts] = in.if_ucast_packets();
      cur[kInOctets] = in.if_octets();
      cur[kOutUnicastPkts] = eg.if_ucast_packets();
      cur[kOutOctets] = eg.if_octets();
      cur[kInMulticastPkts] = in.if_mcast_packets();
      cur[kOutMulticastPkts] = eg.if_mcast_packets();
      // The broadcast count is derived from the packet total. When the parts exceed the total, the
      // counter is treated as absent, so a bad sample does not replace the base for the next
      // delta.
      if (auto b = Broadcast(in)) {
        cur[kInBroadcastPkts] = *b;
      } else {
        present &= ~(1u << kInBroadcastPkts);
      }
      if (auto b = Broadcast(eg)) {
        cur[kOutBroadcastPkts] = *b;
      } else {
        present &= ~(1u << kOutBroadcastPkts);
      }
      // A counter that counts as absent gives delta 0 and keeps its stored value.
      const Deltas deltas = j.counterSet_.Apply(if_index, cur, present);
      // The fill mask is kFills, not present, so an absent broadcast counter is still written, as
      // 0. The byte and packet customs are multiplied: with a sample rate of 1000, an in-octets
      // delta of 20 gives 20 in the record field and 20000 in its custom.
      out.push_back(BuildInterfaceRecord(ts, if_index, deltas, j.ids_, kFills,
                                         kByteAndPacketCounters, j.in_.sampleRate));
      client::api::InterfaceData d;
      d.Description = e.if_name();
      d.Index = key;
      d.ExtraInfo = std::map<std::string, std::string>{{"ifConnectorPresent", "logical"}};
      d.Address = address.value_or("");
      j.record(if_index, std::move(d));
    }
    return out;
  }
};

// The uploader keeps a reference to in_ and the throttles read in_.options, so in_ has to be
// initialized before them. Member initialization follows the order of declaration in the class,
// not the order of this list. The reference also ties the uploader to this object's address.
JTimon::JTimon(Inputs in)
    : in_(std::move(in)),
      uploader_(in_, "junos", "ST API"),
      unindexedLogged_(kUnindexedLimits),
      scratch_(std::make_unique<Scratch>()),
      unindexedLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now),
      unparsedLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now),
      missingProtoLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now) {
  // Set from the start so that the first upload carries an interface map even if no interface has
  // been collected by then.
  uploader_.collecting = true;
}

// Defined here because destroying the unique_ptr to Scratch needs the complete type, which the
// header lacks.
JTimon::~JTimon() = default;

platform::Result<std::unique_ptr<JTimon>> NewJTimon(Inputs in) {
  std::unique_ptr<JTimon> j(new JTimon(std::move(in)));
  // The columns are read through j->in_, as the parameter has been moved from by now. On failure
  // the new object is destroyed and the caller gets the error of ResolveColumns.
  auto ids = ResolveColumns(j->in_.customCols.get());
  if (!ids) return tl::unexpected(ids.error());
  j->ids_ = *ids;
  j->in_.l.Info().Msg("JTimon running, listening for packets on chan");
  return j;
}

int64_t JTimon::now() const {
  if (in_.options.now_nano) return in_.options.now_nano();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool JTimon::hasIndex(bool has, const std::string& name) {
  if (has) return true;
  // A name already logged is dropped silently, without using up the throttle's next line.
  if (unindexedLogged_.Find(name) != nullptr) return false;
  // A name is kept once its line went out, so that one the throttle held back is named later.
  if (auto e = unindexedLog_.At(in_.l, kit::v1::logger::Level::kWarn)) {
    e->Msg("Skipping interface " + platform::gotext::QuoteExcerpt(name) + ": no snmp_if_index");
    unindexedLogged_.GetOrInsert(name);
  }
  return false;
}

void JTimon::record(uint32_t if_index, client::api::InterfaceData data) {
  // Parsers call this on the task of Run while the uploader may be copying and emptying the same
  // map on its own task.
  std::lock_guard lock(uploader_.mux);
  uploader_.interfaceData.Put(std::to_string(if_index), std::move(data));
}

std::optional<client::api::InterfaceMap> JTimon::interfaceData() {
  std::lock_guard lock(uploader_.mux);
  // Returns a copy, so the caller can use it without the lock. The optional always holds a map,
  // which is empty when nothing was collected since the last upload.
  return client::api::InterfaceMap(uploader_.interfaceData.begin(), uploader_.interfaceData.end());
}

JTimon::TableStats JTimon::tableStats() {
  std::lock_guard lock(uploader_.mux);
  return {counterSet_.stats(), uploader_.interfaceData.stats(), unindexedLogged_.stats()};
}

std::string JTimon::sensorName() {
  std::lock_guard lock(uploader_.mux);
  return uploader_.sensorName;
}

std::optional<std::string> JTimon::sensorIP() {
  std::lock_guard lock(uploader_.mux);
  return sensorIP_;
}

platform::Result<std::vector<zyflow::Record>> JTimon::parseProto(std::span<const uint8_t> ser) {
  TelemetryStream& t = scratch_->stream;
  // The partial parse accepts a message that lacks required fields. Malformed bytes and missing
  // fields can thus be told apart and reported as different errors.
  if (!t.ParsePartialFromArray(ser.data(), static_cast<int>(ser.size()))) {
    return platform::Fail("cannot decode TelemetryStream: malformed wire data");
  }
  if (!t.IsInitialized()) {
    return platform::Fail("cannot decode TelemetryStream: missing required fields: " +
                          t.InitializationErrorString());
  }
  {
    // The address is converted before the lock is taken, which keeps the locked part short.
    std::optional<std::string> ip = AddressText(t.system_id());
    std::lock_guard lock(uploader_.mux);
    uploader_.sensorName = t.sensor_name() + "_" + t.system_id();
    // A system_id that is not an address changes the sensor name but keeps the last known address.
    // Both updates come before the extension checks, so they remain even if this payload then
    // fails to yield records.
    if (ip) sensorIP_ = std::move(ip);
  }
  if (!t.enterprise().HasExtension(juniperNetworks)) {
    return platform::Fail("no extension E_JuniperNetworks");
  }
  const JuniperNetworksSensors& j = t.enterprise().GetExtension(juniperNetworks);
  // The first extension found decides the parser and the others in the payload are not looked at,
  // so the order of these tests matters: queue data comes before port data, and port data before
  // logical ports.
  if (j.HasExtension(jnpr_qmon_ext)) {
    return Sensors::parseQueueMonitor(*this, j.GetExtension(jnpr_qmon_ext));
  }
  if (j.HasExtension(jnpr_interface_ext)) {
    return Sensors::parsePortMonitor(*this, j.GetExtension(jnpr_interface_ext));
  }
  if (j.HasExtension(jnprLogicalInterfaceExt)) {
    return Sensors::parseLogicalPortMonitor(*this, j.GetExtension(jnprLogicalInterfaceExt));
  }
  // Name every extension the Juniper part carries: known ones by name, unregistered ones (kept
  // as unknown fields) by number.
  // One line for the payload, at most one a throttle interval: a payload can carry thousands.
  constexpr size_t kNamed = 16;  // fields named in the line; the others only counted
  std::string named;
  size_t fields = 0;
  // Counts each field passed in but adds text for the first kNamed of them, which bounds the line.
  // With 20 fields, 16 are named and the line ends in "and 4 more".
  auto name = [&](const std::string& text) {
    if (fields++ < kNamed) named += (named.empty() ? "field " : ", field ") + text;
  };
  std::vector<const google::protobuf::FieldDescriptor*> known;
  // ListFields reports the fields that are set, registered extensions included; unregistered ones
  // are found in the unknown field set read below.
  j.GetReflection()->ListFields(j, &known);
  for (const google::protobuf::FieldDescriptor* f : known) {
    name(std::to_string(f->number()) + " (" + f->full_name() + ")");
  }
  const google::protobuf::UnknownFieldSet& unknown = j.GetReflection()->GetUnknownFields(j);
  std::set<int> seen;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField& f = unknown.field(i);
    // A repeated field can appear here once per occurrence. It is counted and named once, with the
    // wire type of its first occurrence.
    if (!seen.insert(f.number()).second) continue;
    name(std::to_string(f.number()) + " (unregistered, wire type " + WireTypeName(f.type()) + ")");
  }
  if (fields > kNamed) named += ", and " + std::to_string(fields - kNamed) + " more";
  if (fields > 0) {
    if (auto e = missingProtoLog_.At(in_.l, kit::v1::logger::Level::kError)) {
      e->Int("fields", fields).Msg("Missing proto for this extension: " + named);
    }
  }
  return platform::Fail(
      "no extension we can use (E_JnprQmonExt, E_JnprInterfaceExt, E_JnprLogicalInterfaceExt)");
}

// Returns how many records were sent: 0 for a payload that cannot be parsed, and fewer than were
// parsed when a send fails.
int JTimon::handlePayload(std::span<const uint8_t> ser) {
  auto records = parseProto(ser);
  if (!records) {
    if (auto e = unparsedLog_.At(in_.l, kit::v1::logger::Level::kWarn)) {
      e->Msg("Cannot parse raw proto: " + records.error().What());
    }
    // The error meter is marked outside the throttle, so failures whose log line was held back are
    // still counted.
    if (in_.met && in_.met->STErrors) in_.met->STErrors->Mark(1);
    return 0;
  }
  int sent = 0;
  for (zyflow::Record& r : *records) {
    // Counted before the send, so a record whose send fails is included in this total but not in
    // the returned count.
    if (in_.met && in_.met->STIntTotal) in_.met->STIntTotal->Update(1);
    // Passing the stop token lets Close end a wait on the queue; the first failed send abandons
    // the remaining records of the payload.
    if (!in_.bvfChan->Send(std::move(r), done_.get_token())) break;
    ++sent;
  }
  return sent;
}

void JTimon::Run() {
  in_.l.Info().Msg("JTimon running");
  std::stop_token stop = done_.get_token();
  {
    // The uploader follows the token of done_, not the jthread's own, so the join at the end of
    // this block relies on the stop request made after the loop. Because of the block, the closing
    // log line comes after the uploader has finished.
    std::jthread uploader([this, stop] { uploader_.Run(stop); });
    while (auto payload = in_.raw->Receive(stop)) handlePayload(*payload);
    // A closed payload queue ends the loop too; the upload task ends with it.
    done_.request_stop();
  }
  in_.l.Info().Msg("JTimon done");
}

// Requests a stop without waiting for Run to return. The request is thread-safe, and repeating it
// has no further effect.
void JTimon::Close() { done_.request_stop(); }

}  // namespace client::st::receive_dialout
