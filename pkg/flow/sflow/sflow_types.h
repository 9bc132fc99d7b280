// The sample layers that the sFlow datagram parser fills, and the constants of the wire format.
//
// A decode works on three SFSample layers: layer 0 holds the datagram, the current sample and its
// outer sampled packet; layers 1 and 2 hold the packets found inside VXLAN encapsulations of the
// layer above. References into the datagram (`rawSample`, `header`, `communities`, ...) are valid
// only while sflow_decode runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace flow::sflow {

inline constexpr uint32_t SFLADDRESSTYPE_UNDEFINED = 0;
inline constexpr uint32_t SFLADDRESSTYPE_IP_V4 = 1;
inline constexpr uint32_t SFLADDRESSTYPE_IP_V6 = 2;

struct SFLAddress {
  uint32_t type;
  // ip_v4 is the first four bytes, ip_v6 all sixteen, both in wire order.
  union {
    uint8_t ip_v4[4];
    uint8_t ip_v6[16];
  } address;
};

// Generic interface counters of a counter sample.
struct SFLIf_counters {
  uint32_t ifIndex;
  uint32_t ifType;
  uint64_t ifSpeed;
  uint32_t ifDirection;
  uint32_t ifStatus;
  uint64_t ifInOctets;
  uint32_t ifInUcastPkts;
  uint32_t ifInMulticastPkts;
  uint32_t ifInBroadcastPkts;
  uint32_t ifInDiscards;
  uint32_t ifInErrors;
  uint32_t ifInUnknownProtos;
  uint64_t ifOutOctets;
  uint32_t ifOutUcastPkts;
  uint32_t ifOutMulticastPkts;
  uint32_t ifOutBroadcastPkts;
  uint32_t ifOutDiscards;
  uint32_t ifOutErrors;
  uint32_t ifPromiscuousMode;
};

// Bits of SFSample::extended_data_tag, one per kind of extended record read in the sample.
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_SWITCH = 1;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_ROUTER = 4;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_GATEWAY = 8;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_USER = 16;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_URL = 32;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_MPLS = 64;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_NAT = 128;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL = 256;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_MPLS_VC = 512;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_MPLS_FTN = 1024;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC = 2048;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_VLAN_TUNNEL = 4096;
inline constexpr uint32_t SASAMPLE_EXTENDED_DATA_TCP_INFO = 8192;

// Protocols of a sampled header record.
inline constexpr uint32_t SFLHEADER_ETHERNET_ISO8023 = 1;
inline constexpr uint32_t SFLHEADER_IPv4 = 11;
inline constexpr uint32_t SFLHEADER_IPv6 = 12;
inline constexpr uint32_t SFLHEADER_IEEE80211MAC = 15;
inline constexpr uint32_t SFLHEADER_IEEE80211_AMSDU_SUBFRAME = 17;  // the highest defined

// Size of the kept strings (user names, URL, host): at most 199 bytes and a terminating zero.
inline constexpr size_t kSflMaxString = 201;

// One sample layer. The fields up to `gotIPV4` (group A) keep their values from one sample to the
// next within a datagram; the fields from `gotIPV4` on (group B) are zeroed before every sample.
struct SFSample {
  // ---- group A
  SFLAddress agent_addr;
  uint32_t agentSubId;
  const uint8_t* rawSample;
  uint32_t rawSampleLen;
  const uint8_t* endp;
  const uint8_t* datap;
  uint32_t datagramVersion;
  uint32_t sampleType;
  uint32_t ds_class;
  uint32_t ds_index;
  SFLIf_counters ifCounters;
  uint32_t sysUpTime;
  uint32_t sequenceNo;
  uint32_t sampledPacketSize;
  uint32_t samplesGenerated;
  uint32_t meanSkipCount;
  uint32_t samplePool;
  uint32_t dropEvents;
  uint32_t packet_data_tag;
  uint32_t headerProtocol;
  const uint8_t* header;
  int32_t headerLen;
  uint32_t stripped;
  uint32_t vxlan_layer;
  uint32_t vxlan_max_layer;

  // ---- group B
  int32_t gotIPV4;
  int32_t gotIPV4Struct;
  int32_t offsetToIPV4;
  int32_t gotIPV6;
  int32_t gotIPV6Struct;
  int32_t offsetToIPV6;
  int32_t offsetToPayload;
  SFLAddress ipsrc;
  SFLAddress ipdst;
  uint32_t dcd_ipProtocol;
  uint32_t dcd_ipTos;
  uint32_t dcd_ipTTL;
  uint32_t dcd_sport;
  uint32_t dcd_dport;
  uint32_t dcd_tcpFlags;
  uint32_t dcd_totLen;
  uint32_t ip_fragmentOffset;
  uint32_t udp_pduLen;
  uint32_t inputPortFormat;
  uint32_t outputPortFormat;
  uint32_t inputPort;
  uint32_t outputPort;
  uint32_t eth_type;
  uint32_t eth_len;
  uint8_t eth_src[8];
  uint8_t eth_dst[8];
  uint32_t in_vlan;
  uint32_t in_priority;
  uint32_t out_vlan;
  uint32_t out_priority;
  uint32_t num_extended;
  uint32_t extended_data_tag;
  SFLAddress nextHop;
  uint32_t srcMask;
  uint32_t dstMask;
  SFLAddress bgp_nextHop;
  uint32_t my_as;
  uint32_t src_as;
  uint32_t src_peer_as;
  uint32_t dst_as_path_len;
  const uint8_t* dst_as_path;  // dst_as_path_len big-endian words
  uint32_t dst_peer_as;
  uint32_t dst_as;
  uint32_t communities_len;
  const uint8_t* communities;  // communities_len big-endian words
  uint32_t localpref;
  uint32_t src_user_charset;
  uint32_t src_user_len;
  char src_user[kSflMaxString];
  uint32_t dst_user_charset;
  uint32_t dst_user_len;
  char dst_user[kSflMaxString];
  uint32_t url_direction;
  uint32_t url_len;
  char url[kSflMaxString];
  uint32_t host_len;
  char host[kSflMaxString];
  SFLAddress mpls_nextHop;
  SFLAddress nat_src;
  SFLAddress nat_dst;
  uint32_t statsSamplingInterval;
  uint32_t counterBlockVersion;
  uint32_t dirn;
  uint32_t snd_mss;
  uint32_t rcv_mss;
  uint32_t unacked;
  uint32_t lost;
  uint32_t retrans;
  uint32_t pmtu;
  uint32_t rtt;
  uint32_t rttvar;
  uint32_t snd_cwnd;
  uint32_t reordering;
  uint32_t min_rtt;
  uint32_t mpls_labels[3];
  uint32_t mpls_ext_exists;
  uint32_t in_stack[3];
  uint32_t out_stack[3];
  uint32_t vll_vc_id;
  uint32_t vxlan_vni;
  uint32_t rocev2_opcode;
  uint32_t rocev2_dst_qp;
  uint32_t rocev2_src_qp;
  uint32_t rocev2_pkey;
  uint32_t rocev2_psn;
  uint32_t rocev2_aeth_syn;
  uint32_t rocev2_aeth_msn;
  uint64_t rocev2_reth_vaddr;
  uint32_t rocev2_reth_len;
};

static_assert(std::is_trivially_copyable_v<SFSample> && std::is_standard_layout_v<SFSample>,
              "SFSample is reset with memset");

// Number of sample layers of one decode: the outer packet and two VXLAN levels.
inline constexpr int kSampleLayers = 3;

}  // namespace flow::sflow
