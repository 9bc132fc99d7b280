// The callbacks through which sflow_decode reports what it finds in a datagram.
//
// They run on the decoding task, inside sflow_decode, in the order in which the parser meets their
// causes. Every text argument is zero-terminated and valid only during the call; a `dump` is a hex
// dump of datagram bytes (printHex). A `format` argument is the message text, with its arguments
// following in order; FormatMessage renders the two into one line.
//
// Every bad-packet and mispadding callback abandons the datagram: nothing further is read or
// reported, and a receiver must reject the whole datagram, samples passed on before the error
// included. Warnings and the MPLS callbacks leave the datagram valid.
#pragma once

#include <cstdint>

#include "pkg/flow/sflow/sflow_types.h"

namespace flow::sflow {

class Callbacks {
 public:
  virtual ~Callbacks() = default;

  // A flow sample passed all its checks and carries IP data. `layers` points at the three sample
  // layers (outer packet, then up to two VXLAN-encapsulated packets). The return value is ignored.
  virtual int callback_sflow_sample(const SFSample* layers) = 0;

  // An extended MPLS tunnel, VC, FTN or LDP FEC record was read (before the sample's own callback).
  virtual void callback_sflow_mpls_tunnel() = 0;
  virtual void callback_sflow_mpls_vc() = 0;
  virtual void callback_sflow_mpls_ftn() = 0;
  virtual void callback_sflow_mpls_ldp_fec() = 0;

  // A flow or counter record of an unknown tag was skipped: "skipping unknown %s: %s len=%d" with
  // the record kind, the tag text ("enterprise:format") and the record length.
  virtual void callback_sflow_unknown_warning(const char* format, const char* kind, const char* tag,
                                              uint32_t length) = 0;
  // A sampled Ethernet frame carries neither IPv4 nor IPv6.
  virtual void callback_sflow_non_ip_warning(uint32_t ethertype, const char* dump) = 0;

  // Structural error with a text: "Error: %s %s", the text and a dump of the first 32 bytes.
  virtual void callback_sflow_bad_packet_SS(const char* format, const char* text,
                                            const char* dump) = 0;
  // A record or sample length does not match what was read:
  // "%s length error (expected %d, found %d)".
  virtual void callback_sflow_bad_packet_SII(const char* format, const char* kind,
                                             uint32_t expected, uint32_t found) = 0;
  // The datagram ends before its declared number of samples:
  // "unexpected end of datagram after sample %d of %d".
  virtual void callback_sflow_bad_packet_II(const char* format, uint32_t index, uint32_t count) = 0;
  // A word read would pass the end: "Unexpected end of stream at byte %d".
  virtual void callback_sflow_bad_packet_IDump(const char* format, uint32_t offset,
                                               const char* dump) = 0;
  // A skip of n bytes would pass the end:
  // "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message". n is 64-bit
  // because a word list's byte length (4 x count) is computed without overflow.
  virtual void callback_sflow_bad_packet_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                                 uint32_t length, const char* dump) = 0;
  // Only the padding of a skip would pass the end (same numbers, "; probably a padding error").
  virtual void callback_sflow_mispad_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                             uint32_t length, const char* dump) = 0;
  // A version-5 sample of a type other than 1 to 4: "Encountered unknown sample-type %s on byte
  // %d, %d'th sample; probably a previous mispadded element".
  virtual void callback_sflow_mispad_SIIDump(const char* format, const char* tag, uint32_t offset,
                                             uint32_t index, const char* dump) = 0;

  // Tap for tools: called after every sample that was read completely, flow or counter, whether
  // or not it was passed on. Not part of the decoding contract; the default does nothing.
  virtual void OnSampleRead(const SFSample& layer0) {}
};

}  // namespace flow::sflow
