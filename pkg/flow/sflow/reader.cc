// Bounded readers of the datagram, the error paths that abandon it, and the text helpers.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "pkg/flow/sflow/parser_internal.h"
#include "pkg/flow/sflow/sflow.h"

namespace flow::sflow {

// Moves a cursor through one datagram without passing its end. The readers here compare the wanted
// size with the bytes left before they advance; on a shortfall they report through a callback and
// throw Abandon, so the code after a reader can rely on its result. Variable-length data goes
// through SkipBytes, which rounds up to the wire's four-byte units and returns a pointer into the
// datagram, not a copy. printHex makes the dumps for the reports: it tests its size limit after
// each byte and breaks a line after index bytes_per_line.
std::string printHex(const uint8_t* bytes, int count, size_t buffer_size, int marker,
                     int bytes_per_line) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (count <= 0 || bytes == nullptr) return out;
  const size_t limit = buffer_size > 9 ? buffer_size - 9 : 0;
  out.reserve(std::min<size_t>(static_cast<size_t>(count) * 3 + 4, buffer_size));
  for (int i = 0; i < count; ++i) {
    if (marker > 0 && i == marker) out += "<*>-";
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
    if (bytes_per_line > 0 && i > 0 && i % bytes_per_line == 0) {
      out += '\n';
    } else if (i != count - 1) {
      out += '-';
    }
    if (out.size() >= limit) break;
  }
  return out;
}

// The upper 20 bits are the enterprise and the lower 12 the format: 0x1003 prints as 1:3.
std::string printTag(uint32_t tag) {
  return std::to_string(tag >> 12) + ":" + std::to_string(tag & 0xFFF);
}

// Strings are inserted whatever the verb; integers print in base 16 for x, otherwise in base 10. A
// lacking argument leaves %!d(MISSING) in the text, and surplus arguments are ignored.
std::string FormatMessage(std::string_view format, std::initializer_list<MessageArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const MessageArg& arg = *next++;
    char buf[32];
    const int base = verb == 'x' ? 16 : 10;
    if (const auto* s = std::get_if<std::string_view>(&arg)) {
      out += *s;
    } else if (const auto* u = std::get_if<uint64_t>(&arg)) {
      out.append(buf, std::to_chars(buf, buf + sizeof buf, *u, base).ptr);
    } else {
      out.append(buf, std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(arg), base).ptr);
    }
  }
  return out;
}

namespace internal {

[[gnu::noinline]] void ZeroBytes(void* p, size_t n) { std::memset(p, 0, n); }

namespace {

std::string DumpAll(const SFSample& s) {
  const int n = static_cast<int>(s.rawSampleLen);
  // With n as the line length no line break occurs, since the index stops at n - 1.
  return printHex(s.rawSample, n, kDumpBufferSize, 0, n);
}

}  // namespace

void Parser::EndOfStream(uint32_t at) {
  cb_.callback_sflow_bad_packet_IDump(kMsgEndOfStream, at, DumpAll(s()).c_str());
  throw Abandon{};
}

uint64_t Parser::GetData64() {
  // The high word needs its own statement, because the operands of | have no fixed evaluation
  // order.
  uint64_t high = GetData32();
  return high << 32 | GetData32();
}

void Parser::SkipWords(uint32_t n) {
  SFSample& x = s();
  const uint64_t left = static_cast<uint64_t>(x.endp - x.datap);
  // Reports the offset at which a word-by-word read would fail: with 6 bytes left at offset 100
  // and n = 2, that is 100 + 4 + 4 = 108.
  if (uint64_t{n} * 4 > left) EndOfStream(static_cast<uint32_t>(Offset() + (left / 4) * 4 + 4));
  x.datap += uint64_t{n} * 4;
}

const uint8_t* Parser::SkipBytes(uint64_t n) {
  SFSample& x = s();
  const uint64_t left = static_cast<uint64_t>(x.endp - x.datap);
  const uint64_t rounded = (n + 3) & ~uint64_t{3};
  if (n > x.rawSampleLen || n > left) {
    cb_.callback_sflow_bad_packet_IIIDump(kMsgEndOfStreamSkip, n, Offset(), x.rawSampleLen,
                                          DumpAll(x).c_str());
    throw Abandon{};
  }
  // The data fits but its padding does not: n = 5 with 6 bytes left needs 8.
  if (rounded > left) {
    cb_.callback_sflow_mispad_IIIDump(kMsgEndOfStreamPadding, n, Offset(), x.rawSampleLen,
                                      DumpAll(x).c_str());
    throw Abandon{};
  }
  const uint8_t* start = x.datap;
  x.datap += rounded;
  return start;
}

// Returns the length on the wire, even when the copy was cut to size - 1 characters.
uint32_t Parser::GetString(char* buffer, size_t size) {
  const uint32_t length = GetData32();
  const uint8_t* start = SkipBytes(length);
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min<size_t>(length, size - 1);
    std::memcpy(buffer, start, n);
    buffer[n] = '\0';
  }
  return length;
}

void Parser::GetAddress(SFLAddress* address) {
  address->type = GetData32();
  if (address->type == SFLADDRESSTYPE_IP_V4) {
    std::memcpy(address->address.ip_v4, SkipBytes(4), 4);
  } else {
    std::memcpy(address->address.ip_v6, SkipBytes(16), 16);
  }
}

const uint8_t* Parser::GetWordList(uint32_t* count) {
  *count = GetData32();
  // The 64-bit product keeps a count of 0x40000000 from wrapping to 0 bytes.
  return SkipBytes(uint64_t{*count} * 4);
}

// Drops the values but keeps the bounds checks. An 'm' moves 8 bytes, 6 of data and 2 of padding.
void Parser::ConsumeLayout(const char* layout) {
  uint32_t count;
  for (const char* p = layout; *p != '\0'; ++p) {
    switch (*p) {
      case 'w':
        GetData32();
        break;
      case 'q':
        GetData64();
        break;
      case 's':
        GetString(nullptr, 0);
        break;
      case 'm':
        SkipBytes(6);
        break;
      case 'u':
        SkipBytes(16);
        break;
      case 'a': {
        SFLAddress ignored;
        GetAddress(&ignored);
        break;
      }
      case 'l':
        GetWordList(&count);
        break;
    }
  }
}

void Parser::ReceiveError(const char* text) {
  const SFSample& x = s();
  const int n = static_cast<int>(std::min<uint32_t>(x.rawSampleLen, 32));
  const std::string dump =
      printHex(x.rawSample, n, kDumpBufferSize, static_cast<int>(Offset()), 32);
  cb_.callback_sflow_bad_packet_SS(kMsgErrorText, text, dump.c_str());
  throw Abandon{};
}

void Parser::LengthError(const char* kind, uint32_t expected, uint32_t found) {
  cb_.callback_sflow_bad_packet_SII(kMsgLengthError, kind, expected, found);
  throw Abandon{};
}

// `start` must be the position of the record's first content byte. Padding counts as consumed, so
// a declared length of 5 needs 8 bytes read.
void Parser::LengthCheck(const char* kind, const uint8_t* start, uint32_t length) {
  const uint64_t consumed = static_cast<uint64_t>(s().datap - start);
  const uint64_t expected = (uint64_t{length} + 3) & ~uint64_t{3};
  if (consumed != expected) LengthError(kind, length, static_cast<uint32_t>(consumed));
}

void Parser::UnknownRecord(const char* kind, uint32_t tag, uint32_t length) {
  const std::string tag_text = printTag(tag);
  cb_.callback_sflow_unknown_warning(kMsgSkippingUnknown, kind, tag_text.c_str(), length);
  SkipBytes(length);
}

}  // namespace internal
}  // namespace flow::sflow
