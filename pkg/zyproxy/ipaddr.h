// An IP address without a port, as the proxy keys its sources: IPv4 or IPv6, held in place so
// that routing a datagram allocates nothing. The zero value is invalid.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zyproxy {

class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr V4(std::span<const uint8_t, 4> b);
  static IpAddr V6(std::span<const uint8_t, 16> b);
  // 4 or 16 bytes; anything else gives the invalid address.
  static IpAddr FromBytes(std::span<const uint8_t> b);
  // From a socket address; an IPv4-mapped IPv6 address becomes the plain IPv4 address.
  static IpAddr FromSockaddr(const sockaddr_storage& sa);
  // Dotted or colon text; none when it does not parse.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  std::span<const uint8_t> Bytes() const { return {b_.data(), len_}; }
  // "192.0.2.1", "2001:db8::1"; the empty text for the invalid address.
  std::string String() const;

  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    return a.len_ == b.len_ && a.b_ == b.b_;
  }
  // IPv4 before IPv6, then by their bytes: for ordered tables, whose lookups no choice of
  // addresses makes slower than logarithmic.
  friend bool operator<(const IpAddr& a, const IpAddr& b) {
    return a.len_ != b.len_ ? a.len_ < b.len_ : a.b_ < b.b_;
  }

  struct Hash {
    size_t operator()(const IpAddr& a) const;
  };

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

}  // namespace zyproxy
