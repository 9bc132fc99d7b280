// The steps that work from the device's interface metadata: VLAN remap, interface lookup and
// SNMP interface utilisation.
#include <fmt/format.h>

#include "pkg/client/enrichment/enrichment.h"

namespace client::enrichment {

// Utilisation in whole percent, rounded half up by adding half a percent of the line rate before
// the truncating division. For 187,500,000 octets at 1000 Mbit/s, 5,000,000 bit/s are used and
// 5,000,000 are added, which gives exactly 1; one octet fewer gives 0. The result is not capped at
// 100.
uint64_t IfUtilization(uint64_t octet_delta, uint64_t mbps_avail) {
  if (octet_delta == 0 || mbps_avail == 0) return 0;
  const uint64_t bps_used = octet_delta * 8 / 300;  // one 300-second poll
  const uint64_t bps_avail = mbps_avail * 1'000'000;
  const uint64_t half_percent_bps_avail = mbps_avail * 5'000;
  return (bps_used + half_percent_bps_avail) * 100 / bps_avail;
}

// Looks up each side by its (port, VLAN) pair and puts the mapped port on the record. The replaced
// port goes into the state's customs under that side's column.
platform::Status FlowEnrichment::EnrichVlanRemap(zyflow::BVF record, State& state) const {
  // Without a column for the input port nothing is remapped, the output side neither.
  if (o_.vlan_map == nullptr || !vlan_in_col_) return {};
  const datastore::VlanMap& map = *o_.vlan_map;
  uint32_t rewrites = 0;
  if (auto it = map.find({record.InputPort(), record.VlanIn()}); it != map.end()) {
    // The old port has to be read here, before the setter below overwrites it.
    state.Customs.Add(*vlan_in_col_, record.InputPort());
    record.SetInputPort(it->second);
    ++rewrites;
  }
  if (vlan_out_col_) {
    if (auto it = map.find({record.OutputPort(), record.VlanOut()}); it != map.end()) {
      state.Customs.Add(*vlan_out_col_, record.OutputPort());
      record.SetOutputPort(it->second);
      ++rewrites;
    }
  }
  // Written even when nothing matched, so the value is 0, 1 or 2.
  if (vlan_count_col_) state.Customs.Add(*vlan_count_col_, rewrites);
  return {};
}

// Fills the state's interface result, which the SNMP step reads later, and queues the matching
// custom columns. The ports are taken from the record as it stands, so a remap done before this
// call decides which interfaces are found.
platform::Status FlowEnrichment::EnrichInterfaces(zyflow::BVF record, State& state) const {
  if (o_.ifc_resolver == nullptr) {
    o_.logger.Warn()
        .Int("flow_device_id", record.DeviceId())
        .Msg("no interface resolver configured, skipping interface enrichment");
    return {};
  }
  // Leaving here, ahead of the counting, keeps ignored flows out of the total as well as out of
  // the valid and missing meters.
  if (ignore_interfaces_) return {};
  const common::metrics::InterfaceEnrichment& meters = o_.metrics->InterfaceEnrichment;
  // Counted in the tally when there is one, else marked now.
  const auto count = [&](const common::metrics::MeterPtr& meter, int64_t MeterTally::*n) {
    if (state.Tally != nullptr) {
      ++(state.Tally->*n);
    } else {
      common::metrics::MarkOne(meter);
    }
  };
  count(meters.TotalFlows, &MeterTally::total_flows_);
  // The empty metadata source finds nothing for any port: its answer is known without asking,
  // and without making and clearing the two interfaces of an answer for every record.
  if (null_ifc_resolver_) {
    count(meters.MissingMetadataFlows, &MeterTally::missing_metadata_flows_);
    return {};
  }

  const interfaces::PortInterfaces found = o_.ifc_resolver->LookupNetClassForDevicePort(
      record.DeviceId(), record.InputPort(), record.OutputPort());
  InterfaceEnrichmentResult& r = state.InterfaceResult;
  if (found.in_ok) {
    r.OkIC = true;
    r.SrcNetClass = found.in.NetworkBoundary;
    r.SrcConnType = found.in.ConnectivityType;
    r.InputVRFRD = found.in.VRF.RouteDistinguisher;
    r.SpeedMbps = found.in.SpeedMbps;
    count(meters.ValidFlows, &MeterTally::valid_flows_);
  } else {
    // Valid or missing is decided by the input side alone: a flow with just its output interface
    // known counts as missing, though its values are still written below.
    count(meters.MissingMetadataFlows, &MeterTally::missing_metadata_flows_);
  }
  if (found.out_ok) {
    r.OkIC = true;
    r.DstNetClass = found.out.NetworkBoundary;
    r.DstConnType = found.out.ConnectivityType;
    r.OutputVRFRD = found.out.VRF.RouteDistinguisher;
  }
  // One known side is enough to write both sides' columns; the unknown side goes in as 0.
  if (r.OkIC) {
    const auto put = [&](const std::optional<uint32_t>& column, customs::Value value) {
      if (column) state.Customs.AddId(*column, std::move(value));
    };
    put(ifc_cols_.src_bndry, r.SrcNetClass);
    put(ifc_cols_.dst_bndry, r.DstNetClass);
    put(ifc_cols_.src_conn, r.SrcConnType);
    put(ifc_cols_.dst_conn, r.DstConnType);
    put(ifc_cols_.input_vrf, r.InputVRFRD);
    put(ifc_cols_.output_vrf, r.OutputVRFRD);
  }
  return {};
}

// Needs the interface result that EnrichInterfaces leaves in the state. The speed there is the
// input interface's, and both directions are measured against it.
platform::Status FlowEnrichment::EnrichSnmpUtilization(zyflow::BVF record, State& state) const {
  const InterfaceEnrichmentResult& r = state.InterfaceResult;
  const auto fields = [&](auto&& event) -> decltype(auto) {
    return event.Int("flow_input_port", record.InputPort())
        .Int("flow_device_id", record.DeviceId());
  };
  if (!r.OkIC) {
    fields(o_.logger.Warn().Str("component", "snmp_enrichment"))
        .Msg("skipping SNMP enrichment. missing IC for device");
    return {};
  }
  // Also reached when just the output interface was found, since that sets OkIC but no speed.
  if (r.SpeedMbps == 0) {
    fields(o_.logger.Debug().Str("component", "snmp_enrichment"))
        .Msg("zero(0) mbps speed -> no SNMP utilization enrichment");
    return {};
  }
  if (snmp_missing_col_) {
    fields(
        o_.logger.Warn()
            .Str("error", fmt::format("DB column ID for {:?} does not exist", *snmp_missing_col_))
            .Str("component", "snmp_enrichment"))
        .Msg("SNMP enrichment failure");
    return {};
  }

  // The octets and any utilisation the record already carries; the last entry of a column wins.
  struct Wanted {
    uint32_t id;
    uint64_t value = 0;
    bool found = false;
  };
  // The order matters: the calls at the end pair entry 0 with 2 for input and 1 with 3 for output.
  std::array<Wanted, 4> wanted = {Wanted{snmp_cols_.in_octets}, Wanted{snmp_cols_.out_octets},
                                  Wanted{snmp_cols_.in_util}, Wanted{snmp_cols_.out_util}};
  const zyflow::Custom_List list = record.Custom();
  size_t left = wanted.size();
  // Walking backwards makes the first hit the last entry of a column, and the walk can stop once
  // the four are found.
  for (int i = list.Len() - 1; i >= 0 && left > 0; --i) {
    const zyflow::Custom entry = list.At(i);
    for (Wanted& w : wanted) {
      if (w.found || w.id != entry.Id()) continue;
      const zyflow::CustomValue v = entry.Value();
      if (v.Which() == zyflow::CUSTOMVALUE_UINT64VAL) {
        w.value = v.Uint64Val();
      } else if (v.Which() == zyflow::CUSTOMVALUE_UINT32VAL) {
        w.value = v.Uint32Val();
      } else {
        // An entry of another kind leaves the column unfound, so an earlier numeric entry can
        // still supply it.
        continue;
      }
      w.found = true;
      --left;
    }
  }

  state.Customs.AddId(snmp_cols_.speed, r.SpeedMbps);
  const auto direction = [&](const Wanted& octets, const Wanted& preset) {
    // A preset of 0 counts as not set, and the utilisation is then computed.
    if (preset.value != 0) {
      fields(o_.logger.Info().Str("component", "enrich_snmp_util"))
          .Int("utilization_id", preset.id)
          .Int("preset_utilization", preset.value)
          .Msg("skipping SNMP utilization enrichment for device. value was already set");
      state.Customs.AddId(preset.id, static_cast<uint32_t>(preset.value));
      return;
    }
    // A result of 0 adds no column, so a low rate and absent octets look the same on the record.
    if (uint64_t util = IfUtilization(octets.value, r.SpeedMbps); util != 0) {
      state.Customs.AddId(preset.id, static_cast<uint32_t>(util));
    }
  };
  direction(wanted[0], wanted[2]);
  direction(wanted[1], wanted[3]);
  return {};
}

}  // namespace client::enrichment
