/*
 * Reads capture files with libpcap and hands each UDP datagram found to a callback.
 * ForEachUdpDatagram opens the file, checks its link type and passes every captured frame through
 * IpOf, which strips the link-layer header, and FromIp, which checks the IP and UDP headers and
 * builds the datagram. Frames that hold no usable UDP are skipped silently; only an unreadable
 * file or an unsupported link type is an error. LooksLikeCapture stands apart and looks only at a
 * file's first four bytes.
 */
#include "test/tools/flowdecode/pcap.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <span>

namespace flowdecode {
namespace {

uint16_t Big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string Address(int family, const uint8_t* addr, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, addr, text, sizeof text);
  return family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                            : std::string(text) + ":" + std::to_string(port);
}

// Hands the UDP datagram inside the IP packet `ip` to `fn`, if there is one.
void FromIp(std::span<const uint8_t> ip, const std::function<void(const UdpDatagram&)>& fn) {
  if (ip.empty()) return;
  int family = 0;
  const uint8_t *src = nullptr, *dst = nullptr;
  std::span<const uint8_t> udp;
  const int version = ip[0] >> 4;
  if (version == 4) {
    if (ip.size() < 20) return;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and
    // options make it longer.
    size_t header = (ip[0] & 0x0f) * 4u;
    uint16_t fragment = Big16(&ip[6]);
    // Only the fragment with offset 0 starts with a UDP header; in a later one, payload bytes
    // would be read as ports. Fragments are not reassembled, so a first fragment yields just its
    // own part.
    if (ip[9] != 17 || header < 20 || ip.size() < header || (fragment & 0x1fff) != 0) return;
    // The total length cuts off Ethernet padding: a 46-byte span with a total length of 30 leaves
    // 10 bytes of UDP. The captured size is the upper limit when the capture cut the packet short.
    size_t total = std::min<size_t>(Big16(&ip[2]), ip.size());
    if (total < header) return;
    family = AF_INET;
    src = &ip[12];
    dst = &ip[16];
    udp = ip.subspan(header, total - header);
  } else if (version == 6) {
    if (ip.size() < 40 || ip[6] != 17) return;  // UDP directly after the fixed header only
    family = AF_INET6;
    src = &ip[8];
    dst = &ip[24];
    udp = ip.subspan(40, std::min<size_t>(Big16(&ip[4]), ip.size() - 40));
  } else {
    return;
  }
  if (udp.size() < 8) return;
  UdpDatagram d;
  d.source_port = Big16(&udp[0]);
  d.destination_port = Big16(&udp[2]);
  d.source = Address(family, src, d.source_port);
  d.destination = Address(family, dst, d.destination_port);
  // Clamped to between 8 and the bytes present, so the end of the copy never lies before its
  // start. A length field of 0 gives an empty payload.
  size_t length = std::min<size_t>(std::max<size_t>(Big16(&udp[4]), 8), udp.size());
  d.payload.assign(udp.begin() + 8, udp.begin() + static_cast<std::ptrdiff_t>(length));
  fn(d);
}

// The IP packet of a link-layer frame, or an empty span.
std::span<const uint8_t> IpOf(int link_type, std::span<const uint8_t> frame) {
  auto by_ethertype = [&](uint16_t type, size_t offset) -> std::span<const uint8_t> {
    if ((type == 0x0800 || type == 0x86dd) && frame.size() >= offset) return frame.subspan(offset);
    return {};
  };
  switch (link_type) {
    case DLT_EN10MB: {
      // The type follows two 6-byte MAC addresses. Each VLAN tag moves it 4 bytes on, so with one
      // tag it is at 16 and the IP packet starts at 18.
      size_t offset = 12;
      while (frame.size() >= offset + 2) {
        uint16_t type = Big16(&frame[offset]);
        if (type == 0x8100 || type == 0x88a8) {
          offset += 4;
          continue;
        }
        return by_ethertype(type, offset + 2);
      }
      return {};
    }
    case DLT_LINUX_SLL:
      return frame.size() >= 16 ? by_ethertype(Big16(&frame[14]), 16) : std::span<const uint8_t>();
    case DLT_LINUX_SLL2:
      return frame.size() >= 20 ? by_ethertype(Big16(&frame[0]), 20) : std::span<const uint8_t>();
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
      return frame;
    case DLT_NULL:
    case DLT_LOOP:
      // The 4-byte address family is skipped unread, since FromIp takes the version from the
      // packet itself.
      return frame.size() >= 4 ? frame.subspan(4) : std::span<const uint8_t>();
    default:
      return {};
  }
}

}  // namespace

platform::Status ForEachUdpDatagram(const std::string& path,
                                    const std::function<void(const UdpDatagram&)>& fn) {
  char error[PCAP_ERRBUF_SIZE] = {};
  // The unique_ptr closes the capture on every return path below.
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> handle(pcap_open_offline(path.c_str(), error),
                                                    pcap_close);
  if (!handle) return platform::Fail("cannot read capture " + path + ": " + error);
  const int link_type = pcap_datalink(handle.get());
  // Keep this list in step with IpOf: a type accepted here but missing there would yield no
  // datagrams and no error.
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
    case DLT_NULL:
    case DLT_LOOP:
      break;
    default:
      return platform::Fail("capture " + path + " has unsupported link type " +
                            std::to_string(link_type));
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(handle.get(), &header, &data)) == 1) {
    // Uses caplen, the bytes actually stored, because the packet's original length may run past
    // the buffer. libpcap may reuse data on the next read, so FromIp copies the payload.
    FromIp(IpOf(link_type, {data, header->caplen}), fn);
  }
  // The end of the file also ends the loop but with another code, so only a real read error fails.
  // Datagrams before it have already reached fn.
  if (rc == PCAP_ERROR) {
    return platform::Fail("reading capture " + path + ": " + pcap_geterr(handle.get()));
  }
  return platform::Ok();
}

// A file that cannot be opened or is shorter than four bytes gives false. The bytes are compared
// in file order, so the result does not depend on the host's byte order.
bool LooksLikeCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t magic[4] = {};
  if (!in.read(reinterpret_cast<char*>(magic), 4)) return false;
  static constexpr uint8_t kMagics[][4] = {{0xd4, 0xc3, 0xb2, 0xa1},
                                           {0xa1, 0xb2, 0xc3, 0xd4},
                                           {0x4d, 0x3c, 0xb2, 0xa1},
                                           {0xa1, 0xb2, 0x3c, 0x4d},
                                           {0x0a, 0x0d, 0x0d, 0x0a}};
  for (const auto& m : kMagics) {
    if (std::memcmp(magic, m, 4) == 0) return true;
  }
  return false;
}

}  // namespace flowdecode
