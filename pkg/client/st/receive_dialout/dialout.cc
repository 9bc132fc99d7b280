/*
 * Turns raw device counters into interface records, picks the decoder for a dial-out target and
 * uploads collected interface metadata on a timer. A decoder resolves its column ids first, then
 * passes raw counters through CounterState::Apply and hands the deltas to BuildInterfaceRecord.
 * One counter number ties these steps together: it selects the delta, the column id, the
 * ST_APP_COLS row and the mask bit. InterfaceUploader::Run shares its collection with the decoder
 * that fills it, under mux.
 */
#include "pkg/client/st/receive_dialout/dialout.h"

#include "pkg/client/st/receive_dialout/auto.h"
#include "pkg/client/st/receive_dialout/cisco.h"
#include "pkg/client/st/receive_dialout/jti.h"
#include "platform/gotext/duration.h"

namespace client::st::receive_dialout {

platform::Result<std::unique_ptr<kit::legacy::tick::JitterTicker>> NewInterfaceCheckTicker(
    const Options& options) {
  if (!options.random) {
    return kit::legacy::tick::NewJitterTicker(INTERFACE_CHECK_DURATION, CHECK_JITTER_WIN_START,
                                              CHECK_JITTER_WIN_END);
  }
  kit::legacy::tick::Clock& clock =
      options.clock ? *options.clock : kit::legacy::tick::SystemClock();
  return kit::legacy::tick::NewJitterTicker(INTERFACE_CHECK_DURATION, CHECK_JITTER_WIN_START,
                                            CHECK_JITTER_WIN_END, clock, options.random);
}

// Rows must stay in the order of enum Counter, because the code indexes this table, the deltas and
// the mask bits with the same number. The flag picks the setter used for the custom value, so it
// has to agree with the column's type.
const std::array<AppCol, kNumCounters> ST_APP_COLS = {{
    {"in-octets", "INT64_00", false},
    {"in-unicast-pkts", "INT64_01", false},
    {"out-octets", "INT64_02", false},
    {"out-unicast-pkts", "INT64_03", false},
    {"in-errors", "INT00", true},
    {"out-errors", "INT01", true},
    {"in-discards", "INT64_04", false},
    {"out-discards", "INT64_05", false},
    {"out-multicast-pkts", "INT64_06", false},
    {"out-broadcast-pkts", "INT64_07", false},
    {"in-multicast-pkts", "INT64_08", false},
    {"in-broadcast-pkts", "INT64_09", false},
}};

platform::Result<ColumnIds> ResolveColumns(const customs::CustomColumn* cols) {
  ColumnIds ids;
  std::optional<uint32_t> app = cols ? cols->LookupColumn("APP_PROTOCOL") : std::nullopt;
  // A null table ends here too, so the loop below can dereference cols. A missing counter column
  // is no error: its id stays empty and the record leaves that custom out.
  if (!app) return platform::Fail("APP_PROTOCOL not set");
  ids.tidAppProto = *app;
  for (int i = 0; i < kNumCounters; ++i) ids.tids[i] = cols->LookupColumn(ST_APP_COLS[i].column);
  return ids;
}

zyflow::Record BuildInterfaceRecord(int64_t timestamp_nano, uint32_t if_index, const Deltas& deltas,
                                    const ColumnIds& ids, uint32_t fills_mask,
                                    uint32_t multiply_mask, uint64_t sample_rate) {
  zyflow::Record record = zyflow::NewBVF();
  zyflow::BVF& r = *record;
  r.SetTimestampNano(timestamp_nano);
  r.SetInputPort(if_index);
  r.SetOutputPort(if_index);
  r.SetInPkts(deltas[kInUnicastPkts]);
  r.SetInBytes(deltas[kInOctets]);
  r.SetOutPkts(deltas[kOutUnicastPkts]);
  r.SetOutBytes(deltas[kOutOctets]);
  // The record's own rate stays 1 whatever sample_rate is; sample_rate reaches the customs chosen
  // by multiply_mask and nothing else.
  r.SetSampleRate(1);
  r.SetSampleAdj(true);
  r.SetProtocol(kRecordProtocol);
  r.SetAppProtocol(APP_PROTO_DIALOUT);

  // InitCustom needs the final length up front, so the entries are counted first, starting at 1
  // for APP_PROTOCOL. The test here must match the one in the filling loop, or the list and the
  // index at would disagree.
  int n = 1;
  for (int i = 0; i < kNumCounters; ++i) {
    if ((fills_mask >> i & 1) && ids.tids[i]) ++n;
  }
  zyflow::Custom_List list = r.InitCustom(n);
  int at = 0;
  zyflow::Custom app = list.At(at++);
  app.SetId(ids.tidAppProto);
  app.Value().SetUint32Val(APP_PROTO_DIALOUT);
  for (int i = 0; i < kNumCounters; ++i) {
    if (!(fills_mask >> i & 1) || !ids.tids[i]) continue;
    uint64_t v = deltas[i];
    // With a delta of 50 and a sample_rate of 1000 the custom carries 50000, while the record
    // field set above keeps 50.
    if (multiply_mask >> i & 1) v *= sample_rate;
    zyflow::Custom c = list.At(at++);
    c.SetId(*ids.tids[i]);
    if (ST_APP_COLS[i].uint32) {
      // Keeps the value modulo 2^32: 4294967301 is written as 5.
      c.Value().SetUint32Val(static_cast<uint32_t>(v));
    } else {
      c.Value().SetUint64Val(v);
    }
  }
  return record;
}

// Successive samples 100, 150, 20 and 30 of one counter give 0, 50, 0 and 10: the first has no
// predecessor, and the drop to 20 counts as a restart that becomes the new base.
Deltas CounterState::Apply(uint32_t if_index, const Deltas& current, uint32_t present) {
  Deltas deltas{};
  rows_.Upsert(if_index, [&](Row& row) {
    for (int i = 0; i < kNumCounters; ++i) {
      if (!(present >> i & 1)) continue;
      // The seen bit tells a stored 0 from a counter not sampled yet, and the comparison keeps the
      // unsigned subtraction from wrapping.
      if ((row.seen >> i & 1) && current[i] >= row.values[i])
        deltas[i] = current[i] - row.values[i];
      row.values[i] = current[i];
      row.seen |= 1u << i;
    }
  });
  return deltas;
}

void InterfaceUploader::Run(std::stop_token stop) {
  auto ticker = NewInterfaceCheckTicker(in_.options);
  if (!ticker) {
    in_.l.Error().Err(ticker.error()).Msg("Cannot start the interface upload ticker");
    return;
  }
  in_.l.Info().Msg(running_line_ + " -- running every " +
                   platform::gotext::FormatDuration(INTERFACE_CHECK_DURATION));
  while ((*ticker)->C.Receive(stop)) {
    if (!in_.generateInterfaces) {
      in_.l.Info().Msg("Skipping sending API info about device");
      continue;
    }
    auto doc = std::make_shared<client::api::DeviceData>();
    {
      // The lock covers copying and emptying the collection but not the upload, so a slow upload
      // does not hold up a decoder that is adding interfaces.
      std::lock_guard lock(mux);
      doc->Manufacturer = sensorName;
      if (collecting) doc->InterfaceData.emplace(interfaceData.begin(), interfaceData.end());
      interfaceData.Clear();
      collecting = true;
    }
    if (!in_.snmpChan) continue;
    auto st =
        client::api::SendInterfaceData(label_, std::move(doc), *in_.snmpChan, in_.l, {}, stop);
    // A failure after a stop request is part of shutting down and is not logged.
    if (!st && !stop.stop_requested()) {
      in_.l.Error().Msg("Cannot send API info about devices: " + st.error().What());
    }
  }
  (*ticker)->Stop();
}

platform::Result<std::unique_ptr<DialoutServer>> NewDialoutServer(
    std::string_view ptype, bool generateInterfaces, std::shared_ptr<PayloadQueue> raw,
    std::shared_ptr<RecordQueue> bvfChan, std::shared_ptr<client::api::APIQueue> snmpChan,
    std::shared_ptr<const customs::CustomColumn> customCols, InterfaceLookup interfaceLookupFunc,
    std::shared_ptr<common::metrics::ClientDeviceMetrics> met, Logger l, uint64_t sampleRateMetric,
    Options options) {
  if (ptype.starts_with(kGenerateInterfacesPrefix)) {
    generateInterfaces = true;
    l.Info().Msg("Turning on interface adding via API for this device.");
    // The rest must match a target exactly: "generateInterfaces:ios" goes on as "ios".
    ptype.remove_prefix(kGenerateInterfacesPrefix.size());
  }
  if (ptype == "ios" || ptype == "junos" || ptype == "auto") {
    Inputs in{std::move(raw),      generateInterfaces,    std::move(bvfChan),
              std::move(snmpChan), std::move(customCols), std::move(interfaceLookupFunc),
              std::move(met),      std::move(l),          sampleRateMetric,
              std::move(options)};
    if (ptype == "auto") return std::unique_ptr<DialoutServer>(NewAuto(std::move(in)));
    if (ptype == "junos") {
      auto j = NewJTimon(std::move(in));
      if (!j) return tl::unexpected(j.error());
      return std::unique_ptr<DialoutServer>(std::move(*j));
    }
    auto c = NewCiscoTelemetryMDT(std::move(in));
    if (!c) return tl::unexpected(c.error());
    return std::unique_ptr<DialoutServer>(std::move(*c));
  }
  return platform::Fail("Invalid dialout target: " + std::string(ptype) +
                        ". supported ones: junos|ios|auto");
}

}  // namespace client::st::receive_dialout
