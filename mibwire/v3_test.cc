// The SNMPv3 message layer and a session's v3 steps against a scripted agent on a fake socket.
// Interoperation with a real agent is tested in test/snmp against snmpd and tshark.
#include <gtest/gtest.h>

#include <deque>

#include "mibwire/session.h"

namespace mibwire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns each pair of hex digits into one octet, so "0a" gives a single byte of 10. A lone last
// digit is dropped, and std::stoi throws on a pair that doesn't start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The agent's keys are localized to this engine ID, so a session's keys match only once it has
// learned the same value.
const std::string kEngine = Unhex("80001f8804616765");
constexpr const char* kNotInTime = ".1.3.6.1.6.3.15.1.1.2.0";
constexpr const char* kUnknownEngine = ".1.3.6.1.6.3.15.1.1.4.0";
constexpr const char* kSysName = ".1.3.6.1.2.1.1.5.0";

// What the agent read from one request.
struct Seen {
  SnmpV3MsgFlags flags{};
  // The salt is the request's privacy parameters as received, kept so that tests can compare the
  // salts of successive requests.
  std::string engine, user, salt;
  uint32_t boots = 0, time = 0, msg_id = 0, request_id = 0;
  std::vector<SnmpPDU> vars;
  Bytes raw;
};

// A v3 agent for one user, engine kEngine. Each request after discovery takes the next step of
// the script: "ok" answers, "late" reports notInTimeWindows (with the boots moved on),
// "unknown" reports unknownEngineIDs, "plain" answers with a GetResponse that claims no
// authentication, "plain-report" a Report that claims none.
class Agent {
 public:
  // The agent knows its own engine, so its keys are derived up front. DES takes its key from the
  // same function as the authentication key, while the other ciphers use GenlocalPrivKey, which
  // also takes the privacy protocol. Boots 7 and time 1234 are what the tests expect a session to
  // repeat.
  Agent(SnmpV3AuthProtocol auth, SnmpV3PrivProtocol priv) {
    usm_.UserName = "u";
    usm_.AuthenticationProtocol = auth;
    usm_.PrivacyProtocol = priv;
    usm_.AuthoritativeEngineID = kEngine;
    usm_.AuthoritativeEngineBoots = 7;
    usm_.AuthoritativeEngineTime = 1234;
    usm_.SecretKey = *Genlocalkey(auth, "auth-pass-phrase", kEngine);
    if (priv == SnmpV3PrivProtocol::DES) {
      usm_.PrivacyKey = *Genlocalkey(auth, "priv-pass-phrase", kEngine);
    } else if (priv != SnmpV3PrivProtocol::NoPriv) {
      usm_.PrivacyKey = *GenlocalPrivKey(priv, auth, "priv-pass-phrase", kEngine);
    }
  }

  // Decodes a request with the library's own functions, records it and builds the reply. An
  // undecodable request gives empty bytes, which AgentConn doesn't queue, so the session sees a
  // timeout. EXPECT is used because ASSERT cannot return from a function with a value.
  Bytes Answer(const Bytes& request) {
    SnmpPacket r;
    // Parsing writes the request's values into these parameters, so a copy keeps the agent's own
    // engine, boots and time intact.
    r.SecurityParameters = usm_.Copy();
    auto cursor = UnmarshalHeader(request, &r);
    EXPECT_TRUE(cursor) << cursor.error().What();
    if (!cursor) return {};
    auto scoped = DecryptScopedPDU(request, *cursor, r);
    EXPECT_TRUE(scoped) << scoped.error().What();
    if (!scoped) return {};
    EXPECT_TRUE(UnmarshalPayload(scoped->data, scoped->cursor, r));
    const auto& got = static_cast<const UsmSecurityParameters&>(*r.SecurityParameters);
    // Recorded before a reply is chosen, so a discovery request is counted in seen as well.
    seen.push_back({r.MsgFlags, got.AuthoritativeEngineID, got.UserName, got.PrivacyParameters,
                    got.AuthoritativeEngineBoots, got.AuthoritativeEngineTime, r.MsgID, r.RequestID,
                    r.Variables, request});
    // An empty engine ID marks discovery. It is answered before the script is looked at and uses
    // up no step.
    if (got.AuthoritativeEngineID.empty()) {
      return Reply(r, SnmpV3MsgFlags::NoAuthNoPriv, PDUType::Report, kUnknownEngine, "");
    }
    // The step is a copy, so it outlives the pop below. An exhausted script goes on answering
    // "ok".
    const std::string step = script.empty() ? "ok" : script.front();
    if (!script.empty()) script.pop_front();
    // Drops the Reportable bit, so a request with flags 07 is answered at level 03.
    const auto level = r.MsgFlags & SnmpV3MsgFlags::AuthPriv;
    if (step == "late") {
      // The boots move on before the reply is built, so the report itself carries the new value: 8
      // after the first "late".
      ++usm_.AuthoritativeEngineBoots;
      return Reply(r, SnmpV3MsgFlags::AuthNoPriv, PDUType::Report, kNotInTime, "");
    }
    if (step == "unknown") {
      return Reply(r, SnmpV3MsgFlags::NoAuthNoPriv, PDUType::Report, kUnknownEngine, "");
    }
    if (step == "plain") {
      return Reply(r, SnmpV3MsgFlags::NoAuthNoPriv, PDUType::GetResponse, kSysName, "forged");
    }
    if (step == "plain-report") {
      return Reply(r, SnmpV3MsgFlags::NoAuthNoPriv, PDUType::Report, ".1.3.6.1.6.3.15.1.1.5.0", "");
    }
    return Reply(r, level, PDUType::GetResponse, kSysName, "agent-name");
  }

  std::deque<std::string> script;
  std::vector<Seen> seen;

 private:
  // Builds a reply that echoes the request's message and request IDs, which lets the session match
  // the two. A Report carries a Counter32 of 3 and ignores the value argument; other types carry
  // value as an OCTET STRING.
  Bytes Reply(const SnmpPacket& req, SnmpV3MsgFlags flags, PDUType type, const char* oid,
              const char* value) {
    SnmpPacket p;
    p.Version = SnmpVersion::Version3;
    p.MsgFlags = flags;
    p.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
    auto usm = std::make_shared<UsmSecurityParameters>(usm_);
    // The user name is echoed, so the report that answers discovery has an empty user like its
    // request.
    usm->UserName = static_cast<const UsmSecurityParameters&>(*req.SecurityParameters).UserName;
    usm->PrivacyParameters = Unhex("0011223344556677");
    p.SecurityParameters = usm;
    p.ContextEngineID = kEngine;
    p.PDUType = type;
    p.MsgID = req.MsgID;
    p.RequestID = req.RequestID;
    if (type == PDUType::Report) {
      p.Variables = {{oid, Asn1BER::Counter32, uint32_t{3}}};
    } else {
      p.Variables = {{oid, Asn1BER::OctetString, std::string(value)}};
    }
    auto m = MarshalMsg(p);
    EXPECT_TRUE(m) << m.error().What();
    return m ? *m : Bytes{};
  }

  UsmSecurityParameters usm_;
};

// Runs the agent inside Write and queues its answer for Read, so no thread or real network traffic
// is involved and each test runs in a fixed order.
class AgentConn : public Conn {
 public:
  explicit AgentConn(Agent* agent) : agent_(agent) {}
  platform::Status Write(std::span<const uint8_t> data) override {
    Bytes answer = agent_->Answer(Bytes(data.begin(), data.end()));
    if (!answer.empty()) replies_.push_back(std::move(answer));
    return platform::Ok();
  }
  platform::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Nothing queued is reported at once as a timeout, without waiting for the deadline.
    if (replies_.empty()) return platform::Fail("read udp: i/o timeout");
    Bytes r = std::move(replies_.front());
    replies_.pop_front();
    std::copy(r.begin(), r.end(), buf.begin());
    return r.size();
  }
  platform::Status SetDeadline(Clock::time_point) override { return platform::Ok(); }
  bool Stream() const override { return false; }

 private:
  // Not owned, so the agent has to outlive the connection.
  Agent* agent_;
  std::deque<Bytes> replies_;
};

struct Session {
  // Declared before the session so that it is destroyed after it; the connection held by s points
  // at this agent.
  Agent agent;
  MibSession s;
  // The session gets pass phrases only, with no engine ID or keys, so it has to discover the
  // engine before it can derive keys that match the agent's.
  Session(SnmpV3MsgFlags level, SnmpV3AuthProtocol auth, SnmpV3PrivProtocol priv)
      : agent(auth, priv) {
    s.Target = "127.0.0.1";
    s.Port = 9;
    s.Version = SnmpVersion::Version3;
    s.Timeout = 1s;
    // With no retries, the requests counted in the tests come from discovery and from answers to
    // reports, not from timeouts.
    s.Retries = 0;
    s.MsgFlags = level;
    s.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
    auto usm = std::make_shared<UsmSecurityParameters>();
    usm->UserName = "u";
    usm->AuthenticationProtocol = auth;
    usm->PrivacyProtocol = priv;
    usm->AuthenticationPassphrase = "auth-pass-phrase";
    usm->PrivacyPassphrase = "priv-pass-phrase";
    s.SecurityParameters = usm;
    auto st = s.Connect();
    EXPECT_TRUE(st) << st.error().What();
    // Connect sets the session up first, then its connection is replaced by the fake one, so
    // requests go to the agent and not to the address above.
    s.Conn = std::make_shared<AgentConn>(&agent);
  }
};

std::string HexOf(std::string_view s) {
  return Hex(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(V3, FirstRequestDiscoversTheEngineThenSendsAuthenticatedAndEncrypted) {
  for (auto priv : {SnmpV3PrivProtocol::AES, SnmpV3PrivProtocol::DES}) {
    Session f(SnmpV3MsgFlags::AuthPriv, SnmpV3AuthProtocol::SHA, priv);
    auto got = f.s.Get({kSysName});
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->Variables.size(), 1u);
    EXPECT_EQ(got->Variables[0].Value,
              Value(Bytes{'a', 'g', 'e', 'n', 't', '-', 'n', 'a', 'm', 'e'}));
    // One Get costs two requests here: discovery at index 0 and the real request at index 1.
    ASSERT_EQ(f.agent.seen.size(), 2u);
    const Seen& d = f.agent.seen[0];
    // Discovery: flags 04, empty engine id and user, boots and time 0, no varbinds.
    EXPECT_EQ(d.flags, SnmpV3MsgFlags::Reportable);
    EXPECT_EQ(d.engine, "");
    EXPECT_EQ(d.user, "");
    EXPECT_EQ(d.boots, 0u);
    EXPECT_EQ(d.time, 0u);
    EXPECT_TRUE(d.vars.empty());
    const Seen& r = f.agent.seen[1];
    EXPECT_EQ(r.flags, SnmpV3MsgFlags::AuthPriv | SnmpV3MsgFlags::Reportable);
    EXPECT_EQ(r.engine, kEngine);
    EXPECT_EQ(r.user, "u");
    EXPECT_EQ(r.boots, 7u);
    EXPECT_EQ(r.time, 1234u);
    ASSERT_EQ(r.vars.size(), 1u);
    EXPECT_EQ(r.vars[0].Name, kSysName);
    EXPECT_EQ(f.s.ContextEngineID, kEngine);
    // msgGlobalData: 30 11 02 04 <id> 02 03 00 FF FF 04 01 07 02 01 03.
    const Bytes& raw = r.raw;
    ASSERT_GT(raw.size(), 30u);
    // Skips the outer tag and length and the three-octet version. A length octet of 0x81 means one
    // more octet follows, which gives 2 + 1 + 3 = 6; a short length gives 5.
    const size_t at = 2 + ((raw[1] & 0x80) ? (raw[1] & 0x7F) : 0) + 3;  // after the version
    EXPECT_EQ(Hex(ByteSpan(raw).subspan(at, 4)), "30110204");
    // The offset of 8 passes 30 11 02 04 and the four ID octets, whose value differs between runs.
    // The 0x11 is 17 octets: 6 for the ID, 5 for the size, and 3 each for flags and model.
    EXPECT_EQ(Hex(ByteSpan(raw).subspan(at + 8, 11)), "020300ffff040107020103");
    EXPECT_EQ(r.msg_id, d.msg_id + 1);

    // A second request: no discovery; its salt is one above the first's.
    ASSERT_TRUE(f.s.Get({kSysName}));
    ASSERT_EQ(f.agent.seen.size(), 3u);
    const std::string& a = f.agent.seen[1].salt;
    const std::string& b = f.agent.seen[2].salt;
    ASSERT_EQ(a.size(), 8u);
    ASSERT_EQ(b.size(), 8u);
    // The DES salt is four octets of engine boots followed by a four-octet counter, so only the
    // second half is compared. For AES all eight octets count.
    const size_t from = priv == SnmpV3PrivProtocol::DES ? 4 : 0;
    auto num = [&](const std::string& s) {
      uint64_t v = 0;
      // Reads the octets as a big-endian number, so 00 00 01 02 gives 258.
      for (size_t i = from; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(s[i]);
      return v;
    };
    EXPECT_EQ(num(b) - num(a), 1u) << String(priv);
    if (priv == SnmpV3PrivProtocol::DES) {
      EXPECT_EQ(HexOf(a.substr(0, 4)), "00000007");
    }
  }
}

// Each kind of engine report allows one resend per request. A second "late" is handed back as the
// answer, while "late" followed by "unknown" uses both allowances and makes three requests.
TEST(V3, EngineReportsCostOneResendEach) {
  struct Case {
    const char* what;
    std::deque<std::string> script;
    bool ok;
    const char* answer_oid;  // the single varbind returned
    size_t requests;         // after discovery
  } cases[] = {
      {"late once", {"late"}, true, kSysName, 2},
      {"late twice: the second report is the answer", {"late", "late"}, true, kNotInTime, 2},
      {"unknown engine once", {"unknown"}, true, kSysName, 2},
      {"late, then unknown engine", {"late", "unknown"}, true, kSysName, 3},
      {"wrong digest report is the answer", {"plain-report"}, true, ".1.3.6.1.6.3.15.1.1.5.0", 1},
  };
  for (const auto& c : cases) {
    Session f(SnmpV3MsgFlags::AuthNoPriv, SnmpV3AuthProtocol::MD5, SnmpV3PrivProtocol::NoPriv);
    f.agent.script = c.script;
    auto got = f.s.Get({kSysName});
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.what;
    ASSERT_EQ(got->Variables.size(), 1u) << c.what;
    EXPECT_EQ(got->Variables[0].Name, c.answer_oid) << c.what;
    // The extra one is the discovery request, which the table leaves out.
    ASSERT_EQ(f.agent.seen.size(), c.requests + 1) << c.what;
    if (std::string(c.script.front()) == "late") {
      // The re-send carries the boots the report taught.
      EXPECT_EQ(f.agent.seen[1].boots, 7u) << c.what;
      EXPECT_EQ(f.agent.seen[2].boots, 8u) << c.what;
      // A resend is a new request with its own request ID, not a repeat of the old bytes.
      EXPECT_NE(f.agent.seen[2].request_id, f.agent.seen[1].request_id) << c.what;
    }
  }
}

// The same unauthenticated GetResponse is refused by a session that asks for authentication and
// accepted by one that doesn't. An unauthenticated Report is covered by the "plain-report" case
// above.
TEST(V3, UnauthenticatedAnswersAreOnlyTakenAsReports) {
  Session f(SnmpV3MsgFlags::AuthNoPriv, SnmpV3AuthProtocol::SHA, SnmpV3PrivProtocol::NoPriv);
  f.agent.script = {"plain"};
  auto got = f.s.Get({kSysName});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "Incoming packet is not authentic, discarding");
  // The session stays usable.
  got = f.s.Get({kSysName});
  // The single "plain" step is used up, so the agent now answers at the request's own level.
  ASSERT_TRUE(got) << got.error().What();

  // A session without authentication takes the same answer.
  Session open(SnmpV3MsgFlags::NoAuthNoPriv, SnmpV3AuthProtocol::NoAuth,
               SnmpV3PrivProtocol::NoPriv);
  open.agent.script = {"plain"};
  got = open.s.Get({kSysName});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->Variables[0].Value, Value(Bytes{'f', 'o', 'r', 'g', 'e', 'd'}));
}

// Covers the size encoding: 0 stands for 65535 and needs a sign octet, 1500 takes two octets and
// 100 takes one. The ID stays at four octets for every value.
TEST(V3, HeaderFieldsOnTheWire) {
  struct Case {
    uint32_t id;
    uint32_t max;
    SnmpV3MsgFlags flags;
    const char* want;
  } cases[] = {
      {5, 0, SnmpV3MsgFlags::Reportable, "020400000005 020300ffff 040104 020103"},
      {0x7FFFFFFF, 0, SnmpV3MsgFlags::AuthPriv | SnmpV3MsgFlags::Reportable,
       "02047fffffff 020300ffff 040107 020103"},
      {1, 1500, SnmpV3MsgFlags::AuthNoPriv, "020400000001 020205dc 040101 020103"},
      {1, 100, SnmpV3MsgFlags::AuthNoPriv, "020400000001 020164 040101 020103"},
  };
  for (const auto& c : cases) {
    SnmpPacket p;
    p.MsgID = c.id;
    p.MsgMaxSize = c.max;
    p.MsgFlags = c.flags;
    p.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
    auto h = MarshalV3Header(p);
    ASSERT_TRUE(h);
    std::string want = c.want;
    // The spaces in the table only separate the four fields for the reader.
    std::erase(want, ' ');
    EXPECT_EQ(Hex(*h), want);
  }
}

// A session that decodes what `agent` sends (it holds the same keys).
struct Decoder {
  // It is never connected and only decodes bytes it is given. Copying the keys gives each decoder
  // its own parameters, so one decode cannot alter those the test goes on using.
  MibSession s;
  explicit Decoder(const UsmSecurityParameters& keys, SnmpV3MsgFlags level) {
    s.Version = SnmpVersion::Version3;
    s.MsgFlags = level;
    s.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
    s.SecurityParameters = keys.Copy();
  }
};

TEST(V3, DecryptedDesScopedPduLosesItsPadding) {
  UsmSecurityParameters keys;
  keys.UserName = "u";
  keys.AuthenticationProtocol = SnmpV3AuthProtocol::MD5;
  keys.PrivacyProtocol = SnmpV3PrivProtocol::DES;
  keys.AuthoritativeEngineID = kEngine;
  keys.SecretKey = *Genlocalkey(SnmpV3AuthProtocol::MD5, "auth-pass-phrase", kEngine);
  keys.PrivacyKey = *Genlocalkey(SnmpV3AuthProtocol::MD5, "priv-pass-phrase", kEngine);
  keys.PrivacyParameters = Unhex("0000000100000002");
  // Find a value whose scoped PDU is 5 bytes past a block: 3 bytes of padding follow it.
  SnmpPacket p;
  p.Version = SnmpVersion::Version3;
  p.MsgFlags = SnmpV3MsgFlags::AuthPriv;
  p.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  p.SecurityParameters = keys.Copy();
  p.ContextEngineID = kEngine;
  p.PDUType = PDUType::GetResponse;
  p.RequestID = 3;
  size_t scoped_size = 0;
  // Each extra character normally adds one octet, so the remainders modulo 8 come round well
  // within 19 tries. A remainder of 5 needs 3 octets to fill the block.
  for (int n = 1; n < 20; ++n) {
    p.Variables = {{kSysName, Asn1BER::OctetString, std::string(static_cast<size_t>(n), 'x')}};
    // Without the privacy flag MarshalV3ScopedPDU returns the plain SEQUENCE, which gives the size
    // before padding. The flag is changed on a copy, so p is still encrypted later.
    auto plain = MarshalV3ScopedPDU([&] {
      SnmpPacket q = p;
      q.MsgFlags = SnmpV3MsgFlags::AuthNoPriv;
      return q;
    }());
    ASSERT_TRUE(plain);
    if (plain->size() % 8 == 5) {
      scoped_size = plain->size();
      break;
    }
  }
  ASSERT_NE(scoped_size, 0u);
  auto encoded = MarshalMsg(p);
  ASSERT_TRUE(encoded) << encoded.error().What();
  // The ciphertext (the message's tail) is the scoped PDU and 3 bytes of padding.
  const Bytes& m = *encoded;
  // Counting back from the end, the ciphertext takes scoped_size + 3 octets, with one length octet
  // and the 0x04 tag before it. This relies on a ciphertext shorter than 128 octets.
  ASSERT_EQ(m[m.size() - scoped_size - 3 - 2], 0x04);
  ASSERT_EQ(m[m.size() - scoped_size - 3 - 1], scoped_size + 3);

  Decoder d(keys, SnmpV3MsgFlags::AuthPriv);
  auto got = d.s.SnmpDecodePacket(m);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->Variables.size(), 1u);
  // The value is sent as a std::string but decoded as Bytes, so it is converted before the
  // comparison.
  const std::string& v = std::get<std::string>(p.Variables[0].Value);
  EXPECT_EQ(got->Variables[0],
            (SnmpPDU{kSysName, Asn1BER::OctetString, Bytes(v.begin(), v.end())}));
  EXPECT_EQ(got->ContextEngineID, kEngine);
}

TEST(V3, MalformedMessagesAreRefused) {
  // A plain noAuthNoPriv answer to mutate: offsets 5 msgGlobalData, 18..20 msgFlags, 24 the
  // security parameters, 26 the USM block; the scoped PDU follows the block.
  UsmSecurityParameters keys;
  keys.UserName = "u";
  keys.AuthoritativeEngineID = kEngine;
  keys.AuthoritativeEngineBoots = 1;
  keys.AuthoritativeEngineTime = 2;
  SnmpPacket p;
  p.Version = SnmpVersion::Version3;
  p.MsgFlags = SnmpV3MsgFlags::NoAuthNoPriv;
  p.SecurityModel = SnmpV3SecurityModel::UserSecurityModel;
  p.SecurityParameters = keys.Copy();
  p.PDUType = PDUType::GetResponse;
  p.Variables = {{kSysName, Asn1BER::OctetString, std::string("name")}};
  auto encoded = MarshalMsg(p);
  ASSERT_TRUE(encoded);
  const Bytes good = *encoded;
  ASSERT_EQ(good[24], 0x04);
  ASSERT_EQ(good[26], 0x30);
  // The USM block's tag is at 26 and its one length octet at 27, so its contents start at 28 and
  // end where the scoped PDU begins.
  const size_t scoped = 28 + good[27];
  ASSERT_EQ(good[scoped], 0x30);
  ASSERT_NE((good.size() - scoped - 2) % 8, 0u);  // so that DES refuses it as ciphertext

  // The DES settings come after the message was encoded, so it stays plain; only the two cases
  // that turn the scoped PDU into an OCTET STRING reach decryption.
  keys.PrivacyProtocol = SnmpV3PrivProtocol::DES;
  keys.PrivacyKey = std::string(16, 'k');
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    const char* error;
  } cases[] = {
      {"msgGlobalData not a SEQUENCE", [](Bytes& m) { m[5] = 0x31; },
       "Unable to decode packet header: invalid SNMPV3 Header"},
      {"empty msgFlags", [](Bytes& m) { m[19] = 0x00; },
       "Unable to decode packet header: Error parsing SNMPV3 msgFlags: empty msgFlags octet "
       "string"},
      {"msgID runs past the end", [](Bytes& m) { m[8] = 0x7F; },
       "Unable to decode packet header: Error parsing SNMPV3 message ID: "},
      {"security parameters not an OCTET STRING", [](Bytes& m) { m[24] = 0x05; },
       "Unable to decode packet header: invalid SNMPV3 Security Parameters"},
      {"USM block not a SEQUENCE", [](Bytes& m) { m[26] = 0x31; },
       "Unable to decode packet header: error parsing SNMPV3 User Security Model parameters"},
      {"scoped PDU of another kind", [&](Bytes& m) { m[scoped] = 0x31; },
       "error parsing SNMPV3 scoped PDU"},
      {"contextEngineID runs past the end", [&](Bytes& m) { m[scoped + 3] = 0x7F; },
       "Error parsing SNMPV3 contextEngineID: "},
      {"encrypted, not whole DES blocks",
       [&](Bytes& m) {
         // Flags of 03 claim authentication and privacy, and the 0x04 tag sends the plain octets
         // down the decryption path.
         m[20] = 0x03;
         m[scoped] = 0x04;
       },
       "error decrypting ScopedPDU: not multiple of des block size"},
      {"encrypted, length octets cut",
       [&](Bytes& m) {
         // Leaves just the tag and 0x84, which announces four length octets that don't follow. The
         // outer length is rewritten to fit the shorter message, so the cut shows up in the scoped
         // PDU and not in the outer SEQUENCE.
         m.resize(scoped + 2);
         m[scoped] = 0x04;
         m[scoped + 1] = 0x84;
         m[1] = static_cast<uint8_t>(m.size() - 2);
         m[20] = 0x03;
       },
       "error decrypting ScopedPDU: truncated packet"},
  };
  for (const auto& c : cases) {
    Bytes m = good;
    c.mutate(m);
    Decoder d(keys, SnmpV3MsgFlags::NoAuthNoPriv);
    auto got = d.s.SnmpDecodePacket(m);
    ASSERT_FALSE(got) << c.what;
    // Only the start is compared, because some of the messages end with the field parser's own
    // text.
    EXPECT_TRUE(got.error().What().starts_with(c.error)) << c.what << ": " << got.error().What();
  }
  Decoder d(keys, SnmpV3MsgFlags::NoAuthNoPriv);
  // The unchanged message must decode with the same keys, which shows that the refusals above come
  // from the mutations and not from the setup.
  auto ok = d.s.SnmpDecodePacket(good);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->Variables.size(), 1u);
}

}  // namespace
}  // namespace mibwire
