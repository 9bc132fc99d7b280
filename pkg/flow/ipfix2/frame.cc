// Element 315 (dataLinkFrameSection): the first bytes of a sampled frame read into the record.
#include <fmt/format.h>

#include "pkg/flow/ipfix2/internal.h"

namespace flow::ipfix2 {

namespace tr = netflow::translate;

namespace {

// A sixth tag is not skipped: its 0x8100 is then taken as the ethertype and the frame is rejected
// as not IP.
constexpr size_t kMax8021qVlanNesting = 5;
// The most IPv6 extension headers followed before the transport header.
constexpr int kMaxIpv6ExtensionHeaders = 8;

bool IsIpv6ExtensionHeader(uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 51 || next == 60;
}

}  // namespace

// Returns false when the value is not raw bytes or the frame does not parse. In the second case,
// fields set before the error stay in the record.
bool IPFix::ProcessDataLinkFrameSection(zyflow::BVF& r, const tr::Value* v, RecordState& st,
                                        std::span<const uint8_t> datagram) {
  const auto* raw = v == nullptr ? nullptr : std::get_if<tr::RawBytes>(v);
  if (raw == nullptr) {
    badFieldType_->LogOnceAndUpdateMetric(
        "ipfix parser returned unexpected type for field {}: expected {}, but got {} ({}): {}",
        "dataLinkFrameSectionID", "bytes", KindText{v}, ValueText{v}, ByteList{datagram});
    return false;
  }
  if (auto err = ParseEthernetHeader(r, raw->bytes, st)) {
    parseFailed315_->LogOnceAndUpdateMetric("error parsing 315 field: {}", *err);
    return false;
  }
  r.SetInPkts(1);
  // Without a byte count, the length of the section stands in, which can be less than the whole
  // frame's since only its first bytes are carried.
  if (r.InBytes() == 0) {
    r.SetInBytes(raw->bytes.size());
    st.inBytesSet = true;
    missingField312_->LogOnceAndUpdateMetric(
        "Parsed ipfix field 315 (dataLinkFrameSection) but flow missing field 312 "
        "(dataLinkFrameSize");
  }
  return true;
}

// Walks the headers outermost first and returns an error text, or nothing on success. A section
// that ends before a full IP header still succeeds, with protocol 0 and no addresses or ports.
std::optional<std::string> IPFix::ParseEthernetHeader(zyflow::BVF& r,
                                                      std::span<const uint8_t> frame,
                                                      RecordState& st) {
  const size_t len = frame.size();
  const uint8_t* d = frame.data();
  if (d == nullptr) return "data value was nil";
  if (len < 14) {
    return fmt::format("len(data) not large enough. Can not contain ethernet header. Len: {}", len);
  }
  r.SetDstEthMac(Be48(d));
  r.SetSrcEthMac(Be48(d + 6));

  size_t t = 12;
  size_t tags = 0;
  // t stands on the ethertype. The six bytes asked for are the 4-byte tag and the ethertype after
  // it, so the read below the loop stays in range. One tag moves t from 12 to 16, and the next
  // header starts at 18.
  while (len >= t + 6 && d[t] == 0x81 && d[t + 1] == 0x00 && tags < kMax8021qVlanNesting) {
    // The VLAN id is the low 12 bits of the tag control; priority and drop-eligible bits go.
    if (tags == 0) r.SetVlanIn(Be16(d + t + 2) & 0x0FFF);
    t += 4;
    ++tags;
  }
  uint16_t ethertype = Be16(d + t);
  size_t o = t + 2;

  if (ethertype == 0x8847) {
    for (int k = 0;; ++k) {
      // Four bytes of label entry and one more, because the byte after the bottom entry is read
      // for the IP version. This check also ends a stack that has no bottom.
      if (len < o + 5) return "failed to parse mpls headers: buffer to small";
      const uint32_t label =
          ((uint32_t{d[o]} << 16) | (uint32_t{d[o + 1]} << 8) | uint32_t{d[o + 2]}) >> 4;
      const bool bottom = (d[o + 2] & 0x01) != 0;
      o += 4;
      if (bottom) {
        // MPLS does not name its payload, so the first nibble decides. Any value but 4 or 6 leaves
        // the ethertype at 0x8847, which fails below.
        const uint8_t version = d[o] >> 4;
        if (version == 4) ethertype = 0x0800;
        if (version == 6) ethertype = 0x86DD;
      }
      // The first three labels go to elements 70, 71 and 72; deeper ones are only stepped over.
      if (k < 3 && customCols_ != nullptr) {
        if (const auto* columns = Columns(0, static_cast<uint16_t>(70 + k))) {
          for (const auto& col : *columns) {
            uint32_t value = label;
            if (col.Bitfield) {
              // Shifting a 32-bit value by 32 or more is undefined, so bounds that would do so
              // yield 0 instead.
              if (col.High == 0 || col.High > 32) {
                value = 0;
              } else {
                value = col.Low >= 32 ? 0 : (label << col.Low) >> col.Low;
                value >>= 32 - col.High;
              }
            }
            if (auto id = customCols_->LookupColumn(col.ColumnName)) {
              st.customs.Put(*id, Custom::Uint32(value));
              st.customFieldSet = true;
            }
          }
        }
      }
      if (bottom) break;
    }
  }

  uint8_t p = 0;
  bool ports = true;  // false for a fragment that is not the first
  if (ethertype == 0x0800) {
    if (len >= o + 20) {
      const size_t ihl = d[o] & 0x0F;
      if (ihl < 5) return fmt::format("invalid IPv4 header length: {} words", ihl);
      p = d[o + 9];
      r.SetIpv4SrcAddr(Be32(d + o + 12));
      r.SetIpv4DstAddr(Be32(d + o + 16));
      st.srcAddrSet = true;
      st.dstAddrSet = true;
      r.SetTos(d[o + 1]);
      // The low 13 bits are the fragment offset; only a fragment at offset 0 carries the transport
      // header.
      if ((Be16(d + o + 6) & 0x1FFF) != 0) ports = false;
      o += ihl * 4;  // options included
    }
  } else if (ethertype == 0x86DD) {
    if (len >= o + 40) {
      p = d[o + 6];
      r.SetIpv6SrcAddr(frame.subspan(o + 8, 16));
      r.SetIpv6DstAddr(frame.subspan(o + 24, 16));
      st.srcAddrSet = true;
      st.dstAddrSet = true;
      o += 40;
      for (int i = 0; i < kMaxIpv6ExtensionHeaders && IsIpv6ExtensionHeader(p); ++i) {
        if (len < o + 8) {
          ports = false;  // the transport header is not in the frame section
          break;
        }
        const uint8_t next = d[o];
        size_t size = 0;
        if (p == 44) {
          size = 8;
          if ((Be16(d + o + 2) >> 3) != 0) ports = false;
        } else if (p == 51) {
          // This header counts 4-byte words less two, so a length byte of 4 means 24 bytes. The
          // others below count 8-byte units after the first, so 0 means 8 bytes.
          size = (size_t{d[o + 1]} + 2) * 4;
        } else {
          size = (size_t{d[o + 1]} + 1) * 8;
        }
        p = next;
        // May step past the end of the section; the length checks on o before each later read
        // catch that.
        o += size;
      }
      // Still on an extension header after the limit, so o is not at a transport header.
      if (IsIpv6ExtensionHeader(p)) ports = false;
    }
  } else {
    return "could not parse IP info from flow";
  }

  if (ports && len >= o + 4 && (p == 6 || p == 17)) {
    r.SetL4SrcPort(Be16(d + o));
    r.SetL4DstPort(Be16(d + o + 2));
  }
  // Checked apart from the ports, since a section can end after them but before the flags at byte
  // 13.
  if (ports && o + 13 < len && p == 6) r.SetTcpFlags(d[o + 13]);
  r.SetProtocol(p);
  return std::nullopt;
}

}  // namespace flow::ipfix2
