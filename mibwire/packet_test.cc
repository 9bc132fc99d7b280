/*
 * Checks the encoding and decoding of SNMP messages against octets written out by hand, so that a
 * change in either direction shows up as a difference in bytes or in error text. Request builds
 * packets to encode, Response builds datagrams to decode, and Decode runs the header step and then
 * the payload step, which needs the cursor the first one returns. The round-trip tests feed
 * encoded messages back into the decoder. The hand-made datagrams use one-octet lengths, so the
 * content given to Response has to keep the whole message body below 128 octets.
 */
#include "mibwire/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mibwire {

// GoogleTest finds this overload by argument-dependent lookup, which does not reach into the
// unnamed namespace below, so it has to stay out here. Without it a failed comparison would print
// a varbind as raw bytes.
void PrintTo(const SnmpPDU& p, std::ostream* os) {
  *os << "{" << p.Name << " " << String(p.Type) << " " << GoSyntax(p.Value) << "}";
}

namespace {

// Takes ints so that hex literals, characters and computed sizes can stand in one list without
// narrowing errors. Values are cut to their low 8 bits: 256 would become 0.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lengths from the inside out: the varbind holds 10 + 2 = 12 (0C) octets, the list 14 (0E), the
// PDU 6 + 3 + 3 + 16 = 28 (1C) and the message 3 + 2 + 30 = 35 (23), which makes 37 with the outer
// tag and length. The request-id is written in four octets although its value is 1.
const Bytes kGet37 =
    B({0x30, 0x23, 0x02, 0x01, 0x01, 0x04, 0x00, 0xA0, 0x1C, 0x02, 0x04, 0x00, 0x00,
       0x00, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06,
       0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00});

// The fixed request-id 1 and the empty community are what kGet37 contains; changing them here
// breaks the comparison by octets.
SnmpPacket Request(PDUType type, std::vector<std::string> oids) {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.PDUType = type;
  p.RequestID = 1;
  for (auto& o : oids) p.Variables.push_back({o, Asn1BER::Null, {}});
  return p;
}

TEST(Message, GetEncodesAndDecodesByteForByte) {
  auto got = MarshalMsg(Request(PDUType::GetRequest, {".1.3.6.1.2.1.1.1.0"}));
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, kGet37);

  SnmpPacket back;
  auto cursor = UnmarshalHeader(kGet37, &back);
  ASSERT_TRUE(cursor) << cursor.error().What();
  // The PDU starts after 2 octets of outer tag and length, 3 of version and 2 of empty community.
  EXPECT_EQ(*cursor, 7u);
  ASSERT_TRUE(UnmarshalPayload(kGet37, *cursor, back));
  EXPECT_EQ(back.Version, SnmpVersion::Version2c);
  EXPECT_EQ(back.Community, "");
  EXPECT_EQ(back.PDUType, PDUType::GetRequest);
  EXPECT_EQ(back.RequestID, 1u);
  ASSERT_EQ(back.Variables.size(), 1u);
  EXPECT_EQ(back.Variables[0], (SnmpPDU{".1.3.6.1.2.1.1.1.0", Asn1BER::Null, {}}));
}

TEST(Message, BulkFieldsAndLongForms) {
  SnmpPacket bulk = Request(PDUType::GetBulkRequest, {"1.3.6.1.2.1.2.2"});
  bulk.MaxRepetitions = 50;
  // The slice checked below starts at 8 because the PDU's tag and length take 2 octets and the
  // request-id field takes 6.
  auto fifty = MarshalPDU(bulk);
  ASSERT_TRUE(fifty);
  // request-id, then non-repeaters 0 and max-repetitions 50.
  EXPECT_EQ(Bytes(fifty->begin() + 8, fifty->begin() + 14), B({2, 1, 0, 2, 1, 0x32}));
  // 200 has its top bit set, so as a signed INTEGER it needs a leading zero octet: 02 02 00 C8
  // instead of 02 01 32 for 50. That is why the slice below is one octet longer.
  bulk.MaxRepetitions = 200;
  bulk.NonRepeaters = 1;
  auto two_hundred = MarshalPDU(bulk);
  ASSERT_TRUE(two_hundred);
  EXPECT_EQ(Bytes(two_hundred->begin() + 8, two_hundred->begin() + 15),
            B({2, 1, 1, 2, 2, 0, 0xC8}));

  // A name whose OID content is 200 octets: 1.3 and 199 arcs of 1.
  std::string name = "1.3";
  // The first two arcs share one octet, 1 * 40 + 3 = 0x2B, and an arc of 1 takes one octet, so the
  // content is 1 + 199 = 200 octets.
  for (int i = 0; i < 199; ++i) name += ".1";
  SnmpPacket longname = Request(PDUType::GetRequest, {name});
  auto vbl = MarshalVBL(longname);
  ASSERT_TRUE(vbl);
  // Lengths above 127 take the form 81 nn. The name is 3 + 200 = 203 octets, with the Null 205
  // (CD), the varbind 208 (D0) and the whole list 211.
  const Bytes head = B({0x30, 0x81, 0xD0, 0x30, 0x81, 0xCD, 0x06, 0x81, 0xC8, 0x2B});
  ASSERT_EQ(vbl->size(), 211u);
  EXPECT_EQ(Bytes(vbl->begin(), vbl->begin() + 10), head);
  EXPECT_EQ(Bytes(vbl->end() - 2, vbl->end()), B({0x05, 0x00}));

  // And it reads back.
  auto msg = MarshalMsg(longname);
  // The PDU body is 6 + 3 + 3 + 211 = 223 octets, so the header and the PDU need long lengths too,
  // not just the list.
  ASSERT_TRUE(msg);
  SnmpPacket back;
  auto cursor = UnmarshalHeader(*msg, &back);
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(UnmarshalPayload(*msg, *cursor, back));
  ASSERT_EQ(back.Variables.size(), 1u);
  // Decoded names carry a leading dot, whether or not the encoded name was given with one.
  EXPECT_EQ(back.Variables[0].Name, "." + name);
}

TEST(Varbind, ValueFieldsByType) {
  // The rows show how the C++ type and the BER type together decide the octets: uint8_t 200 as
  // Integer gets a leading zero to stay positive, Null drops whatever value it is given, and an
  // IPv4-mapped IPv6 address is written as its four IPv4 octets.
  struct Case {
    Asn1BER type;
    Value value;
    Bytes field;  // the value field after the name 06 01 2B
  } cases[] = {
      {Asn1BER::Integer, Int{-1}, B({0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Asn1BER::Integer, uint8_t{200}, B({0x02, 0x02, 0x00, 0xC8})},
      {Asn1BER::OctetString, std::string("ab"), B({0x04, 0x02, 'a', 'b'})},
      {Asn1BER::BitString, Bytes{0xF0}, B({0x03, 0x01, 0xF0})},
      {Asn1BER::Null, Int{5}, B({0x05, 0x00})},
      {Asn1BER::ObjectIdentifier, std::string("1.3.6"), B({0x06, 0x02, 0x2B, 0x06})},
      {Asn1BER::IPAddress, std::string("10.1.2.3"), B({0x40, 0x04, 10, 1, 2, 3})},
      {Asn1BER::IPAddress, std::string("::ffff:10.1.2.3"), B({0x40, 0x04, 10, 1, 2, 3})},
      {Asn1BER::IPAddress, Bytes{1, 2}, B({0x40, 0x02, 1, 2})},
      {Asn1BER::Counter32, uint32_t{0x80000000}, B({0x41, 0x04, 0x80, 0, 0, 0})},
      {Asn1BER::Gauge32, Uint{0x1FFFFFFFF}, B({0x42, 0x04, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Asn1BER::TimeTicks, uint32_t{300}, B({0x43, 0x02, 0x01, 0x2C})},
      {Asn1BER::Uinteger32, uint32_t{1}, B({0x47, 0x01, 0x01})},
      {Asn1BER::Counter64, uint64_t{0}, B({0x46, 0x00})},
      {Asn1BER::Counter64, uint64_t{1} << 63, B({0x46, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Asn1BER::OpaqueFloat, 1.0f, B({0x78, 0x04, 0x3F, 0x80, 0, 0})},
      {Asn1BER::OpaqueDouble, 2.5, B({0x79, 0x08, 0x40, 0x04, 0, 0, 0, 0, 0, 0})},
      {Asn1BER::EndOfMibView, {}, B({0x82, 0x00})},
  };
  for (const auto& c : cases) {
    auto got = MarshalVarbind({"1.3", c.type, c.value});
    ASSERT_TRUE(got) << String(c.type) << ": " << got.error().What();
    // The varbind's length is the 3 octets of the name plus the field: for Integer -1 the field
    // has 6 octets, so the varbind begins 30 09 06 01 2B.
    const Bytes want =
        Cat({B({0x30, static_cast<int>(3 + c.field.size()), 0x06, 0x01, 0x2B}), c.field});
    EXPECT_EQ(*got, want) << String(c.type);
  }
  // Values that do not fit their BER type must fail with the exact text. 2147483648 is one above
  // the largest 32-bit signed integer, and Counter64 accepts a uint64_t but not a Uint.
  struct Bad {
    Asn1BER type;
    Value value;
    std::string want;
  } bad[] = {
      {Asn1BER::Integer, std::string("1"), "unable to marshal PDU Integer; not byte or int"},
      {Asn1BER::Integer, Int{int64_t{1} << 31}, "unable to marshal 2147483648"},
      {Asn1BER::OctetString, Int{1}, "unable to marshal PDU OctetString; not []byte or String"},
      {Asn1BER::IPAddress, Int{1}, "unable to marshal PDU IPAddress; not []byte or String"},
      {Asn1BER::IPAddress, std::string("2001:db8::1"),
       "unable to marshal IP address 2001:db8::1: not an IPv4 address"},
      {Asn1BER::Counter32, std::string("x"),
       "Unable to marshal pdu.Type Counter32; unknown pdu.Value x[type=string]"},
      {Asn1BER::Counter64, Uint{1}, "unable to marshal PDU Counter64; not uint64 but uint"},
      {Asn1BER::Opaque, Bytes{}, "Unable to marshal PDU: unknown BER type \"Opaque\""},
      {Asn1BER::Boolean, {}, "Unable to marshal PDU: unknown BER type \"Boolean\""},
  };
  for (const auto& c : bad) {
    auto got = MarshalVarbind({"1.3", c.type, c.value});
    // ASSERT ends the test here, so error() is not asked of a result that succeeded.
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().What(), c.want);
  }
  EXPECT_EQ(MarshalVarbind({"1.x", Asn1BER::Null, {}}).error().What(),
            "unable to parse OID: strconv.Atoi: parsing \"x\": invalid syntax");
  SnmpPacket empty = Request(PDUType::GetRequest, {});
  // A packet without varbinds still carries the list as a SEQUENCE of length zero.
  EXPECT_EQ(*MarshalVBL(empty), B({0x30, 0x00}));
}

// A v2c response with community "pub" and request id 7 around the given varbind-list content.
Bytes Response(const Bytes& vbl_content, int pdu_type = 0xA2) {
  // Built from the inside out, since a length can be written once its content is known. For a
  // 7-octet varbind the list is 9, the PDU body 9 + 9 = 18, the PDU 20, the message body 8 + 20 =
  // 28 and the datagram 30 octets.
  Bytes vbl = Cat({B({0x30, static_cast<int>(vbl_content.size())}), vbl_content});
  Bytes pdu_body = Cat({B({0x02, 0x01, 0x07, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}), vbl});
  Bytes pdu = Cat({B({pdu_type, static_cast<int>(pdu_body.size())}), pdu_body});
  Bytes body = Cat({B({0x02, 0x01, 0x01, 0x04, 0x03, 'p', 'u', 'b'}), pdu});
  return Cat({B({0x30, static_cast<int>(body.size())}), body});
}

// Passes on the error of the step that failed unchanged, so that the tests can compare its text.
// The returned packet still points to `log`, which has to outlive it.
Result<SnmpPacket> Decode(const Bytes& datagram, Logger* log = nullptr) {
  SnmpPacket p;
  p.Logger = log;
  auto cursor = UnmarshalHeader(datagram, &p);
  if (!cursor) return platform::Fail(cursor.error());
  if (auto s = UnmarshalPayload(datagram, *cursor, p); !s) return platform::Fail(s.error());
  return p;
}

TEST(Decode, ResponsesThatRead) {
  // sysUpTime.0 = TimeTicks 44, then a Boolean (not decoded), then a NoSuchObject.
  auto p = Decode(Response(B({0x30, 0x0D, 0x06, 0x08, 0x2B, 6,    1,    2,    1,    1,
                              3,    0,    0x43, 0x01, 0x2C, 0x30, 0x06, 0x06, 0x01, 0x2B,
                              0x01, 0x01, 0xFF, 0x30, 0x05, 0x06, 0x01, 0x2B, 0x80, 0x00})));
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->Community, "pub");
  EXPECT_EQ(p->RequestID, 7u);
  EXPECT_EQ(p->PDUType, PDUType::GetResponse);
  ASSERT_EQ(p->Variables.size(), 3u);
  EXPECT_EQ(p->Variables[0], (SnmpPDU{".1.3.6.1.2.1.1.3.0", Asn1BER::TimeTicks, uint32_t{44}}));
  // A type that is not decoded keeps its name, and its length still moves the reader on; otherwise
  // the NoSuchObject behind it could not be read.
  EXPECT_EQ(p->Variables[1], (SnmpPDU{".1.3", Asn1BER::UnknownType, {}}));
  EXPECT_EQ(p->Variables[2], (SnmpPDU{".1.3", Asn1BER::NoSuchObject, {}}));

  // An empty list is no decoding error. It is SendOneRequest that does not accept such a packet as
  // an answer.
  auto none = Decode(Response(B({})));
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->Variables.empty());
}

TEST(Decode, MalformedMessagesFail) {
  const Bytes vb_ok = B({0x30, 0x05, 0x06, 0x01, 0x2B, 0x05, 0x00});
  Bytes extra = Response(vb_ok);
  // The header declares 28 + 2 = 30 octets and 31 arrive; trailing octets are refused just as
  // missing ones are.
  extra.push_back(0);
  Bytes short_pdu = Response(vb_ok);
  // The PDU's tag is at 2 + 3 + 5 = 10, so its length is at 11. It drops from 18 to 17, and 17 + 2
  // = 19 no longer matches the 20 octets left.
  short_pdu[11] -= 1;  // PDU length one short of the rest
  // 0xA9 is one past Report, the highest PDU type.
  Bytes unknown_pdu = Response(vb_ok, 0xA9);
  struct Case {
    const char* what;
    Bytes datagram;
    std::string want;
  } cases[] = {
      {"one octet", B({0x30}), "Cannot unmarshal empty packet"},
      {"not a sequence", B({0x31, 0x00}), "invalid packet header"},
      {"extra octet", extra, "error verifying packet sanity: Got 31 Expected: 30"},
      {"cut message", B({0x30, 0x05, 0x02, 0x01}),
       "error verifying packet sanity: Got 4 Expected: 7"},
      {"short pdu", short_pdu,
       "Error in unmarshalResponse: error verifying Response sanity: Got 20 Expected: 19"},
      {"unknown pdu type", unknown_pdu, "Unknown PDUType 0xa9"},
      {"pdu at the very end", B({0x30, 0x08, 0x02, 0x01, 0x01, 0x04, 0x03, 'p', 'u', 'b'}),
       "no PDU: packet length 10 cursor 10"},
      {"integer name", Response(B({0x30, 0x05, 0x02, 0x01, 0x05, 0x05, 0x00})),
       "Error in unmarshalResponse: unable to type assert rawOid |5| to []int"},
      {"ip of five octets", Response(B({0x30, 0x0A, 0x06, 0x01, 0x2B, 0x40, 0x05, 1, 2, 3, 4, 5})),
       "Error in unmarshalResponse: Error decoding value: got ipaddress len 5, expected 4 or 16"},
      // Two octets at the end of the list do not make an Integer 0.
      {"integer cut at the end", Response(B({0x30, 0x05, 0x06, 0x01, 0x2B, 0x02, 0x05})),
       "Error in unmarshalResponse: Error decoding value: bytes: 02 05 err: truncated (data 2 "
       "length 7)"},
      {"lone null identifier", Response(B({0x30, 0x04, 0x06, 0x01, 0x2B, 0x05})),
       "Error in unmarshalResponse: Error decoding OID Value: truncated, packet length 8 cursor "
       "9"},
      {"varbind not a sequence", Response(B({0x31, 0x00})),
       "Error in unmarshalResponse: Expected a sequence when unmarshalling a VB, got 31"},
  };
  for (auto& c : cases) {
    auto got = Decode(c.datagram);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().What(), c.want) << c.what;
  }
}

TEST(Decode, DebugLinesHideTheCommunity) {
  // Print gets a view that need not outlive the call, so the text is copied.
  struct Lines : Logger {
    void Print(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  } log;
  auto p = Decode(Response(B({0x30, 0x05, 0x06, 0x01, 0x2B, 0x05, 0x00})), &log);
  ASSERT_TRUE(p);
  // The masked line has to be present; without this check an empty log would pass the search for
  // the plain community below.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "Parsed community *****"),
            log.lines.end());
  for (const auto& l : log.lines) EXPECT_EQ(l.find("pub"), std::string::npos) << l;
  EXPECT_EQ(p->SafeString().find("pub"), std::string::npos);
}

TEST(Trap, V1HeaderRoundTrip) {
  SnmpPacket trap;
  trap.Version = SnmpVersion::Version1;
  trap.Community = "c";
  trap.PDUType = PDUType::Trap;
  // 8072 is 63 * 128 + 8, so this arc takes two octets, BF 08, in the expected header.
  trap.SnmpTrap.Enterprise = "1.3.6.1.4.1.8072";
  trap.SnmpTrap.AgentAddress = "192.0.2.7";
  trap.SnmpTrap.GenericTrap = 6;
  trap.SnmpTrap.SpecificTrap = 42;
  trap.SnmpTrap.Timestamp = 0x100000123;  // only the low 32 bits travel
  trap.Variables.push_back({"1.3.6.1.2.1.1.5.0", Asn1BER::OctetString, std::string("r1")});
  auto header = MarshalSNMPV1TrapHeader(trap);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, B({0x06, 0x07, 0x2B, 6,    1,    4,    1,    0xBF, 0x08, 0x40, 0x04, 192, 0,
                        2,    7,    0x02, 0x01, 0x06, 0x02, 0x01, 0x2A, 0x43, 0x02, 0x01, 0x23}));
  auto msg = MarshalMsg(trap);
  ASSERT_TRUE(msg);
  auto back = Decode(*msg);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->PDUType, PDUType::Trap);
  EXPECT_EQ(back->SnmpTrap.Enterprise, ".1.3.6.1.4.1.8072");
  EXPECT_EQ(back->SnmpTrap.AgentAddress, "192.0.2.7");
  EXPECT_EQ(back->SnmpTrap.GenericTrap, 6);
  EXPECT_EQ(back->SnmpTrap.SpecificTrap, 42);
  EXPECT_EQ(back->SnmpTrap.Timestamp, 0x123u);
  ASSERT_EQ(back->Variables.size(), 1u);
  // An OctetString given as std::string comes back as Bytes, so the value is compared in that
  // form.
  EXPECT_EQ(back->Variables[0].Value, Value(Bytes{'r', '1'}));

  // 2 to the power of 40 does not fit the 32-bit integer field, and the error has to name the
  // field at fault.
  trap.SnmpTrap.GenericTrap = int64_t{1} << 40;
  EXPECT_EQ(MarshalMsg(trap).error().What(),
            "Unable to marshal SNMPv1 GenericTrap: unable to marshal 1099511627776");
}

}  // namespace
}  // namespace mibwire
