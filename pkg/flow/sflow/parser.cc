// Datagram header and sample loops of the sFlow parser.
#include <cstddef>
#include <cstring>
#include <string>

#include "pkg/flow/sflow/parser_internal.h"
#include "pkg/flow/sflow/sflow.h"

namespace flow::sflow {
namespace internal {

// Zeroes layer 0 from gotIPV4 to its end, so that nothing one sample set there shows up in the
// next; the fields before gotIPV4 carry over. ReadDatagram calls this in mid-datagram, so
// sampleType, datagramVersion and the read pointers must be declared before gotIPV4 or the reset
// would wipe them.
void Parser::ResetGroupB() {
  // The user and URL texts fill most of group B but are written only by the two records that
  // set their bits in extended_data_tag; after a sample with neither they are still zero, and
  // clearing the rest is enough.
  constexpr size_t kGroupB = offsetof(SFSample, gotIPV4);
  constexpr size_t kTexts = offsetof(SFSample, src_user_charset);
  // A field declared between src_user_charset and mpls_nextHop survives the shorter reset below,
  // so only the user and URL records may write there.
  constexpr size_t kAfterTexts = offsetof(SFSample, mpls_nextHop);
  static_assert(kGroupB < kTexts && kTexts < kAfterTexts);
  char* layer0 = reinterpret_cast<char*>(&layers_[0]);
  constexpr uint32_t kTextBits = SASAMPLE_EXTENDED_DATA_USER | SASAMPLE_EXTENDED_DATA_URL;
  // Has to be tested before the clearing, which wipes extended_data_tag as well.
  if ((layers_[0].extended_data_tag & kTextBits) != 0) {
    ZeroBytes(layer0 + kGroupB, sizeof(SFSample) - kGroupB);
  } else {
    ZeroBytes(layer0 + kGroupB, kTexts - kGroupB);
    ZeroBytes(layer0 + kAfterTexts, sizeof(SFSample) - kAfterTexts);
  }
  // Layers 1 and 2 are only ever written by VXLAN decoding, which sets their depth; a layer of
  // depth 0 is still all zeros.
  for (int i = 1; i < kSampleLayers; ++i) {
    if (layers_[i].vxlan_layer != 0) std::memset(&layers_[i], 0, sizeof(SFSample));
  }
}

void Parser::ReadDatagram() {
  SFSample& x = s();
  x.datagramVersion = GetData32();
  if (x.datagramVersion != 2 && x.datagramVersion != 4 && x.datagramVersion != 5) {
    ReceiveError("unexpected datagram version number");
  }
  GetAddress(&x.agent_addr);
  if (x.datagramVersion == 5) x.agentSubId = GetData32();
  x.sequenceNo = GetData32();
  x.sysUpTime = GetData32();
  const uint32_t samples = GetData32();
  for (uint32_t i = 0; i < samples; ++i) {
    // Checked before the type word is read, so that a datagram ending between samples is reported
    // by sample index: with 2 declared and 1 present, i is 1 and the message says "after sample 1
    // of 2". A type word that is cut short fails in GetData32 instead.
    if (x.datap >= x.endp) {
      cb_.callback_sflow_bad_packet_II(kMsgEndOfDatagram, i, samples);
      throw Abandon{};
    }
    x.sampleType = GetData32();
    ResetGroupB();
    if (x.datagramVersion == 5) {
      switch (x.sampleType) {
        case 1:
          ReadFlowSample(false);
          break;
        case 2:
          ReadCountersSample(false);
          break;
        case 3:
          ReadFlowSample(true);
          break;
        case 4:
          ReadCountersSample(true);
          break;
        default: {
          // An unknown sample is not skipped by its length: the type is taken as a sign that
          // reading has lost its place, so the whole datagram is dumped and the rest dropped.
          // Offset() already counts the type word.
          const std::string tag = printTag(x.sampleType);
          const int n = static_cast<int>(x.rawSampleLen);
          const std::string dump = printHex(x.rawSample, n, kDumpBufferSize, 0, n);
          cb_.callback_sflow_mispad_SIIDump(kMsgUnknownSampleType, tag.c_str(), Offset(), i,
                                            dump.c_str());
          throw Abandon{};
        }
      }
    } else {
      switch (x.sampleType) {
        case 1:
          ReadFlowSampleV2V4();
          break;
        case 2:
          ReadCountersSampleV2V4();
          break;
        default:
          ReceiveError("unexpected sample type");
      }
    }
    // Raised for every sample read to its end, also those not handed to callback_sflow_sample; a
    // sample that throws never gets here.
    cb_.OnSampleRead(x);
  }
}

void Parser::ReadFlowSample(bool expanded) {
  SFSample& x = s();
  const uint32_t sample_length = GetData32();
  // Taken after the length word, because the declared length covers neither the type word nor
  // itself.
  const uint8_t* sample_start = x.datap;
  x.samplesGenerated = GetData32();
  if (expanded) {
    x.ds_class = GetData32();
    x.ds_index = GetData32();
  } else {
    const uint32_t source = GetData32();
    // The top 8 bits are the class and the low 24 the index: 0x02000105 gives class 2, index 261.
    x.ds_class = source >> 24;
    x.ds_index = source & 0x00FFFFFF;
  }
  x.meanSkipCount = GetData32();
  x.samplePool = GetData32();
  x.dropEvents = GetData32();
  if (expanded) {
    x.inputPortFormat = GetData32();
    x.inputPort = GetData32();
    x.outputPortFormat = GetData32();
    x.outputPort = GetData32();
  } else {
    const uint32_t input = GetData32();
    // The top 2 bits are the format and the low 30 the port: 0x40000007 gives format 1, port 7.
    x.inputPortFormat = input >> 30;
    x.inputPort = input & 0x3FFFFFFF;
    const uint32_t output = GetData32();
    x.outputPortFormat = output >> 30;
    x.outputPort = output & 0x3FFFFFFF;
  }
  const uint32_t records = GetData32();
  for (uint32_t r = 0; r < records; ++r) {
    const uint32_t tag = GetData32();
    const uint32_t length = GetData32();
    const uint8_t* record_start = x.datap;
    // Known records are read by their layout, not by the declared length, so the check on the next
    // line is what catches a disagreement. Unknown ones raise a warning and are skipped by that
    // length.
    if (!ReadFlowRecord(tag)) UnknownRecord("flow_sample_element", tag, length);
    LengthCheck("flow_sample_element", record_start, length);
  }
  LengthCheck("flow_sample", sample_start, sample_length);
  // Reached only once the sample's length has been checked. A sample with neither IPv4 nor IPv6
  // data, such as one holding just a switch record, is read but not passed on.
  if (x.gotIPV4 || x.gotIPV4Struct || x.gotIPV6 || x.gotIPV6Struct) {
    cb_.callback_sflow_sample(layers_);
  }
}

// Versions 2 and 4 declare no sample length and carry exactly one packet data block, then a
// counted list of extended records. The two port words are stored whole, without splitting off a
// format.
void Parser::ReadFlowSampleV2V4() {
  SFSample& x = s();
  x.samplesGenerated = GetData32();
  const uint32_t source = GetData32();
  x.ds_class = source >> 24;
  x.ds_index = source & 0x00FFFFFF;
  x.meanSkipCount = GetData32();
  x.samplePool = GetData32();
  x.dropEvents = GetData32();
  x.inputPort = GetData32();
  x.outputPort = GetData32();
  x.packet_data_tag = GetData32();
  switch (x.packet_data_tag) {
    case 1:
      ReadFlowSampleHeader();
      break;
    case 2:
      x.gotIPV4Struct = 1;
      ReadFlowSampleIPv4();
      break;
    case 3:
      x.gotIPV6Struct = 1;
      ReadFlowSampleIPv6();
      break;
    default:
      ReceiveError("unexpected packet_data_tag");
  }
  x.extended_data_tag = 0;
  x.num_extended = GetData32();
  for (uint32_t i = 0; i < x.num_extended; ++i) {
    // These records have a tag but no length, so an unknown one cannot be stepped over and ends
    // the datagram.
    switch (GetData32()) {
      case 1:
        ReadExtendedSwitch();
        break;
      case 2:
        ReadExtendedRouter();
        break;
      case 3:
        if (x.datagramVersion == 2) {
          ReadExtendedGatewayV2();
        } else {
          ReadExtendedGateway();
        }
        break;
      case 4:
        ReadExtendedUser();
        break;
      case 5:
        ReadExtendedUrl();
        break;
      default:
        ReceiveError("unrecognized extended data tag");
    }
  }
  // Versions 2 and 4 pass on IPv4 samples only.
  if (x.gotIPV4 || x.gotIPV4Struct) cb_.callback_sflow_sample(layers_);
}

}  // namespace internal

// The layers live on this stack frame and point into the caller's datagram, so a callback must
// copy what it wants to keep. A length of zero or less is read as an empty datagram, which fails
// on the version word.
void sflow_decode(const uint8_t* datagram, int32_t length, Callbacks& callbacks) {
  SFSample layers[kSampleLayers];
  // ResetGroupB relies on this: it leaves alone the texts and the layers that no record has
  // written.
  std::memset(layers, 0, sizeof layers);
  SFSample& s = layers[0];
  const uint32_t n = length > 0 ? static_cast<uint32_t>(length) : 0;
  s.rawSample = datagram;
  s.rawSampleLen = n;
  s.vxlan_max_layer = 2;
  s.datap = datagram;
  s.endp = datagram + n;
  internal::Parser parser(layers, callbacks);
  // Only Abandon is caught; any other exception, such as one from a callback, goes on to the
  // caller.
  try {
    parser.ReadDatagram();
  } catch (const internal::Abandon&) {
    // The callback that abandons the datagram has been raised; nothing more is read.
  }
}

}  // namespace flow::sflow
