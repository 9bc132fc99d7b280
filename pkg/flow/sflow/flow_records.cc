// Readers of the flow records of a flow sample.
#include <cstring>

#include "pkg/flow/sflow/parser_internal.h"

namespace flow::sflow::internal {
namespace {

// Records that are only consumed: their layout and the extended-record bit they set.
struct ConsumedRecord {
  uint32_t tag;
  const char* layout;
  // Zero for a record that leaves no mark; ORing it in then changes nothing.
  uint32_t bit;
};

constexpr ConsumedRecord kConsumed[] = {
    {1012, "l", SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL},  // VLAN tunnel: tag stack
    {1014, "smwwqwww", 0},                            // 802.11 receive
    {1015, "smwwwwwqw", 0},                           // 802.11 transmit
    {2200, "wwswwww", 0},                             // memcache operation
    {2201, "wwssssssqww", 0},                         // HTTP request
    {2202, "ssssqqww", 0},                            // application operation
    {2203, "sss", 0},                                 // application context
    {2204, "s", 0},                                   // application initiator
    {2205, "s", 0},                                   // application target
    {2206, "wwsssssssqqww", 0},                       // HTTP request with X-Forwarded-For
};

// Kept strings are cut to 199 bytes and a zero inside their 201-byte fields.
constexpr size_t kKeptString = kSflMaxString - 1;

}  // namespace

// Dispatches on the record tag; each reader consumes the record body by its layout, not by the
// declared length. False means that the tag is unknown and nothing was consumed, so the caller
// still stands at the start of the body. The readers test no results, because a read past the end
// abandons the datagram.
bool Parser::ReadFlowRecord(uint32_t tag) {
  SFSample& x = s();
  switch (tag) {
    case 1:
      ReadFlowSampleHeader();
      return true;
    case 2:
      ReadFlowSampleEthernet();
      return true;
    case 3:
      ReadFlowSampleIPv4();
      return true;
    case 4:
      ReadFlowSampleIPv6();
      return true;
    case 1001:
      ReadExtendedSwitch();
      return true;
    case 1002:
      ReadExtendedRouter();
      return true;
    case 1003:
      ReadExtendedGateway();
      return true;
    case 1004:
      ReadExtendedUser();
      return true;
    case 1005:
      ReadExtendedUrl();
      return true;
    case 1006:
      ReadExtendedMpls();
      return true;
    case 1007:
      ReadExtendedNat();
      return true;
    case 1008:  // MPLS tunnel: LSP name, tunnel id, class of service
      // The callback follows the reads, so a record cut short abandons the datagram before it is
      // reported.
      ConsumeLayout("sww");
      x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL;
      cb_.callback_sflow_mpls_tunnel();
      return true;
    case 1009:
      ReadExtendedMplsVC();
      return true;
    case 1010:  // MPLS FTN: description, mask
      ConsumeLayout("sw");
      x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_FTN;
      cb_.callback_sflow_mpls_ftn();
      return true;
    case 1011:  // MPLS LDP FEC: prefix length
      GetData32();
      x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC;
      cb_.callback_sflow_mpls_ldp_fec();
      return true;
    case 1013:  // 802.11 payload: cipher suite, then a sampled header
      GetData32();
      ReadFlowSampleHeader();
      return true;
    case 2100:
      ReadExtendedSocket4();
      return true;
    case 2101:
      ReadExtendedSocket6();
      return true;
    case 2209:
      ReadExtendedTcpInfo();
      return true;
    default:
      // Tags with a case of their own never get here, so an entry added to the table for one of
      // them would have no effect.
      for (const ConsumedRecord& r : kConsumed) {
        if (r.tag == tag) {
          ConsumeLayout(r.layout);
          x.extended_data_tag |= r.bit;
          return true;
        }
      }
      return false;
  }
}

void Parser::ReadFlowSampleEthernet() {
  SFSample& x = s();
  x.eth_len = GetData32();
  // The 6 bytes are followed by 2 of padding, which SkipBytes also passes, so each address takes 8
  // bytes of the record.
  std::memcpy(x.eth_src, SkipBytes(6), 6);
  std::memcpy(x.eth_dst, SkipBytes(6), 6);
  x.eth_type = GetData32();
}

void Parser::ReadFlowSampleIPv4() {
  SFSample& x = s();
  // The record is eight words: size, protocol, two addresses, two ports, TCP flags and type of
  // service. One skip claims all 32 bytes, so the fixed offsets below need no further checks.
  const uint8_t* p = SkipBytes(32);
  // `header` points into the datagram at the record itself, not at a sampled packet header, and
  // stays valid only as long as those bytes do.
  x.header = p;
  x.headerLen = 32;
  x.sampledPacketSize = LoadBe32(p);
  x.dcd_ipProtocol = LoadBe32(p + 4);
  x.ipsrc.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(x.ipsrc.address.ip_v4, p + 8, 4);
  x.ipdst.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(x.ipdst.address.ip_v4, p + 12, 4);
  x.dcd_sport = LoadBe32(p + 16);
  x.dcd_dport = LoadBe32(p + 20);
  // The flags word is present for every protocol but means something only for TCP (6); otherwise
  // dcd_tcpFlags keeps its earlier value.
  if (x.dcd_ipProtocol == 6) x.dcd_tcpFlags = LoadBe32(p + 24);
  x.dcd_ipTos = LoadBe32(p + 28);
  x.gotIPV4Struct = 1;
}

void Parser::ReadFlowSampleIPv6() {
  SFSample& x = s();
  // Same fields as the IPv4 record with 16-byte addresses: 8 + 2 * 16 + 4 * 4 = 56 bytes, which
  // puts the ports at offsets 40 and 44.
  const uint8_t* p = SkipBytes(56);
  x.header = p;
  x.headerLen = 56;
  x.sampledPacketSize = LoadBe32(p);
  x.dcd_ipProtocol = LoadBe32(p + 4);
  x.ipsrc.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(x.ipsrc.address.ip_v6, p + 8, 16);
  x.ipdst.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(x.ipdst.address.ip_v6, p + 24, 16);
  x.dcd_sport = LoadBe32(p + 40);
  x.dcd_dport = LoadBe32(p + 44);
  if (x.dcd_ipProtocol == 6) x.dcd_tcpFlags = LoadBe32(p + 48);
  x.dcd_ipTos = LoadBe32(p + 52);
  x.gotIPV6Struct = 1;
}

void Parser::ReadExtendedSwitch() {
  SFSample& x = s();
  x.in_vlan = GetData32();
  x.in_priority = GetData32();
  x.out_vlan = GetData32();
  x.out_priority = GetData32();
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_SWITCH;
}

void Parser::ReadExtendedRouter() {
  SFSample& x = s();
  GetAddress(&x.nextHop);
  x.srcMask = GetData32();
  x.dstMask = GetData32();
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_ROUTER;
}

// Reduces the destination AS path to its two ends while consuming it. Segments {100, 200} and
// {300} give dst_peer_as 100 and dst_as 300; a path of a single AS gives that AS for both.
void Parser::ReadExtendedGateway() {
  SFSample& x = s();
  if (x.datagramVersion == 5) GetAddress(&x.bgp_nextHop);
  x.my_as = GetData32();
  x.src_as = GetData32();
  x.src_peer_as = GetData32();
  // Cleared first because a path without segments assigns neither field below.
  x.dst_peer_as = 0;
  x.dst_as = 0;
  const uint32_t segments = GetData32();
  for (uint32_t seg = 0; seg < segments; ++seg) {
    GetData32();  // segment type: AS set or AS sequence
    const uint32_t count = GetData32();
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t as = GetData32();
      if (seg == 0 && i == 0) x.dst_peer_as = as;
      // Neither subtraction can wrap, since the loop bodies run only when `segments` and `count`
      // are at least 1.
      if (seg == segments - 1 && i == count - 1) x.dst_as = as;
    }
  }
  x.communities = GetWordList(&x.communities_len);
  x.localpref = GetData32();
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_GATEWAY;
}

// Older gateway layout: no next hop, and the path is one flat word list instead of typed segments.
// The list is kept as well as its two ends.
void Parser::ReadExtendedGatewayV2() {
  SFSample& x = s();
  x.my_as = GetData32();
  x.src_as = GetData32();
  x.src_peer_as = GetData32();
  x.dst_as_path = GetWordList(&x.dst_as_path_len);
  // For an empty path, the length minus 1 would wrap and give an offset far outside the list.
  if (x.dst_as_path_len > 0) {
    x.dst_peer_as = LoadBe32(x.dst_as_path);
    // The list holds big-endian bytes, so the last AS is found by byte offset: with 3 entries it
    // is at 4 * 2 = 8.
    x.dst_as = LoadBe32(x.dst_as_path + 4 * (x.dst_as_path_len - 1));
  }
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_GATEWAY;
}

void Parser::ReadExtendedUser() {
  SFSample& x = s();
  const bool v5 = x.datagramVersion == 5;
  // The charset words exist only in version 5; reading them from an older datagram would take the
  // string length for a charset and shift every later field.
  if (v5) x.src_user_charset = GetData32();
  x.src_user_len = GetString(x.src_user, kKeptString);
  if (v5) x.dst_user_charset = GetData32();
  x.dst_user_len = GetString(x.dst_user, kKeptString);
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_USER;
}

void Parser::ReadExtendedUrl() {
  SFSample& x = s();
  x.url_direction = GetData32();
  x.url_len = GetString(x.url, kKeptString);
  // Version 5 alone carries the host string, so for older datagrams `host` and `host_len` are not
  // touched here.
  if (x.datagramVersion == 5) x.host_len = GetString(x.host, kKeptString);
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_URL;
}

void Parser::ReadExtendedMpls() {
  SFSample& x = s();
  GetAddress(&x.mpls_nextHop);
  x.mpls_ext_exists = 1;
  uint32_t count;
  const uint8_t* in = GetWordList(&count);
  // GetWordList has already moved past the whole stack, so the limit affects only what is kept: of
  // 5 entries, the first 3 are stored.
  for (uint32_t i = 0; i < count && i < 3; ++i) x.in_stack[i] = LoadBe32(in + 4 * i);
  const uint8_t* out = GetWordList(&count);
  for (uint32_t i = 0; i < count && i < 3; ++i) x.out_stack[i] = LoadBe32(out + 4 * i);
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS;
}

void Parser::ReadExtendedNat() {
  SFSample& x = s();
  GetAddress(&x.nat_src);
  GetAddress(&x.nat_dst);
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_NAT;
}

void Parser::ReadExtendedMplsVC() {
  SFSample& x = s();
  // A null buffer of size 0 passes over the name without keeping it; the read must stay, because
  // the VC id follows the name.
  GetString(nullptr, 0);  // VC instance name
  x.vll_vc_id = GetData32();
  GetData32();  // VC label class of service
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_MPLS_VC;
  cb_.callback_sflow_mpls_vc();
}

// Stores the addresses in the same ipsrc and ipdst fields as the sampled IPv4 record, so whichever
// record comes later in the sample wins. The protocol and ports are consumed but not kept, and no
// extended-data bit is set.
void Parser::ReadExtendedSocket4() {
  SFSample& x = s();
  GetData32();  // protocol
  x.ipsrc.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(x.ipsrc.address.ip_v4, SkipBytes(4), 4);
  x.ipdst.type = SFLADDRESSTYPE_IP_V4;
  std::memcpy(x.ipdst.address.ip_v4, SkipBytes(4), 4);
  GetData32();  // local port
  GetData32();  // remote port
}

// Same as ReadExtendedSocket4 with 16-byte addresses, 44 bytes in all: protocol, two addresses and
// two ports.
void Parser::ReadExtendedSocket6() {
  SFSample& x = s();
  GetData32();  // protocol
  x.ipsrc.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(x.ipsrc.address.ip_v6, SkipBytes(16), 16);
  x.ipdst.type = SFLADDRESSTYPE_IP_V6;
  std::memcpy(x.ipdst.address.ip_v6, SkipBytes(16), 16);
  GetData32();  // local port
  GetData32();  // remote port
}

void Parser::ReadExtendedTcpInfo() {
  SFSample& x = s();
  // The twelve assignments follow the order of the words in the record, 48 bytes in all;
  // reordering them would put values into the wrong fields without any error.
  x.dirn = GetData32();
  x.snd_mss = GetData32();
  x.rcv_mss = GetData32();
  x.unacked = GetData32();
  x.lost = GetData32();
  x.retrans = GetData32();
  x.pmtu = GetData32();
  x.rtt = GetData32();
  x.rttvar = GetData32();
  x.snd_cwnd = GetData32();
  x.reordering = GetData32();
  x.min_rtt = GetData32();
  x.extended_data_tag |= SASAMPLE_EXTENDED_DATA_TCP_INFO;
}

}  // namespace flow::sflow::internal
