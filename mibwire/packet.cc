/*
 * Encodes an SnmpPacket as SNMP message octets and decodes them back. Encoding works from the
 * inside out, because a BER length stands before its content: varbinds are built first, then their
 * list, the PDU and the whole message in MarshalMsg. Decoding works from the outside in:
 * UnmarshalHeader checks the envelope and returns the offset of what follows, and UnmarshalPayload
 * takes such an offset and picks the PDU layout. UnmarshalHeader must run first, since it empties
 * Variables, which UnmarshalVBL only appends to. Version 3 messages branch off to MarshalV3,
 * Authenticate and UnmarshalV3Header.
 */
#include "mibwire/packet.h"

#include <arpa/inet.h>
#include <fmt/ranges.h>

#include <cstring>

namespace mibwire {

using platform::Fail;
using platform::Ok;

std::string String(PDUType t) {
  switch (t) {
    case PDUType::GetRequest:
      return "GetRequest";
    case PDUType::GetNextRequest:
      return "GetNextRequest";
    case PDUType::GetResponse:
      return "GetResponse";
    case PDUType::SetRequest:
      return "SetRequest";
    case PDUType::Trap:
      return "Trap";
    case PDUType::GetBulkRequest:
      return "GetBulkRequest";
    case PDUType::InformRequest:
      return "InformRequest";
    case PDUType::SNMPv2Trap:
      return "SNMPv2Trap";
    case PDUType::Report:
      return "Report";
  }
  return fmt::format("PDUType({})", static_cast<unsigned>(t));
}

// Puts a fixed mask in place of the community, so that neither its content nor its length shows.
// The engine ID is printed in hex because it is raw octets, and the security parameters supply
// their own text. Names and values of the variables are printed in full.
std::string SnmpPacket::SafeString() const {
  std::string vars;
  for (const auto& v : Variables) {
    if (!vars.empty()) vars += ' ';
    vars += fmt::format("{{Name:{} Type:{} Value:{}}}", v.Name, String(v.Type), Plain(v.Value));
  }
  return fmt::format(
      "&mibwire.SnmpPacket{{Version:{}, MsgFlags:0x{:x}, SecurityModel:{}, "
      "SecurityParameters:{}, ContextEngineID:0x{}, ContextName:\"{}\", Community:\"*****\", "
      "PDUType:0x{:x}, MsgID:0x{:x}, RequestID:0x{:x}, MsgMaxSize:0x{:x}, Error:0x{:x}, "
      "ErrorIndex:0x{:x}, NonRepeaters:0x{:x}, MaxRepetitions:0x{:x}, Variables:[{}]}}",
      String(Version), static_cast<unsigned>(MsgFlags), static_cast<unsigned>(SecurityModel),
      SecurityParameters ? SecurityParameters->SafeString() : "<nil>",
      Hex(ByteSpan(reinterpret_cast<const uint8_t*>(ContextEngineID.data()),
                   ContextEngineID.size())),
      ContextName, static_cast<unsigned>(PDUType), MsgID, RequestID, MsgMaxSize,
      static_cast<unsigned>(Error), ErrorIndex, NonRepeaters, MaxRepetitions, vars);
}

namespace {

// Identifier, length octets and content, appended to `out`.
void AppendField(Bytes& out, uint8_t id, ByteSpan content) {
  out.push_back(id);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes Field(uint8_t id, ByteSpan content) {
  Bytes out;
  // Six octets cover the identifier and a length of up to five, the form with a four-octet count,
  // so the content is copied without growing the buffer.
  out.reserve(content.size() + 6);
  AppendField(out, id, content);
  return out;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Appends an INTEGER field. The value is encoded before `out` is touched, so a value that
// MarshalInt32 refuses leaves `out` as it was.
Status AppendInt(Bytes& out, int64_t v) {
  auto content = MarshalInt32(v);
  if (!content) return platform::Fail(content.error());
  AppendField(out, 0x02, *content);
  return Ok();
}

// The four IPv4 octets of an address text; an IPv4-mapped IPv6 text gives its IPv4 part.
Result<Bytes> Ipv4Octets(const std::string& text) {
  uint8_t a4[4];
  if (inet_pton(AF_INET, text.c_str(), a4) == 1) return Bytes(a4, a4 + 4);
  uint8_t a6[16];
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The last four octets are taken only when the first twelve are ten zeros and ff ff; other IPv6
  // text is an error, since it has no IPv4 form to send.
  if (inet_pton(AF_INET6, text.c_str(), a6) == 1 && std::memcmp(a6, kMapped, 12) == 0) {
    return Bytes(a6 + 12, a6 + 16);
  }
  return Fail(fmt::format("unable to marshal IP address {}: not an IPv4 address", text));
}

template <class T>
const T* As(const Value& v) {
  // Null unless the variant holds exactly T; no numeric conversion is made, so a uint64_t does not
  // pass as a uint32_t.
  return std::get_if<T>(&v);
}

}  // namespace

namespace {

// Buffers one varbind is built in, reused from one varbind to the next.
struct Scratch {
  Bytes oid;
  Bytes body;
};

// Appends one varbind to `out`; nothing is appended on failure.
Status AppendVarbind(Bytes& out, const SnmpPDU& pdu, Scratch& scratch) {
  // Name and value are gathered in scratch.body and reach `out` in the last step, so a return from
  // the middle leaves `out` unchanged. Both buffers still hold the previous varbind and must be
  // emptied first.
  scratch.oid.clear();
  if (auto s = AppendOID(scratch.oid, pdu.Name); !s) return s;
  Bytes& body = scratch.body;
  body.clear();
  AppendField(body, 0x06, scratch.oid);
  const Value& v = pdu.Value;
  const auto code = static_cast<uint8_t>(pdu.Type);
  // AppendInt reports through `st`, which is tested after the switch; the other failures return at
  // once.
  Status st = Ok();
  Bytes& tmp = scratch.oid;  // the name is in `body` already
  switch (pdu.Type) {
    case Asn1BER::Integer:
      if (const Int* i = As<Int>(v)) {
        st = AppendInt(body, i->v);
      } else if (const uint8_t* b = As<uint8_t>(v)) {
        st = AppendInt(body, *b);
      } else {
        return Fail("unable to marshal PDU Integer; not byte or int");
      }
      break;
    case Asn1BER::BitString:
    case Asn1BER::OctetString:
      if (const Bytes* b = As<Bytes>(v)) {
        AppendField(body, code, *b);
      } else if (const std::string* s = As<std::string>(v)) {
        AppendField(body, code, ByteSpan(reinterpret_cast<const uint8_t*>(s->data()), s->size()));
      } else {
        return Fail("unable to marshal PDU OctetString; not []byte or String");
      }
      break;
    case Asn1BER::Null:
      // Null is an identifier and a zero length; whatever pdu.Value holds is ignored.
      body.push_back(0x05), body.push_back(0x00);
      break;
    case Asn1BER::ObjectIdentifier: {
      const std::string* s = As<std::string>(v);
      if (s == nullptr) {
        return Fail(fmt::format("unable to marshal PDU ObjectIdentifier; not a string but {}",
                                KindName(v)));
      }
      // `tmp` still holds the encoded name, which would otherwise be written in front of this
      // value.
      tmp.clear();
      if (auto o = AppendOID(tmp, *s); !o) return o;
      AppendField(body, code, tmp);
      break;
    }
    case Asn1BER::IPAddress:
      if (const Bytes* b = As<Bytes>(v)) {
        AppendField(body, code, *b);
      } else if (const std::string* s = As<std::string>(v)) {
        auto octets = Ipv4Octets(*s);
        if (!octets) return platform::Fail(octets.error());
        AppendField(body, code, *octets);
      } else {
        return Fail("unable to marshal PDU IPAddress; not []byte or String");
      }
      break;
    case Asn1BER::Counter32:
    case Asn1BER::Gauge32:
    case Asn1BER::TimeTicks:
    case Asn1BER::Uinteger32:
      if (const uint32_t* u = As<uint32_t>(v)) {
        AppendField(body, code, MarshalUint32(*u));
      } else if (const Uint* u = As<Uint>(v)) {
        AppendField(body, code, MarshalUint32(static_cast<uint32_t>(u->v)));
      } else {
        return Fail(fmt::format("Unable to marshal pdu.Type {}; unknown pdu.Value {}[type={}]",
                                String(pdu.Type), Plain(v), KindName(v)));
      }
      break;
    case Asn1BER::Counter64:
      if (const uint64_t* u = As<uint64_t>(v)) {
        AppendField(body, code, MarshalUint64(*u));
      } else {
        return Fail(fmt::format("unable to marshal PDU Counter64; not uint64 but {}", KindName(v)));
      }
      break;
    case Asn1BER::OpaqueFloat:
      if (const float* f = As<float>(v)) {
        AppendField(body, code, MarshalFloat32(*f));
      } else {
        return Fail(
            fmt::format("unable to marshal PDU OpaqueFloat; not float32 but {}", KindName(v)));
      }
      break;
    case Asn1BER::OpaqueDouble:
      if (const double* d = As<double>(v)) {
        AppendField(body, code, MarshalFloat64(*d));
      } else {
        return Fail(
            fmt::format("unable to marshal PDU OpaqueDouble; not float64 but {}", KindName(v)));
      }
      break;
    case Asn1BER::NoSuchObject:
    case Asn1BER::NoSuchInstance:
    case Asn1BER::EndOfMibView:
      // These three types stand in place of a value, so they are an identifier with zero length,
      // and pdu.Value is not looked at.
      body.push_back(code), body.push_back(0x00);
      break;
    default:
      return Fail(fmt::format("Unable to marshal PDU: unknown BER type \"{}\"", String(pdu.Type)));
  }
  if (!st) return st;
  AppendField(out, kSequence, body);
  return Ok();
}

}  // namespace

Result<Bytes> MarshalVarbind(const SnmpPDU& pdu) {
  Scratch scratch;
  Bytes out;
  if (auto s = AppendVarbind(out, pdu, scratch); !s) return platform::Fail(s.error());
  return out;
}

// Encodes the varbinds as one sequence, in the order of Variables. The first varbind that fails
// fails the whole list, and a packet without variables gives an empty sequence.
Result<Bytes> MarshalVBL(const SnmpPacket& packet) {
  Bytes content;
  content.reserve(packet.Variables.size() * 24);
  Scratch scratch;
  for (const auto& pdu : packet.Variables) {
    if (auto s = AppendVarbind(content, pdu, scratch); !s) return platform::Fail(s.error());
  }
  return Field(kSequence, content);
}

// Builds the five fields that a v1 trap has in place of request ID, error status and error index.
// The result has no outer identifier or length; MarshalPDU adds the variables and wraps both.
// UnmarshalTrapV1 reads the fields back by position, so the order here must stay the same.
Result<Bytes> MarshalSNMPV1TrapHeader(const SnmpPacket& packet) {
  const SnmpTrap& trap = packet.SnmpTrap;
  Bytes out;
  auto oid = MarshalOID(trap.Enterprise);
  if (!oid) return platform::Fail(oid.error());
  AppendField(out, 0x06, *oid);
  auto addr = Ipv4Octets(trap.AgentAddress);
  if (!addr) return platform::Fail(addr.error());
  AppendField(out, 0x40, *addr);
  if (auto s = AppendInt(out, trap.GenericTrap); !s) {
    return Fail(fmt::format("Unable to marshal SNMPv1 GenericTrap: {}", s.error().What()));
  }
  if (auto s = AppendInt(out, trap.SpecificTrap); !s) {
    return Fail(fmt::format("Unable to marshal SNMPv1 SpecificTrap: {}", s.error().What()));
  }
  AppendField(out, 0x43, MarshalUint32(static_cast<uint32_t>(trap.Timestamp)));
  return out;
}

Result<Bytes> MarshalPDU(const SnmpPacket& packet) {
  Bytes content;
  if (packet.PDUType == PDUType::Trap) {
    auto header = MarshalSNMPV1TrapHeader(packet);
    if (!header) return platform::Fail(header.error());
    content = std::move(*header);
  } else {
    const uint32_t id = packet.RequestID;
    // The request ID takes a fixed four octets, so every uint32_t keeps all its bits. ID 1 gives
    // 02 04 00 00 00 01, and 0x80000001 gives 02 04 80 00 00 01, which is negative as an INTEGER
    // but becomes the same ID again when UnmarshalResponse casts it to uint32_t.
    content = {0x02,
               0x04,
               static_cast<uint8_t>(id >> 24),
               static_cast<uint8_t>(id >> 16),
               static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id)};
    // The two integers after the request ID have two meanings: non-repeaters and max-repetitions
    // in a GetBulkRequest, error status and error index otherwise.
    const bool bulk = packet.PDUType == PDUType::GetBulkRequest;
    const int64_t first = bulk ? packet.NonRepeaters : static_cast<int64_t>(packet.Error);
    const int64_t second = bulk ? packet.MaxRepetitions : packet.ErrorIndex;
    if (auto s = AppendInt(content, first); !s) return platform::Fail(s.error());
    if (auto s = AppendInt(content, second); !s) return platform::Fail(s.error());
  }
  auto vbl = MarshalVBL(packet);
  if (!vbl) return platform::Fail(vbl.error());
  Append(content, *vbl);
  // The PDUType value is itself the identifier octet, which is why UnmarshalPayload can cast the
  // octet back.
  return Field(static_cast<uint8_t>(packet.PDUType), content);
}

// Builds the complete message: the version, then community and PDU for v1 and v2c, or what
// MarshalV3 appends for version 3. A failure in an inner part is passed up and no partial message
// is returned.
Result<Bytes> MarshalMsg(const SnmpPacket& packet) {
  Bytes content{0x02, 0x01, static_cast<uint8_t>(packet.Version)};
  if (packet.Version == SnmpVersion::Version3) {
    if (auto s = MarshalV3(packet, content); !s) return platform::Fail(s.error());
    // Authenticate gets the finished outer sequence because the v3 digest covers the whole
    // message, lengths included; a later change to the octets would make it invalid.
    return Authenticate(packet, Field(kSequence, content));
  }
  content.reserve(packet.Community.size() + packet.Variables.size() * 24 + 32);
  AppendField(
      content, 0x04,
      ByteSpan(reinterpret_cast<const uint8_t*>(packet.Community.data()), packet.Community.size()));
  auto pdu = MarshalPDU(packet);
  if (!pdu) return platform::Fail(pdu.error());
  Append(content, *pdu);
  // v1 and v2c messages carry no authentication.
  return Field(kSequence, content);
}

// ---------------------------------------------------------------- decoding

namespace {

// A cursor equal to the size is allowed: it means that the field just read was the last.
Status CursorCheck(size_t size, size_t cursor) {
  if (cursor > size) {
    return Fail(fmt::format("Error parsing SNMP packet, packet length {} cursor {}", size, cursor));
  }
  return Ok();
}

// Reads one fixed field at `cursor` and moves past it.
Result<RawValue> ReadField(ByteSpan data, size_t& cursor, const char* what) {
  // `cursor` must not be past the end, as subspan requires; the check after the move keeps that
  // true for the next call. `what` begins the error text, so the caller decides how a failed field
  // is described.
  auto raw = ParseRawField(data.subspan(cursor));
  if (!raw) return Fail(fmt::format("{}: {}", what, raw.error().What()));
  cursor += static_cast<size_t>(raw->length);
  if (auto s = CursorCheck(data.size(), cursor); !s) return platform::Fail(s.error());
  return std::move(raw->value);
}

// The PDU's field length must be exactly the octets from its identifier to the end.
Result<size_t> PduSanity(ByteSpan pdu, Logger* log) {
  // ParseLength gives the size of the whole field in `length` and that of its header in `offset`.
  // For a1 1c followed by 28 octets these are 30 and 2, so `pdu` must hold 30 octets and the
  // fields start at index 2.
  auto len = ParseLength(pdu);
  if (!len) return platform::Fail(len.error());
  if (len->length != static_cast<int64_t>(pdu.size())) {
    return Fail(fmt::format("error verifying Response sanity: Got {} Expected: {}", pdu.size(),
                            len->length));
  }
  if (log) log->Printf("getResponseLength: {}", len->length);
  return static_cast<size_t>(len->offset);
}

}  // namespace

// Reads the outer sequence, the version, and the community or v3 header, and returns the offset
// just past them. On an error the packet may be partly updated: Variables is emptied before the
// first octet is checked, and Version is set before the community is read.
Result<size_t> UnmarshalHeader(ByteSpan datagram, SnmpPacket* packet) {
  if (datagram.size() < 2) return Fail("Cannot unmarshal empty packet");
  if (packet == nullptr) return Fail("Cannot unmarshal response into nil packet reference");
  // UnmarshalVBL appends, so without this a packet used for several datagrams would collect the
  // variables of all of them.
  packet->Variables.clear();
  Logger* log = packet->Logger;
  if (datagram[0] != kSequence) return Fail("invalid packet header");
  auto len = ParseLength(datagram);
  if (!len) return platform::Fail(len.error());
  // Refuses both a datagram cut short and one with octets after the sequence. A 40-octet datagram
  // that starts 30 26 passes, 0x26 being 38 content octets after a 2-octet header.
  if (len->length != static_cast<int64_t>(datagram.size())) {
    return Fail(fmt::format("error verifying packet sanity: Got {} Expected: {}", datagram.size(),
                            len->length));
  }
  if (log) log->Printf("Packet sanity verified, we got all the bytes ({})", len->length);
  size_t cursor = static_cast<size_t>(len->offset);
  auto version = ReadField(datagram, cursor, "Error parsing SNMP packet version");
  if (!version) return platform::Fail(version.error());
  if (const int64_t* v = std::get_if<int64_t>(&*version)) {
    packet->Version = static_cast<SnmpVersion>(static_cast<uint8_t>(*v));
    if (log) log->Printf("Parsed version {}", static_cast<unsigned>(packet->Version));
  }
  if (packet->Version == SnmpVersion::Version3) {
    // Kept so that the size in the log line counts only the v3 part, without the outer header and
    // version.
    const size_t version_end = cursor;
    auto after = UnmarshalV3Header(datagram, cursor, *packet);
    if (!after) return after;
    if (log) {
      const ByteSpan before = datagram.subspan(0, *after);
      log->Printf(
          "UnmarshalV3Header done. [with SecurityParameters]. Header Size {}. Last 4 Bytes=[{}]",
          *after - version_end,
          HexSpaced(before.subspan(before.size() - std::min<size_t>(4, before.size()))));
    }
    return *after;
  }
  auto community = ReadField(datagram, cursor, "Error parsing community string");
  if (!community) return platform::Fail(community.error());
  if (std::string* c = std::get_if<std::string>(&*community)) {
    packet->Community = std::move(*c);
    // The community serves as the password of v1 and v2c, so the log says that it was read but not
    // what it is.
    if (log) log->Print("Parsed community *****");
  }
  return cursor;
}

Status UnmarshalPayload(ByteSpan datagram, size_t cursor, SnmpPacket& packet) {
  // Also makes the read of datagram[cursor] below valid; a header that ends the datagram leaves no
  // PDU.
  if (cursor >= datagram.size()) {
    return Fail(fmt::format("no PDU: packet length {} cursor {}", datagram.size(), cursor));
  }
  Logger* log = packet.Logger;
  const uint8_t id = datagram[cursor];
  if (log) log->Printf("UnmarshalPayload Meet PDUType {:#x}. Offset {}", id, cursor);
  const ByteSpan pdu = datagram.subspan(cursor);
  // 0xA4 is left out of the range because a v1 trap has a different field layout. PDUType must be
  // set before the call, as UnmarshalResponse looks at it to choose between bulk and error fields.
  if ((id >= 0xA0 && id <= 0xA3) || (id >= 0xA5 && id <= 0xA8)) {
    packet.PDUType = static_cast<PDUType>(id);
    if (auto s = UnmarshalResponse(pdu, packet); !s) {
      return Fail(fmt::format("Error in unmarshalResponse: {}", s.error().What()));
    }
    return Ok();
  }
  if (id == 0xA4) {
    packet.PDUType = PDUType::Trap;
    if (auto s = UnmarshalTrapV1(pdu, packet); !s) {
      return Fail(fmt::format("Error in unmarshalTrapV1: {}", s.error().What()));
    }
    return Ok();
  }
  if (log) log->Printf("UnmarshalPayload Meet Unknown PDUType {:#x}. Offset {}", id, cursor);
  return Fail(fmt::format("Unknown PDUType {:#x}", id));
}

// Decodes every PDU type but the v1 trap, requests included despite the name, as they share one
// layout. A field that decodes to another type than expected still moves the cursor but leaves the
// matching member of `packet` as it was.
Status UnmarshalResponse(ByteSpan pdu, SnmpPacket& packet) {
  Logger* log = packet.Logger;
  auto start = PduSanity(pdu, log);
  if (!start) return platform::Fail(start.error());
  size_t cursor = *start;
  auto id = ReadField(pdu, cursor, "Error parsing SNMP packet request ID");
  if (!id) return platform::Fail(id.error());
  if (const int64_t* v = std::get_if<int64_t>(&*id)) {
    packet.RequestID = static_cast<uint32_t>(*v);
    if (log) log->Printf("requestID: {}", packet.RequestID);
  }
  if (packet.PDUType == PDUType::GetBulkRequest) {
    auto nr = ReadField(pdu, cursor, "Error parsing SNMP packet non repeaters");
    if (!nr) return platform::Fail(nr.error());
    if (const int64_t* v = std::get_if<int64_t>(&*nr))
      packet.NonRepeaters = static_cast<uint8_t>(*v);
    auto mr = ReadField(pdu, cursor, "Error parsing SNMP packet max repetitions");
    if (!mr) return platform::Fail(mr.error());
    if (const int64_t* v = std::get_if<int64_t>(&*mr)) {
      packet.MaxRepetitions = static_cast<uint8_t>(*v);
    }
  } else {
    auto es = ReadField(pdu, cursor, "Error parsing SNMP packet error");
    if (!es) return platform::Fail(es.error());
    if (const int64_t* v = std::get_if<int64_t>(&*es)) {
      packet.Error = static_cast<SNMPError>(static_cast<uint8_t>(*v));
      if (log) log->Printf("errorStatus: {}", static_cast<unsigned>(packet.Error));
    }
    auto ei = ReadField(pdu, cursor, "Error parsing SNMP packet error index");
    if (!ei) return platform::Fail(ei.error());
    if (const int64_t* v = std::get_if<int64_t>(&*ei)) {
      packet.ErrorIndex = static_cast<uint8_t>(*v);
      if (log) log->Printf("error-index: {}", packet.ErrorIndex);
    }
  }
  return UnmarshalVBL(pdu.subspan(cursor), packet);
}

// Reads the v1 trap fields in the order in which MarshalSNMPV1TrapHeader writes them, then hands
// the rest to UnmarshalVBL. Each member is set only when its field decoded to the expected
// alternative: arcs for the enterprise, text for the address, signed integers for the two trap
// codes, an unsigned one for the timestamp.
Status UnmarshalTrapV1(ByteSpan pdu, SnmpPacket& packet) {
  Logger* log = packet.Logger;
  auto start = PduSanity(pdu, log);
  if (!start) return platform::Fail(start.error());
  size_t cursor = *start;
  constexpr const char* kWhat = "Error parsing SNMP packet error";
  auto enterprise = ReadField(pdu, cursor, kWhat);
  if (!enterprise) return platform::Fail(enterprise.error());
  if (const auto* arcs = std::get_if<std::vector<int64_t>>(&*enterprise)) {
    packet.SnmpTrap.Enterprise = OidToString(*arcs);
    if (log) log->Printf("Enterprise: [{}]", fmt::join(*arcs, " "));
  }
  auto agent = ReadField(pdu, cursor, kWhat);
  if (!agent) return platform::Fail(agent.error());
  if (const auto* a = std::get_if<std::string>(&*agent)) {
    packet.SnmpTrap.AgentAddress = *a;
    if (log) log->Printf("AgentAddress: {}", *a);
  }
  auto generic = ReadField(pdu, cursor, kWhat);
  if (!generic) return platform::Fail(generic.error());
  if (const int64_t* v = std::get_if<int64_t>(&*generic)) {
    packet.SnmpTrap.GenericTrap = *v;
    if (log) log->Printf("GenericTrap: {}", *v);
  }
  auto specific = ReadField(pdu, cursor, kWhat);
  if (!specific) return platform::Fail(specific.error());
  if (const int64_t* v = std::get_if<int64_t>(&*specific)) {
    packet.SnmpTrap.SpecificTrap = *v;
    if (log) log->Printf("SpecificTrap: {}", *v);
  }
  auto stamp = ReadField(pdu, cursor, kWhat);
  if (!stamp) return platform::Fail(stamp.error());
  if (const uint64_t* v = std::get_if<uint64_t>(&*stamp)) {
    packet.SnmpTrap.Timestamp = *v;
    if (log) log->Printf("Timestamp: {}", *v);
  }
  return UnmarshalVBL(pdu.subspan(cursor), packet);
}

// Decodes the variable list, which must fill `vbl` exactly, and appends to packet.Variables. If a
// varbind fails, those before it stay in the packet, so after an error the list must not be taken
// as complete. An empty sequence is accepted and adds nothing.
Status UnmarshalVBL(ByteSpan vbl, SnmpPacket& packet) {
  Logger* log = packet.Logger;
  if (vbl.empty()) return Fail("Truncated packet when unmarshalling a VBL, got length 0 cursor 0");
  if (vbl[0] != kSequence) {
    return Fail(fmt::format("Expected a sequence when unmarshalling a VBL, got {:x}", vbl[0]));
  }
  auto len = ParseLength(vbl);
  if (!len) return platform::Fail(len.error());
  const auto size = static_cast<int64_t>(vbl.size());
  // Too large and too small a length are tested apart to give each its own message; past both
  // tests, the list ends exactly where `vbl` does.
  if (len->length > size) {
    return Fail(fmt::format("Truncated packet when unmarshalling a VBL, packet length {} cursor {}",
                            size, len->offset));
  }
  if (len->length < size) {
    return Fail(fmt::format("error verifying: packet length {} vbl length {}", size, len->length));
  }
  if (log) log->Printf("vblLength: {}", len->length);
  size_t cursor = static_cast<size_t>(len->offset);
  const size_t end = vbl.size();
  packet.Variables.reserve(16);
  while (cursor < end) {
    if (vbl[cursor] != kSequence) {
      return Fail(
          fmt::format("Expected a sequence when unmarshalling a VB, got {:x}", vbl[cursor]));
    }
    // Step over the varbind's own header; name and value are read from what follows.
    // A header cut short by the end of the list leaves the cursor past it.
    auto vb = ParseLength(vbl.subspan(cursor));
    if (!vb) return Fail(fmt::format("Error parsing OID Value: {}", vb.error().What()));
    cursor += static_cast<size_t>(vb->offset);
    if (cursor > end) {
      return Fail(fmt::format("Error parsing OID Value: packet {} cursor {}", end, cursor));
    }
    SnmpPDU pdu;
    // The first test keeps vbl[cursor] in range, as a varbind header may be the last thing in the
    // list; that case goes to the other branch, which always returns an error.
    if (cursor < end && vbl[cursor] == static_cast<uint8_t>(Asn1BER::ObjectIdentifier)) {
      // The usual case, read straight into text, with the checks and messages of ParseRawField.
      const ByteSpan field = vbl.subspan(cursor);
      auto len = ParseLength(field);
      if (!len) return Fail(fmt::format("Error parsing OID Value: {}", len.error().What()));
      if (len->length > static_cast<int64_t>(field.size())) {
        return Fail(fmt::format("Error parsing OID Value: not enough data for OID ({} vs {}): {}",
                                len->length, field.size(), Hex(field)));
      }
      // The content is what remains after the header: for 06 03 2b 06 01, `length` is 5 and
      // `offset` 2, so the three octets from index 2 are parsed as the name.
      auto text = ParseOidText(field.subspan(len->offset, len->length - len->offset));
      if (!text) return Fail(fmt::format("Error parsing OID Value: {}", text.error().What()));
      pdu.Name = std::move(*text);
      cursor += static_cast<size_t>(len->length);
    } else {
      auto name = ParseRawField(vbl.subspan(cursor));
      if (!name) return Fail(fmt::format("Error parsing OID Value: {}", name.error().What()));
      // The visitor is instantiated for each alternative, so even the empty value and the arc
      // vector need a branch that yields text.
      std::string shown = std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return "<nil>";
            } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
              return "";
            } else {
              return fmt::format("{}", v);
            }
          },
          name->value);
      return Fail(fmt::format("unable to type assert rawOid |{}| to []int", shown));
    }
    if (log) log->Printf("OID: {}", pdu.Name);
    const ByteSpan rest = vbl.subspan(cursor);
    // DecodeValue gets everything up to the end of the list, not just this value; how far to move
    // is worked out from the length below.
    auto decoded = DecodeValue(rest, log);
    if (!decoded) return Fail(fmt::format("Error decoding value: {}", decoded.error().What()));
    // Values read without a length check (Null and the exceptions) still need their length
    // octet: one lone identifier octet at the end is a truncation, not an empty value.
    auto vlen = ParseLength(rest);
    if (!vlen) return Fail(fmt::format("Error decoding value: {}", vlen.error().What()));
    // Tested before the cursor moves, so that the next round starts inside the list or stops
    // exactly at its end.
    if (vlen->length > static_cast<int64_t>(rest.size())) {
      return Fail(fmt::format("Error decoding OID Value: truncated, packet length {} cursor {}",
                              end, cursor + static_cast<size_t>(vlen->length)));
    }
    cursor += static_cast<size_t>(vlen->length);
    if (cursor > end) {
      return Fail(fmt::format("Error decoding OID Value: truncated, packet length {} cursor {}",
                              end, cursor));
    }
    pdu.Type = decoded->type;
    pdu.Value = std::move(decoded->value);
    // The pdu joins the list only after its name, value and length have passed, so Variables holds
    // no half-decoded entry.
    packet.Variables.push_back(std::move(pdu));
  }
  return Ok();
}

}  // namespace mibwire
