// The sampled header record and the decoding of its bytes: link layer (Ethernet with VLAN tags,
// LLC/SNAP, MPLS), 802.11, IPv4, IPv6 with extension headers, the transport ports and flags, and
// VXLAN encapsulation into the next sample layer, with the RoCEv2 transport headers. No decoder
// reads outside its layer's `headerLen` bytes; a header too short for a step ends that layer's
// decoding quietly with what was found so far.
#include <cstring>
#include <string>

#include "pkg/flow/sflow/notices.h"
#include "pkg/flow/sflow/parser_internal.h"
#include "pkg/flow/sflow/sflow.h"

namespace flow::sflow::internal {
namespace {

// Turns the sampled bytes of a packet into fields of an SFSample, in stages that pass offsets to
// each other through that struct. ReadFlowSampleHeader picks the first stage by header protocol.
// The link layer stage sets gotIPV4 or gotIPV6 with the matching offset, the IP stage starts
// there, and the transport stage follows it. VXLAN runs the same stages on the next element of
// `layers`, whose `header` points into the same bytes, so the depth is bounded by that array.
// Offsets are relative to the layer's own `header`.
constexpr uint32_t kVxlanPort = 4789;
constexpr uint32_t kRoCEv2Port = 4791;

uint32_t LoadBe24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

void NonIpWarning(SFSample* layers, int layer, Callbacks& cb, uint32_t type) {
  std::string dump;
  if (layer == 0) {
    // The dump covers the datagram from its first byte to the read position, which the outermost
    // layer alone holds. Deeper layers were zeroed, so their warning carries an empty dump.
    const SFSample& s = layers[0];
    const int n = static_cast<int>(s.datap - s.rawSample);
    dump = printHex(s.rawSample, n, kDumpBufferSize, 0, n);
  }
  cb.callback_sflow_non_ip_warning(type, dump.c_str());
}

bool IsVlanType(uint32_t type) {
  return type == 0x8100 || type == 0x9100 || type == 0x88A8 || type == 0x9200 || type == 0x9300;
}

// `pos` is the start of the UDP header. Of the twelve bytes behind it, the opcode is byte 0, the
// key bytes 2-3, the destination queue pair bytes 5-7 and the sequence number bytes 9-11.
void DecodeRoCEv2(SFSample& l, int pos) {
  const uint8_t* h = l.header;
  const int len = l.headerLen;
  int p = pos + 8;  // base transport header
  if (len - p < 12) return;
  l.rocev2_opcode = h[p];
  l.rocev2_pkey = LoadBe16(h + p + 2);
  l.rocev2_dst_qp = LoadBe24(h + p + 5);
  l.rocev2_psn = LoadBe24(h + p + 9);
  p += 12;
  const uint32_t op = l.rocev2_opcode;
  if (op >= 0x60 && op <= 0x7F) {  // unreliable datagram: datagram extended transport header
    if (len - p >= 8) l.rocev2_src_qp = LoadBe24(h + p + 5);
    return;
  }
  const bool has_reth = op == 6 || op == 10 || op == 11 || op == 12 || op == 14 || op == 18;
  if (has_reth && len - p >= 16) {
    l.rocev2_reth_vaddr = uint64_t{LoadBe32(h + p)} << 32 | LoadBe32(h + p + 4);
    l.rocev2_reth_len = LoadBe32(h + p + 12);
    p += 16;
  }
  const bool has_aeth = op >= 17 && op <= 23;
  if (has_aeth && len - p >= 4) {
    l.rocev2_aeth_syn = h[p];
    l.rocev2_aeth_msn = LoadBe24(h + p + 1);
  }
}

// `pos` is the start of the UDP header. The VNI lies 12 bytes on, behind 8 bytes of UDP and 4 of
// VXLAN flags.
void DecodeVXLAN(SFSample* layers, int layer, Callbacks& cb, int pos) {
  SFSample& l = layers[layer];
  const int inner = pos + 16;  // after the UDP and VXLAN headers
  if (l.headerLen - inner < 0) return;
  l.vxlan_vni = LoadBe24(l.header + pos + 12);
  // Comes after the VNI is stored, so the deepest layer still shows the VNI of a tunnel that is
  // not followed further.
  if (l.vxlan_layer >= l.vxlan_max_layer || layer + 1 >= kSampleLayers) return;
  SFSample& next = layers[layer + 1];
  // Clears what an earlier decoding left in this layer. It has to precede the assignments below,
  // which give the layer its share of the bytes and its depth.
  std::memset(&next, 0, sizeof next);
  next.header = l.header + inner;
  next.headerLen = l.headerLen - inner;
  next.vxlan_layer = l.vxlan_layer + 1;
  next.vxlan_max_layer = l.vxlan_max_layer;
  DecodeLinkLayer(layers, layer + 1, cb);
  if (next.gotIPV4) {
    DecodeIPV4(layers, layer + 1, cb);
  } else if (next.gotIPV6) {
    DecodeIPV6(layers, layer + 1, cb);
  }
}

void DecodeIPLayer4(SFSample* layers, int layer, Callbacks& cb, int pos) {
  SFSample& l = layers[layer];
  const uint8_t* h = l.header;
  const int len = l.headerLen;
  // Eight bytes are asked of all protocols, TCP included. A shorter rest leaves ports and payload
  // offset as they were.
  if (pos < 0 || len - pos < 8) return;
  const uint8_t* t = h + pos;
  switch (l.dcd_ipProtocol) {
    case 1:   // ICMP
    case 58:  // ICMPv6
      // ICMP has no ports, so both fields carry type and code: an echo request, type 8 and code 0,
      // gives 2048.
      l.dcd_sport = l.dcd_dport = uint32_t{t[0]} * 256 + t[1];
      l.offsetToPayload = pos + 2;
      break;
    case 6:  // TCP
      l.dcd_sport = LoadBe16(t);
      l.dcd_dport = LoadBe16(t + 2);
      if (len - pos < 14) break;  // cut before the flags
      l.dcd_tcpFlags = t[13];
      // The upper four bits count 32-bit words: 0x50 means 5 x 4 = 20 bytes. The result is not
      // compared with headerLen and can lie beyond the sampled bytes.
      l.offsetToPayload = pos + 4 * (t[12] >> 4);
      break;
    case 17: {  // UDP
      l.dcd_sport = LoadBe16(t);
      l.dcd_dport = LoadBe16(t + 2);
      l.udp_pduLen = LoadBe16(t + 4);
      l.offsetToPayload = pos + 8;
      int roce_pos = pos;
      // VXLAN is recognised by the destination port alone, RoCEv2 by either port.
      if (l.dcd_dport == kVxlanPort) {
        DecodeVXLAN(layers, layer, cb, pos);
        roce_pos += 8;
      }
      if (l.dcd_dport == kRoCEv2Port || l.dcd_sport == kRoCEv2Port) DecodeRoCEv2(l, roce_pos);
      break;
    }
    default:
      l.offsetToPayload = pos;
  }
}

}  // namespace

// Finds where IP starts and leaves its decoding to the caller. The flags are cleared first, so an
// early return means that no IP was found, while the MACs and VLAN stored by then remain.
void DecodeLinkLayer(SFSample* layers, int layer, Callbacks& cb) {
  SFSample& l = layers[layer];
  const uint8_t* h = l.header;
  const int len = l.headerLen;
  l.gotIPV4 = 0;
  l.gotIPV6 = 0;
  if (len < 14) return;
  std::memcpy(l.eth_dst, h, 6);
  std::memcpy(l.eth_src, h + 6, 6);
  uint32_t type = LoadBe16(h + 12);
  int pos = 14;
  while (IsVlanType(type)) {
    if (len - pos < 4) return;
    // Each tag overwrites the one before, so the innermost VLAN stays. The mask drops the priority
    // bits.
    l.in_vlan = LoadBe16(h + pos) & 0x0FFF;
    type = LoadBe16(h + pos + 2);
    pos += 4;
  }
  // 34 is an Ethernet header of 14 bytes plus the shortest IPv4 header of 20.
  if (len < 34) return;
  bool ipv4_test_only = false;
  if ((type == 0x0200 || type == 0x0201 || type == 0x0600) && pos < len && h[pos] == 0xFF) {
    if (len - pos >= 4 && h[pos + 1] == 0xFF) {
      const uint32_t n = LoadBe16(h + pos + 2);
      if (n >= 30 && n <= 576) return;  // Novell IPX
    }
    // 0x0200 and 0x0201 are 512 and 513 and stop here. 0x0600 is 1536, so it goes on as a type and
    // ends in the warning below.
    if (type <= 1500) return;
  } else if (type <= 1500) {  // an 802.3 length: LLC follows
    if (len - pos < 3) return;
    if (h[pos] == 0xAA && h[pos + 1] == 0xAA && h[pos + 2] == 0x03) {
      if (len - pos < 8) return;
      if (h[pos + 3] != 0 || h[pos + 4] != 0 || h[pos + 5] != 0) return;  // vendor OUI
      type = LoadBe16(h + pos + 6);
      pos += 8;
    } else if (h[pos] == 0x06 && h[pos + 1] == 0x06 && (h[pos + 2] & 0x01) != 0) {
      type = 0x0800;
      pos += 3;
      ipv4_test_only = true;
    } else {
      return;
    }
  }
  // Set this late so that frames given up above keep no type.
  l.eth_type = type;
  if (type == 0x0800 || ipv4_test_only) {
    // The header length must be at least 5 words. A mismatch ends without a warning.
    if (len - pos >= 20 && (h[pos] >> 4) == 4 && (h[pos] & 0x0F) > 4) {
      l.gotIPV4 = 1;
      l.offsetToIPV4 = pos;
    }
    return;
  }
  if (type == 0x86DD) {
    if (pos < len && (h[pos] >> 4) == 6) {
      l.gotIPV6 = 1;
      l.offsetToIPV6 = pos;
    }
    return;
  }
  if (type == 0x8847) {
    int label = 0;
    for (;;) {
      if (len - pos < 4) return;
      const uint32_t entry = LoadBe32(h + pos);
      // Three labels are kept, but the walk goes on to the bottom of the stack, since IP can start
      // nowhere earlier.
      if (label < 3) l.mpls_labels[label] = entry;
      ++label;
      pos += 4;
      if ((entry & 0x100) != 0) break;  // bottom of stack
    }
    if (pos >= len) return;
    int ip = pos;
    if ((h[pos] >> 4) == 0) {  // pseudowire control word
      if (len - pos < 18) return;
      // Behind the 4-byte control word lies an Ethernet header, so its type is at 4 + 12 = 16 and
      // its payload at 18. `type` is replaced, and a warning below then names the inner type.
      type = LoadBe16(h + pos + 16);
      ip = pos + (type == 0x8893 ? 22 : 18);
      if (ip >= len) return;
    }
    // Compares the whole byte: IPv4 without options here, and IPv6 with a zero upper half of the
    // traffic class below. Others, such as 0x46, fall through to the warning.
    if (h[ip] == 0x45) {
      l.gotIPV4 = 1;
      l.offsetToIPV4 = ip;
      return;
    }
    if (h[ip] == 0x60) {
      l.gotIPV6 = 1;
      l.offsetToIPV6 = ip;
      return;
    }
  }
  NonIpWarning(layers, layer, cb, type & 0xFFFF);
}

void Decode80211Mac(SFSample& l) {
  const uint8_t* h = l.header;
  const int len = l.headerLen;
  l.gotIPV4 = 0;
  l.gotIPV6 = 0;
  if (len < 24) return;
  const uint32_t control = uint32_t{h[0]} | uint32_t{h[1]} << 8;
  // The type is in bits 2 and 3 of the first byte: 0x08 gives 2, a data frame.
  if (((control >> 2) & 3) != 2) return;  // not a data frame
  const bool to_ds = (h[1] & 1) != 0;
  const bool from_ds = (h[1] & 2) != 0;
  const uint8_t* src;
  const uint8_t* dst;
  // The two direction bits decide which address is which. Destination is the first address, or the
  // third when the frame goes to the distribution system. Source is the second, the third when it
  // comes from there, and the fourth when both bits are set, which takes 30 bytes.
  if (!to_ds) {
    src = from_ds ? h + 16 : h + 10;
    dst = h + 4;
  } else {
    src = from_ds ? (len >= 30 ? h + 24 : nullptr) : h + 10;
    dst = h + 16;
  }
  if (src != nullptr) std::memcpy(l.eth_src, src, 6);
  std::memcpy(l.eth_dst, dst, 6);
}

void DecodeIPV4(SFSample* layers, int layer, Callbacks& cb) {
  SFSample& l = layers[layer];
  const int off = l.offsetToIPV4;
  if (off < 0 || l.headerLen - off < 20) return;
  const uint8_t* ip = l.header + off;
  l.ipsrc.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(l.ipsrc.address.ip_v4, ip + 12, 4);
  l.ipdst.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(l.ipdst.address.ip_v4, ip + 16, 4);
  l.dcd_ipProtocol = ip[9];
  l.dcd_ipTos = ip[1];
  l.dcd_ipTTL = ip[8];
  l.dcd_totLen = LoadBe16(ip + 2);
  // The mask removes the three flag bits. A first fragment has offset 0 and goes on to its ports.
  l.ip_fragmentOffset = LoadBe16(ip + 6) & 0x1FFF;
  if (l.ip_fragmentOffset != 0) return;  // a later fragment has no transport header
  DecodeIPLayer4(layers, layer, cb, off + 4 * (ip[0] & 0x0F));
}

void DecodeIPV6(SFSample* layers, int layer, Callbacks& cb) {
  SFSample& l = layers[layer];
  const int len = l.headerLen;
  const int off = l.offsetToIPV6;
  if (off < 0 || len - off < 40) return;
  const uint8_t* ip = l.header + off;
  if ((ip[0] >> 4) != 6) return;
  // The traffic class straddles two bytes: 0x6A 0x30 gives 0xA3.
  l.dcd_ipTos = (uint32_t{ip[0]} & 0x0F) << 4 | ip[1] >> 4;
  l.dcd_ipTTL = ip[7];
  l.ipsrc.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(l.ipsrc.address.ip_v6, ip + 8, 16);
  l.ipdst.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(l.ipdst.address.ip_v6, ip + 24, 16);
  uint32_t next = ip[6];
  int pos = off + 40;
  while (next == 0 || next == 43 || next == 44 || next == 51 || next == 60) {
    if (len - pos < 2) return;
    const uint8_t* ext = l.header + pos;
    // The authentication header counts 4-byte units less two, the others 8-byte units less one: a
    // length byte of 4 means 24 bytes for 51 and 40 for the rest. The size is at least 8, so the
    // loop always advances.
    const int size = next == 51 ? (ext[1] + 2) * 4 : (ext[1] + 1) * 8;
    next = ext[0];
    pos += size;
    if (pos > len) return;
  }
  // Stored after the walk, so it names the transport protocol. If the chain is cut short, the
  // field keeps its earlier value.
  l.dcd_ipProtocol = next;
  DecodeIPLayer4(layers, layer, cb, pos);
}

void Parser::ReadFlowSampleHeader() {
  SFSample& x = s();
  x.headerProtocol = GetData32();
  x.sampledPacketSize = GetData32();
  if (x.datagramVersion == 5) x.stripped = GetData32();
  const uint32_t length = GetData32();
  // Points into the datagram. SkipBytes has checked that all `length` bytes are there, which is
  // what lets the decoders trust headerLen.
  x.header = SkipBytes(length);
  x.headerLen = static_cast<int32_t>(length);  // at most the datagram's length
  switch (x.headerProtocol) {
    case SFLHEADER_ETHERNET_ISO8023:
      DecodeLinkLayer(layers_, 0, cb_);
      break;
    case SFLHEADER_IPv4:
      x.gotIPV4 = 1;
      x.offsetToIPV4 = 0;
      break;
    case SFLHEADER_IPv6:
      x.gotIPV6 = 1;
      x.offsetToIPV6 = 0;
      break;
    case SFLHEADER_IEEE80211MAC:
      Decode80211Mac(x);
      break;
    default:
      // Defined protocols without a decoder pass silently; 0 and values above the last defined one
      // raise the notice. The sample goes on either way.
      if (x.headerProtocol == 0 || x.headerProtocol > SFLHEADER_IEEE80211_AMSDU_SUBFRAME) {
        CurrentNotices().UndefinedHeaderProtocol(x.headerProtocol);
      }
  }
  // The found flags belong to the whole sample: a later header record that finds nothing is still
  // decoded at the offset an earlier one found, bounded by its own length.
  if (x.gotIPV4) {
    DecodeIPV4(layers_, 0, cb_);
  } else if (x.gotIPV6) {
    DecodeIPV6(layers_, 0, cb_);
  }
}

}  // namespace flow::sflow::internal
