/*
 * Turns serialized Telemetry payloads into interface counter records. Run takes payloads off
 * in_.raw, handleTelemetry reduces each row to raw counter values plus a bit mask of those
 * present, convertToBVF swaps the interface name for its index and the raw values for deltas, and
 * send queues the record. Two more threads refresh the interface table and run the uploader. The
 * table is shared under dataMu_, but scratch_, counterSet_ and the throttles have no lock, so
 * handleTelemetry must run on one thread at a time. A stop requested on done_ ends all three
 * loops.
 */
#include "pkg/client/st/receive_dialout/cisco.h"

#include <chrono>
#include <cstdio>

#include "ifstatsbag_generic.pb.h"
#include "platform/gotext/duration.h"
#include "schemas/telemetry/package.h"
#include "telemetry.pb.h"

namespace client::st::receive_dialout {

namespace gc = ::cisco_ios_xr_infra_statsd_oper::infra_statistics::interfaces::interface::latest::
    generic_counters;
using ::telemetry::Telemetry;
using ::telemetry::TelemetryField;

namespace {

// The content type the decoder handles.
const google::protobuf::Descriptor* wantedType() { return gc::ifstatsbag_generic::descriptor(); }

enum class Kind { kU64, kU32 };
struct KvName {
  std::string_view name;
  // Used both as the index into Deltas and as the bit number in the `present` mask, so it must
  // stay below 32 for the shifts in handleTelemetry.
  Counter counter;
  Kind kind;
};
// The key-value field names of the generic counters and the value kind the table gives.
constexpr KvName kKvNames[] = {
    {"packets-received", kInUnicastPkts, Kind::kU64},
    {"bytes-received", kInOctets, Kind::kU64},
    {"packets-sent", kOutUnicastPkts, Kind::kU64},
    {"bytes-sent", kOutOctets, Kind::kU64},
    {"input-errors", kInErrors, Kind::kU32},
    {"output-errors", kOutErrors, Kind::kU32},
    {"input-queue-drops", kInDiscards, Kind::kU32},
    {"output-queue-drops", kOutDiscards, Kind::kU32},
    {"multicast-packets-received", kInMulticastPkts, Kind::kU64},
    {"multicast-packets-sent", kOutMulticastPkts, Kind::kU64},
    {"broadcast-packets-received", kInBroadcastPkts, Kind::kU64},
    {"broadcast-packets-sent", kOutBroadcastPkts, Kind::kU64},
};

// The entry of a key-value field name, or null.
const KvName* FindKv(const std::string& name) {
  for (const KvName& k : kKvNames) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string HexBytes(std::span<const uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits and a space for each byte, one character more than needed because the first byte
  // has no space before it: de ad be takes 8 of the 9 reserved.
  out.reserve(data.size() * 3);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Whether a top-level key-value field is an interface row: no name, exactly two children,
// "keys" holding exactly "interface-name", then "content" holding at least one field.
bool IsKvRow(const TelemetryField& f) {
  // The child count is tested before fields(0) and fields(1) are read, since both must exist; the
  // same holds for keys.fields_size() below.
  if (!f.name().empty() || f.fields_size() != 2) return false;
  const TelemetryField& keys = f.fields(0);
  const TelemetryField& content = f.fields(1);
  return keys.name() == "keys" && keys.fields_size() == 1 &&
         keys.fields(0).name() == "interface-name" && content.name() == "content" &&
         content.fields_size() >= 1;
}

}  // namespace

// Messages reused from payload to payload, so that decoding reuses their storage.
struct CiscoTelemetryMDT::Scratch {
  Telemetry telemetry;
  gc::ifstatsbag_generic content;
  gc::ifstatsbag_generic_KEYS keys;
};

// The `in` parameter is moved from by the first initializer, so the later ones read in_. This
// relies on in_ being declared ahead of uploader_ and the throttles in the class.
CiscoTelemetryMDT::CiscoTelemetryMDT(Inputs in)
    : in_(std::move(in)),
      uploader_(in_, "Cisco", "ST send interface data"),
      scratch_(std::make_unique<Scratch>()),
      undecodedLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now),
      unknownPathLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now),
      badRowLog_(platform::zlog::Throttle::kDefaultInterval, in_.options.log_now) {}

// Defined here, where Scratch is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
CiscoTelemetryMDT::~CiscoTelemetryMDT() = default;

platform::Result<std::unique_ptr<CiscoTelemetryMDT>> NewCiscoTelemetryMDT(Inputs in) {
  // make_unique cannot reach the private constructor; this function can, as a friend. After the
  // move, the inputs are read through c->in_.
  std::unique_ptr<CiscoTelemetryMDT> c(new CiscoTelemetryMDT(std::move(in)));
  auto ids = ResolveColumns(c->in_.customCols.get());
  if (!ids) return tl::unexpected(ids.error());
  c->ids_ = *ids;
  // The first download runs before the object is handed out, and its failure fails construction,
  // whereas a later failure in runRefresh is only logged. Without a lookup function the table
  // stays null and convertToBVF drops every row.
  if (c->in_.interfaceLookupFunc) {
    if (auto st = c->refresh(c->done_.get_token()); !st) return tl::unexpected(st.error());
  }
  c->in_.l.Info().Msg("Cisco MDI setup");
  return c;
}

platform::Status CiscoTelemetryMDT::refresh(std::stop_token stop) {
  auto data = in_.interfaceLookupFunc(stop);
  // Returning here leaves currentData_ untouched, so a failed download keeps the previous table in
  // use.
  if (!data) return tl::unexpected(data.error());
  auto table = std::make_shared<const client::api::DeviceData>(std::move(*data));
  const size_t n = table->GetInterfaceCount();
  {
    // Only the pointer swap is under the lock; the download above is not, so decoding never waits
    // for it. A reader that already copied the old pointer keeps that table alive until it lets
    // go.
    std::lock_guard lock(dataMu_);
    currentData_ = std::move(table);
  }
  in_.l.Info().Msg("Cisco MDI pulled down " + std::to_string(n) + " interfaces");
  return platform::Ok();
}

std::shared_ptr<const client::api::DeviceData> CiscoTelemetryMDT::currentData() const {
  std::lock_guard lock(dataMu_);
  return currentData_;
}

void CiscoTelemetryMDT::runRefresh(std::stop_token stop) {
  auto ticker = NewInterfaceCheckTicker(in_.options);
  if (!ticker) {
    // Only the refresh ends here; decoding and uploading go on with the table loaded at
    // construction.
    in_.l.Error().Err(ticker.error()).Msg("Cannot start the interface refresh ticker");
    return;
  }
  in_.l.Info().Msg("ST Check API -- running every " +
                   platform::gotext::FormatDuration(INTERFACE_CHECK_DURATION));
  while ((*ticker)->C.Receive(stop)) {
    if (!in_.interfaceLookupFunc) continue;
    if (auto st = refresh(stop); !st) {
      in_.l.Error().Msg("Could not get device interface info: " + st.error().What());
    }
  }
  (*ticker)->Stop();
}

void CiscoTelemetryMDT::Run() {
  in_.l.Info().Msg("Cisco running");
  // The tasks watch this token from done_, not the one each jthread owns. The jthread destructors
  // join at the end of the block, so done_ must be stopped before that, or a closed payload queue
  // would leave the joins waiting.
  std::stop_token stop = done_.get_token();
  {
    // The interface refresh and the upload run beside the decoding loop and end with it.
    std::jthread refresher([this, stop] { runRefresh(stop); });
    std::jthread uploader([this, stop] { uploader_.Run(stop); });
    while (auto payload = in_.raw->Receive(stop)) {
      handleTelemetry(*payload);
    }
    // A closed payload queue ends the loop too; the tasks beside it end with it.
    done_.request_stop();
  }
  in_.l.Info().Msg("Cisco done");
}

// Only requests the stop and does not wait for Run to return; calling it again has no further
// effect.
void CiscoTelemetryMDT::Close() { done_.request_stop(); }

bool CiscoTelemetryMDT::send(zyflow::Record record, const std::string& name) {
  if (auto ev = in_.l.Debug(); ev.Enabled()) ev.Msg("Sending flow for: " + name);
  // Counted before the record is queued, so one refused because of Close is counted too.
  if (in_.met && in_.met->STIntTotal) in_.met->STIntTotal->Update(1);
  // A full record queue holds decoding up, but never past Close.
  return in_.bvfChan->Send(std::move(record), done_.get_token());
}

std::optional<zyflow::Record> CiscoTelemetryMDT::convertToBVF(
    const std::string& ifcName, const Deltas& current, uint32_t present,
    const google::protobuf::RepeatedPtrField<TelemetryField>* fields) {
  if (auto ev = in_.l.Debug(); ev.Enabled()) {
    // Each field in the protocol-buffer text form, the list between square brackets.
    std::string text = "[";
    if (fields != nullptr) {
      for (const TelemetryField& f : *fields) {
        if (text.size() > 1) text += ' ';
        text += f.ShortDebugString();
      }
    }
    text += ']';
    ev.Msg("Converting to BVF, ifc: " + ifcName + ", fields: " + text);
  }
  const int64_t now = in_.options.now_nano
                          ? in_.options.now_nano()
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // Index 0 means not found, so a missing table and an unknown name take the same way out.
  uint32_t if_index = 0;
  if (auto table = currentData(); table) if_index = table->GetInterfaceByName(ifcName);
  if (if_index == 0) {
    if (auto ev = in_.l.Debug(); ev.Enabled())
      ev.Msg("No interface found for " + ifcName + ", dropping");
    // Leaves before Apply, so no counters are stored for an unknown interface and its first record
    // after it becomes known has zero deltas.
    return std::nullopt;
  }
  // Also stores the current values as the base for the next sample of this interface. Raw values
  // 100, 40, 45 give deltas 0, 0, 5: the first sample has no base, and a drop starts a new one.
  const Deltas deltas = counterSet_.Apply(if_index, current, present);
  return BuildInterfaceRecord(now, if_index, deltas, ids_, kAllCounters, kByteAndPacketCounters,
                              in_.sampleRate);
}

int CiscoTelemetryMDT::handleTelemetry(std::span<const uint8_t> data) {
  Scratch& s = *scratch_;
  Telemetry& t = s.telemetry;
  // Parsing clears the reused message first, so nothing of the previous payload remains in it.
  if (!t.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    if (auto e = undecodedLog_.At(in_.l, kit::v1::logger::Level::kInfo)) {
      // Caps the dump at 1024 bytes, which is 3071 characters of hex; the line still gives the
      // full size.
      const size_t shown = data.size() < 1024 ? data.size() : 1024;
      e->Msg("Cisco MDT failed to decode: failed to parse a telemetry.Telemetry message; " +
             std::to_string(data.size()) + " bytes: [" + HexBytes(data.first(shown)) + "]...");
    }
    return 0;
  }
  if (auto ev = in_.l.Debug(); ev.Enabled()) {
    ev.Msg("Cisco MDT received " + std::to_string(data.size()) + " bytes of " + t.encoding_path());
  }
  const schemas::telemetry::MessagePair* types =
      schemas::telemetry::LookupSchema(t.encoding_path(), "");
  // A known path whose schema has another content type is turned away like an unknown one, because
  // the rows below are parsed only as ifstatsbag_generic.
  if (types == nullptr || types->content->GetDescriptor() != wantedType()) {
    if (auto e = unknownPathLog_.At(in_.l, kit::v1::logger::Level::kWarn)) {
      e->Msg("Unknown Cisco MDT EncodingPath: " + t.encoding_path());
    }
    return 0;
  }
  int total = 0;

  // Compact rows.
  int sent = 0;
  // Compact rows go before key-value rows, and both update the same stored counters. If a payload
  // carries one reading in both forms and the counter went from 100 to 105, the compact row gives
  // 5 and the key-value row 0.
  const int rows = t.has_data_gpb() ? t.data_gpb().row_size() : 0;
  for (int i = 0; i < rows; ++i) {
    const auto& row = t.data_gpb().row(i);
    if (auto ev = in_.l.Debug(); ev.Enabled()) {
      ev.Msg("itelem.DataGpb.GetRow: " + std::to_string(i));
    }
    if (!s.keys.ParseFromString(row.keys())) {
      if (auto e = badRowLog_.At(in_.l, kit::v1::logger::Level::kInfo)) {
        e->Msg("Cisco failed to decode keys: " + s.keys.GetDescriptor()->full_name());
      }
      // A row that does not parse costs only itself; the rows after it are still read.
      continue;
    }
    if (!s.content.ParseFromString(row.content())) {
      if (auto e = badRowLog_.At(in_.l, kit::v1::logger::Level::kInfo)) {
        e->Msg("Cisco failed to decode: " + s.content.GetDescriptor()->full_name());
      }
      continue;
    }
    const gc::ifstatsbag_generic& c = s.content;
    Deltas cur{};
    cur[kInUnicastPkts] = c.packets_received();
    cur[kInOctets] = c.bytes_received();
    cur[kOutUnicastPkts] = c.packets_sent();
    cur[kOutOctets] = c.bytes_sent();
    cur[kInErrors] = c.input_errors();
    cur[kOutErrors] = c.output_errors();
    cur[kInDiscards] = c.input_queue_drops();
    cur[kOutDiscards] = c.output_queue_drops();
    cur[kInMulticastPkts] = c.multicast_packets_received();
    cur[kOutMulticastPkts] = c.multicast_packets_sent();
    cur[kInBroadcastPkts] = c.broadcast_packets_received();
    cur[kOutBroadcastPkts] = c.broadcast_packets_sent();
    const std::string& name = s.keys.interface_name();
    // The mask marks every counter as present, so a field left out of a compact row reads as 0 and
    // is taken as a real reading, unlike in key-value rows.
    if (auto rec = convertToBVF(name, cur, kAllCounters, nullptr)) {
      // A failed send abandons the rest of the payload, and only the records already queued are
      // returned.
      if (!send(std::move(*rec), name)) return total + sent;
      ++sent;
    } else if (auto ev = in_.l.Debug(); ev.Enabled()) {
      ev.Msg("Not sending flow for: " + name);
    }
  }
  if (auto ev = in_.l.Debug(); ev.Enabled()) {
    ev.Msg("Processed " + std::to_string(rows) + " rows of DataGpb; sent " + std::to_string(sent) +
           " flow records");
  }
  total += sent;

  // Key-value rows.
  sent = 0;
  int taken = 0;
  // Gives both arms of the conditional below a lasting string, so `name` can refer to either
  // without a copy.
  static const std::string kEmpty;
  for (const TelemetryField& f : t.data_gpbkv()) {
    if (!IsKvRow(f)) continue;
    ++taken;
    const TelemetryField& nameField = f.fields(0).fields(0);
    const std::string& name = nameField.value_by_type_case() == TelemetryField::kStringValue
                                  ? nameField.string_value()
                                  : kEmpty;
    Deltas cur{};
    // Starts empty: a counter the row does not mention keeps its stored value and gets delta 0.
    uint32_t present = 0;
    for (const TelemetryField& v : f.fields(1).fields()) {
      const KvName* k = FindKv(v.name());
      if (k == nullptr) continue;
      // Either unsigned width reads as its value; any other kind counts as absent.
      switch (v.value_by_type_case()) {
        case TelemetryField::kUint64Value:
          cur[k->counter] = v.uint64_value();
          break;
        case TelemetryField::kUint32Value:
          cur[k->counter] = v.uint32_value();
          break;
        default:
          // When a field name repeats, the last one decides: a number followed by a string ends as
          // absent. The number stays in cur but does not count once its bit is off.
          present &= ~(1u << k->counter);
          // Moves on to the next field of the loop, skipping the line after the switch that would
          // set the bit again.
          continue;
      }
      present |= 1u << k->counter;
    }
    if (auto rec = convertToBVF(name, cur, present, &f.fields(1).fields())) {
      if (!send(std::move(*rec), name)) return total + sent;
      ++sent;
    } else if (auto ev = in_.l.Debug(); ev.Enabled()) {
      ev.Msg("Not sending flow for: " + name);
    }
  }
  if (auto ev = in_.l.Debug(); ev.Enabled()) {
    ev.Msg("Processed " + std::to_string(taken) + " rows of DataGpbkv; sent " +
           std::to_string(sent) + " flow records");
  }
  return total + sent;
}

}  // namespace client::st::receive_dialout
