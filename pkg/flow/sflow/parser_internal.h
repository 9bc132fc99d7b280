// The parser's reading state and record readers, shared by its source files. Not for use outside
// this directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pkg/flow/sflow/callbacks.h"
#include "pkg/flow/sflow/sflow_types.h"

namespace flow::sflow::internal {

// Thrown after a bad-packet or mispadding callback was raised; caught by sflow_decode. It never
// leaves the library.
struct Abandon {};

inline uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Clears n bytes through the C library's memset. Kept out of line on purpose: for the constant
// sizes of the per-sample reset the compiler would inline `rep stos`, whose start-up cost made
// that reset a tenth of decoding a sample.
void ZeroBytes(void* p, size_t n);

// One decode: the three layers and the receiver. Every reader checks the bytes left in the
// datagram before it uses them; a failure raises its callback and throws Abandon.
class Parser {
 public:
  Parser(SFSample* layers, Callbacks& callbacks) : layers_(layers), cb_(callbacks) {}

  void ReadDatagram();

  // ---- basic readers (reader.cc)
  // Inline: the parser reads most of a datagram one word at a time.
  uint32_t GetData32() {
    SFSample& x = s();
    if (x.endp - x.datap < 4) [[unlikely]]
      EndOfStream(Offset() + 4);
    const uint32_t v = LoadBe32(x.datap);
    x.datap += 4;
    return v;
  }
  uint64_t GetData64();
  // Advances by n rounded up to a word and returns where the skip started.
  const uint8_t* SkipBytes(uint64_t n);
  // A length word, then that many bytes and their padding. With a buffer, copies at most size - 1
  // bytes and a zero. Returns the declared length.
  uint32_t GetString(char* buffer, size_t size);
  void GetAddress(SFLAddress* address);
  // A count word, then count words skipped as one block; returns their first byte.
  const uint8_t* GetWordList(uint32_t* count);
  // Reads and drops n words exactly as n single-word reads would (same failure offset).
  void SkipWords(uint32_t n);
  // Reads a record of a consumed-only layout: 'w' word (or float), 'q' 64-bit number, 's' string,
  // 'm' MAC address (6 bytes and padding), 'u' 16 bytes, 'a' address, 'l' word list.
  void ConsumeLayout(const char* layout);
  [[noreturn]] void ReceiveError(const char* text);
  [[noreturn]] void LengthError(const char* kind, uint32_t expected, uint32_t found);
  // Checks that the bytes read since `start` equal `length` rounded up to a word.
  void LengthCheck(const char* kind, const uint8_t* start, uint32_t length);
  void UnknownRecord(const char* kind, uint32_t tag, uint32_t length);

  uint32_t Offset() const { return static_cast<uint32_t>(s().datap - s().rawSample); }
  SFSample& s() { return layers_[0]; }
  const SFSample& s() const { return layers_[0]; }
  SFSample* layers() { return layers_; }
  Callbacks& cb() { return cb_; }

  // ---- samples (parser.cc)
  void ReadFlowSample(bool expanded);
  void ReadFlowSampleV2V4();
  void ResetGroupB();

  // ---- flow records (flow_records.cc)
  // Reads one version-5 flow record body of `tag`; false when the tag is unknown.
  bool ReadFlowRecord(uint32_t tag);
  void ReadFlowSampleEthernet();
  void ReadFlowSampleIPv4();
  void ReadFlowSampleIPv6();
  void ReadExtendedSwitch();
  void ReadExtendedRouter();
  void ReadExtendedGateway();
  void ReadExtendedGatewayV2();
  void ReadExtendedUser();
  void ReadExtendedUrl();
  void ReadExtendedMpls();
  void ReadExtendedNat();
  void ReadExtendedMplsVC();
  void ReadExtendedSocket4();
  void ReadExtendedSocket6();
  void ReadExtendedTcpInfo();

  // ---- sampled header (sampled_header.cc)
  void ReadFlowSampleHeader();

  // ---- counter samples (counter_records.cc)
  void ReadCountersSample(bool expanded);
  void ReadCountersSampleV2V4();
  bool ReadCounterRecord(uint32_t tag, uint32_t length);
  void ReadCountersGeneric();

 private:
  [[noreturn]] void EndOfStream(uint32_t at);

  SFSample* layers_;
  Callbacks& cb_;
};

// Decoders of a sampled header, on one layer; none reads outside the layer's header bytes.
// `layers` is the array of three; `layer` the one to decode.
void DecodeLinkLayer(SFSample* layers, int layer, Callbacks& cb);
void Decode80211Mac(SFSample& layer);
void DecodeIPV4(SFSample* layers, int layer, Callbacks& cb);
void DecodeIPV6(SFSample* layers, int layer, Callbacks& cb);

}  // namespace flow::sflow::internal
