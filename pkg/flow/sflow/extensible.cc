// The extensible columns of a flow sample: VXLAN tunnel endpoints and inner packets, RoCEv2
// transport fields, the IP TTL, the VLL virtual-circuit id and the first two MPLS label stack
// entries; and the choice of the sample layer that feeds the record.
#include <cstring>

#include "pkg/flow/sflow/adaptor.h"

namespace flow::sflow {
namespace {

// The UDP and VXLAN headers in front of an encapsulated frame.
constexpr uint32_t kUdpAndVxlanHeaders = 16;

}  // namespace

// Finds the column of an element only if exactly one is configured; with none or several it
// returns null and the populate methods write nothing. The bound on `element` keeps the index
// inside tarvex_. The pointer refers into the pair's own `columns`, so it must not be kept across
// a change to them.
const Sflow::Column* Sflow::OneColumn(uint32_t enterprise, uint16_t element) const {
  const ExtensiblePair* p = nullptr;
  if (enterprise == enterprise_ && element <= kMaxTarvexElement) {
    p = &tarvex_[element];
  } else if (enterprise == 0 && element == kIpTTL) {
    p = &ttl_;
  } else if (enterprise == 0 && element == kMplsTopLabelStackSection) {
    p = &top_label_;
  } else if (enterprise == 0 && element == kMplsLabelStackSection2) {
    p = &label2_;
  }
  return p != nullptr && p->columns.size() == 1 ? &p->columns[0] : nullptr;
}

void Sflow::populateUint32ExtColumn(uint32_t enterprise, uint16_t element, uint32_t value) {
  if (const Column* c = OneColumn(enterprise, element)) PutUint32(*c, value);
}

void Sflow::populateUint64ExtColumn(uint32_t enterprise, uint16_t element, uint64_t value) {
  if (const Column* c = OneColumn(enterprise, element)) PutUint64(*c, value);
}

// Stores an address as a version byte, 4 or 6, followed by the address bytes. A length other than
// 4 or 16 writes nothing.
void Sflow::populateNetIPExtColumn(uint32_t enterprise, uint16_t element,
                                   std::span<const uint8_t> address) {
  const Column* c = OneColumn(enterprise, element);
  if (c == nullptr) return;
  // A 16-byte address that starts with this prefix is an IPv4-mapped one; its last four bytes are
  // stored under version 4, just as a plain 4-byte address is.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  custom v;
  v.cType = customType::customAddr;
  if (address.size() == 4) {
    v.AddrVal[0] = 4;
    std::memcpy(&v.AddrVal[1], address.data(), 4);
  } else if (address.size() == 16 && std::memcmp(address.data(), kMapped, 12) == 0) {
    v.AddrVal[0] = 4;
    std::memcpy(&v.AddrVal[1], address.data() + 12, 4);
  } else if (address.size() == 16) {
    v.AddrVal[0] = 6;
    std::memcpy(&v.AddrVal[1], address.data(), 16);
  } else {
    return;
  }
  Put(*c, v);
}

void Sflow::populateAddress(uint16_t element, const SFLAddress& address) {
  const std::vector<uint8_t> ip = getIPFromSFLAddress(address);
  // An address that yields no bytes leaves the column unwritten.
  if (!ip.empty()) populateNetIPExtColumn(enterprise_, element, ip);
}

// Turns the UDP length of an encapsulating packet into the size of the frame inside it: 1000 gives
// 984 and 16 gives 0. A smaller value would wrap around in unsigned arithmetic, so it is logged
// and becomes 0.
uint32_t Sflow::InnerPacketSize(uint32_t udp_pdu_len) {
  if (udp_pdu_len >= kUdpAndVxlanHeaders) return udp_pdu_len - kUdpAndVxlanHeaders;
  short_udp_length_->LogOnceAndUpdateMetric(
      "UDP length {} is shorter than its UDP and VXLAN headers; inner packet size set to 0",
      udp_pdu_len);
  return 0;
}

// Fills the tunnel columns and picks the layer that describes the record. The modes exclude one
// another: a marker column switches each on, tested in the order endpoints, inner packets, RoCEv2,
// and with no marker the outer layer is returned. The result points at layers[0] or at `scratch`,
// so both must outlive its use.
const SFSample* Sflow::TunnelColumns(const SFSample* layers, SFSample& scratch) {
  const SFSample& l0 = layers[0];
  const SFSample& l1 = layers[1];
  const SFSample& l2 = layers[2];
  const uint32_t e = enterprise_;

  // A copy of an inner layer with the outer packet's size, rate and (optionally) TTL.
  auto inner = [&](const SFSample& layer, uint32_t outer_udp_len, bool outer_ttl) {
    // Working on a copy leaves the const layers as decoded. The copy is shallow: its pointer
    // members still refer to the same bytes.
    std::memcpy(&scratch, &layer, sizeof scratch);
    scratch.sampledPacketSize = InnerPacketSize(outer_udp_len);
    // The inner packet was sampled as part of the outer one, so the outer rate applies to it.
    scratch.meanSkipCount = l0.meanSkipCount;
    if (outer_ttl) scratch.dcd_ipTTL = l0.dcd_ipTTL;
    return &scratch;
  };

  if (OneTarvex(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_0_SRC_ADDR) != nullptr) {
    // Tunnel endpoints; the record describes the innermost packet decoded.
    if (l0.vxlan_vni != 0) {
      populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_VXLAN_VNI_0, l0.vxlan_vni);
      populateAddress(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_0_SRC_ADDR, l0.ipsrc);
      populateAddress(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_0_DST_ADDR, l0.ipdst);
    }
    if (l1.vxlan_vni != 0) {
      populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_VXLAN_VNI_1, l1.vxlan_vni);
      populateAddress(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_1_SRC_ADDR, l1.ipsrc);
      populateAddress(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_1_DST_ADDR, l1.ipdst);
      // Two tunnels and no VNI in the third layer make that layer the innermost packet, sized from
      // the UDP length of the second layer, which encloses it. Otherwise the outer layer describes
      // the record.
      if (l0.vxlan_vni != 0 && l2.vxlan_vni == 0) return inner(l2, l1.udp_pduLen, true);
      return &l0;
    }
    if (l0.vxlan_vni != 0) {
      const SFSample* rec = inner(l1, l0.udp_pduLen, true);
      populateAddress(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_1_SRC_ADDR, l1.ipsrc);
      populateAddress(TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_1_DST_ADDR, l1.ipdst);
      return rec;
    }
    return &l0;
  }

  if (OneTarvex(TARVEX_IANA_ENTERPRISE_VXLAN_VNI_0_SRC_ADDR) != nullptr) {
    // Inner packets into columns; the record describes the outer packet.
    auto packet = [&](uint16_t first, const SFSample& l) {
      // The ten columns of a packet are consecutive elements from `first`: packet(6, l1) fills 6
      // to 15 and packet(17, l2) fills 17 to 26.
      populateUint64ExtColumn(e, first, get_mac_address(l.eth_src));
      populateUint64ExtColumn(e, first + 1, get_mac_address(l.eth_dst));
      populateAddress(first + 2, l.ipsrc);
      populateAddress(first + 3, l.ipdst);
      populateUint32ExtColumn(e, first + 4, l.dcd_ipTos);
      populateUint32ExtColumn(e, first + 5, l.dcd_tcpFlags);
      populateUint32ExtColumn(e, first + 6, l.dcd_ipTTL);
      populateUint32ExtColumn(e, first + 7, l.dcd_ipProtocol);
      populateUint32ExtColumn(e, first + 8, l.dcd_sport);
      populateUint32ExtColumn(e, first + 9, l.dcd_dport);
    };
    if (l0.vxlan_vni != 0) {
      populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_VXLAN_VNI_0, l0.vxlan_vni);
      packet(6, l1);
    }
    if (l1.vxlan_vni != 0) {
      populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_VXLAN_VNI_1, l1.vxlan_vni);
      packet(17, l2);
    }
    // A VNI here announces one more tunnel, but there is no fourth layer to describe its content,
    // so only the number is written.
    if (l2.vxlan_vni != 0) populateUint32ExtColumn(e, 27, l2.vxlan_vni);
    return &l0;
  }

  if (OneTarvex(TARVEX_IANA_ENTERPRISE_ROCEV2_OPCODE) != nullptr) {
    const SFSample* r = &l0;
    if (l0.vxlan_vni != 0) {
      // Picks the innermost layer by the number of VNIs seen. Unlike in the endpoint mode, the
      // copy keeps the inner packet's own TTL.
      r = l1.vxlan_vni != 0 ? inner(l2, l1.udp_pduLen, false) : inner(l1, l0.udp_pduLen, false);
    }
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_OPCODE, r->rocev2_opcode);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_SRC_QP, r->rocev2_src_qp);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_DST_QP, r->rocev2_dst_qp);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_PKEY, r->rocev2_pkey);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_PSN, r->rocev2_psn);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_AETH_SYN, r->rocev2_aeth_syn);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_AETH_MSN, r->rocev2_aeth_msn);
    populateUint64ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_RETH_VA, r->rocev2_reth_vaddr);
    populateUint32ExtColumn(e, TARVEX_IANA_ENTERPRISE_ROCEV2_RETH_LEN, r->rocev2_reth_len);
    return r;
  }
  return &l0;
}

// Writes every column configured for a label stack entry, where OneColumn would accept just one.
// An entry of 0 writes nothing.
void Sflow::MplsLabelColumns(const SFSample& l) {
  auto labels = [&](const ExtensiblePair& p, uint32_t entry) {
    if (entry == 0) return;
    for (size_t i = 0; i < p.columns.size(); ++i) {
      // `specs` runs parallel to `columns`, so index i must mean the same column in both. A
      // bitfield column gets only its bit range, any other the whole 32-bit entry.
      const common::util::ExtensibleColumn& spec = *p.specs[i];
      PutUint32(p.columns[i], spec.Bitfield ? ExtractBitRange(entry, spec.Low, spec.High) : entry);
    }
  };
  labels(top_label_, l.mpls_labels[0]);
  labels(label2_, l.mpls_labels[1]);
}

}  // namespace flow::sflow
