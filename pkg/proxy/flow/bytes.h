// Datagram bytes passed by reference from the listener to the client socket.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace proxy::flow {

// A view of bytes and the owner that keeps them alive. Copies share the bytes; nobody writes to
// them once they are shared.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> view;

  // Takes `bytes` over.
  static SharedBytes From(std::vector<uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return SharedBytes{owned, std::span<const uint8_t>(owned->data(), owned->size())};
  }
  // A view of bytes that outlive every copy (static data, or a caller that guarantees it).
  static SharedBytes Borrow(std::span<const uint8_t> bytes) { return SharedBytes{nullptr, bytes}; }

  size_t size() const { return view.size(); }
  const uint8_t* data() const { return view.data(); }
};

// Bytes as a bracketed list of decimal values separated by blanks: [0 9 0 0].
std::string FormatBytes(std::span<const uint8_t> bytes);
// Formats as FormatBytes does, only when the text is needed: fmt::format("{}", ByteList{b}).
struct ByteList {
  std::span<const uint8_t> bytes;
};

// Bytes as lower-case hexadecimal without separators.
std::string HexBytes(std::span<const uint8_t> bytes);

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace proxy::flow

template <>
struct fmt::formatter<proxy::flow::ByteList> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const proxy::flow::ByteList& b, Context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (size_t i = 0; i < b.bytes.size(); ++i) {
      if (i > 0) *out++ = ' ';
      out = fmt::format_to(out, "{}", b.bytes[i]);
    }
    *out++ = ']';
    return out;
  }
};
