#include "pkg/zyproxy/ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace zyproxy {

IpAddr IpAddr::V4(std::span<const uint8_t, 4> b) {
  IpAddr a;
  std::memcpy(a.b_.data(), b.data(), 4);
  a.len_ = 4;
  return a;
}

IpAddr IpAddr::V6(std::span<const uint8_t, 16> b) {
  IpAddr a;
  std::memcpy(a.b_.data(), b.data(), 16);
  a.len_ = 16;
  return a;
}

IpAddr IpAddr::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return V4(b.first<4>());
  if (b.size() == 16) return V6(b.first<16>());
  return {};
}

IpAddr IpAddr::FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    return V4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return V4(std::span<const uint8_t, 4>(p + 12, 4));
    return V6(std::span<const uint8_t, 16>(p, 16));
  }
  return {};
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return V4(std::span<const uint8_t, 4>(buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return V6(std::span<const uint8_t, 16>(buf, 16));
  return std::nullopt;
}

std::string IpAddr::String() const {
  char out[INET6_ADDRSTRLEN] = {0};
  if (len_ == 4) {
    inet_ntop(AF_INET, b_.data(), out, sizeof out);
  } else if (len_ == 16) {
    inet_ntop(AF_INET6, b_.data(), out, sizeof out);
  }
  return out;
}

size_t IpAddr::Hash::operator()(const IpAddr& a) const {
  // FNV-1a over the significant bytes and the length.
  uint64_t h = 1469598103934665603ull ^ a.len_;
  for (uint8_t i = 0; i < a.len_; ++i) {
    h ^= a.b_[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace zyproxy
