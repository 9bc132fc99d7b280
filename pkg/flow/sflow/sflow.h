// The sFlow datagram parser: reads one sFlow v2, v4 or v5 datagram, checks its whole structure
// (every length, padding and count against the bytes present) and reports what it finds through
// Callbacks. It allocates nothing on its success path and keeps no state between datagrams apart
// from the process-wide notice sink (notices.h).
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/flow/sflow/callbacks.h"
#include "pkg/flow/sflow/sflow_types.h"

namespace flow::sflow {

// Parses one datagram and raises its callbacks; returns normally also when the datagram is
// abandoned. The bytes must stay unchanged until the call returns. Call it from one task at a time
// per Callbacks receiver; the parser itself is reentrant.
void sflow_decode(const uint8_t* datagram, int32_t length, Callbacks& callbacks);
inline void sflow_decode(std::span<const uint8_t> datagram, Callbacks& callbacks) {
  sflow_decode(datagram.data(), static_cast<int32_t>(std::min<size_t>(datagram.size(), INT32_MAX)),
               callbacks);
}

// Hex dump of `count` bytes: each byte as two upper-case digits followed by "-", the last one by
// nothing, and a byte whose index is a non-zero multiple of `bytes_per_line` by a line feed
// instead. When `marker` > 0, "<*>-" goes in front of the byte of that index. The dump stops after
// the byte at which it reached `buffer_size` - 9 characters (a 6,000-byte buffer shows at most
// 1,997 bytes). A count of 0 or less gives an empty text.
std::string printHex(const uint8_t* bytes, int count, size_t buffer_size, int marker,
                     int bytes_per_line);

// Buffer size of the parser's error dumps.
inline constexpr size_t kDumpBufferSize = 6000;

// The text form of a tag word: "enterprise:format".
std::string printTag(uint32_t tag);

// One argument of a callback message.
using MessageArg = std::variant<int64_t, uint64_t, std::string_view>;

// Renders a callback's format with its arguments: each %d, %u or %x takes the next number (in
// decimal or lower-case hexadecimal), each %s the next text, "%%" is a percent sign. Numbers print
// as their own type (an unsigned 32-bit value never comes out negative).
std::string FormatMessage(std::string_view format, std::initializer_list<MessageArg> args);

// Message texts raised by the parser, for receivers that tell them apart.
inline constexpr const char* kMsgErrorText = "Error: %s %s";
inline constexpr const char* kMsgLengthError = "%s length error (expected %d, found %d)";
inline constexpr const char* kMsgEndOfDatagram = "unexpected end of datagram after sample %d of %d";
inline constexpr const char* kMsgEndOfStream = "Unexpected end of stream at byte %d";
inline constexpr const char* kMsgEndOfStreamSkip =
    "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message";
inline constexpr const char* kMsgEndOfStreamPadding =
    "Unexpected end of stream skipping %d bytes from byte %d in a %d-byte message; probably a "
    "padding error";
inline constexpr const char* kMsgUnknownSampleType =
    "Encountered unknown sample-type %s on byte %d, %d'th sample; probably a previous mispadded "
    "element";
inline constexpr const char* kMsgSkippingUnknown = "skipping unknown %s: %s len=%d";

}  // namespace flow::sflow
