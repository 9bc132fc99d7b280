// Readers of counter samples. They only check and move past the counters; nothing of a counter
// sample is passed on.
#include "pkg/flow/sflow/parser_internal.h"

namespace flow::sflow::internal {
namespace {

// Counter records of a fixed layout that are only consumed ('w' word or float, 'q' 64-bit
// number, 's' string, 'u' 16 bytes).
struct CounterLayout {
  uint32_t tag;
  const char* layout;
};

constexpr CounterLayout kCounterLayouts[] = {
    {2, "wwwwwwwwwwwww"},                         // Ethernet
    {3, "wwwwwwwwwwwwwwwwww"},                    // token ring
    {4, "wqwqwwwwwqwqqq"},                        // 100VG
    {6, "wwwwwwwwwwwwwwwwwwww"},                  // 802.11
    {1001, "wwwqq"},                              // processor
    {1002, "www"},                                // radio
    {2000, "suwws"},                              // host description
    {2002, "ww"},                                 // host parent
    {2004, "qqqqqqqwwww"},                        // host memory
    {2005, "qqwwqwwqw"},                          // host disk
    {2006, "qwwwqwww"},                           // host network
    {2100, "wwqqw"},                              // virtual node
    {2101, "www"},                                // virtual CPU
    {2102, "qq"},                                 // virtual memory
    {2103, "qqqwqwqw"},                           // virtual disk
    {2104, "qwwwqwww"},                           // virtual network
    {2105, "sss"},                                // JVM description
    {2200, "wwwwwwwwwwwwwwwwwwwwwwqqwwwwwqwww"},  // memcache
    {2201, "wwwwwwwwwwwwwww"},                    // HTTP
    {2202, "swwwwwwwwwww"},                       // application
    {2203, "swwqqwwwwwww"},                       // application resources
};

constexpr const char* kElement = "counters_sample_element";

}  // namespace

void Parser::ReadCountersSample(bool expanded) {
  SFSample& x = s();
  const uint32_t sample_length = GetData32();
  const uint8_t* sample_start = x.datap;
  x.samplesGenerated = GetData32();
  if (expanded) {
    x.ds_class = GetData32();
    x.ds_index = GetData32();
  } else {
    const uint32_t source = GetData32();
    x.ds_class = source >> 24;
    x.ds_index = source & 0x00FFFFFF;
  }
  const uint32_t records = GetData32();
  for (uint32_t r = 0; r < records; ++r) {
    const uint32_t tag = GetData32();
    const uint32_t length = GetData32();
    const uint8_t* record_start = x.datap;
    if (!ReadCounterRecord(tag, length)) UnknownRecord(kElement, tag, length);
    LengthCheck(kElement, record_start, length);
  }
  LengthCheck("counters_sample", sample_start, sample_length);
}

bool Parser::ReadCounterRecord(uint32_t tag, uint32_t length) {
  switch (tag) {
    case 1:
      ReadCountersGeneric();
      return true;
    case 5:  // VLAN: id, octets, unicast, multicast, broadcast, discards
      s().in_vlan = GetData32();
      ConsumeLayout("qwwww");
      return true;
    case 2001: {  // adaptors: per adaptor its ifIndex and its MACs
      const uint32_t adaptors = GetData32();
      for (uint32_t i = 0; i < adaptors; ++i) {
        GetData32();
        const uint32_t macs = GetData32();
        SkipBytes(uint64_t{macs} * 8);
      }
      return true;
    }
    case 2003:  // host CPU: three load floats and 14 words, 3 more in the longer form
      SkipWords(17);
      if (length > 68) SkipWords(3);
      return true;
    case 2106:  // JMX: 8 64-bit numbers and 9 words, 2 more in the longer form
      ConsumeLayout("qqqqqqqqwwwwwwwww");
      if (length > 100) SkipWords(2);
      return true;
    default:
      for (const CounterLayout& c : kCounterLayouts) {
        if (c.tag == tag) {
          ConsumeLayout(c.layout);
          return true;
        }
      }
      return false;
  }
}

void Parser::ReadCountersGeneric() {
  SFLIf_counters& c = s().ifCounters;
  c.ifIndex = GetData32();
  c.ifType = GetData32();
  c.ifSpeed = GetData64();
  c.ifDirection = GetData32();
  c.ifStatus = GetData32();
  c.ifInOctets = GetData64();
  c.ifInUcastPkts = GetData32();
  c.ifInMulticastPkts = GetData32();
  c.ifInBroadcastPkts = GetData32();
  c.ifInDiscards = GetData32();
  c.ifInErrors = GetData32();
  c.ifInUnknownProtos = GetData32();
  c.ifOutOctets = GetData64();
  c.ifOutUcastPkts = GetData32();
  c.ifOutMulticastPkts = GetData32();
  c.ifOutBroadcastPkts = GetData32();
  c.ifOutDiscards = GetData32();
  c.ifOutErrors = GetData32();
  c.ifPromiscuousMode = GetData32();
}

void Parser::ReadCountersSampleV2V4() {
  SFSample& x = s();
  x.samplesGenerated = GetData32();
  const uint32_t source = GetData32();
  x.ds_class = source >> 24;
  x.ds_index = source & 0x00FFFFFF;
  x.statsSamplingInterval = GetData32();
  x.counterBlockVersion = GetData32();
  switch (x.counterBlockVersion) {
    case 1:  // generic
    case 4:  // FDDI
    case 6:  // WAN
      ReadCountersGeneric();
      break;
    case 2:  // Ethernet
    case 3:  // token ring
    case 5:  // 100VG
      ReadCountersGeneric();
      ReadCounterRecord(x.counterBlockVersion == 5 ? 4 : x.counterBlockVersion, 0);
      break;
    case 7:  // VLAN
      ReadCounterRecord(5, 0);
      break;
    default:
      ReceiveError("unknown stats version");
  }
}

}  // namespace flow::sflow::internal
