// The fields of BVF in ordinal order, as one table from which the record's accessors and its
// text forms are generated.
//
// ZYFLOW_BVF_FIELDS(SCALAR, TEXT, DATA, LIST) expands, for every field in ordinal order, one of
//   SCALAR(type, Name, key)  a number or flag in the data section
//   TEXT(Name, key)          a Text pointer
//   DATA(Name, key)          a Data pointer
//   LIST(Name, key)          the custom-value list
// Name is the accessor name (the generated getName/setName), key the field's schema name, which
// is also its key in the JSON and literal forms.
#pragma once

// clang-format off
#define ZYFLOW_BVF_FIELDS(SCALAR, TEXT, DATA, LIST) \
  SCALAR(int64_t, TimestampNano, timestampNano) \
  SCALAR(uint32_t, DstAs, dstAs) \
  SCALAR(uint32_t, DstGeo, dstGeo) \
  SCALAR(uint32_t, DstMac, dstMac) \
  SCALAR(uint32_t, HeaderLen, headerLen) \
  SCALAR(uint64_t, InBytes, inBytes) \
  SCALAR(uint64_t, InPkts, inPkts) \
  SCALAR(uint32_t, InputPort, inputPort) \
  SCALAR(uint32_t, IpSize, ipSize) \
  SCALAR(uint32_t, Ipv4DstAddr, ipv4DstAddr) \
  SCALAR(uint32_t, Ipv4SrcAddr, ipv4SrcAddr) \
  SCALAR(uint32_t, L4DstPort, l4DstPort) \
  SCALAR(uint32_t, L4SrcPort, l4SrcPort) \
  SCALAR(uint32_t, OutputPort, outputPort) \
  SCALAR(uint32_t, Protocol, protocol) \
  SCALAR(uint32_t, SampledPacketSize, sampledPacketSize) \
  SCALAR(uint32_t, SrcAs, srcAs) \
  SCALAR(uint32_t, SrcGeo, srcGeo) \
  SCALAR(uint32_t, SrcMac, srcMac) \
  SCALAR(uint32_t, TcpFlags, tcpFlags) \
  SCALAR(uint32_t, Tos, tos) \
  SCALAR(uint32_t, VlanIn, vlanIn) \
  SCALAR(uint32_t, VlanOut, vlanOut) \
  SCALAR(uint32_t, Ipv4NextHop, ipv4NextHop) \
  SCALAR(uint32_t, MplsType, mplsType) \
  SCALAR(uint64_t, OutBytes, outBytes) \
  SCALAR(uint64_t, OutPkts, outPkts) \
  SCALAR(uint32_t, TcpRetransmit, tcpRetransmit) \
  TEXT(SrcFlowTags, srcFlowTags) \
  TEXT(DstFlowTags, dstFlowTags) \
  SCALAR(uint32_t, SampleRate, sampleRate) \
  SCALAR(uint32_t, DeviceId, deviceId) \
  TEXT(FlowTags, flowTags) \
  SCALAR(int64_t, Timestamp, timestamp) \
  TEXT(DstBgpAsPath, dstBgpAsPath) \
  TEXT(DstBgpCommunity, dstBgpCommunity) \
  TEXT(SrcBgpAsPath, srcBgpAsPath) \
  TEXT(SrcBgpCommunity, srcBgpCommunity) \
  SCALAR(uint32_t, SrcNextHopAs, srcNextHopAs) \
  SCALAR(uint32_t, DstNextHopAs, dstNextHopAs) \
  SCALAR(uint32_t, SrcGeoRegion, srcGeoRegion) \
  SCALAR(uint32_t, DstGeoRegion, dstGeoRegion) \
  SCALAR(uint32_t, SrcGeoCity, srcGeoCity) \
  SCALAR(uint32_t, DstGeoCity, dstGeoCity) \
  SCALAR(bool, Big, big) \
  SCALAR(bool, SampleAdj, sampleAdj) \
  SCALAR(uint32_t, Ipv4DstNextHop, ipv4DstNextHop) \
  SCALAR(uint32_t, Ipv4SrcNextHop, ipv4SrcNextHop) \
  SCALAR(uint32_t, SrcRoutePrefix, srcRoutePrefix) \
  SCALAR(uint32_t, DstRoutePrefix, dstRoutePrefix) \
  SCALAR(uint8_t, SrcRouteLength, srcRouteLength) \
  SCALAR(uint8_t, DstRouteLength, dstRouteLength) \
  SCALAR(uint32_t, SrcSecondAsn, srcSecondAsn) \
  SCALAR(uint32_t, DstSecondAsn, dstSecondAsn) \
  SCALAR(uint32_t, SrcThirdAsn, srcThirdAsn) \
  SCALAR(uint32_t, DstThirdAsn, dstThirdAsn) \
  DATA(Ipv6DstAddr, ipv6DstAddr) \
  DATA(Ipv6SrcAddr, ipv6SrcAddr) \
  SCALAR(uint64_t, SrcEthMac, srcEthMac) \
  SCALAR(uint64_t, DstEthMac, dstEthMac) \
  LIST(Custom, custom) \
  DATA(Ipv6SrcNextHop, ipv6SrcNextHop) \
  DATA(Ipv6DstNextHop, ipv6DstNextHop) \
  DATA(Ipv6SrcRoutePrefix, ipv6SrcRoutePrefix) \
  DATA(Ipv6DstRoutePrefix, ipv6DstRoutePrefix) \
  SCALAR(bool, IsMetric, isMetric) \
  SCALAR(uint32_t, AppProtocol, appProtocol) \
  SCALAR(int64_t, PlatformIngestTimestampNano, platformIngestTimestampNano)
// clang-format on
