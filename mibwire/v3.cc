// The SNMPv3 message layer: msgGlobalData, the security-parameter block and the scoped PDU,
// both ways, and the digest of a whole outgoing message.
#include <cstdio>
#include <exception>

#include "mibwire/packet.h"
#include "mibwire/usm.h"

namespace mibwire {

using platform::Fail;
using platform::Ok;

namespace {

// The count is capped at the buffer's size, so a buffer shorter than four octets is shown whole
// and the subspan offset cannot wrap below zero.
std::string Last4(const Bytes& b) {
  const size_t n = std::min<size_t>(4, b.size());
  return fmt::format("{}", HexSpaced(ByteSpan(b).subspan(b.size() - n)));
}

}  // namespace

// Builds the contents of msgGlobalData without the SEQUENCE tag and length, which MarshalV3 adds.
// The fields go out as message ID, maximum size, flags and security model, the order
// UnmarshalV3Header reads them in.
Result<Bytes> MarshalV3Header(const SnmpPacket& packet) {
  Logger* log = packet.Logger;
  Bytes h;
  // The longest form takes 19 octets: 6 for the ID, up to 7 for the maximum size, and 3 each for
  // the flags and the model.
  h.reserve(19);
  const uint32_t id = packet.MsgID;
  // The ID is written with a fixed length of four octets, so 5 becomes 02 04 00 00 00 05 and the
  // later fields don't shift with its value.
  h.insert(h.end(), {0x02, 0x04, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                     static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
  if (log) log->Printf("MarshalV3Header msgID len={}", h.size());
  const uint32_t max = packet.MsgMaxSize == 0 ? 65535 : packet.MsgMaxSize;
  // The leading zero octet is kept as a spare sign octet for sizes with the top bit set.
  uint8_t b[5] = {0, static_cast<uint8_t>(max >> 24), static_cast<uint8_t>(max >> 16),
                  static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max)};
  // Skips leading zeros but keeps at least the last octet. 1500 is 05 DC, so start stops at 3 and
  // two octets are written.
  size_t start = 1;
  while (start < 4 && b[start] == 0) ++start;
  // An INTEGER whose first octet has its high bit set reads as negative, so one zero octet is
  // taken back. 65535 stops at FF with start 3, steps back to 2 and goes out as 02 03 00 FF FF.
  if (b[start] & 0x80) --start;
  h.push_back(0x02);
  h.push_back(static_cast<uint8_t>(5 - start));
  h.insert(h.end(), b + start, b + 5);
  if (log) log->Printf("MarshalV3Header maxmsgsize len={}", h.size());
  h.insert(h.end(), {0x04, 0x01, static_cast<uint8_t>(packet.MsgFlags)});
  if (log) log->Printf("MarshalV3Header msg flags len={}", h.size());
  h.insert(h.end(), {0x02, 0x01, static_cast<uint8_t>(packet.SecurityModel)});
  if (log) log->Printf("MarshalV3Header msg security model len={}", h.size());
  return h;
}

// Returns the scoped PDU's contents only: contextEngineID, contextName, then the encoded PDU.
// MarshalV3ScopedPDU wraps them in the SEQUENCE.
Result<Bytes> PrepareV3ScopedPDU(const SnmpPacket& packet) {
  Bytes out;
  AppendOctets(out, packet.ContextEngineID);
  AppendOctets(out, packet.ContextName);
  auto pdu = MarshalPDU(packet);
  if (!pdu) return pdu;
  out.insert(out.end(), pdu->begin(), pdu->end());
  return out;
}

// Gives the last part of the message in the form it is sent in: the plain SEQUENCE when the flags
// don't ask for privacy, otherwise whatever EncryptPacket makes of that whole SEQUENCE, tag and
// length included.
Result<Bytes> MarshalV3ScopedPDU(const SnmpPacket& packet) {
  auto content = PrepareV3ScopedPDU(packet);
  if (!content) return content;
  Bytes scoped;
  scoped.reserve(content->size() + 6);
  scoped.push_back(kSequence);
  AppendLength(scoped, content->size());
  scoped.insert(scoped.end(), content->begin(), content->end());
  if (!WantsPriv(packet.MsgFlags)) return scoped;
  if (!packet.SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  return packet.SecurityParameters->EncryptPacket(scoped);
}

// Appends header, security parameters and scoped PDU to what out already holds, so the logged
// lengths count the earlier octets too. A failure after the header leaves out partly extended, and
// the caller must not send it.
Status MarshalV3(const SnmpPacket& packet, Bytes& out) {
  Logger* log = packet.Logger;
  if (!packet.SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  auto header = MarshalV3Header(packet);
  if (!header) return Fail(header.error());
  out.push_back(kSequence);
  // One length octet is enough, because the header is at most 19 octets and the short form reaches
  // 127.
  out.push_back(static_cast<uint8_t>(header->size()));
  out.insert(out.end(), header->begin(), header->end());
  if (log) log->Printf("Marshal V3 Header len={}. Eaten Last 4 Bytes={}", out.size(), Last4(out));
  auto block = packet.SecurityParameters->Marshal(packet.MsgFlags);
  if (!block) return Fail(block.error());
  out.push_back(0x04);
  AppendLength(out, block->size());
  out.insert(out.end(), block->begin(), block->end());
  if (log) {
    log->Printf("Marshal V3 SecurityParameters len={}. Eaten Last 4 Bytes={}", out.size(),
                Last4(out));
  }
  auto scoped = MarshalV3ScopedPDU(packet);
  if (!scoped) return Fail(scoped.error());
  out.insert(out.end(), scoped->begin(), scoped->end());
  return Ok();
}

// Works on its own copy of the message and returns it. Messages of other versions, or whose flags
// don't ask for authentication, come back unchanged. It needs the whole encoded message, since the
// digest covers all of it.
Result<Bytes> Authenticate(const SnmpPacket& packet, Bytes message) {
  if (packet.Version != SnmpVersion::Version3 || !WantsAuth(packet.MsgFlags)) return message;
  if (!packet.SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
  // An exception from the security model is printed and turned into an ordinary failure, so
  // callers only have to check the Result.
  try {
    if (auto s = packet.SecurityParameters->Authenticate(message); !s) return Fail(s.error());
  } catch (const std::exception& e) {
    std::printf("[v3::authenticate]recover: %s. Stack=%s\n", e.what(), "<not available>");
    std::fflush(stdout);
    return Fail(fmt::format("authenticate: {}", e.what()));
  } catch (...) {
    std::printf("[v3::authenticate]recover: %s. Stack=%s\n", "unknown fault", "<not available>");
    std::fflush(stdout);
    return Fail("authenticate: unknown fault");
  }
  return message;
}

// Expects cursor on the msgGlobalData tag and fills packet as it goes, so a failure can leave some
// fields already set. On success it returns the offset reported by the security parameters, which
// is where DecryptScopedPDU starts.
Result<size_t> UnmarshalV3Header(ByteSpan data, size_t cursor, SnmpPacket& packet) {
  constexpr const char* kTruncated = "Error parsing SNMPV3 message ID: truncted packet";
  Logger* log = packet.Logger;
  if (cursor >= data.size() || data[cursor] != kSequence) return Fail("invalid SNMPV3 Header");
  auto len = ParseLength(data.subspan(cursor));
  if (!len) return Fail(kTruncated);
  cursor += static_cast<size_t>(len->offset);
  if (cursor > data.size()) return Fail(kTruncated);

  // Reads one value at the shared cursor and moves past it. The cursor may end exactly at the end
  // of data but not beyond, which keeps the next subspan call within bounds.
  auto field = [&](const char* what) -> Result<RawValue> {
    auto raw = ParseRawField(data.subspan(cursor));
    if (!raw) return Fail(fmt::format("Error parsing SNMPV3 {}: {}", what, raw.error().What()));
    cursor += static_cast<size_t>(raw->length);
    if (cursor > data.size()) return Fail(kTruncated);
    return std::move(raw->value);
  };
  auto id = field("message ID");
  if (!id) return Fail(id.error());
  if (const int64_t* v = std::get_if<int64_t>(&*id)) {
    packet.MsgID = static_cast<uint32_t>(*v);
    if (log) log->Printf("Parsed message ID {}", packet.MsgID);
  }
  auto max = field("msgMaxSize");
  if (!max) return Fail(max.error());
  if (const int64_t* v = std::get_if<int64_t>(&*max)) {
    packet.MsgMaxSize = static_cast<uint32_t>(*v);
    if (log) log->Printf("Parsed message max size {}", packet.MsgMaxSize);
  }
  auto flags = field("msgFlags");
  if (!flags) return Fail(flags.error());
  if (const std::string* v = std::get_if<std::string>(&*flags)) {
    // Indexing an empty std::string yields a zero character, which would pass for flags of
    // noAuthNoPriv, so an empty value is refused instead.
    if (v->empty()) return Fail("Error parsing SNMPV3 msgFlags: empty msgFlags octet string");
    packet.MsgFlags = static_cast<SnmpV3MsgFlags>(static_cast<uint8_t>((*v)[0]));
    if (log) log->Printf("parsed msg flags {:#x}", static_cast<unsigned>(packet.MsgFlags));
  }
  auto model = field("msgSecModel");
  if (!model) return Fail(model.error());
  if (const int64_t* v = std::get_if<int64_t>(&*model)) {
    packet.SecurityModel = static_cast<SnmpV3SecurityModel>(static_cast<uint8_t>(*v));
    if (log) log->Printf("Parsed security model {}", static_cast<unsigned>(packet.SecurityModel));
  }

  if (cursor >= data.size() || data[cursor] != 0x04) {
    return Fail("invalid SNMPV3 Security Parameters");
  }
  auto block = ParseLength(data.subspan(cursor));
  if (!block) return Fail(kTruncated);
  cursor += static_cast<size_t>(block->offset);
  if (cursor > data.size()) return Fail(kTruncated);
  // A packet without parameters gets a fresh USM set to parse into. The flags must have been read
  // by now, because Unmarshal takes them.
  if (!packet.SecurityParameters) {
    packet.SecurityParameters = std::make_shared<UsmSecurityParameters>();
  }
  auto after = packet.SecurityParameters->Unmarshal(packet.MsgFlags, data, cursor);
  if (!after) return after;
  if (log) log->Printf("Parsed Security Parameters. now offset={},", *after);
  return *after;
}

// Returns a buffer holding the plain scoped PDU at the same offset it had in the message, and a
// cursor on the PDU that follows the two context fields. The tag picks the path: 0x04 is
// ciphertext, a SEQUENCE is already plain.
Result<ScopedPDU> DecryptScopedPDU(ByteSpan data, size_t cursor, SnmpPacket& packet) {
  constexpr const char* kTruncated = "Error parsing SNMPV3: truncated packet";
  Logger* log = packet.Logger;
  if (cursor >= data.size()) return Fail(kTruncated);
  ScopedPDU out;
  bool decrypted = false;
  if (data[cursor] == 0x04) {
    if (!packet.SecurityParameters) return Fail("SNMPV3 SecurityParameters must be set");
    auto plain = packet.SecurityParameters->DecryptPacket(data, cursor);
    if (!plain) return Fail(plain.error());
    out.data = std::move(*plain);
    decrypted = true;
  } else if (data[cursor] == kSequence) {
    out.data.assign(data.begin(), data.end());
  } else {
    return Fail("error parsing SNMPV3 scoped PDU");
  }
  Bytes& b = out.data;
  // Checked again after decryption, since a wrong key gives octets that need not begin with a
  // SEQUENCE. It also keeps the subtraction below from wrapping.
  if (cursor >= b.size() || b[cursor] != kSequence) return Fail("error parsing SNMPV3 scoped PDU");
  auto len = ParseLength(ByteSpan(b).subspan(cursor));
  if (!len) return Fail(kTruncated);
  // The parsed length counts the tag and length octets as well as the contents, so cursor plus
  // length is the end of the SEQUENCE. A plain message has no padding and is left as it is.
  if (decrypted) {
    // The SEQUENCE's own length drops the DES padding.
    if (static_cast<uint64_t>(len->length) > b.size() - cursor) return Fail(kTruncated);
    b.resize(cursor + static_cast<size_t>(len->length));
  }
  cursor += static_cast<size_t>(len->offset);
  if (cursor > b.size()) return Fail(kTruncated);
  for (int i = 0; i < 2; ++i) {
    const char* what = i == 0 ? "contextEngineID" : "contextName";
    auto raw = ParseRawField(ByteSpan(b).subspan(cursor));
    if (!raw) return Fail(fmt::format("Error parsing SNMPV3 {}: {}", what, raw.error().What()));
    if (const std::string* s = std::get_if<std::string>(&raw->value)) {
      if (i == 0) {
        packet.ContextEngineID = *s;
        if (log) {
          log->Printf("Parsed contextEngineID {}",
                      Hex(ByteSpan(reinterpret_cast<const uint8_t*>(s->data()), s->size())));
        }
      } else {
        packet.ContextName = *s;
        if (log) log->Printf("Parsed contextName {}", *s);
      }
    }
    cursor += static_cast<size_t>(raw->length);
    if (cursor > b.size()) return Fail(kTruncated);
  }
  out.cursor = cursor;
  return out;
}

}  // namespace mibwire
