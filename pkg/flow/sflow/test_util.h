// Test helpers: a builder of sFlow wire data and a receiver that records every callback.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/flow/sflow/callbacks.h"
#include "pkg/flow/sflow/sflow.h"

namespace flow::sflow::testing {

// Big-endian words, 64-bit numbers, padded strings and bytes.
class Xdr {
 public:
  Xdr() = default;
  // Shifts by 24, 16, 8 and 0, so the top byte goes first; `s` has to be signed, or the loop would
  // never end.
  Xdr& W(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Xdr& Q(uint64_t v) { return W(static_cast<uint32_t>(v >> 32)).W(static_cast<uint32_t>(v)); }
  // Bytes followed by zero padding up to a word.
  Xdr& Bytes(std::span<const uint8_t> bytes) {
    // The padding follows from the size of the whole buffer, not of `bytes`: from a word boundary,
    // 5 bytes get 3 zeros and 4 get none.
    b.insert(b.end(), bytes.begin(), bytes.end());
    while (b.size() % 4 != 0) b.push_back(0);
    return *this;
  }
  Xdr& Bytes(std::initializer_list<uint8_t> bytes) {
    return Bytes(std::span<const uint8_t>(bytes.begin(), bytes.size()));
  }
  // The length word counts the text without its padding: "abc" becomes 00 00 00 03 61 62 63 00.
  Xdr& Str(std::string_view s) {
    W(static_cast<uint32_t>(s.size()));
    return Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Adds exactly `n` bytes without padding, so an `n` that is not a multiple of 4 takes the buffer
  // off its word boundary.
  Xdr& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Xdr& Add(const Xdr& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
  // A tag, the body's length and the body.
  Xdr& Tlv(uint32_t tag, const Xdr& body) {
    // The length includes the body's padding but not the 8 bytes of tag and length.
    return W(tag).W(static_cast<uint32_t>(body.b.size())).Add(body);
  }
  size_t size() const { return b.size(); }
  std::vector<uint8_t> b;
};

inline uint32_t Be32(const uint8_t* p) {
  // The bytes are widened to unsigned before their shift; a p[0] of 0x80 or more would otherwise
  // reach an int's sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline Xdr Addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Xdr().W(1).Bytes({a, b, c, d});
}

// A version-5 datagram from agent 10.0.0.1 holding `samples` (each a tagged sample).
inline std::vector<uint8_t> Datagram5(std::initializer_list<Xdr> samples, int declared = -1) {
  Xdr d;
  // After the agent come the sub-agent id, the sequence number and the uptime; with the sample
  // count the header takes 28 bytes.
  d.W(5).Add(Addr4(10, 0, 0, 1)).W(0).W(7).W(1000);
  // A negative `declared` writes the true count; other values are written as given, so that a
  // datagram can announce more samples than it holds.
  d.W(declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(samples.size()));
  for (const Xdr& s : samples) d.Add(s);
  return d.b;
}

// Where a flow sample comes from and how it was sampled.
struct SampleSource {
  uint32_t source_id = 0x00000003;  // class 0, index 3
  uint32_t input = 3;
  uint32_t output = 4;
  uint32_t rate = 100;
};

// A compact version-5 flow sample with its records (each a Tlv).
inline Xdr FlowSample(const SampleSource& src, std::initializer_list<Xdr> records) {
  Xdr body;
  // Eight fixed words precede the records, so an empty list gives a 32-byte body with a record
  // count of 0.
  body.W(1)  // sequence number
      .W(src.source_id)
      .W(src.rate)
      .W(5000)  // sample pool
      .W(0)     // drops
      .W(src.input)
      .W(src.output)
      .W(static_cast<uint32_t>(records.size()));
  for (const Xdr& r : records) body.Add(r);
  return Xdr().Tlv(1, body);
}
inline Xdr FlowSample(std::initializer_list<Xdr> records) {
  return FlowSample(SampleSource{}, records);
}

inline Xdr CounterSample(std::initializer_list<Xdr> records) {
  Xdr body;
  body.W(9).W(0x00000003).W(static_cast<uint32_t>(records.size()));
  for (const Xdr& r : records) body.Add(r);
  return Xdr().Tlv(2, body);
}

// An IPv4 data record (flow record 3).
inline Xdr Ipv4Record(uint32_t protocol, uint32_t tcp_flags, uint32_t sport = 1234,
                      uint32_t dport = 80) {
  Xdr body;
  // The addresses are bare here, without the type word that Addr4 writes, which makes the body 32
  // bytes.
  body.W(1500).W(protocol).Bytes({192, 0, 2, 1}).Bytes({198, 51, 100, 2});
  body.W(sport).W(dport).W(tcp_flags).W(0x20);
  return Xdr().Tlv(3, body);
}

// A sampled header record (flow record 1) of a version-5 datagram.
inline Xdr HeaderRecord(uint32_t protocol, const std::vector<uint8_t>& frame,
                        uint32_t frame_length = 0) {
  // With `frame_length` 0 the reported length is the frame plus the 4 bytes given as stripped: 60
  // becomes 64. The size word holds the unpadded size while Tlv counts the padding: a 61-byte
  // frame gives a body of 16 + 64 = 80.
  Xdr body;
  body.W(protocol)
      .W(frame_length != 0 ? frame_length : static_cast<uint32_t>(frame.size() + 4))
      .W(4)
      .W(static_cast<uint32_t>(frame.size()))
      .Bytes(frame);
  return Xdr().Tlv(1, body);
}

// Packet bytes, built front to back.
class Frame {
 public:
  // No method here pads, unlike Xdr::Bytes, so headers follow each other directly: an IPv4 header
  // after Ethernet() starts at offset 14.
  Frame& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Frame& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  Frame& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v));
  }
  Frame& Raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Frame& Add(const Frame& other) {
    b.insert(b.end(), other.b.begin(), other.b.end());
    return *this;
  }
  Frame& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Ethernet II with the given type; MACs 02:00:00:00:00:01 (dst) and 02:00:00:00:00:02 (src).
  Frame& Ethernet(uint16_t type) {
    return Raw({2, 0, 0, 0, 0, 1}).Raw({2, 0, 0, 0, 0, 2}).U16(type);
  }
  Frame& Ipv4(uint8_t protocol, std::array<uint8_t, 4> src = {10, 1, 1, 1},
              std::array<uint8_t, 4> dst = {10, 2, 2, 2}, uint16_t fragment = 0,
              uint8_t tos = 0x10) {
    // 0x45 is version 4 with a header of 5 words, 20 bytes. The total length stays 100 and the
    // checksum 0 whatever follows. `fragment` is the raw flags-and-offset field, whose offset
    // counts 8-byte units: 1 means byte 8.
    U8(0x45).U8(tos).U16(100).U16(0).U16(fragment).U8(64).U8(protocol).U16(0);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    return *this;
  }
  Frame& Tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
    // 0x50 gives a header of 5 words, so no options; the last U32 fills checksum and urgent
    // pointer, making 20 bytes.
    return U16(sport).U16(dport).U32(1).U32(0).U8(0x50).U8(flags).U16(1024).U32(0);
  }
  // `length` counts the 8 header bytes, so the default announces an empty payload; it is not
  // adjusted to what is added later.
  Frame& Udp(uint16_t sport, uint16_t dport, uint16_t length = 8) {
    return U16(sport).U16(dport).U16(length).U16(0);
  }
  std::vector<uint8_t> b;
};

// Records every callback as one line of text, in order; samples are copied with their layers.
class Recorder : public Callbacks {
 public:
  int callback_sflow_sample(const SFSample* layers) override {
    events.push_back("sample");
    // The copies keep their pointers, which dangle once Decode has freed its buffer; tests must
    // read `communities` and `as_paths` instead. `layers` must hold three elements.
    samples.push_back({layers[0], layers[1], layers[2]});
    // References into the datagram die with the decode: keep copies of what they point at.
    std::vector<uint32_t> words;
    // The length counts words, hence the step of 4 bytes; with 0 the pointer is not read.
    for (uint32_t i = 0; i < layers[0].communities_len; ++i) {
      words.push_back(Be32(layers[0].communities + 4 * i));
    }
    // Pushed also when empty, so that one index means the same sample here, in `as_paths` and in
    // `samples`.
    communities.push_back(words);
    words.clear();
    for (uint32_t i = 0; i < layers[0].dst_as_path_len; ++i) {
      words.push_back(Be32(layers[0].dst_as_path + 4 * i));
    }
    as_paths.push_back(words);
    return 0;
  }
  void callback_sflow_mpls_tunnel() override { events.push_back("mpls_tunnel"); }
  void callback_sflow_mpls_vc() override { events.push_back("mpls_vc"); }
  void callback_sflow_mpls_ftn() override { events.push_back("mpls_ftn"); }
  void callback_sflow_mpls_ldp_fec() override { events.push_back("mpls_ldp_fec"); }
  void callback_sflow_unknown_warning(const char* format, const char* kind, const char* tag,
                                      uint32_t length) override {
    // The conversion picks the unsigned alternative of MessageArg; a plain uint32_t would fit both
    // number types and not compile.
    events.push_back("warning: " + FormatMessage(format, {kind, tag, uint64_t{length}}));
  }
  void callback_sflow_non_ip_warning(uint32_t ethertype, const char* dump) override {
    events.push_back("non_ip: " + std::to_string(ethertype));
    dumps.push_back(dump);
  }
  void callback_sflow_bad_packet_SS(const char* format, const char* text,
                                    const char* dump) override {
    // The dump is also an argument of the format, so its text can appear in the event as well as
    // in `dumps`.
    events.push_back("bad: " + FormatMessage(format, {text, dump}));
    dumps.push_back(dump);
  }
  void callback_sflow_bad_packet_SII(const char* format, const char* kind, uint32_t expected,
                                     uint32_t found) override {
    events.push_back("bad: " + FormatMessage(format, {kind, uint64_t{expected}, uint64_t{found}}));
  }
  void callback_sflow_bad_packet_II(const char* format, uint32_t index, uint32_t count) override {
    events.push_back("bad: " + FormatMessage(format, {uint64_t{index}, uint64_t{count}}));
  }
  void callback_sflow_bad_packet_IDump(const char* format, uint32_t offset,
                                       const char* dump) override {
    events.push_back("bad: " + FormatMessage(format, {uint64_t{offset}}));
    dumps.push_back(dump);
  }
  void callback_sflow_bad_packet_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                         uint32_t length, const char* dump) override {
    events.push_back("bad: " + FormatMessage(format, {n, uint64_t{offset}, uint64_t{length}}));
    dumps.push_back(dump);
  }
  void callback_sflow_mispad_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                     uint32_t length, const char* dump) override {
    events.push_back("mispad: " + FormatMessage(format, {n, uint64_t{offset}, uint64_t{length}}));
    dumps.push_back(dump);
  }
  void callback_sflow_mispad_SIIDump(const char* format, const char* tag, uint32_t offset,
                                     uint32_t index, const char* dump) override {
    events.push_back("mispad: " + FormatMessage(format, {tag, uint64_t{offset}, uint64_t{index}}));
    dumps.push_back(dump);
  }
  void OnSampleRead(const SFSample& layer0) override { ++samples_read; }

  std::vector<std::string> events;
  std::vector<std::array<SFSample, 3>> samples;
  std::vector<std::vector<uint32_t>> communities;  // per sample
  std::vector<std::vector<uint32_t>> as_paths;     // per sample (version-2 gateway)
  // Filled just by the callbacks that carry a dump, so its indices need not match those of
  // `events`.
  std::vector<std::string> dumps;
  int samples_read = 0;
};

// Decodes from an exact-size heap copy, so that AddressSanitizer sees any read past the end.
inline Recorder Decode(const std::vector<uint8_t>& datagram) {
  Recorder r;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size() + (datagram.empty() ? 1 : 0)]);
  // An empty vector's data() may be null, which memcpy does not accept even for 0 bytes.
  if (!datagram.empty()) std::memcpy(copy.get(), datagram.data(), datagram.size());
  sflow_decode(copy.get(), static_cast<int32_t>(datagram.size()), r);
  return r;
}

}  // namespace flow::sflow::testing
