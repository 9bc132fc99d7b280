/*
 * Tests the session set-up, the v3 credentials, the walk ladder, the text readers and the tracing
 * and logging adaptors. Set-up tests call InitSNMP on loopback or on a host name that cannot
 * resolve. The ladder tests swap the session's socket for a scripted agent, which answers inside
 * Write and records the requests. Time comes from replaceable clocks, one for the session's
 * deadlines and one for the pauses. Log lines are captured in memory, and the secrets in the test
 * data contain the word SECRET, so that one search shows whether any of them reached a log line or
 * an error.
 */
#include "pkg/client/snmp/util/util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "mibwire/packet.h"
#include "mibwire/testing.h"
#include "mibwire/usm.h"
#include "platform/zlog/writer.h"

namespace client::snmp::util {
namespace {

using namespace std::chrono_literals;
using mibwire::Asn1BER;
using mibwire::Bytes;
using mibwire::PDUType;
using mibwire::SnmpPacket;
using mibwire::SnmpPDU;
using mibwire::SnmpVersion;

// A debug-level logger that writes into memory. The writer is declared before the logger because
// members are initialised in that order and the logger takes the writer.
struct Log {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  Logger l{w, platform::zlog::Level::kDebug};
  // Counts the lines that contain the text; a line with two occurrences counts once.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : w->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Sets an environment variable for one scope.
struct Env {
  std::string name;
  // A null value removes the variable, so that a setting from the surrounding shell cannot change
  // a case that expects the defaults.
  Env(std::string n, const char* value) : name(std::move(n)) {
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Removes the variable and does not bring back an earlier value.
  ~Env() { unsetenv(name.c_str()); }
};

// Complete credentials at the highest level, with both pass phrases marked for the leak searches.
constexpr char kV3[] =
    R"({"UserName":"ops","AuthenticationProtocol":"SHA","AuthenticationPassphrase":"auth-SECRET",)"
    R"("PrivacyProtocol":"AES","PrivacyPassphrase":"priv-SECRET"})";

// Every case has to fail before a connection is tried, and neither the error nor the log may show
// a pass phrase.
TEST(InitSNMPTest, SettingsErrors) {
  struct Case {
    const char* name;
    std::string community, v3, ip;
    std::string error;
  };
  const Case cases[] = {
      {"no community, empty v3", "", "{}", "127.0.0.1",
       "SNMP credentials (community/v3) and server IP must be set"},
      {"no community, no v3", "", "", "127.0.0.1",
       "SNMP credentials (community/v3) and server IP must be set"},
      {"no address", "public", "", "", "SNMP credentials (community/v3) and server IP must be set"},
      {"md5 in lower case with NoPriv", "",
       R"({"UserName":"u","AuthenticationProtocol":"md5","AuthenticationPassphrase":"pw-SECRET",)"
       R"("PrivacyProtocol":"NoPriv"})",
       "127.0.0.1",
       "invalid v3 config provided: SecurityParameters.AuthenticationProtocol is required"},
      {"privacy of another length", "",
       R"({"UserName":"u","AuthenticationProtocol":"SHA","AuthenticationPassphrase":"pw-SECRET",)"
       R"("PrivacyProtocol":"AES256","PrivacyPassphrase":"pp-SECRET"})",
       "127.0.0.1", "invalid v3 config provided: SecurityParameters.PrivacyProtocol is required"},
      {"broken JSON", "", R"({"UserName":"u","AuthenticationPassphrase":"pw-SECRET")", "127.0.0.1",
       "error unmarshalling v3 config: invalid v3 config passed: "},
      {"unknown escape in the passphrase", "",
       R"({"UserName":"u","AuthenticationPassphrase":"pw-SECRET\q"})", "127.0.0.1",
       "error unmarshalling v3 config: invalid v3 config passed: json: syntax error at line 1, "
       "column 55 (byte 55)"},
      {"control character in the passphrase", "",
       "{\"UserName\":\"u\",\n\"PrivacyPassphrase\":\"pp-SECRET\x01\"}", "127.0.0.1",
       "error unmarshalling v3 config: invalid v3 config passed: json: syntax error at line 2, "
       "column 31 (byte 48)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto s = InitSNMP({}, log.l, true, c.community, c.v3, c.ip, 50, 5, 0);
    ASSERT_FALSE(s);
    // Only the start is compared, so a case can leave out the parser's own wording, as the broken
    // JSON case does.
    EXPECT_EQ(s.error().What().substr(0, c.error.size()), c.error);
    EXPECT_EQ(s.error().What().find("SECRET"), std::string::npos) << s.error().What();
    EXPECT_EQ(log.Count("SECRET"), 0);
    // The settings line is written once the credentials have been accepted, so its absence shows
    // that the set-up ended earlier.
    EXPECT_EQ(log.Count("running with SNMP settings"), 0);
  }
}

// The arguments for timeout and retries are 5 and 0 in every case, so other expected values must
// come from the environment.
TEST(InitSNMPTest, V2cSessionSettingsAndEnvironment) {
  struct Case {
    const char* name;
    const char* timeoutEnv;
    const char* retryEnv;
    int64_t maxReps;
    std::chrono::nanoseconds timeout;
    int retries;
    // The session keeps the repetitions in eight bits: 300 becomes 300 - 256 = 44, and 256 becomes
    // 0.
    uint8_t sessionReps;
    std::vector<std::string> lines;
  };
  // The huge retry value is one above the largest 32-bit int, so it also shows that the bound is
  // applied before the narrowing.
  const Case cases[] = {
      {"defaults",
       nullptr,
       nullptr,
       50,
       5s,
       0,
       50,
       {"Running with SNMP v2c",
        "running with SNMP settings - retries 0, timeout 5 secs, max repetitions 50, non "
        "repeaters 0, max oids 60"}},
      {"300 repetitions", nullptr, nullptr, 300, 5s, 0, 44, {"max repetitions 44"}},
      {"256 repetitions", nullptr, nullptr, 256, 5s, 0, 0, {"max repetitions 0"}},
      {"timeout not a number", "abc", nullptr, 50, 5s, 0, 50, {"timeout 5 secs"}},
      {"timeout from the environment",
       "1",
       "2",
       50,
       1s,
       2,
       50,
       {"Setting timeout to 1s", "Setting retry to 2", "retries 2, timeout 1 secs"}},
      {"zero timeout", "0", nullptr, 50, 0s, 0, 50, {"Setting timeout to 0s"}},
      // Values beyond use are held to an hour and a hundred retries.
      {"huge values",
       "99999999999999",
       "2147483648",
       50,
       3600s,
       100,
       50,
       {"Setting timeout to 1h0m0s", "Setting retry to 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables have to exist while InitSNMP runs. They are removed at the end of each pass,
    // so no case sees the values of the one before.
    Env t("BVF_SNMP_TIMEOUT", c.timeoutEnv);
    Env r("BVF_SNMP_RETRY", c.retryEnv);
    Log log;
    // A v2c session ignores an empty v3 text; nothing is sent by connecting a UDP socket.
    auto s = InitSNMP({}, log.l, false, "comm-SECRET", "{}", "127.0.0.1", c.maxReps, 5, 0);
    ASSERT_TRUE(s) << s.error().What();
    EXPECT_EQ((*s)->Version, SnmpVersion::Version2c);
    EXPECT_EQ((*s)->Community, "comm-SECRET");
    EXPECT_EQ((*s)->Port, 161);
    EXPECT_EQ((*s)->Transport, "udp");
    EXPECT_EQ((*s)->MaxOids, 60);
    EXPECT_TRUE((*s)->ExponentialTimeout);
    EXPECT_EQ((*s)->Timeout, c.timeout);
    EXPECT_EQ((*s)->Retries, c.retries);
    EXPECT_EQ((*s)->MaxRepetitions, c.sessionReps);
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 1) << line;
    // A timeout that is missing or not a number must not be reported as an override.
    if (c.timeoutEnv == nullptr || std::string(c.timeoutEnv) == "abc") {
      EXPECT_EQ(log.Count("Setting timeout"), 0);
    }
    EXPECT_EQ(log.Count("SECRET"), 0);
  }
}

TEST(InitSNMPTest, V3SessionFromTheCredentials) {
  Log log;
  // A community given beside v3 credentials is not used.
  auto s = InitSNMP({}, log.l, false, "comm-SECRET", kV3, "127.0.0.1", 50, 5, 0);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ((*s)->Version, SnmpVersion::Version3);
  EXPECT_EQ((*s)->Community, "");
  EXPECT_EQ((*s)->SecurityModel, mibwire::SnmpV3SecurityModel::UserSecurityModel);
  // The mask keeps the authentication and privacy bits and leaves out other message flags, such as
  // the reportable bit.
  EXPECT_EQ(static_cast<uint8_t>((*s)->MsgFlags) & 0x3, kAuthPriv);
  const auto* usm =
      dynamic_cast<const mibwire::UsmSecurityParameters*>((*s)->SecurityParameters.get());
  // The cast gives null for another parameter type, so this has to stop the test before the fields
  // are read.
  ASSERT_NE(usm, nullptr);
  EXPECT_EQ(usm->UserName, "ops");
  EXPECT_EQ(usm->AuthenticationProtocol, mibwire::SnmpV3AuthProtocol::SHA);
  EXPECT_EQ(usm->PrivacyProtocol, mibwire::SnmpV3PrivProtocol::AES);
  EXPECT_EQ(usm->AuthenticationPassphrase, "auth-SECRET");
  EXPECT_EQ(usm->PrivacyPassphrase, "priv-SECRET");
  EXPECT_EQ(log.Count("Running with SNMP v3"), 1);
  EXPECT_EQ(log.Count("SECRET"), 0);

  // The check reads the session's own parameters.
  mibwire::MibSession bare;
  // This session is never connected: the check needs only its flags and parameters. With
  // authentication but no privacy, an authentication pass phrase is enough to pass.
  bare.MsgFlags = mibwire::SnmpV3MsgFlags::AuthNoPriv;
  bare.SecurityParameters = NewUsm({"u", kAuthMD5, kPrivNone, "", "", "", ""});
  EXPECT_EQ(validateV3Config(&bare).error().What(),
            "securityParameters.AuthenticationPassphrase is required when an authentication "
            "protocol is specified");
  bare.SecurityParameters = NewUsm({"u", kAuthMD5, kPrivNone, "pw", "", "", ""});
  EXPECT_TRUE(validateV3Config(&bare));
}

// The first try and ten retries all fail. Ten of the failures are logged, and the eleventh comes
// back as the error.
TEST(InitSNMPTest, UnresolvableHostIsTriedElevenTimes) {
  Log log;
  // Records the pauses it is asked for, so that they can be compared below.
  kit::legacy::tick::JumpClock clock;
  // A label longer than 63 bytes fails in the resolver without a query leaving the host.
  const std::string host = std::string(70, 'a') + ".invalid";
  // A draw of 0.5 leaves each pause at its nominal length, which makes exact comparisons possible.
  auto s = InitSNMP({}, log.l, false, "public", "", host, 50, 5, 0, {&clock, [] { return 0.5; }});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().What().find("error establishing connection to host"), std::string::npos)
      << s.error().What();
  EXPECT_EQ(log.Count("Could not connect to SNMP"), 10);
  for (int a = 0; a < 10; ++a) {
    // The comma closes the number, so the search matches this attempt and no longer number that
    // starts with the same digit.
    EXPECT_EQ(log.Count("\"attempt\":" + std::to_string(a) + ","), 1) << a;
  }
  // Pauses of 1 s growing by half each time (the random draw in the middle of its spread).
  const auto sleeps = clock.Sleeps();
  // Each pause is the one before times 1.5: 1 s, 1.5 s, 2.25 s.
  ASSERT_EQ(sleeps.size(), 10u);
  EXPECT_EQ(sleeps[0], 1s);
  EXPECT_EQ(sleeps[1], 1500ms);
  EXPECT_EQ(sleeps[2], 2250ms);

  // A cancelled set-up stops at once.
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, and the result must be the cancel error and not the one
  // from the resolver.
  auto c = InitSNMP(stop.get_token(), log.l, false, "public", "", host, 50, 5, 0, {&clock});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "context canceled");
}

// Checks how protocol names become the engine's numbers and which message flags follow from them.
TEST(V3ConfigTest, ProtocolsAndFlags) {
  struct Case {
    const char* json;
    uint8_t auth, priv, flags;
  };
  // Flags start from authentication with privacy, 3. NoPriv lowers them to 1 and NoAuth to 0,
  // while an unknown name such as "md5" leaves its protocol at 0 and the flags at 3, which the
  // later validation then refuses.
  const Case cases[] = {
      {R"({"AuthenticationProtocol":"SHA","PrivacyProtocol":"AES"})", kAuthSHA, kPrivAES,
       kAuthPriv},
      {R"({"AuthenticationProtocol":"MD5","PrivacyProtocol":"DES"})", kAuthMD5, kPrivDES,
       kAuthPriv},
      {R"({"AuthenticationProtocol":"MD5","PrivacyProtocol":"NoPriv"})", kAuthMD5, kPrivNone,
       kAuthNoPriv},
      // NoAuth turns both flags off whatever privacy said; the privacy protocol stays.
      {R"({"AuthenticationProtocol":"NoAuth","PrivacyProtocol":"AES"})", kAuthNone, kPrivAES,
       kNoAuthNoPriv},
      {R"({"AuthenticationProtocol":"md5","PrivacyProtocol":"aes"})", 0, 0, kAuthPriv},
      {R"({})", 0, 0, kAuthPriv},
      // Keys match without regard to letter case; values do not.
      {R"({"authenticationprotocol":"SHA","PRIVACYPROTOCOL":"NoPriv","other":1})", kAuthSHA,
       kPrivNone, kAuthNoPriv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = unmarshalV3Config(c.json);
    // An empty object parses but is refused as no configuration. InitSNMP does not pass it on,
    // because it takes that text to mean v2c.
    if (std::string(c.json) == "{}") {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().What(), "invalid nil v3 config passed: {}");
      continue;
    }
    ASSERT_TRUE(v) << v.error().What();
    EXPECT_EQ(v->usm.authenticationProtocol, c.auth);
    EXPECT_EQ(v->usm.privacyProtocol, c.priv);
    EXPECT_EQ(v->msgFlags, c.flags);
  }
  // These fields carry free text and have to arrive unchanged.
  auto full = unmarshalV3Config(
      R"({"UserName":"ops","AuthenticationPassphrase":"a","PrivacyPassphrase":"p",)"
      R"("ContextEngineID":"80001f88","ContextName":"vrf-1"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->usm.userName, "ops");
  EXPECT_EQ(full->usm.authenticationPassphrase, "a");
  EXPECT_EQ(full->usm.privacyPassphrase, "p");
  EXPECT_EQ(full->contextEngineID, "80001f88");
  EXPECT_EQ(full->contextName, "vrf-1");

  // The bad texts are an unclosed object, a number where a string belongs, an array, bare text and
  // nothing at all.
  for (const char* bad :
       {R"({"UserName":"u","PrivacyPassphrase":"pp-SECRET")",
        R"({"UserName":5,"PrivacyPassphrase":"pp-SECRET"})", R"(["pp-SECRET"])", "pp-SECRET", ""}) {
    SCOPED_TRACE(bad);
    auto v = unmarshalV3Config(bad);
    ASSERT_FALSE(v);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(v.error().What().rfind("invalid v3 config passed: ", 0), 0u) << v.error().What();
    EXPECT_EQ(v.error().What().find("SECRET"), std::string::npos) << v.error().What();
  }
}

// Checks the validation directly, without JSON or a session, so that combinations the parser would
// not produce can be tried too.
TEST(V3ConfigTest, Validation) {
  // The valid starting point; the failing cases change it just enough to reach the rule they test.
  UsmConfig ok{"u", kAuthSHA, kPrivAES, "a", "p", "", ""};
  struct Case {
    const char* name;
    UsmConfig c;
    // Given apart from the protocols, because the checks depend on both. The value 2 asks for
    // privacy without authentication, which is not an SNMPv3 security level.
    uint8_t flags;
    const char* error;  // null: valid
  };
  // Works on a copy, so that a change made for one case does not carry over to the next.
  auto with = [&](auto f) {
    UsmConfig c = ok;
    f(c);
    return c;
  };
  const Case cases[] = {
      {"complete", ok, kAuthPriv, nullptr},
      {"no privacy protocol", with([](UsmConfig& c) { c.privacyProtocol = 0; }), kAuthPriv,
       "SecurityParameters.PrivacyProtocol is required"},
      {"privacy none at auth-priv", with([](UsmConfig& c) { c.privacyProtocol = kPrivNone; }),
       kAuthPriv, "SecurityParameters.PrivacyProtocol is required"},
      {"no authentication", with([](UsmConfig& c) { c.authenticationProtocol = kAuthNone; }),
       kAuthNoPriv, "SecurityParameters.AuthenticationProtocol is required"},
      {"privacy without authentication flag", ok, 2,
       "MsgFlags must be populated with an appropriate security level"},
      {"no user", with([](UsmConfig& c) { c.userName.clear(); }), kAuthPriv,
       "SecurityParameters.UserName is required"},
      {"no privacy pass phrase", with([](UsmConfig& c) { c.privacyPassphrase.clear(); }), kAuthPriv,
       "securityParameters.PrivacyPassphrase is required when a privacy protocol is specified"},
      {"privacy key instead", with([](UsmConfig& c) {
         // A localised key takes the place of the pass phrase, so the pass phrase alone may be
         // empty.
         c.privacyPassphrase.clear();
         c.privacyKey = "k";
       }),
       kAuthPriv, nullptr},
      {"no authentication pass phrase",
       with([](UsmConfig& c) { c.authenticationPassphrase.clear(); }), kAuthPriv,
       "securityParameters.AuthenticationPassphrase is required when an authentication protocol "
       "is specified"},
      // NoAuth with AES: no checks of the level, but the privacy pass phrase still counts.
      {"noauth with aes", with([](UsmConfig& c) { c.authenticationProtocol = kAuthNone; }),
       kNoAuthNoPriv, nullptr},
      {"noauth with aes, no pass phrase", with([](UsmConfig& c) {
         c.authenticationProtocol = kAuthNone;
         c.privacyPassphrase.clear();
       }),
       kNoAuthNoPriv,
       "securityParameters.PrivacyPassphrase is required when a privacy protocol is specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateUsmSecurityParameters(&c.c, c.flags);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
  // Null pointers are reported as errors and not followed.
  EXPECT_EQ(validateUsmSecurityParameters(nullptr, 0).error().What(), "params is nil");
  EXPECT_EQ(validateV3Config(nullptr).error().What(), "server is nil");
}

// ---- the walk ladder on a scripted agent ----

// A socket whose agent answers at once; a read with no answer waits out its deadline on the
// session's clock.
class AgentConn : public mibwire::testing::QueuedConn {
 public:
  using QueuedConn::QueuedConn;
  // The agent is called while the request is being written, so its answer is already queued when
  // the session reads. An empty answer queues nothing, and the request then runs into its timeout.
  platform::Status Write(std::span<const uint8_t> data) override {
    auto p = mibwire::testing::DecodeRequest(data);
    if (!p) return platform::Fail(p.error());
    requests.push_back(p->PDUType);
    if (auto answer = agent(*p); !answer.empty()) Answer(std::move(answer));
    return platform::Ok();
  }

  // Must be set before the first request, because calling an empty std::function throws.
  std::function<Bytes(const SnmpPacket&)> agent;
  // Request types in the order sent, unanswered ones included, so a test can see which rungs of
  // the ladder ran.
  std::vector<PDUType> requests;
};

// Written without the leading dot that the names in the PDUs carry.
constexpr char kRoot[] = "1.3.6.1.2.1.1.1";

// The agent's answer to `req`, without variables.
SnmpPacket ReplyTo(const SnmpPacket& req) {
  SnmpPacket p;
  p.Version = SnmpVersion::Version2c;
  p.Community = "comm-SECRET";
  p.PDUType = PDUType::GetResponse;
  // SNMP pairs an answer with its request by this number, so it has to be copied from the request.
  p.RequestID = req.RequestID;
  return p;
}

// Answers GETNEXT within the sysDescr column, one row, and nothing else.
Bytes OneRow(const SnmpPacket& req) {
  SnmpPacket p = ReplyTo(req);
  // The walk first asks for the root itself, spelled with or without the leading dot. That request
  // gets row 0; the next one asks for what follows row 0 and gets a name outside the subtree,
  // which ends the walk.
  const bool first =
      req.Variables[0].Name == std::string(".") + kRoot || req.Variables[0].Name == kRoot;
  p.Variables = {
      first ? SnmpPDU{".1.3.6.1.2.1.1.1.0", Asn1BER::OctetString, Bytes{'r', 't'}}
            : SnmpPDU{".1.3.6.1.2.1.1.2.0", Asn1BER::ObjectIdentifier, std::string(".1.3.6")}};
  return *mibwire::MarshalMsg(p);
}

// A session joined to a scripted agent, with two clocks: `clock` serves the pauses of WalkOID, and
// `now` is the session's own time.
struct Walk {
  Log log;
  kit::legacy::tick::JumpClock clock;
  mibwire::MibSession::Clock::time_point now{std::chrono::hours(1000)};
  mibwire::MibSession s;
  // Gets the address of `now`, so that a read without an answer can move the session's time
  // forward.
  std::shared_ptr<AgentConn> conn = std::make_shared<AgentConn>(&now);

  Walk() {
    s.Target = "127.0.0.1";
    s.Port = 161;
    s.Version = SnmpVersion::Version2c;
    s.Community = "comm-SECRET";
    s.Timeout = 5s;
    s.MaxRepetitions = 50;
    s.MaxOids = 60;
    // The callback keeps `this`, so a Walk must stay where it was built and not be copied or
    // moved.
    s.SetClock([this] { return now; });
    EXPECT_TRUE(s.Connect());  // a UDP socket sends nothing on connect; replaced below
    s.Conn = conn;
  }
};

// Runs the ladder against agents that begin to answer at different points, and checks the result,
// the log lines and the pauses.
TEST(WalkOIDTest, Ladder) {
  struct Case {
    const char* name;
    // The value -2 means that GETBULK is answered as well. With 0 the second rung succeeds; with 1
    // the first GETNEXT is ignored and the one after the pause gets the row.
    int answerFrom;  // the first GETNEXT request answered (-1: none)
    bool ok;
    std::vector<std::string> lines;
    size_t pauses;
  };
  const Case cases[] = {
      {"bulk answered", -2, true, {}, 0},
      {"bulk ignored, plain walk answered",
       0,
       true,
       {"SNMP retry 0, walk type snmpbulkwalk, poll err 'Request timeout (after 0 retries)' "
        "walking OID 1.3.6.1.2.1.1.1. SNMP settings retries 0, timeout 5 secs, max repetitions "
        "50, non repeaters 0, max oids 60. snmpbulkwalk -v2c -c <community> 127.0.0.1 "
        "1.3.6.1.2.1.1.1 -t5 -r0 -Cr50",
        "SNMP retry 1 on OID 1.3.6.1.2.1.1.1 succeeded"},
       0},
      {"third attempt after the pause",
       1,
       true,
       {"SNMP retry 1, walk type snmpwalk, poll err",
        "snmpwalk -v2c -c <community> 127.0.0.1 1.3.6.1.2.1.1.1 -t5 -r0 -Cr50",
        "SNMP retry 2 on OID 1.3.6.1.2.1.1.1 succeeded"},
       1},
      {"all fail",
       -1,
       false,
       {"SNMP retry 2, walk type snmpwalk",
        "SNMP retry on OID 1.3.6.1.2.1.1.1 failed - giving up. SNMP settings retries 0, timeout "
        "5 secs, max repetitions 50, non repeaters 0, max oids 60."},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w;
    int getnexts = 0;
    w.conn->agent = [&](const SnmpPacket& p) -> Bytes {
      // The request type tells the first rung from the other two, as only the bulk walk sends
      // GETBULK.
      if (p.PDUType == PDUType::GetBulkRequest) return c.answerFrom == -2 ? OneRow(p) : Bytes{};
      const int n = getnexts++;
      // Attempt 1 is the first GETNEXT; attempt 2 starts with the next one.
      if (c.answerFrom < 0 || n < c.answerFrom) return {};
      return OneRow(p);
    };
    // The empty argument is a stop token that never fires, and the last one puts the pauses on the
    // test's clock.
    auto pdus = WalkOID(kRoot, w.s, w.log.l, "Counter", {}, {&w.clock});
    EXPECT_EQ(static_cast<bool>(pdus), c.ok);
    if (pdus) {
      ASSERT_EQ(pdus->size(), 1u);
      EXPECT_EQ((*pdus)[0].Name, ".1.3.6.1.2.1.1.1.0");
    }
    for (const auto& line : c.lines) EXPECT_EQ(w.log.Count(line), 1) << line;
    // Builds a list of c.pauses entries of 60 s, so a count of 0 demands that nothing slept.
    EXPECT_EQ(w.clock.Sleeps(), std::vector<kit::legacy::tick::Clock::duration>(c.pauses, 60s));
    // Holds for every line of the ladder, including those that the case does not list.
    for (const auto& line : w.log.w->Lines()) {
      EXPECT_NE(line.find(R"("log_name":"Counter")"), std::string::npos) << line;
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
  }
}

TEST(WalkOIDTest, StopEndsTheLadder) {
  Walk w;
  // The silent agent makes the bulk walk fail, and it is after a failure that WalkOID looks at the
  // stop.
  w.conn->agent = [](const SnmpPacket&) { return Bytes{}; };
  std::stop_source stop;
  stop.request_stop();
  auto pdus = WalkOID(kRoot, w.s, w.log.l, "Metadata", stop.get_token(), {&w.clock});
  ASSERT_FALSE(pdus);
  EXPECT_EQ(pdus.error().What(), "context canceled");
  EXPECT_EQ(w.conn->requests.size(), 1u);  // the bulk walk ran, and nothing after it
  EXPECT_TRUE(w.log.w->Lines().empty());   // a stop is no agent's fault
}

// Answers GETBULK and GETNEXT in the sysDescr column with rows that never end.
Bytes EndlessRows(const SnmpPacket& req) {
  SnmpPacket p = ReplyTo(req);
  const std::string prefix = std::string(".") + kRoot + ".";
  const std::string& asked = req.Variables[0].Name;
  // The number behind the column is the last row the walk has seen, or 0 when it asks for the
  // column itself. After row 2, a GETBULK with two repetitions therefore gets rows 3 and 4.
  int at = asked.starts_with(prefix) ? std::stoi(asked.substr(prefix.size())) : 0;
  // A GETNEXT asks for a single row, while a GETBULK may get as many as its repetitions.
  const int n = req.PDUType == PDUType::GetBulkRequest ? req.MaxRepetitions : 1;
  for (int i = 0; i < n; ++i) {
    p.Variables.push_back(
        {fmt::format("{}{}", prefix, ++at), Asn1BER::OctetString, Bytes{'r', 't'}});
  }
  return *mibwire::MarshalMsg(p);
}

// Checks the errors that end the ladder early: no further rung, no pause, and the error kind
// intact for the caller.
TEST(WalkOIDTest, BoundsAndDeadlineEndTheLadder) {
  using mibwire::kDeadlineExceeded;
  using mibwire::kWalkTooLarge;
  constexpr auto kBulk = PDUType::GetBulkRequest;
  struct Case {
    const char* name;
    bool endless;                                  // endless rows, else no answer at all
    std::optional<std::chrono::seconds> deadline;  // from the start, on the session's clock
    int walks;                                     // WalkOID calls, one throttle
    const platform::ErrorKind* kind;
    std::vector<PDUType> requests;
    int lines;  // bound lines: the second walk's is held back
  };
  // With two rows per answer and a bound of three, each walk needs two GETBULK requests, so two
  // walks send four. A deadline of 3 s ends the first request before its 5 s timeout. With 60 s,
  // two timeouts leave 50 s, less than the pause needs.
  const Case cases[] = {
      {"walk at its bound", true, std::nullopt, 2, &kWalkTooLarge, {kBulk, kBulk, kBulk, kBulk}, 1},
      {"deadline in the first walk", false, 3s, 1, &kDeadlineExceeded, {kBulk}, 0},
      {"pause that would pass the deadline",
       false,
       60s,
       1,
       &kDeadlineExceeded,
       {kBulk, PDUType::GetNextRequest},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w;
    w.s.MaxRepetitions = 2;
    w.s.MaxWalkRows = 3;
    if (c.deadline) w.s.Context.deadline = w.now + *c.deadline;
    w.conn->agent = [&](const SnmpPacket& p) { return c.endless ? EndlessRows(p) : Bytes{}; };
    // The throttle's time stands still, so the second walk falls within the interval of the first
    // and its line is held back.
    const auto fixed = platform::zlog::Throttle::Clock::now();
    platform::zlog::Throttle boundLog(platform::zlog::Throttle::kDefaultInterval,
                                      [fixed] { return fixed; });
    for (int i = 0; i < c.walks; ++i) {
      auto pdus = WalkOID(kRoot, w.s, w.log.l, "Counter", {}, {&w.clock}, &boundLog);
      ASSERT_FALSE(pdus);
      // Compares the kind of the error, which is what a caller can act on, and not its wording.
      EXPECT_TRUE(pdus.error().Is(*c.kind)) << pdus.error().What();
    }
    EXPECT_EQ(w.conn->requests, c.requests);
    EXPECT_TRUE(w.clock.Sleeps().empty());
    EXPECT_EQ(w.log.Count("SNMP snmpbulkwalk of OID 1.3.6.1.2.1.1.1 dropped: walk of "
                          ".1.3.6.1.2.1.1.1 stopped at its bound of 3 rows. SNMP settings "
                          "retries 0, timeout 5 secs, max repetitions 2"),
              c.lines);
  }
}

// The timeout of 2.5 s has to print as -t2, and the community must give way to its placeholder.
TEST(GenerateSNMPWalkCommandTest, Versions) {
  mibwire::MibSession s;
  s.Target = "192.0.2.7";
  s.Timeout = 2500ms;
  s.Retries = 1;
  s.MaxRepetitions = 44;
  s.Community = "comm-SECRET";
  const std::pair<SnmpVersion, const char*> cases[] = {
      {SnmpVersion::Version1, "snmpwalk -v1 192.0.2.7 1.3.6 -t2 -r1 -Cr44"},
      {SnmpVersion::Version2c, "snmpwalk -v2c -c <community> 192.0.2.7 1.3.6 -t2 -r1 -Cr44"},
      {SnmpVersion::Version3, "snmpwalk -v3 <creds> 192.0.2.7 1.3.6 -t2 -r1 -Cr44"},
  };
  for (const auto& [v, want] : cases) {
    s.Version = v;
    EXPECT_EQ(GenerateSNMPWalkCommand("snmpwalk", "1.3.6", s), want);
  }
}

// ---- manufacturer ----

TEST(ManufacturerTest, Text) {
  struct Case {
    std::string in, want;
  };
  // "Test" decodes to the bytes 4D EB 2D, and EB opens a sequence that 2D cannot continue, so the
  // word stays. The 200 letters have a valid base64 length as well, but decode to 69 A6 9A over
  // and over, which is not UTF-8. In the row with 127 letters the first accented one is code point
  // 128 and is kept, then written as six characters.
  const Case cases[] = {
      {"Q2lzY28=", "Cisco"},                              // base64 of Cisco
      {"Q2lzY28gSU9TCkV4cHJlc3M=", "Cisco IOS/Express"},  // base64 holding a line feed
      {"Cisco IOS", "Cisco IOS"},                         // a blank is never base64
      // A plain word of four letters decodes as base64, but not to text: it stays.
      {"Test", "Test"},
      {"AQID", "AQID"},  // decodes to control bytes
      {"Juniper\r\nMX480", "Juniper/MX480"},
      {"a\tb", "a\\tb"},
      {"caf\u00e9", "caf\\u00e9"},
      {"\U0001f600", "\\U0001f600"},
      {"say \"hi\" \\", "say \\\"hi\\\" \\\\"},
      {"  padded \t", "padded"},
      {"ends with a line feed\n", "ends with a line feed/"},  // the slash comes before the trim
      {std::string("x\xff"), "x\\ufffd"},
      {std::string(200, 'a'), std::string(128, 'a')},
      {std::string(127, 'a') + "\u00e9\u00e9", std::string(127, 'a') + "\\u00e9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ManufacturerText(c.in), c.want) << c.in;
}

// Returns the prepared result for whatever is asked and keeps the OID, so that the test can check
// the request.
struct FakeWalker : SnmpWalker {
  platform::Result<std::vector<SnmpPDU>> result;
  std::string asked;
  platform::Result<std::vector<SnmpPDU>> WalkAll(const std::string& oid) override {
    asked = oid;
    return result;
  }
};

TEST(ManufacturerTest, WalkOutcomes) {
  Log log;
  FakeWalker w;
  // The bytes are base64 of "Cisco", which shows that the value goes through ManufacturerText and
  // is not returned raw.
  w.result = std::vector<SnmpPDU>{
      {".1.3.6.1.2.1.1.1.0", Asn1BER::OctetString, Bytes{'Q', '2', 'l', 'z', 'Y', '2', '8', '='}}};
  EXPECT_EQ(GetDeviceManufacturer(w, log.l), "Cisco");
  EXPECT_EQ(w.asked, "1.3.6.1.2.1.1.1");
  w.result = std::vector<SnmpPDU>{};
  EXPECT_EQ(GetDeviceManufacturer(w, log.l), "");
  // An integer must give an empty text and a debug line that shows the value.
  w.result = std::vector<SnmpPDU>{{".1.3.6.1.2.1.1.1.0", Asn1BER::Integer, mibwire::Int{5}}};
  EXPECT_EQ(GetDeviceManufacturer(w, log.l), "");
  EXPECT_EQ(log.Count("getDeviceManufacturer: received a non-[]byte: 5"), 1);
  // The failure is noted in the log but does not reach the caller, who sees the same empty text as
  // for an empty walk.
  w.result = platform::Fail("Request timeout (after 0 retries)");
  EXPECT_EQ(GetDeviceManufacturer(w, log.l), "");
  EXPECT_EQ(log.Count("Error retrieving SNMP device manufacturer; ignoring it"), 1);
}

// ---- small readers ----

TEST(ReadersTest, ReadOctetStringFillAndPrefixes) {
  // Takes the value as a std::string so that NUL bytes inside it survive.
  auto octets = [](std::string name, std::string v) {
    return SnmpPDU{std::move(name), Asn1BER::OctetString, Bytes(v.begin(), v.end())};
  };
  // The length is given because a plain literal would end at its first NUL. Two leading NULs and
  // one trailing NUL are removed.
  EXPECT_EQ(ReadOctetString(octets("x", std::string("\0\0ab\0", 5)), NO_TRUNCATE),
            std::make_pair(std::string("ab"), true));
  EXPECT_EQ(ReadOctetString(octets("x", std::string(200, 'z')), TRUNCATE).first.size(), 128u);
  EXPECT_EQ(ReadOctetString(octets("x", std::string(200, 'z')), NO_TRUNCATE).first.size(), 200u);
  // The flag is false for a wrong type, which sets it apart from an octet string that is empty.
  EXPECT_EQ(ReadOctetString({"x", Asn1BER::Integer, mibwire::Int{1}}, TRUNCATE),
            std::make_pair(std::string(), false));

  const std::string col = "1.3.6.1.2.1.31.1.1.1.18";
  SSMap m;
  EXPECT_TRUE(Fill(m, {octets("." + col + ".5", "uplink"), octets("." + col + ".7", "core")}, col,
                   TRUNCATE));
  EXPECT_EQ(m, (SSMap{{"5", "uplink"}, {"7", "core"}}));
  SSMap partial;
  // The second PDU lies outside the column, so Fill stops there: the entry of the first stays and
  // the third is not read.
  auto st = Fill(partial,
                 {octets("." + col + ".1", "a"), octets(".1.3.6.1.2.1.2.2.1.2.5", "b"),
                  octets("." + col + ".3", "c")},
                 col, TRUNCATE);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "SNMP PDU OID '.1.3.6.1.2.1.2.2.1.2.5' is not '." + col + ".*'");
  EXPECT_EQ(partial, (SSMap{{"1", "a"}}));
  SSMap ints;
  // The name fits the column here, so it is the integer type that makes Fill fail.
  auto st2 = Fill(ints, {{"." + col + ".2", Asn1BER::Integer, mibwire::Int{9}}}, col, TRUNCATE);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().What().rfind("failed to get string value from '{Name:." + col + ".2", 0),
            0u);

  // The prefix goes together with both of its dots. The next two stay whole, one because 61 is
  // another number than 6, the other because it has no leading dot.
  EXPECT_EQ(TrimOidPrefix(".1.3.6.1.5", "1.3.6"), "1.5");
  EXPECT_EQ(TrimOidPrefix(".1.3.61.5", "1.3.6"), ".1.3.61.5");
  EXPECT_EQ(TrimOidPrefix("1.3.6.1", "1.3.6"), "1.3.6.1");
  EXPECT_TRUE(ContainsAny("Cisco ASA", {"Juniper", "ASA"}));
  EXPECT_FALSE(ContainsAny("Cisco", {"Juniper"}));
  // An empty string is found at the start of any text, while the empty list below offers nothing
  // to find.
  EXPECT_TRUE(ContainsAny("Cisco", {""}));
  EXPECT_FALSE(ContainsAny("Cisco", {}));
}

// A span ended without an error stays unset and without events; one ended with an error carries
// its text as the status and one event.
TEST(EndSpanTest, MarksFailures) {
  auto rec = std::make_shared<platform::trace::Recorder>();
  platform::trace::Tracer tracer(rec);
  auto good = tracer.Start("poll");
  EndSpan(good, nullptr);
  auto bad = tracer.Start("poll");
  platform::Error e("walk failed");
  EndSpan(bad, &e);
  // Read after both spans have ended; the successful one ended first and is therefore at index 0.
  const auto spans = rec->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].status, platform::trace::StatusCode::kUnset);
  EXPECT_TRUE(spans[0].events.empty());
  EXPECT_EQ(spans[1].status, platform::trace::StatusCode::kError);
  EXPECT_EQ(spans[1].status_description, "walk failed");
  ASSERT_EQ(spans[1].events.size(), 1u);
  EXPECT_EQ(spans[1].events[0].name, "exception");
  // The default tracer records nothing and ending its span is harmless.
  auto none = platform::trace::Tracer().Start("poll");
  EndSpan(none, &e);
  EXPECT_FALSE(none.Recording());
}

TEST(LogWrapperTest, EngineLinesBecomeDebugLines) {
  Log log;
  logWrapper w(log.l);
  // Printf fills in the arguments and hands the finished line to Print, which puts the prefix in
  // front.
  w.Printf("SENDING {}", 3);
  EXPECT_EQ(log.Count(R"("l":"debug")"), 1);
  EXPECT_EQ(log.Count("MibSession: SENDING 3"), 1);
}

}  // namespace
}  // namespace client::snmp::util
